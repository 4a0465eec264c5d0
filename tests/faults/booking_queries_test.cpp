// The README's own queries of the "never sent" booking lines, run over what a running portal
// logged in each of its log forms: a line is listed exactly when the core was not reached,
// whatever words or quotes a partner's transaction id or route name holds. And the README's
// settlement query, as printed, over the orders a running portal left and the core's rows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <soci/soci.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <tuple>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/money.h"
#include "faults/half_cent_look.h"
#include "faults/portal_run.h"
#include "faults/settlement_fixture.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "terminals/booking_rows.h"
#include "terminals/gateway_requests.h"
#include "web/http_client.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

// Copied from the README ("Bookings with an unknown outcome"); the file or the journal's text
// follows on the command line.
const std::string kJqNeverSent =
    R"(jq -c 'select(.level == "error" and (.msg | startswith("Payment created but not sent to core"))
      and (.msg | gsub("\"([^\"\\\\]|\\\\.)*\""; "") | test("outcome: never sent")))')";
const std::string kAwkNeverSent = R"(awk '{ s = $0; gsub(/"([^"\\]|\\.)*"/, "", s) }
      s ~ /^[^ ]+ error Payment created but not sent to core.*outcome: never sent/')";

std::vector<std::string> Lines(const std::string& command) {
  std::vector<std::string> out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::string line;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
    } else {
      out.push_back(line);
      line.clear();
    }
  }
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

enum class Core { Refuses, Fails, Down };

std::string UrlEncoded(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string JsonText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(BookingQueries, NeverSentListsExactlyTheBookingsThatDidNotReachTheCore) {
  // Partner values that hold the outcome words, and a lone quote that would shift the pairing of
  // the quotes after it.
  const std::vector<std::string> ids = {"plain", "U outcome: never sent, the core was not reached",
                                        "L\" outcome: never sent"};
  const std::string universalName = "u outcome: never sent";
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "file form" : "console form");
    std::atomic<int> status{200};
    support::StandIn core;
    const std::string systems =
        faults::SystemListJson({{osmptest::UzumCreate().settingsName, osmptest::UzumCreate().settings},
                                {"Universal qiwi", osmptest::QiwiParams()}});
    core.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
      if (r.Path() == "/api/settings/payment_systems") {
        w.Write(systems);
        return;
      }
      if (r.Path() == "/api/tariffing/payments") w.WriteHeader(status.load());
      w.Write("{}");
    });
    const auto& c = tdb().Config();
    faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
    if (file) portal.LogToFile();
    ASSERT_TRUE(portal.Start());

    web::HttpClient client(faults::PartnerClientOptions());
    web::Headers uzum;
    uzum.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
    uzum.Set("Content-Type", "application/json");
    // The order id of each booking, and whether it is one the core never got.
    std::vector<std::pair<std::string, bool>> orders;
    const std::string form = file ? "f" : "c";
    for (const Core answer : {Core::Refuses, Core::Fails, Core::Down}) {
      if (answer == Core::Refuses) status = 400;
      if (answer == Core::Fails) status = 500;
      if (answer == Core::Down) core.Stop();
      const std::string row = form + std::to_string(static_cast<int>(answer)) + "-";
      for (const std::string& id : ids) {
        const std::string transID = row + id;
        auto res = client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/uzumbankuz/create", uzum,
                             R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + JsonText(transID) +
                                 R"(","params":{"account":1001},"amount":10000})");
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->status, 400) << res->body;
        const auto order = OrderID("UzumBankUZ", "UzumBankUZ:" + transID);
        ASSERT_TRUE(order) << transID;
        orders.push_back({*order, answer == Core::Down});
      }
      const std::string txn = row + "77";
      auto res = client.Do("GET",
                           portal.url() + "/customer_api/callbacks/osmp/universal_qiwi/" + UrlEncoded(universalName) +
                               "?command=pay&account=1001&txn_id=" + txn + "&sum=100",
                           {}, {});
      ASSERT_TRUE(res.has_value());
      const auto order = OrderID(universalName, universalName + ":" + txn);
      ASSERT_TRUE(order) << res->body;
      orders.push_back({*order, answer == Core::Down});
    }

    support::TempDir dir;
    const std::string path = dir / "portal.log";
    std::ofstream(path) << portal.Log();
    const std::vector<std::string> listed =
        file ? Lines(kJqNeverSent + " " + path + " | jq -r .msg") : Lines(kAwkNeverSent + " " + path);
    std::set<std::string> listedOrders;
    for (const std::string& line : listed) {
      static const std::regex named(R"(order id: ([0-9]+),)");
      std::smatch m;
      const std::string bare = Unquoted(line);
      ASSERT_TRUE(std::regex_search(bare, m, named)) << line;
      listedOrders.insert(m[1]);
    }
    size_t neverSent = 0;
    for (const auto& [order, notReached] : orders) {
      EXPECT_EQ(listedOrders.contains(order), notReached) << "order " << order << "\n" << portal.Log();
      neverSent += notReached;
    }
    EXPECT_EQ(listed.size(), neverSent);
  }
}


// Each way a line, a log or an equal payment used to mislead the settlement of a booking of
// unknown outcome, settled by the README's one query over the orders and the core's rows, both
// when the core holds the booking (or reversal) and when it does not: the account then holds each
// payment once, as the orders say, and every call the core got is held by its own order.
TEST_F(Settlement, EveryOrderLeftWaitingIsSettledByTheOneQuery) {
  DatedCore core(Systems());
  SlowAccept relay(core.port());
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, relay.port());
  portal.LogToFile();
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};

  struct Case {
    const char* name;
    // Makes the payments; gives the partners' retries of its terminal orders, by order id.
    std::function<std::map<std::string, std::function<void()>>(int64_t account, const std::string& row, bool booked)>
        run;
    std::function<int(bool booked)> payments;  // that stand once settled
    bool repeated = false;  // the partner repeats it after its settlement whatever the query said
  };
  auto retryOf = [&](const std::string& receipt, int64_t account) {
    return std::pair{Order("Cyberplat:" + receipt), std::function<void()>([&, receipt, account] {
                       partner.CyberplatPay(receipt, account);
                     })};
  };
  const Case cases[] = {
      {"last month's equal payment",
       [&](int64_t account, const std::string& row, bool booked) {
         const int64_t lastMonth = Seconds(SysClock::now()) - 30 * 86400;
         tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, "
                                "method) VALUES ({}, {}, 81, 12)",
                                account, lastMonth));
         tdb().Exec(fmt::format(
             "INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
             "personal_account_id, amount, iso_currency_code, state, booking_amount, booking_method, booking_date) "
             "VALUES ({0}, 8, 'Cyberplat', 'Cyberplat:{1}0', {2}, 81, 643, 1, 81, 12, {0})",
             lastMonth, row, account));
         core.Next({booked, 500});
         partner.CyberplatPay(row + "1", account);
         return std::map{retryOf(row + "1", account)};
       },
       [](bool) { return 2; }},
      {"an equal payment cancelled, the core's answer to the reversal lost",
       [&](int64_t account, const std::string& row, bool booked) {
         partner.CyberplatPay(row + "0", account);
         core.Next({true, 500});
         partner.Cyberplat("action=cancel&receipt=" + row + "0");
         EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE id = " +
                                Order("Cyberplat:" + row + "0")),
                   "1/reversal_in_doubt");
         core.Next({booked, 500});
         partner.CyberplatPay(row + "1", account);
         return std::map{retryOf(row + "1", account)};
       },
       [](bool) { return 1; }},
      {"two equal payments in one second, the second of unknown outcome, the log rotated between",
       [&](int64_t account, const std::string& row, bool booked) {
         AtTheStartOfASecond();
         core.Next({true, 200});
         core.Next({booked, 500});
         partner.CyberplatPay(row + "0", account);
         // What the README's logrotate block does: nothing of the settlement is in the log.
         EXPECT_EQ(std::rename(portal.LogFile().c_str(), (portal.LogFile() + ".1").c_str()), 0);
         ::kill(portal.pid(), SIGHUP);
         partner.CyberplatPay(row + "1", account);
         return std::map{retryOf(row + "1", account)};
       },
       [](bool) { return 2; }},
      {"two payment systems on one method, equal payments in one second",
       [&](int64_t account, const std::string& row, bool booked) {
         AtTheStartOfASecond();
         core.Next({true, 200});
         core.Next({booked, 500});
         partner.CyberplatPay(row + "0", account);
         partner.CKassaPay(row + "1", account);
         const std::string payID = row + "1";
         return std::map{std::pair{Order("CKassa:" + payID), std::function<void()>([&, payID, account] {
                                     partner.CKassaPay(payID, account);
                                   })}};
       },
       [](bool) { return 2; }},
      {"two equal reversals of two protocols in one second, the second of unknown outcome",
       [&](int64_t account, const std::string& row, bool booked) {
         partner.CyberplatPay(row + "0", account);
         partner.CKassaPay(row + "1", account);
         AtTheStartOfASecond();
         core.Next({true, 200});
         core.Next({booked, 500});
         partner.Cyberplat("action=cancel&receipt=" + row + "0");
         partner.CKassa("<act>8</act><pay_id>" + row + "1</pay_id>");
         EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE id = " +
                                Order("CKassa:" + row + "1")),
                   "1/reversal_in_doubt");
         return std::map<std::string, std::function<void()>>{};
       },
       [](bool booked) { return booked ? 0 : 1; }},
      {"a call whose connect waited 7 s",
       [&](int64_t account, const std::string& row, bool booked) {
         EXPECT_TRUE(relay.Hold());
         core.Next({booked, 500});
         auto paid = std::async(std::launch::async, [&] { partner.CyberplatPay(row + "1", account); });
         std::this_thread::sleep_for(6500ms);
         relay.Release();
         paid.get();
         return std::map{retryOf(row + "1", account)};
       },
       [](bool) { return 1; }},
      {"an online booking whose mark write waited 6 s on a held row",
       [&](int64_t account, const std::string&, bool booked) {
         tdb().Exec(fmt::format(
             "INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
             "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - 60, 9, "
             "'robokassa', '', {}, 100, 643, 2)",
             account));
         const std::string id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
         auto held = tdb().HoldOrderRows("id = " + id);
         core.Next({booked, 500});
         auto notified = std::async(std::launch::async, [&] { partner.Robokassa(id); });
         std::this_thread::sleep_for(6s);
         held.reset();
         notified.get();
         EXPECT_EQ(tdb().Scalar("SELECT extended_id FROM payment_orders WHERE id = " + id), "booking_pending:");
         // Whatever the query said, the bank's next notification books nothing more.
         return std::map{std::pair{id, std::function<void()>([&, id] { partner.Robokassa(id); })}};
       },
       [](bool) { return 1; }, true},
  };
  int64_t account = 2000;
  for (const Case& k : cases) {
    for (const bool booked : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (booked ? ", in the core" : ", not in the core"));
      ++account;
      AddAccount(account);
      const auto retries = k.run(account, "d" + std::to_string(account) + "-", booked);
      SettleAll(core, retries);
      if (k.repeated) {
        for (const auto& [id, repeat] : retries) repeat();
        UntilCoreDone(core);
        Publish(core);
      }
      ExpectSettled(account, k.payments(booked));
    }
  }
}

// A process killed while a booking is at the core, or after the core's 200 while its state write
// waits, leaves no line of the booking's date: its order holds it, and the query settles it, alone
// and beside an equal booking of unknown outcome in the same second. One killed after its order
// was taken (terminal) or marked (online) for booking and before the booking was named sent
// nothing: the query lists it as never sent, and the partner's retry or the bank's next
// notification books it once.
TEST_F(Settlement, AKilledProcessLeavesItsOrdersToTheQuery) {
  DatedCore core(Systems());
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};
  auto arrivedAt = [&](size_t n) { return support::WaitUntil([&] { return core.Arrived() >= n; }, 30s); };
  const std::string naming = "UPDATE payment_orders SET booking_amount";

  enum class Cut { AtTheCore, AfterThe200, BeforeItsName };
  struct Case {
    const char* name;
    Cut cut;
    bool beside;  // an equal booking of unknown outcome just before it, in the same second
    bool online;  // a bank's notification of a Robokassa order (else a Cyberplat payment)
  };
  const Case cases[] = {
      {"killed while at the core", Cut::AtTheCore, false, false},
      {"killed while at the core, beside an equal unknown booking", Cut::AtTheCore, true, false},
      {"killed after the core's 200, its state write waiting", Cut::AfterThe200, false, false},
      {"killed after the core's 200, beside an equal unknown booking", Cut::AfterThe200, true, false},
      {"killed between its take and its name", Cut::BeforeItsName, false, false},
      {"an online order killed between its mark and its name", Cut::BeforeItsName, false, true},
  };
  int64_t account = 3000;
  for (const Case& k : cases) {
    for (const bool booked : {true, false}) {
      if (k.cut == Cut::AfterThe200 && !booked) continue;  // a 200 is a booking
      if (k.cut == Cut::BeforeItsName && booked) continue;  // nothing left
      SCOPED_TRACE(std::string(k.name) + (booked ? ", in the core" : ", not in the core"));
      ++account;
      AddAccount(account);
      const std::string row = "k" + std::to_string(account) + "-";
      std::map<std::string, std::function<void()>> retries;
      auto retry = [&](const std::string& receipt) {
        retries[Order("Cyberplat:" + receipt)] = [&, receipt, account] { partner.CyberplatPay(receipt, account); };
      };
      std::string online;
      if (k.online) {
        tdb().Exec(fmt::format(
            "INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
            "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - 60, 9, "
            "'robokassa', '', {}, 100, 643, 2)",
            account));
        online = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
      }
      AtTheStartOfASecond();
      if (k.beside) {
        core.Next({!booked, 500});
        partner.CyberplatPay(row + "0", account);
      }
      const size_t before = core.Arrived();
      std::unique_ptr<soci::session> held;
      if (k.cut == Cut::BeforeItsName) {
        // Two closed orders of the account whose names lie below and above any name its booking
        // takes, and a session holding the gap of the names' key between them: the take or the
        // mark goes through, the naming waits.
        tdb().Exec(fmt::format(
            "INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, amount, "
            "iso_currency_code, state, booking_amount, booking_method, booking_date) VALUES (1, 'Cyberplat', "
            "'Cyberplat:{0}low', {1}, 0.01, 643, 0, 0.01, 12, 1), (1, 'Cyberplat', 'Cyberplat:{0}high', {1}, "
            "99999999, 643, 0, 99999999, 12, 1)",
            row, account));
        held = tdb().Session();
        *held << "START TRANSACTION";
        *held << fmt::format("SELECT id FROM payment_orders FORCE INDEX (payment_orders_booking_name) WHERE "
                             "personal_account_id = {} AND booking_amount > 0.01 AND booking_amount < 99999999 "
                             "FOR UPDATE",
                             account);
      } else {
        core.Next({booked, 200, true});
      }
      auto paying = std::async(std::launch::async, [&] {
        if (k.online) partner.Robokassa(online);
        else partner.CyberplatPay(row + "1", account);
      });
      if (k.cut == Cut::BeforeItsName) {
        ASSERT_TRUE(support::WaitUntil([&] { return tdb().Running(naming) > 0; }, 30s));
      } else {
        ASSERT_TRUE(arrivedAt(before + 1));
      }
      if (k.cut == Cut::AfterThe200) {
        // The order's row held by another session: the state write after the 200 waits on it.
        held = tdb().HoldOrderRows("transaction_id = 'Cyberplat:" + row + "1'");
        core.Release();
        ASSERT_TRUE(support::WaitUntil(
            [&] { return tdb().Running("UPDATE payment_orders") + tdb().Running("SET STATEMENT") > 0; }, 30s));
      }
      portal.Kill();
      if (k.cut == Cut::AtTheCore) core.Release();  // the core goes on with the call after the process died
      // Its state write, or its naming, dies with it: the server thread that waits for the row is
      // ended before the row is let go, as where the process died before the write was sent.
      for (const auto& r : tdb().Query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                                       "(INFO LIKE 'UPDATE payment_orders%' OR INFO LIKE 'SET STATEMENT%')"))
        tdb().Exec("KILL " + r[0].value_or("0"));
      held.reset();
      paying.get();
      const std::string id = k.online ? online : Order("Cyberplat:" + row + "1");
      EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE id = " + id),
                k.online ? "2/booking_pending:" : "2/");
      if (k.cut == Cut::BeforeItsName) {
        EXPECT_EQ(core.Arrived(), before);
        const auto listed = Listed();
        EXPECT_TRUE(listed.contains(id)) << "not listed by the query";
        if (listed.contains(id)) EXPECT_EQ(listed.at(id)[kCore], "never sent");
      }
      if (k.beside) retry(row + "0");
      if (k.online) retries[online] = [&, online] { partner.Robokassa(online); };
      else retry(row + "1");
      ASSERT_TRUE(portal.Start());
      SettleAll(core, retries);
      ExpectSettled(account, k.beside ? 2 : 1);
    }
  }
}

// Orders the previous version (without the columns that name a call) left open, each with its
// call in the core: a terminal booking of unknown outcome, an online booking marked pending whose
// amount after the fee was sent unrounded, a reversal of unknown outcome; beside them an online
// order that simply waits for its bank. The upgrade as the README says (the script, run twice,
// then this version), the query lists each open one as left by the previous version, the
// README's look-up finds each call from the old line's values (and, without the line, its listing
// finds it), and once settled as it says, the partners' and the bank's repeats book nothing more:
// each payment is in the core once, the reversal taken once, and the waiting order booked once.
TEST_F(Settlement, OrdersThePreviousVersionLeftOpenAreSettledOnceAfterTheUpgrade) {
  CurrentSchemaAfter restore{tdb()};
  tdb().Remake((SourceRoot() / "tests/sql/schema_before_call_names.sql").string());
  ASSERT_EQ(tdb().Scalar("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                         "TABLE_NAME = 'payment_orders' AND COLUMN_NAME = 'booking_date'"),
            "0");
  const std::string lookUp = ReadmeBlock("SELECT * FROM payment_transactions");
  const std::string listing = ReadmeBlock(kListing);
  ASSERT_FALSE(lookUp.empty()) << "no look-up of an old line in the README";
  ASSERT_FALSE(listing.empty()) << "no listing without the old line in the README";

  // What the previous version left, and the core's rows of its calls.
  const int64_t now = Seconds(SysClock::now());
  struct Old {
    const char* what;
    int64_t account;
    std::string order;
    // The call as the old line names it ("; in the core: account_id ..., payment_incurrency ...,
    // method ..., actual_date ...") and as the core holds it.
    std::string lineAmount, coreAmount;
    int64_t method, date;
  };
  std::vector<Old> old = {
      {"a terminal booking of unknown outcome", 6001, "", "81", "81", 12, now - 5000},
      {"an online booking marked pending by its bank's notification, the whole amount", 6002, "", "100", "100", 12,
       now - 4900},
      {"a reversal of unknown outcome", 6003, "", "-81", "-81", 3, now - 4800},
  };
  for (const int64_t account : {6001, 6002, 6003, 6004}) AddAccount(account);
  auto insert = [&](const std::string& values) {
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
               "personal_account_id, amount, iso_currency_code, state, extended_id) VALUES " + values);
    return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
  };
  old[0].order = insert(fmt::format("({}, 0, 'Cyberplat', 'Cyberplat:old-1', 6001, 81, 643, 2, '')", now - 5010));
  old[1].order = insert(fmt::format("({}, 9, 'robokassa', '', 6002, 100, 643, 2, 'booking_pending:')", now - 4910));
  old[2].order = insert(fmt::format("({}, 0, 'Cyberplat', 'Cyberplat:old-3', 6003, 81, 643, 1, 'reversal_in_doubt')",
                                    now - 5900));
  const std::string waiting = insert(fmt::format("({}, 9, 'robokassa', '', 6004, 100, 643, 2, '')", now - 4000));
  tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                         "VALUES (6003, {}, 81, 12)",
                         now - 5890));
  for (const Old& o : old) {
    tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                           "VALUES ({}, {}, {}, {})",
                           o.account, o.date, o.coreAmount, o.method));
  }

  // The upgrade: the script as the database's administrator, twice (a second run changes
  // nothing), then this version.
  const auto& c = tdb().Config();
  const std::string apply = fmt::format("mariadb --no-defaults -h {} -P {} -u {} -p{} {} < {}", c.Host, c.Port,
                                        c.Username, c.Password, c.Name,
                                        (SourceRoot() / "scripts/payment_order_names.sql").string());
  ASSERT_EQ(std::system(apply.c_str()), 0) << apply;
  const auto stamped = tdb().Query("SELECT id, booking_date, reversal_date FROM payment_orders ORDER BY id");
  ASSERT_EQ(std::system(apply.c_str()), 0) << apply;
  EXPECT_EQ(tdb().Query("SELECT id, booking_date, reversal_date FROM payment_orders ORDER BY id"), stamped);
  DatedCore core(Systems());
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};

  const auto listed = Listed();
  EXPECT_EQ(listed.size(), old.size());
  EXPECT_FALSE(listed.contains(waiting)) << "an online order waiting for its bank is listed";
  for (const Old& o : old) {
    SCOPED_TRACE(o.what);
    ASSERT_TRUE(listed.contains(o.order));
    EXPECT_EQ(listed.at(o.order)[kCore], "previous version");
    // With the old line: its four values find the call.
    const auto found = tdb().Query(Filled(lookUp, {{"account_id = 503", fmt::format("account_id = {}", o.account)},
                                                   {"method = 12", fmt::format("method = {}", o.method)},
                                                   {"actual_date = 1765786807", fmt::format("actual_date = {}", o.date)},
                                                   {"- 78.975", "- (" + o.lineAmount + ")"}}));
    ASSERT_EQ(found.size(), 1u);
    // Without it: the listing from the order's creation to the old version's stop, of the amount
    // its path books, shows that call alone (for the reversal, not the booking before it), and
    // no other order that may have made it.
    const auto rows = tdb().Query(Filled(listing, {{"o.id = 1234", "o.id = " + o.order},
                                                   {"t.method = 12", fmt::format("t.method = {}", o.method)},
                                                   {"AND 1765790000", fmt::format("AND {}", now)},
                                                   {"- (100)", "- (" + o.lineAmount + ")"}}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], found[0][0]) << "the listing shows another row than the old line's";
    EXPECT_FALSE(rows[0].back().has_value()) << "other orders: " << rows[0].back().value_or("");
  }
  // Settled as in the core, by the rows of the README's tables.
  tdb().Exec("UPDATE payment_orders SET state = 1 WHERE id = " + old[0].order);
  tdb().Exec("UPDATE payment_orders SET state = 1, extended_id = '' WHERE id = " + old[1].order);
  tdb().Exec("UPDATE payment_orders SET state = 3, extended_id = '' WHERE id = " + old[2].order);
  EXPECT_TRUE(Listed(kAnHourOn).empty());

  // The repeats of the partners and the bank, and the waiting order's notification.
  partner.CyberplatPay("old-1", 6001);
  partner.Robokassa(old[1].order);
  partner.Cyberplat("action=cancel&receipt=old-3");
  partner.Robokassa(waiting);
  UntilCoreDone(core);
  ASSERT_EQ(core.Entries().size(), 1u) << "the core was asked again for an old order";
  EXPECT_EQ(core.Entries()[0].account, 6004);
  Publish(core);
  ExpectSettled(6001, 1);
  ExpectSettled(6002, 1);
  ExpectSettled(6003, 0);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_transactions WHERE account_id = 6003 AND payment_incurrency < 0"),
            "1");
  ExpectSettled(6004, 1);

  // Run again once this version runs: an order of it left marked without a name (its process
  // killed between the mark and the naming) is never taken for one of the previous version.
  const std::string unnamed = insert(fmt::format("({}, 9, 'robokassa', '', 6004, 100, 643, 2, 'booking_pending:')", now));
  ASSERT_EQ(std::system(apply.c_str()), 0) << apply;
  const auto after = Listed(kAnHourOn);
  EXPECT_EQ(after.size(), 1u);
  ASSERT_TRUE(after.contains(unnamed));
  EXPECT_EQ(after.at(unnamed)[kCore], "never sent");
}

// What the first version that named its calls did to an amount after a fee (or a recurrent
// top-up): it sent the double it computed, written as its shortest text, and named its order
// with that double rounded half away from zero from the same text.
struct FirstNamingCall {
  double sent = 0;
  std::string name;
};
FirstNamingCall AsTheFirstNamingVersion(double amount, double feePercent) {
  const double sent = amount - feePercent / 100 * amount;
  const int64_t h = common::money::ToHundredthsRounded(sent);
  return {sent, fmt::format("{}.{:02}", h / 100, h % 100)};
}

// That version's script: the columns and their keys, nothing marked.
constexpr const char* kFirstNamingScript =
    "ALTER TABLE payment_orders ADD COLUMN booking_amount DECIMAL(20,2) NULL DEFAULT NULL, "
    "ADD COLUMN booking_method BIGINT NULL DEFAULT NULL, ADD COLUMN booking_date BIGINT NULL DEFAULT NULL, "
    "ADD COLUMN reversal_amount DECIMAL(20,2) NULL DEFAULT NULL, ADD COLUMN reversal_method BIGINT NULL DEFAULT NULL, "
    "ADD COLUMN reversal_date BIGINT NULL DEFAULT NULL, "
    "ADD UNIQUE KEY payment_orders_booking_name (personal_account_id, booking_amount, booking_method, booking_date), "
    "ADD UNIQUE KEY payment_orders_reversal_name (personal_account_id, reversal_amount, reversal_method, reversal_date)";

// The statements of a README block, one by one.
std::vector<std::string> Statements(const std::string& block) {
  std::vector<std::string> out;
  for (size_t from = 0; from < block.size();) {
    size_t end = block.find(";\n", from);
    if (end == std::string::npos) end = block.size();
    out.push_back(block.substr(from, end - from));
    from = end + 2;
  }
  return out;
}

// Every form of open order an earlier version leaves, each with the core's row as that version
// sent it: the version before the call names (no name; its old line's values) and the first
// version that named its calls (online bookings after a fee and a recurrent top-up sent unrounded
// and named rounded, a whole-cent one, a half-cent one the core never got, an order of the same
// account, method and second named a cent below a half-cent call the core holds, one caught
// between its mark and its naming). The upgrade from that version as the README's steps say,
// then its query and rows: each payment is booked once, and the payment that version's own query
// had booked twice is found.
TEST_F(Settlement, EveryEarlierVersionsOpenOrdersAreSettledOnce) {
  CurrentSchemaAfter restore{tdb()};
  tdb().Remake((SourceRoot() / "tests/sql/schema_before_call_names.sql").string());
  const std::string marks = ReadmeBlock("UPDATE payment_orders SET booking_date = 0");
  const std::string lookUp = ReadmeBlock("SELECT * FROM payment_transactions");
  const std::string listing = ReadmeBlock(kListing);
  const std::string doubles = ReadmeBlock(kHalfCentLook);
  ASSERT_FALSE(marks.empty()) << "no hand marks in the README";
  ASSERT_FALSE(lookUp.empty()) << "no look-up of an old line in the README";
  ASSERT_FALSE(listing.empty()) << "no listing without the old line in the README";
  ASSERT_FALSE(doubles.empty()) << "no look for the first naming version's doubles in the README";

  const int64_t now = Seconds(SysClock::now());
  const int64_t firstUpgrade = now - 86400;  // the version before the names stopped then
  const int64_t stop = now - 60;             // and the first naming version now
  const int64_t alfa = 10, alfaWhole = 11, method = 14;
  auto insert = [&](int64_t created, int64_t type, const std::string& name, const std::string& txn, int64_t account,
                    const std::string& amount, int state, const std::string& mark) {
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                           "transaction_id, personal_account_id, amount, iso_currency_code, state, extended_id) "
                           "VALUES ({}, {}, '{}', '{}', {}, {}, 643, {}, '{}')",
                           created, type, name, txn, account, amount, state, mark));
    return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
  };
  auto inCore = [&](int64_t account, int64_t date, double amount, int64_t m) {
    tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                           "VALUES ({}, {}, {}, {})",
                           account, date, common::json::FormatDouble(amount), m));
  };
  for (const int64_t account : {8001, 8002, 8011, 8012, 8013, 8014, 8015, 8016, 8017, 8018, 8019}) AddAccount(account);

  // Left open by the version before the names, each with its old line's four values.
  struct Lined {
    const char* what;
    std::string order;
    int64_t account;
    double line;
    int64_t method, date;
  };
  const std::vector<Lined> lined = {
      {"a terminal booking, before the names", insert(firstUpgrade - 600, 0, "Cyberplat", "Cyberplat:old-1", 8001, "81", 2, ""),
       8001, 81, 12, firstUpgrade - 590},
      {"an online booking after a fee, before the names",
       insert(firstUpgrade - 500, alfa, "alfabank", "alfa-old-2", 8002, "81", 2, "booking_pending:"), 8002,
       81 - 2.5 / 100 * 81, method, firstUpgrade - 490},
  };
  for (const Lined& l : lined) inCore(l.account, l.date, l.line, l.method);

  // The first naming version's upgrade, then the orders it left open, named as it named them.
  tdb().Exec(kFirstNamingScript);
  struct Named {
    const char* what;
    int64_t account;
    double amount, fee;
    int64_t type;
    const char* sent;  // as its body wrote it
    const char* name;  // as its order holds it
    bool inCore;
    std::string order = {};
    int64_t date = 0;
  };
  std::vector<Named> named = {
      {"online, 81 less 2.5 %", 8011, 81, 2.5, alfa, "78.975", "78.98", true},
      {"online, 15 less 2.5 %", 8012, 15, 2.5, alfa, "14.625", "14.63", true},
      {"online, 99 less 2.5 %", 8013, 99, 2.5, alfa, "96.525", "96.53", true},
      {"a recurrent top-up to 500 from 123.455", 8014, 500 - 123.455, 0, alfaWhole, "376.545", "376.55", true},
      {"whole cents, 80 less 2.5 %", 8015, 80, 2.5, alfa, "78", "78.00", true},
      {"a half cent the core never got", 8016, 15, 2.5, alfa, "14.625", "14.63", false},
      {"78.97 in the second of a 78.975 of its account and method, never got", 8011, 78.97, 0, alfaWhole, "78.97",
       "78.97", false},
  };
  for (size_t i = 0; i < named.size(); ++i) {
    Named& n = named[i];
    const FirstNamingCall call = AsTheFirstNamingVersion(n.amount, n.fee);
    ASSERT_EQ(common::json::FormatDouble(call.sent), n.sent) << n.what;
    ASSERT_EQ(call.name, n.name) << n.what;
    n.date = n.account == named[0].account ? now - 300 : now - 300 - static_cast<int64_t>(i);
    n.order = insert(now - 400, n.type, "alfabank", fmt::format("alfa-{}", i), n.account,
                     common::json::FormatDouble(n.amount), 2, "booking_pending:");
    tdb().Exec(fmt::format("UPDATE payment_orders SET booking_amount = {}, booking_method = {}, booking_date = {} "
                           "WHERE id = {}",
                           n.name, method, n.date, n.order));
    if (n.inCore) inCore(n.account, n.date, call.sent, method);
  }
  // Caught between its mark and its naming: nothing of it left.
  const std::string caught = insert(now - 200, alfa, "alfabank", "alfa-caught", 8017, "50", 2, "booking_pending:");
  // Settled earlier by that version's own query as not in the core and booked again: its first
  // call is in the core, named by no order any more.
  const std::string twice = insert(now - 3 * 3600, alfa, "alfabank", "alfa-twice", 8018, "81", 1, "");
  inCore(8018, now - 3 * 3600 + 10, 78.975, method);
  inCore(8018, now - 3600 + 5, 78.975, method);
  tdb().Exec(fmt::format("UPDATE payment_orders SET booking_amount = 78.98, booking_method = {}, booking_date = {} "
                         "WHERE id = {}",
                         method, now - 3600 + 5, twice));
  // A terminal one (8.20 less 2.5 %) settled so too: it waits for its partner's retry, which would
  // book it again.
  const FirstNamingCall terminal = AsTheFirstNamingVersion(8.20, 2.5);
  ASSERT_EQ(terminal.name, "7.99");
  const std::string waits = insert(now - 2 * 3600, 0, "Cyberplat", "Cyberplat:waits", 8019,
                                   common::json::FormatDouble(terminal.sent), 2, "core_not_sent");
  inCore(8019, now - 2 * 3600 + 1, terminal.sent, 12);
  tdb().Exec(fmt::format("UPDATE payment_orders SET booking_amount = 7.99, booking_method = 12, booking_date = {} "
                         "WHERE id = {}",
                         now - 2 * 3600 + 1, waits));

  // The upgrade. The old version stopped at `stop`; the script, twice, changes nothing here; the
  // README's two hand marks with that moment.
  const auto& c = tdb().Config();
  const std::string apply = fmt::format("mariadb --no-defaults -h {} -P {} -u {} -p{} {} < {}", c.Host, c.Port,
                                        c.Username, c.Password, c.Name,
                                        (SourceRoot() / "scripts/payment_order_names.sql").string());
  const auto before = tdb().Query("SELECT * FROM payment_orders ORDER BY id");
  ASSERT_EQ(std::system(apply.c_str()), 0) << apply;
  ASSERT_EQ(std::system(apply.c_str()), 0) << apply;
  EXPECT_EQ(tdb().Query("SELECT * FROM payment_orders ORDER BY id"), before);
  const std::string moment = fmt::format("created < {}", stop);
  for (const std::string& statement :
       Statements(Filled(marks, {{"created < 1765790000", moment}, {"created < 1765790000", moment}})))
    tdb().Exec(statement);

  support::StandIn bank;
  bank.SetDefault(support::Reply::Json(R"({"errorCode":"0","orderStatus":2})"));
  auto alfabank = [&](const std::string& fee) {
    return std::pair<std::string, support::SystemParams>{"Alfabank",
                                                         {{"Test mode(yes,no)", "no"},
                                                          {"API URL", bank.url()},
                                                          {"Username", "alfa"},
                                                          {"Password", "alfa-pass"},
                                                          {"Internal currency ID", "643"},
                                                          {"Payment method ID", std::to_string(method)},
                                                          {"Turn on inet after payment(1,0)", "1"},
                                                          {"Payment fees(Percent)", fee}}};
  };
  DatedCore core(Systems({alfabank("2.5"), alfabank("0")}));
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};
  web::HttpClient client(faults::PartnerClientOptions());
  // The customer back from the bank: the order is asked about and, where it waits, booked.
  auto back = [&](const std::string& id) {
    (void)client.Do("GET", portal.url() + "/customer_api/callbacks/alfabank?OrderId=" + id, {}, {});
  };

  const auto listed = Listed();
  for (const std::string& id : {lined[0].order, lined[1].order, caught}) {
    ASSERT_TRUE(listed.contains(id)) << "order " << id;
    EXPECT_EQ(listed.at(id)[kCore], "previous version") << "order " << id;
  }
  for (const Named& n : named) {
    ASSERT_TRUE(listed.contains(n.order)) << n.what;
    EXPECT_EQ(listed.at(n.order)[kCore], std::string(n.inCore ? "in the core" : "wait")) << n.what;
  }
  EXPECT_FALSE(listed.contains(twice));
  const auto hourOn = Listed(kAnHourOn);
  for (const Named& n : named) {
    ASSERT_TRUE(hourOn.contains(n.order)) << n.what;
    EXPECT_EQ(hourOn.at(n.order)[kCore], std::string(n.inCore ? "in the core" : "not in the core")) << n.what;
  }

  // The previous version's orders first: with the old line by its look-up, without by the listing
  // of the amount its path books (the order's less its system's fee: 50 less 2.5 %).
  for (const Lined& l : lined) {
    SCOPED_TRACE(l.what);
    const auto found = tdb().Query(Filled(lookUp, {{"account_id = 503", fmt::format("account_id = {}", l.account)},
                                                   {"method = 12", fmt::format("method = {}", l.method)},
                                                   {"actual_date = 1765786807", fmt::format("actual_date = {}", l.date)},
                                                   {"- 78.975", "- (" + common::json::FormatDouble(l.line) + ")"}}));
    ASSERT_EQ(found.size(), 1u);
  }
  tdb().Exec("UPDATE payment_orders SET state = 1 WHERE id = " + lined[0].order);
  tdb().Exec("UPDATE payment_orders SET state = 1, extended_id = '' WHERE id = " + lined[1].order);
  EXPECT_TRUE(tdb()
                  .Query(Filled(listing, {{"o.id = 1234", "o.id = " + caught},
                                          {"t.method = 12", fmt::format("t.method = {}", method)},
                                          {"AND 1765790000", fmt::format("AND {}", stop)},
                                          {"- (100)", "- (48.75)"}}))
                  .empty());
  tdb().Exec("UPDATE payment_orders SET extended_id = '', booking_amount = NULL, booking_method = NULL, booking_date = "
             "NULL WHERE id = " + caught);

  // Then the first naming version's, by the query an hour on; and the bank's next word of every
  // order, the partner's retry of the terminal one.
  std::map<std::string, std::function<void()>> retries;
  for (const Named& n : named) retries[n.order] = [&, id = n.order] { back(id); };
  SettleAll(core, retries);
  for (const Named& n : named) back(n.order);
  back(lined[1].order);
  back(caught);
  partner.CyberplatPay("old-1", 8001);
  UntilCoreDone(core);
  Publish(core);
  for (const int64_t account : {8001, 8002, 8012, 8013, 8014, 8015, 8016, 8017}) {
    SCOPED_TRACE(account);
    ExpectSettled(account, 1);
  }
  ExpectSettled(8011, 2);

  // What that version's own query settled as not in the core while the core holds it: the
  // README's look finds those two, and only them; the waiting one settled as it says.
  const auto found =
      tdb().Query(Filled(doubles, {{"1765700000", std::to_string(firstUpgrade)}, {"1765790000", std::to_string(stop)}}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0][1], "8018");
  EXPECT_EQ(found[0][2], std::to_string(now - 3 * 3600 + 10));
  EXPECT_FALSE(found[0][5].has_value()) << "booked again: no order names it";
  EXPECT_EQ(found[1][5], waits);
  tdb().Exec("UPDATE payment_orders SET state = 1, extended_id = '' WHERE id = " + waits);
  ExpectSettled(8019, 1);
}

// An order the version before the call names left open, settled without its old line by the
// README's listing. A Robokassa order at 2.5 % is booked whole by its bank's notification, and
// its call (100) is in the core. A customer whose first payment's outcome was unknown paid the
// same amount again minutes later: the second is booked, and the first one's call is in the core
// or not. Settled as the README says, the notifications that follow book each payment once.
TEST_F(Settlement, AnOrderLeftOpenWithoutItsLineIsSettledByItsOwnCall) {
  CurrentSchemaAfter restore{tdb()};
  tdb().Remake((SourceRoot() / "tests/sql/schema_before_call_names.sql").string());
  const std::string listing = ReadmeBlock(kListing);
  ASSERT_FALSE(listing.empty()) << "no listing without the old line in the README";

  const int64_t now = Seconds(SysClock::now());
  const int64_t stop = now - 3700;
  struct Case {
    const char* what;
    int64_t account;
    bool firstInCore, again;
    std::string first = {}, second = {};
  };
  std::vector<Case> cases = {
      {"its whole amount in the core", 9001, true, false},
      {"paid again minutes later, the first not in the core", 9002, false, true},
      {"paid again minutes later, the first in the core too", 9003, true, true},
  };
  auto row = [&](int64_t account, int64_t date) {
    tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                           "VALUES ({}, {}, 100, 12)",
                           account, date));
  };
  for (Case& k : cases) {
    AddAccount(k.account);
    const int64_t made = stop - 2000;
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                           "transaction_id, personal_account_id, amount, iso_currency_code, state, extended_id) "
                           "VALUES ({}, 10, 'robokassa', '', {}, 100, 643, 2, 'booking_pending:')",
                           made, k.account));
    k.first = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
    if (k.firstInCore) row(k.account, made + 5);
    if (!k.again) continue;
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, modified, payment_system_type, payment_system_name, "
                           "transaction_id, personal_account_id, amount, iso_currency_code, state) "
                           "VALUES ({}, {}, 10, 'robokassa', '', {}, 100, 643, 1)",
                           made + 300, made + 310, k.account));
    k.second = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
    row(k.account, made + 305);
  }
  const auto& c = tdb().Config();
  const std::string apply = fmt::format("mariadb --no-defaults -h {} -P {} -u {} -p{} {} < {}", c.Host, c.Port,
                                        c.Username, c.Password, c.Name,
                                        (SourceRoot() / "scripts/payment_order_names.sql").string());
  ASSERT_EQ(std::system(apply.c_str()), 0) << apply;
  DatedCore core(Systems({{"Robokassa",
                           {{"Internal currency ID", "643"},
                            {"Payment method ID", "12"},
                            {"Turn on inet after payment(1,0)", "1"},
                            {"Password init payment", "p1"},
                            {"Password check payment", "p2"},
                            {"Payment fees(Percent)", "2.5"}}}}));
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};

  // Robokassa's notification books an order whole: the amount the README's table gives it.
  auto list = [&](const std::string& id) {
    return tdb().Query(Filled(listing, {{"o.id = 1234", "o.id = " + id},
                                        {"t.method = 12", "t.method = 12"},
                                        {"AND 1765790000", fmt::format("AND {}", stop)},
                                        {"- (100)", "- (100)"}}));
  };
  auto ids = [](const std::optional<std::string>& text) {
    std::vector<std::string> out;
    std::stringstream in(text.value_or(""));
    for (std::string id; std::getline(in, id, ',');) out.push_back(id);
    return out;
  };
  // The README's reading: each booked order of `others` takes the row it alone can have made; a
  // row left that no order left open beside this one may have made is its call.
  auto inTheCore = [&](const std::string& id) {
    const auto rows = list(id);
    std::set<std::string> taken;
    for (const auto& r : rows) {
      for (const std::string& other : ids(r.back())) {
        if (tdb().Scalar("SELECT booking_date FROM payment_orders WHERE id = " + other) == "0") continue;
        const auto theirs = list(other);
        if (theirs.size() == 1) taken.insert(theirs[0][0].value_or(""));
      }
    }
    bool in = false;
    for (const auto& r : rows) {
      if (taken.contains(r[0].value_or(""))) continue;
      for (const std::string& other : ids(r.back()))
        EXPECT_NE(tdb().Scalar("SELECT booking_date FROM payment_orders WHERE id = " + other), "0")
            << "rows that cannot be told apart";
      in = true;
    }
    return in;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(Listed()[k.first][kCore], "previous version");
    const bool in = inTheCore(k.first);
    EXPECT_EQ(in, k.firstInCore);
    tdb().Exec(in ? "UPDATE payment_orders SET state = 1, extended_id = '' WHERE id = " + k.first
                  : "UPDATE payment_orders SET extended_id = '', booking_amount = NULL, booking_method = NULL, "
                    "booking_date = NULL WHERE id = " + k.first);
  }
  EXPECT_TRUE(Listed(kAnHourOn).empty());
  for (const Case& k : cases) {
    partner.Robokassa(k.first);
    if (k.again) partner.Robokassa(k.second);
  }
  UntilCoreDone(core);
  Publish(core);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ExpectSettled(k.account, k.again ? 2 : 1);
  }
}

// Orders the version before the call names left open whose calls never reached the core, each
// beside a booked order of another kind on the same account and method whose own path booked the
// same amount from another stored one: a terminal payment stored net, another acquirer's card
// payment at another fee, a notification bank's whole amount, a recurrent charge booked whole.
// The core's one row is the neighbour's. Settled without the old lines by the README's listing
// and its reading, each open order is booked once by the customer's return or its bank's next
// notification, and nothing more of its neighbour.
TEST_F(Settlement, AnOpenOrderIsNotTakenForAnotherKindsEqualBooking) {
  CurrentSchemaAfter restore{tdb()};
  tdb().Remake((SourceRoot() / "tests/sql/schema_before_call_names.sql").string());
  const std::string listing = ReadmeBlock(kListing);
  ASSERT_FALSE(listing.empty()) << "no listing without the old line in the README";

  const int64_t now = Seconds(SysClock::now());
  const int64_t stop = now - 3700;
  const int64_t robokassa = 9, alfa = 10, alfaDear = 11, tinkoff = 12, method = 12;
  // An order as the previous version stored it: its kind, what it holds, and each amount its own
  // path books (a recurrent charge: either of its pair).
  struct Stored {
    int64_t type;
    const char* name;
    const char* amount;
    std::vector<std::string> books;
  };
  struct Case {
    const char* what;
    int64_t account;
    Stored open, booked;
    std::string first = {}, beside = {};
  };
  std::vector<Case> cases = {
      {"a card payment of 81 at 2.5 % beside a terminal payment stored net", 9101,
       {alfa, "alfabank", "81", {"78.975"}}, {0, "Cyberplat", "78.975", {"78.975"}}},
      {"a card payment of 100 at 2.5 % beside a terminal payment stored net", 9102,
       {alfa, "alfabank", "100", {"97.5"}}, {0, "Cyberplat", "97.5", {"97.5"}}},
      {"a card payment of 80 at 2.5 % beside another acquirer's of 81.25 at 4 %", 9103,
       {alfa, "alfabank", "80", {"78"}}, {alfaDear, "alfabank", "81.25", {"78"}}},
      {"a notification bank's whole 78 beside a card payment of 80 at 2.5 %", 9104,
       {robokassa, "robokassa", "78", {"78"}}, {alfa, "alfabank", "80", {"78"}}},
      {"a card payment of 80 at 2.5 % beside a recurrent charge of 78 booked whole", 9105,
       {alfa, "alfabank", "80", {"78"}}, {tinkoff, "Tinkoff", "78", {"78", "76.05"}}},
  };
  std::map<std::string, std::vector<std::string>> books;
  for (Case& k : cases) {
    AddAccount(k.account);
    const int64_t made = stop - 2000;
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                           "transaction_id, personal_account_id, amount, iso_currency_code, state, extended_id) "
                           "VALUES ({}, {}, '{}', '', {}, {}, 643, 2, 'booking_pending:')",
                           made, k.open.type, k.open.name, k.account, k.open.amount));
    k.first = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, modified, payment_system_type, payment_system_name, "
                           "transaction_id, personal_account_id, amount, iso_currency_code, state) "
                           "VALUES ({}, {}, {}, '{}', '{}', {}, {}, 643, 1)",
                           made + 300, made + 310, k.booked.type, k.booked.name,
                           k.booked.type == 0 ? fmt::format("Cyberplat:beside-{}", k.account) : "", k.account,
                           k.booked.amount));
    k.beside = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
    tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                           "VALUES ({}, {}, {}, {})",
                           k.account, made + 305, k.booked.books[0], method));
    books[k.first] = k.open.books;
    books[k.beside] = k.booked.books;
  }
  const auto& c = tdb().Config();
  const std::string apply = fmt::format("mariadb --no-defaults -h {} -P {} -u {} -p{} {} < {}", c.Host, c.Port,
                                        c.Username, c.Password, c.Name,
                                        (SourceRoot() / "scripts/payment_order_names.sql").string());
  ASSERT_EQ(std::system(apply.c_str()), 0) << apply;

  support::StandIn bank;
  bank.SetDefault(support::Reply::Json(R"({"errorCode":"0","orderStatus":2})"));
  auto alfabank = [&](const std::string& fee) {
    return std::pair<std::string, support::SystemParams>{"Alfabank",
                                                         {{"Test mode(yes,no)", "no"},
                                                          {"API URL", bank.url()},
                                                          {"Username", "alfa"},
                                                          {"Password", "alfa-pass"},
                                                          {"Internal currency ID", "643"},
                                                          {"Payment method ID", std::to_string(method)},
                                                          {"Turn on inet after payment(1,0)", "1"},
                                                          {"Payment fees(Percent)", fee}}};
  };
  DatedCore core(Systems({alfabank("2.5"), alfabank("4")}));
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  web::HttpClient client(faults::PartnerClientOptions());

  // An order's rows by the listing, with each amount its own path books.
  auto list = [&](const std::string& id) {
    std::vector<testsupport::Row> out;
    for (const std::string& amount : books.at(id)) {
      for (auto& r : tdb().Query(Filled(listing, {{"o.id = 1234", "o.id = " + id},
                                                  {"t.method = 12", fmt::format("t.method = {}", method)},
                                                  {"AND 1765790000", fmt::format("AND {}", stop)},
                                                  {"- (100)", "- (" + amount + ")"}})))
        out.push_back(std::move(r));
    }
    return out;
  };
  auto ids = [](const std::optional<std::string>& text) {
    std::vector<std::string> out;
    std::stringstream in(text.value_or(""));
    for (std::string id; std::getline(in, id, ',');) out.push_back(id);
    return out;
  };
  // The README's reading: an order of `others` whose own listing lacks the row cannot have made
  // it; each booked one that can takes the row it alone can have made; a row left is the call.
  auto inTheCore = [&](const std::string& id) {
    const auto rows = list(id);
    std::set<std::string> taken;
    for (const auto& r : rows) {
      for (const std::string& other : ids(r.back())) {
        if (!books.contains(other)) {
          ADD_FAILURE() << "order " << other << " of another account";
          continue;
        }
        if (tdb().Scalar("SELECT booking_date FROM payment_orders WHERE id = " + other) == "0") continue;
        const auto theirs = list(other);
        if (theirs.size() == 1) taken.insert(theirs[0][0].value_or(""));
      }
    }
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return !taken.contains(r[0].value_or("")); });
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(Listed()[k.first][kCore], "previous version");
    const bool in = inTheCore(k.first);
    EXPECT_FALSE(in) << "its neighbour's row read as its own call";
    tdb().Exec(in ? "UPDATE payment_orders SET state = 1, extended_id = '' WHERE id = " + k.first
                  : "UPDATE payment_orders SET extended_id = '', booking_amount = NULL, booking_method = NULL, "
                    "booking_date = NULL WHERE id = " + k.first);
  }
  EXPECT_TRUE(Listed(kAnHourOn).empty());

  // The customer back from the bank, or the bank's notification of the whole sum.
  for (const Case& k : cases) {
    if (k.open.type == robokassa) {
      const std::string sum = fmt::format("{}.00", k.open.amount);
      (void)client.Do("GET",
                      portal.url() + "/customer_api/callbacks/robokassa?OutSum=" + sum + "&InvId=" + k.first +
                          "&SignatureValue=" + common::crypto::Md5Hex(sum + ":" + k.first + ":p2"),
                      {}, {});
    } else {
      (void)client.Do("GET", portal.url() + "/customer_api/callbacks/alfabank?OrderId=" + k.first, {}, {});
    }
  }
  UntilCoreDone(core);
  Publish(core);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ExpectSettled(k.account, 2);
  }
}

// What the first version that named its calls left of an order its own query settled as not in
// the core while the core held its call of a part of a cent, in each state that settlement could
// leave: an online order whose name was cleared and that was booked again since, or still waits
// (young, and past the checker's age); a terminal order waiting for its partner's retry, or
// refused; a reversal set back. With the checker off and on, the upgrade, the README's look and
// its settlement of each row, then the customers' returns, the partners' retries and a cancel:
// each payment is booked once and each reversal taken once.
TEST_F(Settlement, TheFirstNamingVersionsMisreadOrdersAreSettledInEveryState) {
  CurrentSchemaAfter restore{tdb()};
  const int64_t alfa = 8, cardMethod = 14, terminalMethod = 12;
  const double sent = 81 - 2.5 / 100 * 81;  // that version's call of 81 at 2.5 %, in full
  ASSERT_EQ(common::json::FormatDouble(sent), "78.975");

  for (const bool checker : {false, true}) {
    SCOPED_TRACE(checker ? "the checker on" : "the checker off");
    tdb().Remake((SourceRoot() / "tests/sql/schema_before_call_names.sql").string());
    tdb().Exec(kFirstNamingScript);
    const int64_t now = Seconds(SysClock::now());
    const int64_t firstStart = now - 5 * 86400, stop = now - 60;
    auto insert = [&](int64_t created, int64_t type, const std::string& name, const std::string& txn, int64_t account,
                      int state, const std::string& mark) {
      tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                             "transaction_id, personal_account_id, amount, iso_currency_code, state, extended_id, "
                             "payment_system_amount) VALUES ({}, {}, '{}', '{}', {}, {}, 643, {}, '{}', {})",
                             created, type, name, txn, account, type == 0 ? "78.975" : "81", state, mark,
                             type == 0 ? 8100 : 0));
      return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
    };
    auto name = [&](const std::string& id, const char* what, const std::string& amount, int64_t method,
                    int64_t date) {
      tdb().Exec(fmt::format("UPDATE payment_orders SET {0}_amount = {1}, {0}_method = {2}, {0}_date = {3} WHERE id = {4}",
                             what, amount, method, date, id));
    };
    auto inCore = [&](int64_t account, int64_t date, double amount, int64_t method) {
      tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                             "VALUES ({}, {}, {}, {})",
                             account, date, common::json::FormatDouble(amount), method));
    };
    struct Left {
      const char* what;
      int64_t account;
      int payments;  // that stand once settled
      std::string order = {};
    };
    std::vector<Left> left = {
        {"online, its name cleared, booked again since", 7101, 1},
        {"online, its name cleared, still waiting", 7102, 1},
        {"online, its name cleared, still waiting past the checker's age", 7103, 1},
        {"terminal, waiting for its partner's retry", 7104, 1},
        {"terminal, refused", 7105, 1},
        {"a reversal set back", 7106, 0},
    };
    for (const Left& l : left) AddAccount(l.account);
    const int64_t young = now - 3 * 3600, old = now - 80 * 3600;
    left[0].order = insert(young, alfa, "alfabank", "alfa-again", 7101, 1, "");
    inCore(7101, young + 10, sent, cardMethod);
    inCore(7101, young + 4000, sent, cardMethod);
    name(left[0].order, "booking", "78.98", cardMethod, young + 4000);
    left[1].order = insert(young, alfa, "alfabank", "alfa-waits", 7102, 2, "");
    inCore(7102, young + 10, sent, cardMethod);
    left[2].order = insert(old, alfa, "alfabank", "alfa-old", 7103, 2, "");
    inCore(7103, old + 10, sent, cardMethod);
    left[3].order = insert(young, 0, "Cyberplat", "Cyberplat:retry", 7104, 2, "core_not_sent");
    inCore(7104, young + 10, sent, terminalMethod);
    name(left[3].order, "booking", "78.98", terminalMethod, young + 10);
    left[4].order = insert(young, 0, "Cyberplat", "Cyberplat:refused", 7105, 0, "");
    inCore(7105, young + 10, sent, terminalMethod);
    name(left[4].order, "booking", "78.98", terminalMethod, young + 10);
    left[5].order = insert(young, 0, "Cyberplat", "Cyberplat:cancel", 7106, 1, "");
    inCore(7106, young + 10, sent, terminalMethod);
    name(left[5].order, "booking", "78.98", terminalMethod, young + 10);
    inCore(7106, young + 20, -sent, 3);
    name(left[5].order, "reversal", "-78.98", 3, young + 20);

    // The upgrade: the script changes nothing there; this version starts.
    const auto& c = tdb().Config();
    const std::string apply = fmt::format("mariadb --no-defaults -h {} -P {} -u {} -p{} {} < {}", c.Host, c.Port,
                                          c.Username, c.Password, c.Name,
                                          (SourceRoot() / "scripts/payment_order_names.sql").string());
    ASSERT_EQ(std::system(apply.c_str()), 0) << apply;
    support::StandIn bank;
    bank.SetDefault(support::Reply::Json(R"({"errorCode":"0","orderStatus":2})"));
    DatedCore core(faults::SystemListJson({{"Cyberplat",
                                            {{"Authorization type", "Account ID"},
                                             {"Internal currency ID", "643"},
                                             {"Payment method ID", std::to_string(terminalMethod)},
                                             {"Turn on inet after payment(1,0)", "1"},
                                             {"Payment fees(Percent)", "2.5"}}},
                                           {"Alfabank",
                                            {{"Test mode(yes,no)", "no"},
                                             {"API URL", bank.url()},
                                             {"Username", "alfa"},
                                             {"Password", "alfa-pass"},
                                             {"Internal currency ID", "643"},
                                             {"Payment method ID", std::to_string(cardMethod)},
                                             {"Turn on inet after payment(1,0)", "1"},
                                             {"Payment fees(Percent)", "2.5"}}}}));
    faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
    if (checker) portal.Set("payment_orders_checker_delay", "1");
    ASSERT_TRUE(portal.Start());
    Partners partner{portal};
    // On, the checker's pass books the young waiting order again; the older one it leaves. Its
    // booking is over once the portal's own write after the core's answer is in the order's row.
    if (checker) {
      ASSERT_TRUE(support::WaitUntil(
          [&] {
            return tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE state = 1 AND extended_id = '' AND id = " +
                                left[1].order) == "1";
          },
          300s));
      UntilCoreDone(core);
      ASSERT_EQ(core.Entries().size(), 1u);
      EXPECT_EQ(core.Entries()[0].account, 7102);
    }
    EXPECT_TRUE(Listed(kAnHourOn).empty());

    // The README's look, and each row settled as it says; no row needs the bank's statement.
    faults::HalfCentLook look(tdb(), fmt::format("SELECT {} AS type, 2.5 AS fee", alfa), firstStart, stop);
    EXPECT_EQ(look.Read().size(), left.size());
    look.SettleAll({}, [&](const std::string& id) {
      ADD_FAILURE() << "order " << id << " still being booked";
    });

    // The customers back from the bank, the partners' retries and the cancel.
    web::HttpClient client(faults::PartnerClientOptions());
    for (const Left& l : left) {
      if (l.account <= 7103)
        (void)client.Do("GET", portal.url() + "/customer_api/callbacks/alfabank?OrderId=" + l.order, {}, {});
    }
    partner.CyberplatPay("retry", 7104);
    partner.CyberplatPay("refused", 7105);
    partner.Cyberplat("action=cancel&receipt=cancel");
    UntilCoreDone(core);
    Publish(core);
    published_ = 0;
    for (const Left& l : left) {
      SCOPED_TRACE(l.what);
      ExpectSettled(l.account, l.payments);
    }
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_transactions WHERE account_id = 7106 AND "
                           "payment_incurrency < 0"),
              "1")
        << "the reversal taken again";
  }
}

// An online order whose naming the database refused, and then the clearing of its mark: the line
// "booking mark not cleared" names it, the query lists it as never sent, and settled as the
// README's online row says, the bank's next notification books it once.
TEST_F(Settlement, AnOnlineOrderLeftMarkedWithoutANameIsListed) {
  DatedCore core(Systems());
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};
  const int64_t account = 3101;
  AddAccount(account);
  tdb().Exec(fmt::format(
      "INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
      "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - 60, 9, 'robokassa', '', {}, "
      "100, 643, 2)",
      account));
  const std::string id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
  // The database takes the mark, then refuses the naming and the mark's clearing.
  tdb().Exec(fmt::format(
      "CREATE TRIGGER payment_orders_refuse BEFORE UPDATE ON payment_orders FOR EACH ROW BEGIN "
      "IF OLD.personal_account_id = {} AND (NOT (NEW.booking_date <=> OLD.booking_date) OR "
      "(OLD.extended_id LIKE 'booking_pending:%' AND NEW.extended_id NOT LIKE 'booking_pending:%')) THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF; END",
      account));
  partner.Robokassa(id);
  tdb().Exec("DROP TRIGGER payment_orders_refuse");
  EXPECT_NE(portal.Log().find("Payment order " + id + " not booked in core, booking mark not cleared"),
            std::string::npos)
      << portal.Log();
  EXPECT_EQ(core.Arrived(), 0u);
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id, '/', COALESCE(booking_date, 'none')) FROM "
                         "payment_orders WHERE id = " + id),
            "2/booking_pending:/none");
  const auto listed = Listed();
  EXPECT_TRUE(listed.contains(id)) << "not listed by the query";
  if (listed.contains(id)) EXPECT_EQ(listed.at(id)[kCore], "never sent");
  SettleAll(core, {{id, [&] { partner.Robokassa(id); }}});
  ExpectSettled(account, 1);
}

// A booking of an earlier month may be in its archive table: the README's variant of the query
// looks in both tables, so that the archived month's order and this month's are each found where
// the core holds them, and the plain query misses only the archived one.
TEST_F(Settlement, TheArchiveVariantLooksInBothTables) {
  std::string variant = ReadmeBlock("WHEN EXISTS (SELECT 1 FROM payment_transactions t");
  ASSERT_NE(variant.find("payment_transactions_YYYYMM"), std::string::npos) << "no archive variant in the README";
  variant.replace(variant.find("YYYYMM"), 6, "202401");
  const size_t from = query_.find("WHEN EXISTS"), to = query_.find("THEN 'in the core'");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string plain = query_;
  query_ = plain.substr(0, from) + variant + plain.substr(to + std::string("THEN 'in the core'").size());

  const int64_t january = 1704369600, now = Seconds(SysClock::now()) - 7200;  // 2024-01-04, and this month
  for (const int64_t account : {7001, 7002}) AddAccount(account);
  tdb().Exec(fmt::format(
      "INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, amount, "
      "iso_currency_code, state, booking_amount, booking_method, booking_date) VALUES "
      "({0}, 'Cyberplat', 'Cyberplat:a-1', 7001, 81, 643, 2, 81, 12, {0}), "
      "({1}, 'Cyberplat', 'Cyberplat:a-2', 7002, 81, 643, 2, 81, 12, {1})",
      january, now));
  tdb().Exec(fmt::format("INSERT INTO payment_transactions_202401 (account_id, actual_date, payment_incurrency, method) "
                         "VALUES (7001, {}, 81, 12)",
                         january));
  tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                         "VALUES (7002, {}, 81, 12)",
                         now));
  const std::string archived = Order("Cyberplat:a-1"), current = Order("Cyberplat:a-2");
  auto both = Listed();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[archived][kCore], "in the core");
  EXPECT_EQ(both[current][kCore], "in the core");
  query_ = plain;
  auto main = Listed();
  EXPECT_EQ(main[archived][kCore], "not in the core");
  EXPECT_EQ(main[current][kCore], "in the core");
}

// A core, or a proxy in front of it, that takes the call from its queue 7 s late and books it once
// the portal has given it up, past the 61 s after its send that the README used to wait. The query
// says "wait" at every look before the core has booked it, and at its earliest "not in the core"
// finds it: booked once.
TEST_F(Settlement, ACoreThatTakesTheCallLateIsFoundAtTheEarliestLook) {
  DatedCore core(Systems());
  SlowAccept relay(core.port(), 7s);
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, relay.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};
  const int64_t account = 4001;
  AddAccount(account);
  core.Next({true, 200, true});
  auto paying = std::async(std::launch::async, [&] { partner.CyberplatPay("late-1", account); });
  const std::string id = [&] {
    std::string found;
    support::WaitUntil([&] { return !(found = Order("Cyberplat:late-1")).empty(); }, 30s);
    return found;
  }();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(support::WaitUntil(
      [&] { return tdb().Scalar("SELECT booking_date FROM payment_orders WHERE id = " + id).has_value(); }, 30s));
  const int64_t date = std::stoll(*tdb().Scalar("SELECT booking_date FROM payment_orders WHERE id = " + id));
  paying.get();
  ASSERT_TRUE(core.Entries().empty());
  // Every look until the core has booked it, the old earliest one (61 s after the send) among
  // them, says "wait".
  do {
    const auto listed = Listed();
    ASSERT_TRUE(listed.contains(id));
    EXPECT_EQ(listed.at(id)[kCore], "wait") << "at " << Seconds(SysClock::now()) - date << " s";
    std::this_thread::sleep_for(500ms);
  } while (Seconds(SysClock::now()) <= date + 62);
  core.Release();
  UntilCoreDone(core);
  // At the earliest moment the README allows, the booking is there.
  Publish(core);
  const auto listed = Listed(date + 3600 - Seconds(SysClock::now()));
  ASSERT_TRUE(listed.contains(id));
  EXPECT_EQ(listed.at(id)[kCore], "in the core");
  SettleAll(core, {{id, [&] { partner.CyberplatPay("late-1", account); }}});
  // The partner's retry is told paid and books nothing.
  partner.CyberplatPay("late-1", account);
  UntilCoreDone(core);
  EXPECT_EQ(core.Entries().size(), 1u);
  ExpectSettled(account, 1);
}

// An online payment less a fee whose net falls on a half cent, booked by a core that keeps the
// double it was sent and answers 500: the query an hour on finds it in the core, and settled by
// it, the bank's next word books nothing more. Sent unrounded (78.975 for 81 less 2.5 %), the core
// held a double just below the half its order's name was rounded up from: "not in the core", and
// the payment was booked twice.
TEST_F(Settlement, AnOnlineAmountLessAFeeIsFoundInTheCore) {
  // The bank of every order: paid.
  support::StandIn bank;
  bank.SetDefault(support::Reply::Json(R"({"errorCode":"0","orderStatus":2})"));
  const std::vector<std::string> fees = {"2.5", "3", "1"};
  std::vector<std::pair<std::string, support::SystemParams>> alfabanks;
  for (const std::string& fee : fees)
    alfabanks.push_back({"Alfabank",
                         {{"Test mode(yes,no)", "no"},
                          {"API URL", bank.url()},
                          {"Username", "alfa"},
                          {"Password", "alfa-pass"},
                          {"Internal currency ID", "643"},
                          {"Payment method ID", "14"},
                          {"Turn on inet after payment(1,0)", "1"},
                          {"Payment fees(Percent)", fee}}});
  DatedCore core(Systems(alfabanks));
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  web::HttpClient client(faults::PartnerClientOptions());
  // The customer back from the bank: the order is asked about and booked.
  auto back = [&](const std::string& id) {
    (void)client.Do("GET", portal.url() + "/customer_api/callbacks/alfabank?OrderId=" + id, {}, {});
  };

  struct Case {
    size_t fee;  // of `fees`
    const char* amount;
    const char* booked;  // what the core is sent and the order names
  };
  const Case cases[] = {
      {0, "15", "14.63"},     // 14.625
      {0, "81", "78.98"},     // 78.975, a double just below the half
      {1, "100.50", "97.49"}, // 97.485
      {2, "1.50", "1.49"},    // 1.485
      {0, "80", "78.00"},     // whole cents
  };
  std::map<std::string, std::function<void()>> retries;
  std::map<std::string, const Case*> orders;
  int64_t account = 6000;
  for (const Case& k : cases) {
    ++account;
    AddAccount(account);
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                           "transaction_id, personal_account_id, amount, iso_currency_code, state) VALUES "
                           "(UNIX_TIMESTAMP() - 60, {}, 'alfabank', 'alfa-{}', {}, {}, 643, 2)",
                           10 + k.fee, account, account, k.amount));
    const std::string id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
    core.Next({true, 500});
    back(id);
    EXPECT_EQ(tdb().Scalar("SELECT CONCAT(extended_id, ' ', booking_amount) FROM payment_orders WHERE id = " + id),
              "booking_pending: " + std::string(k.booked))
        << k.amount;
    retries[id] = [&, id] { back(id); };
    orders[id] = &k;
  }
  UntilCoreDone(core);
  const auto entries = core.Entries();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].amount, std::stod(cases[i].booked));
  Publish(core);
  const auto listed = Listed(kAnHourOn);
  for (const auto& [id, k] : orders) {
    ASSERT_TRUE(listed.contains(id)) << k->amount;
    EXPECT_EQ(listed.at(id)[kCore], "in the core") << k->amount << " less " << fees[k->fee] << " %";
  }
  SettleAll(core, retries);
  for (const auto& [id, k] : orders) {
    SCOPED_TRACE(std::string(k->amount) + " less " + fees[k->fee] + " %");
    ExpectSettled(std::stoll(*tdb().Scalar("SELECT personal_account_id FROM payment_orders WHERE id = " + id)), 1);
  }
}

// Equal payments of one account sent at once, through two protocols on one method: the core
// gets each with a date of its own, the one its order holds.
TEST_F(Settlement, EqualCallsSentAtOnceCarryDatesOfTheirOwn) {
  DatedCore core(Systems());
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};
  const int64_t account = 5001;
  AddAccount(account);
  AtTheStartOfASecond();
  std::vector<std::future<void>> pays;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "e" + std::to_string(i);
    pays.push_back(std::async(std::launch::async, [&, id, i] {
      if (i % 2) partner.CKassaPay(id, account);
      else partner.CyberplatPay(id, account);
    }));
  }
  for (auto& p : pays) p.get();
  UntilCoreDone(core);
  ASSERT_EQ(core.Entries().size(), 8u);
  std::set<int64_t> dates;
  for (const auto& e : core.Entries()) dates.insert(e.date);
  EXPECT_EQ(dates.size(), 8u);
  ExpectEachCallHeldByItsOwnOrder(core);
  EXPECT_EQ(tdb().Scalar(fmt::format("SELECT COUNT(DISTINCT booking_date) FROM payment_orders WHERE state = 1 AND "
                                     "personal_account_id = {}",
                                     account)),
            "8");
}

// An operator settles a `never sent` order of a running portal exactly as the README says (its
// query read, the row's own UPDATE with the row's values) while the order's naming waits on an
// equal name that another session holds uncommitted: the settlement lands before the naming (the
// held name is kept, the naming's second is gone, and the settlement goes in before its next try),
// after the naming it waited behind (the held name let go), or while the core books the call
// (listed before the naming, written after it). Whichever lands second changes nothing, and 0
// changed rows sends the operator back to the query, which then says `wait`. The core books (or
// reverses) and answers 500, and the partner's retry, the bank's next notification or the next
// cancel adds nothing: one call in the core on every row, held by its order.
TEST_F(Settlement, ASettlementAndANamingThatMeetLeaveOneCall) {
  const support::SystemParams soap = {{"Authorization type", "Account ID"},
                                      {"Internal currency ID", "643"},
                                      {"Payment method ID", "12"},
                                      {"Turn on inet after payment(1,0)", "1"},
                                      {"Login", "merchant"},
                                      {"Password", "s3cret"}};
  DatedCore core(Systems({{"Payme", soap}}));
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  // Its lock waits outlast whatever a loaded machine takes to see them.
  portal.Set("db_read_timeout", "300");
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};

  // Statements of this database that wait on a lock, by the start of their text. The server
  // renews its list of transactions only for a read 100 ms after the one before.
  auto lockWaits = [&](const std::string& prefix) {
    std::this_thread::sleep_for(150ms);
    return std::stoi(tdb().Scalar("SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN "
                                  "information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id WHERE p.DB = "
                                  "DATABASE() AND t.trx_state = 'LOCK WAIT' AND t.trx_query LIKE '" + prefix + "%'")
                         .value_or("0"));
  };
  // The operator's statement, from a client of its own: the rows it changed.
  auto settle = [&](const std::string& update) -> long long {
    auto session = tdb().Session();
    soci::statement st = (session->prepare << update);
    st.execute(true);
    return st.get_affected_rows();
  };

  struct Form {
    const char* name;
    const char* kind;  // the name's columns: booking_* or reversal_*
    const char* amount;
    // The README's UPDATE of a `never sent` row of this form, by its first line, and the example
    // values of its state and mark.
    std::string settlement, stateExample, markExample;
    // Makes what the request finds (an online order, a booked payment to cancel): its order's id,
    // or "" where the request makes it.
    std::function<std::string(int64_t account, const std::string& txn)> make;
    // The request whose naming is held, and its partner's retry.
    std::function<void(int64_t account, const std::string& txn, const std::string& id)> send;
    std::string prefix;  // of the transaction id of an order the request makes
  };
  const Form forms[] = {
      {"an online booking mark (a bank's notification)", "booking", "100",
       "UPDATE payment_orders SET extended_id = SUBSTRING(extended_id, 17),", "state = 2", "'booking_pending:'",
       [&](int64_t account, const std::string&) {
         tdb().Exec(fmt::format(
             "INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
             "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - 60, 9, "
             "'robokassa', '', {}, 100, 643, 2)",
             account));
         return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
       },
       [&](int64_t, const std::string&, const std::string& id) { partner.Robokassa(id); }, ""},
      {"a terminal take (a Cyberplat payment)", "booking", "81",
       "UPDATE payment_orders SET extended_id = 'core_not_sent'", "state = 2", "extended_id = ''",
       [](int64_t, const std::string&) { return std::string(); },
       [&](int64_t account, const std::string& txn, const std::string&) { partner.CyberplatPay(txn, account); },
       "Cyberplat:"},
      {"a reversal mark (a merchant SOAP cancel)", "reversal", "-100", "UPDATE payment_orders SET extended_id = ''",
       "state = 1", "'reversal_in_flight'",
       [&](int64_t account, const std::string& txn) {
         partner.SoapPay(txn, account);
         const std::string id = Order("Payme:" + txn);
         EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), "1");
         return id;
       },
       [&](int64_t, const std::string& txn, const std::string&) { partner.SoapCancel(txn); }, ""},
  };
  enum class Lands { BeforeTheNaming, AfterTheNamingItWaitedFor, WhileTheCoreBooks };
  const std::pair<Lands, const char*> rows[] = {
      {Lands::BeforeTheNaming, "lands before the naming"},
      {Lands::AfterTheNamingItWaitedFor, "issued while the naming waits"},
      {Lands::WhileTheCoreBooks, "lands while the core books"},
  };
  int64_t account = 7000;
  for (const Form& form : forms) {
    for (const auto& [lands, when] : rows) {
      SCOPED_TRACE(std::string(form.name) + ", the settlement " + when);
      ++account;
      AddAccount(account);
      const std::string txn = "n" + std::to_string(account);
      std::string id = form.make(account, txn);
      const size_t arrived = core.Arrived();
      // Equal names of every second the naming may pick, uncommitted in a billing session.
      const int64_t now = Seconds(SysClock::now());
      std::string names;
      for (int64_t date = now - 1; date <= now + 45; ++date)
        names += fmt::format("{}(1, 'hold', 'hold-{}', {}, 1, 643, 0, {}, {}, {})", names.empty() ? "" : ", ", date,
                             account, form.amount, form.kind == std::string("reversal") ? 3 : 12, date);
      auto hold = tdb().Session();
      *hold << "START TRANSACTION";
      *hold << fmt::format("INSERT INTO payment_orders (created, payment_system_name, transaction_id, "
                           "personal_account_id, amount, iso_currency_code, state, {0}_amount, {0}_method, {0}_date) "
                           "VALUES {1}",
                           form.kind, names);
      if (lands != Lands::BeforeTheNaming) core.Next({true, 500, lands == Lands::WhileTheCoreBooks});
      auto sent = std::async(std::launch::async, [&] { form.send(account, txn, id); });
      const std::string naming = std::string("UPDATE payment_orders SET ") + form.kind + "_amount";
      ASSERT_TRUE(support::WaitUntil([&] { return lockWaits(naming) == 1; }, 120s));
      if (id.empty()) id = Order(form.prefix + txn);

      // The operator's look, and the row's settlement as the README gives it.
      const auto listed = Listed();
      ASSERT_TRUE(listed.contains(id)) << "not listed by the query";
      const testsupport::Row& row = listed.at(id);
      EXPECT_EQ(row[kCore], "never sent");
      const std::string update = Filled(ReadmeBlock(form.settlement),
                                        {{"1234", id},
                                         {form.stateExample, "state = " + row[kState].value_or("")},
                                         {form.markExample, form.markExample.substr(0, form.markExample.find('\'')) +
                                                                "'" + row[kExtended].value_or("") + "'"},
                                         {"1765786807", row[kDate].value_or("NULL")}});
      long long changed = -1;
      if (lands == Lands::WhileTheCoreBooks) {
        *hold << "ROLLBACK";
        ASSERT_TRUE(support::WaitUntil([&] { return core.Arrived() > arrived; }, 120s));
        changed = settle(update);
        core.Release();
      } else {
        auto settled = std::async(std::launch::async, [&] { return settle(update); });
        // It waits behind the naming, which holds the order's row while it waits for the held name.
        ASSERT_TRUE(support::WaitUntil([&] { return lockWaits("UPDATE payment_orders") == 2; }, 120s));
        *hold << (lands == Lands::BeforeTheNaming ? "COMMIT" : "ROLLBACK");
        changed = settled.get();
      }
      hold.reset();
      sent.get();
      tdb().Exec("DELETE FROM payment_orders WHERE payment_system_name = 'hold'");
      if (lands == Lands::BeforeTheNaming) {
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(core.Arrived(), arrived) << "sent after its settlement";
        // Said never sent, and the step left the settled order alone: no line asks for more.
        const std::string log = portal.Log();
        EXPECT_NE(log.find("payment order " + id + " no longer stands as its step left it"), std::string::npos);
        EXPECT_EQ(log.find("not cleared"), std::string::npos);
        EXPECT_EQ(log.find("mark not stored"), std::string::npos);
        core.Next({true, 500});
      } else {
        // The README: 0 changed rows, look again. The order names its call now.
        EXPECT_EQ(changed, 0);
        const auto again = Listed();
        ASSERT_TRUE(again.contains(id));
        EXPECT_EQ(again.at(id)[kCore], "wait");
      }

      form.send(account, txn, id);
      UntilCoreDone(core);
      int bookings = 0, reversals = 0;
      for (const auto& e : core.Entries()) {
        if (e.account != account || !e.booked) continue;
        (e.amount > 0 ? bookings : reversals) += 1;
      }
      EXPECT_EQ(bookings, 1);
      EXPECT_EQ(reversals, form.kind == std::string("reversal") ? 1 : 0);
      // And the order still names that call for the query.
      Publish(core);
      const auto last = Listed();
      ASSERT_TRUE(last.contains(id));
      EXPECT_EQ(last.at(id)[kCore], "in the core");
    }
  }
}


// The operator settles a `never sent` order by the README while its naming waits on an equal name
// held by another billing session, and the naming then lands, is refused because the order moved,
// or fails at the lock-wait bound (the settlement lands right after it). Every line the portal
// writes about the order says what its own write did: where the settlement landed, one says the
// order was settled meanwhile and none asks for more. Then the order's next call has an unknown
// outcome (the core books it and answers 500), and every line about the order is followed as the
// README's row of it says, then the query's rows: each payment is booked (each reversal taken)
// once. A line that told of a mark not cleared or not stored, after the settlement had cleared it,
// made the README clear the mark of the booking the core holds, and the next word booked it again.
TEST_F(Settlement, EveryLineAfterASettlementThatMetTheNamingIsFollowedSafely) {
  const support::SystemParams soap = {{"Authorization type", "Account ID"},
                                      {"Internal currency ID", "643"},
                                      {"Payment method ID", "12"},
                                      {"Turn on inet after payment(1,0)", "1"},
                                      {"Login", "merchant"},
                                      {"Password", "s3cret"}};
  DatedCore core(Systems({{"Payme", soap}}));
  const auto& c = tdb().Config();
  // The default read bound: its lock-wait bound is 14 s.
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};

  auto lockWaits = [&](const std::string& prefix) {
    std::this_thread::sleep_for(150ms);
    return std::stoi(tdb().Scalar("SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN "
                                  "information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id WHERE p.DB = "
                                  "DATABASE() AND t.trx_state = 'LOCK WAIT' AND t.trx_query LIKE '" + prefix + "%'")
                         .value_or("0"));
  };
  auto settle = [&](const std::string& update) -> long long {
    auto session = tdb().Session();
    soci::statement st = (session->prepare << update);
    st.execute(true);
    return st.get_affected_rows();
  };
  // The lines about order `id` from byte `from` of the log on, in order.
  auto linesOf = [&](const std::string& id, size_t from) {
    const std::regex about("(order id: |Payment order |its order )" + id + "([^0-9]|$)");
    std::vector<std::string> out;
    std::stringstream in(portal.Log().substr(from));
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(Unquoted(line), about)) out.push_back(line);
    return out;
  };

  struct Form {
    const char* name;
    const char* kind;  // booking_* or reversal_*
    const char* amount;
    std::string settlement, stateExample, markExample;
    std::function<std::string(int64_t account, const std::string& txn)> make;
    // The request whose naming is held; the same again is the order's next call.
    std::function<void(int64_t account, const std::string& txn, const std::string& id)> send;
    std::string prefix;
    int bookings, reversals;  // in the core at the end
    bool callsAgain = true;   // its next call reaches the core (one refused for good does not)
  };
  const Form online{"an online booking mark (a bank's notification)", "booking", "100",
                    "UPDATE payment_orders SET extended_id = SUBSTRING(extended_id, 17),", "state = 2",
                    "'booking_pending:'",
                    [&](int64_t account, const std::string&) {
                      tdb().Exec(fmt::format(
                          "INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                          "transaction_id, personal_account_id, amount, iso_currency_code, state) VALUES "
                          "(UNIX_TIMESTAMP() - 60, 9, 'robokassa', '', {}, 100, 643, 2)",
                          account));
                      return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
                    },
                    [&](int64_t, const std::string&, const std::string& id) { partner.Robokassa(id); },
                    "",
                    1,
                    0};
  auto terminal = [&](const char* name, const char* settlement, int bookings) {
    return Form{name,
                "booking",
                "81",
                settlement,
                "state = 2",
                "extended_id = ''",
                [](int64_t, const std::string&) { return std::string(); },
                [&](int64_t account, const std::string& txn, const std::string&) { partner.CyberplatPay(txn, account); },
                "Cyberplat:",
                bookings,
                0,
                bookings > 0};
  };
  const Form retried = terminal("a terminal take (a Cyberplat payment), set for its retry",
                                "UPDATE payment_orders SET extended_id = 'core_not_sent'", 1);
  // Refused for good: its retries stay refused, and nothing is booked.
  const Form refused =
      terminal("a terminal take (a Cyberplat payment), refused for good", "UPDATE payment_orders SET state = 0", 0);
  const Form reversal{"a reversal mark (a merchant SOAP cancel)", "reversal", "-100",
                      "UPDATE payment_orders SET extended_id = ''", "state = 1", "'reversal_in_flight'",
                      [&](int64_t account, const std::string& txn) {
                        partner.SoapPay(txn, account);
                        const std::string id = Order("Payme:" + txn);
                        EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), "1");
                        return id;
                      },
                      [&](int64_t, const std::string& txn, const std::string&) { partner.SoapCancel(txn); }, "", 1,
                      1};

  enum class End { Lands, RefusedAsMoved, FailsAtTheLockWaitBound };
  const std::pair<End, const char*> ends[] = {{End::Lands, "the naming lands"},
                                              {End::RefusedAsMoved, "the naming is refused as moved"},
                                              {End::FailsAtTheLockWaitBound, "the naming fails at the lock-wait bound"}};
  std::vector<std::pair<const Form*, std::pair<End, const char*>>> rows;
  for (const Form* form : {&online, &retried, &reversal})
    for (const auto& end : ends) rows.push_back({form, end});
  rows.push_back({&refused, ends[1]});
  rows.push_back({&refused, ends[2]});

  int64_t account = 7100;
  for (const auto& [formp, endp] : rows) {
    const Form& form = *formp;
    const End end = endp.first;
    SCOPED_TRACE(std::string(form.name) + ", " + endp.second);
    ++account;
    AddAccount(account);
    const std::string txn = "m" + std::to_string(account);
    std::string id = form.make(account, txn);
    const size_t arrived = core.Arrived(), logFrom = portal.Log().size();
    const int64_t now = Seconds(SysClock::now());
    std::string names;
    for (int64_t date = now - 1; date <= now + 45; ++date)
      names += fmt::format("{}(1, 'hold', 'hold-{}', {}, 1, 643, 0, {}, {}, {})", names.empty() ? "" : ", ", date,
                           account, form.amount, form.kind == std::string("reversal") ? 3 : 12, date);
    auto hold = tdb().Session();
    *hold << "START TRANSACTION";
    *hold << fmt::format("INSERT INTO payment_orders (created, payment_system_name, transaction_id, "
                         "personal_account_id, amount, iso_currency_code, state, {0}_amount, {0}_method, {0}_date) "
                         "VALUES {1}",
                         form.kind, names);
    if (end == End::Lands) core.Next({true, 500});
    auto sent = std::async(std::launch::async, [&] { form.send(account, txn, id); });
    const std::string naming = std::string("UPDATE payment_orders SET ") + form.kind + "_amount";
    ASSERT_TRUE(support::WaitUntil([&] { return lockWaits(naming) == 1; }, 120s));
    if (id.empty()) id = Order(form.prefix + txn);

    const auto listed = Listed();
    ASSERT_TRUE(listed.contains(id)) << "not listed by the query";
    const testsupport::Row& row = listed.at(id);
    EXPECT_EQ(row[kCore], "never sent");
    const std::string update = Filled(ReadmeBlock(form.settlement),
                                      {{"1234", id},
                                       {form.stateExample, "state = " + row[kState].value_or("")},
                                       {form.markExample, form.markExample.substr(0, form.markExample.find('\'')) +
                                                              "'" + row[kExtended].value_or("") + "'"},
                                       {"1765786807", row[kDate].value_or("NULL")}});
    auto settled = std::async(std::launch::async, [&] { return settle(update); });
    // It waits behind the naming, which holds the order's row while it waits for the held name.
    ASSERT_TRUE(support::WaitUntil([&] { return lockWaits("UPDATE payment_orders") == 2; }, 120s));
    if (end == End::Lands) *hold << "ROLLBACK";
    if (end == End::RefusedAsMoved) *hold << "COMMIT";
    // Otherwise the held name stays until the naming gives up, and the settlement goes in then.
    const long long changed = settled.get();
    sent.get();
    if (end == End::FailsAtTheLockWaitBound) *hold << "ROLLBACK";
    hold.reset();
    tdb().Exec("DELETE FROM payment_orders WHERE payment_system_name = 'hold'");
    EXPECT_EQ(changed, end == End::Lands ? 0 : 1);

    if (end == End::Lands) {
      EXPECT_EQ(core.Arrived(), arrived + 1);
    } else {
      // What the lines say before anything else happens to the order.
      EXPECT_EQ(core.Arrived(), arrived) << "sent after its settlement";
      bool meanwhile = false;
      for (const std::string& line : linesOf(id, logFrom)) {
        const std::string words = Unquoted(line);
        meanwhile = meanwhile || words.find("settled meanwhile") != std::string::npos;
        for (const char* asks : {"not cleared", "mark not stored", "settle by hand", "next retry books it"})
          EXPECT_EQ(words.find(asks), std::string::npos) << line;
      }
      EXPECT_TRUE(meanwhile) << "no line says it was settled meanwhile";
      // The order's next call, as the settlement left it for: its outcome unknown.
      if (form.callsAgain) core.Next({true, 500});
      form.send(account, txn, id);
      EXPECT_EQ(core.Arrived(), arrived + (form.callsAgain ? 1 : 0));
    }
    UntilCoreDone(core);

    // Every line about the order, followed as the README's row of it says: these two at once and
    // without a look in the core; every other one by the settlement query, below.
    for (const std::string& line : linesOf(id, logFrom)) {
      const std::string words = Unquoted(line);
      if (words.find("booking mark not cleared") != std::string::npos)
        tdb().Exec("UPDATE payment_orders SET extended_id = SUBSTRING(extended_id, 17), booking_amount = NULL, "
                   "booking_method = NULL, booking_date = NULL WHERE id = " + id +
                   " AND extended_id LIKE 'booking_pending:%'");
      if (words.find("its mark not stored") != std::string::npos)
        tdb().Exec("UPDATE payment_orders SET extended_id = 'core_not_sent' WHERE id = " + id +
                   " AND state = 2 AND extended_id = ''");
    }
    SettleAll(core, {{id, [&] { form.send(account, txn, id); }}});
    // And the partner's or the bank's next word adds nothing.
    form.send(account, txn, id);
    UntilCoreDone(core);
    int bookings = 0, reversals = 0;
    for (const auto& e : core.Entries()) {
      if (e.account != account || !e.booked) continue;
      (e.amount > 0 ? bookings : reversals) += 1;
    }
    EXPECT_EQ(bookings, form.bookings);
    EXPECT_EQ(reversals, form.reversals);
  }
}


// A step's write finds its order moved by a settlement that landed between the step's read and
// the write (another session holds the order's row while the settlement goes in): a retry's take
// of a never-sent order, the withdrawal of its twin, the mark of a reversal the core gave no
// verdict. The line the step writes then says the order was moved meanwhile and asks nothing of
// the operator. A take that asked to settle by hand made the README set `core_not_sent` again on
// an order another step had taken and sent, and the partner's retry booked it a second time.
TEST_F(Settlement, AWriteThatFindsItsOrderMovedMeanwhileAsksNothing) {
  const support::SystemParams soap = {{"Authorization type", "Account ID"},
                                      {"Internal currency ID", "643"},
                                      {"Payment method ID", "12"},
                                      {"Turn on inet after payment(1,0)", "1"},
                                      {"Login", "merchant"},
                                      {"Password", "s3cret"}};
  DatedCore core(Systems({{"Payme", soap}}));
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  // Its lock waits outlast whatever a loaded machine takes to see them.
  portal.Set("db_read_timeout", "300");
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};
  web::HttpClient client;

  auto lockWaits = [&](const std::string& prefix) {
    std::this_thread::sleep_for(150ms);
    return std::stoi(tdb().Scalar("SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN "
                                  "information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id WHERE p.DB = "
                                  "DATABASE() AND t.trx_state = 'LOCK WAIT' AND t.trx_query LIKE '" + prefix + "%'")
                         .value_or("0"));
  };
  auto linesOf = [&](const std::string& id, size_t from) {
    const std::regex about("(order id: |Payment order |its twin )" + id + "([^0-9]|$)");
    std::vector<std::string> out;
    std::stringstream in(portal.Log().substr(from));
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(Unquoted(line), about)) out.push_back(line);
    return out;
  };
  auto neverSent = [&](int64_t account, const std::string& receipt) {
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_name, transaction_id, "
                           "personal_account_id, amount, iso_currency_code, state, extended_id) VALUES "
                           "(UNIX_TIMESTAMP() - 60, 'Cyberplat', 'Cyberplat:{}', {}, 81, 643, 2, 'core_not_sent')",
                           receipt, account));
    return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
  };

  struct Row {
    const char* name;
    // Makes the order(s): the id of the order whose write is held.
    std::function<std::string(int64_t account, const std::string& txn)> make;
    // The request whose write meets the settlement; the same again is the partner's repeat.
    std::function<void(int64_t account, const std::string& txn)> send;
    // What lands while the write waits, in the session that holds the row.
    std::function<std::string(const std::string& id)> settlement;
    // What else happened meanwhile outside the portal (another step's booking), once it landed.
    std::function<void(int64_t account)> beside;
    const char* says;  // the words of the line about the moved order
    int bookings, reversals;
  };
  auto cyberplat = [&](int64_t account, const std::string& txn) { partner.CyberplatPay(txn, account); };
  // Another process took the order and booked it: the core holds that booking.
  auto bookedElsewhere = [&](int64_t account) {
    (void)client.Do("POST", fmt::format("http://127.0.0.1:{}/api/tariffing/payments", core.port()), {},
                    fmt::format(R"({{"account_id":{},"payment_incurrency":81,"method":12,"actual_date":{}}})",
                                account, Seconds(SysClock::now())),
                    {});
  };
  const Row rows[] = {
      {"a retry's take, the order taken and sent by another step", neverSent, cyberplat,
       [](const std::string& id) { return "UPDATE payment_orders SET extended_id = '' WHERE id = " + id; },
       bookedElsewhere, "moved off core_not_sent meanwhile", 1, 0},
      {"a retry's take, the order refused for good by the operator", neverSent, cyberplat,
       [](const std::string& id) { return "UPDATE payment_orders SET state = 0 WHERE id = " + id; },
       [](int64_t) {}, "moved off core_not_sent meanwhile", 0, 0},
      {"a twin's withdrawal, the twin taken and sent by another step",
       [&](int64_t account, const std::string& txn) {
         neverSent(account, txn);
         return neverSent(account, txn);
       },
       cyberplat, [](const std::string& id) { return "UPDATE payment_orders SET extended_id = '' WHERE id = " + id; },
       bookedElsewhere, "moved off core_not_sent meanwhile", 1, 0},
      {"an unanswered reversal's mark, the reversal settled as in the core",
       [&](int64_t account, const std::string& txn) {
         partner.SoapPay(txn, account);
         const std::string id = Order("Payme:" + txn);
         EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), "1");
         return id;
       },
       [&](int64_t, const std::string& txn) { partner.SoapCancel(txn); },
       [](const std::string& id) {
         return "UPDATE payment_orders SET state = 3, extended_id = '' WHERE id = " + id +
                " AND extended_id = 'reversal_in_flight'";
       },
       [](int64_t) {}, "settled meanwhile", 1, 1},
  };

  int64_t account = 7300;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++account;
    AddAccount(account);
    const std::string txn = "w" + std::to_string(account);
    const std::string id = row.make(account, txn);
    ASSERT_FALSE(id.empty());
    const bool reversal = row.reversals > 0;
    const size_t logFrom = portal.Log().size(), arrived = core.Arrived();

    std::unique_ptr<soci::session> hold;
    std::future<void> sent;
    if (reversal) {
      // The reversal reaches the core and waits there; its mark's write after it meets the hold.
      core.Next({true, 500, true});
      sent = std::async(std::launch::async, [&] { row.send(account, txn); });
      ASSERT_TRUE(support::WaitUntil([&] { return core.Arrived() > arrived; }, 120s));
      hold = tdb().HoldOrderRows("id = " + id);
      core.Release();
    } else {
      hold = tdb().HoldOrderRows("id = " + id);
      sent = std::async(std::launch::async, [&] { row.send(account, txn); });
    }
    ASSERT_TRUE(support::WaitUntil([&] { return lockWaits("UPDATE payment_orders") == 1; }, 120s));
    *hold << row.settlement(id);
    *hold << "COMMIT";
    hold.reset();
    sent.get();
    row.beside(account);

    bool says = false;
    for (const std::string& line : linesOf(id, logFrom)) {
      const std::string words = Unquoted(line);
      says = says || words.find(row.says) != std::string::npos;
      for (const char* asks : {"settle by hand", "settle it by hand", "keeps its", "not withdrawn", "next retry"})
        EXPECT_EQ(words.find(asks), std::string::npos) << line;
    }
    EXPECT_TRUE(says) << "no line says the order was moved meanwhile:\n" << portal.Log().substr(logFrom);

    // Each line about the order followed as the README's row of it says: a take that found the
    // order off core_not_sent was told to put the mark back where the order waits in state 2
    // with an empty extended_id.
    for (const std::string& line : linesOf(id, logFrom)) {
      if (Unquoted(line).find("no longer waits with core_not_sent") == std::string::npos) continue;
      tdb().Exec("UPDATE payment_orders SET extended_id = 'core_not_sent' WHERE state = 2 AND extended_id = '' AND "
                 "transaction_id = 'Cyberplat:" + txn + "'");
    }
    // The partner's repeats add nothing.
    row.send(account, txn);
    row.send(account, txn);
    UntilCoreDone(core);
    int bookings = 0, reversals = 0;
    for (const auto& e : core.Entries()) {
      if (e.account != account || !e.booked) continue;
      (e.amount > 0 ? bookings : reversals) += 1;
    }
    EXPECT_EQ(bookings, row.bookings);
    EXPECT_EQ(reversals, row.reversals);
  }
}

}  // namespace
