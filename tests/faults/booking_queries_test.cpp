// The README's own queries of the "never sent" booking lines, run over what a running portal
// logged in each of its log forms: a line is listed exactly when the core was not reached,
// whatever words or quotes a partner's transaction id or route name holds. And the README's count
// of equal bookings, over the orders a running portal left.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "terminals/booking_rows.h"
#include "web/http_client.h"

namespace {

using namespace std::chrono_literals;

// Copied from the README ("Bookings with an unknown outcome"); the file or the journal's text
// follows on the command line.
const std::string kJqNeverSent =
    R"(jq -c 'select(.level == "error" and (.msg | startswith("Payment created but not sent to core"))
      and (.msg | gsub("\"([^\"\\\\]|\\\\.)*\""; "") | test("outcome: never sent")))')";
const std::string kAwkNeverSent = R"(awk '{ s = $0; gsub(/"([^"\\]|\\.)*"/, "", s) }
      s ~ /^[^ ]+ error Payment created but not sent to core.*outcome: never sent/')";

// Copied from the README ("Telling bookings apart in the core"): the portal's orders of account
// 503 and amount 81 whose booking the core holds.
const std::string kHeldByCore = R"(SELECT COUNT(*) FROM payment_orders
     WHERE personal_account_id = 503 AND amount = 81 AND deleted = 0
       AND (state = 1 OR (state = 2 AND extended_id = 'core_accepted'));)";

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

// A line with its quoted values taken out, as the queries read it.
std::string Unquoted(const std::string& line) {
  static const std::regex quoted(R"("([^"\\]|\\.)*")");
  return std::regex_replace(line, quoted, "");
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

class BookingQueries : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure()) return;
    tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (1001, '')");
    tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (1, 'alice', 1001, 'Alice')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (1, 1001)");
  }

  std::optional<std::string> OrderID(const std::string& name, const std::string& txn) {
    auto sql = [](std::string s) {
      for (size_t i = 0; (i = s.find('\'', i)) != std::string::npos; i += 2) s.insert(i, 1, '\'');
      for (size_t i = 0; (i = s.find('\\', i)) != std::string::npos; i += 2) s.insert(i, 1, '\\');
      return "'" + s + "'";
    };
    return tdb().Scalar("SELECT id FROM payment_orders WHERE payment_system_name = " + sql(name) +
                        " AND transaction_id = " + sql(txn));
  }
};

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

// Two payments of one amount into one account, the first booked and then taken back (Cyberplat)
// or booked and not yet confirmed (Uzum), the second of unknown outcome. The README's count, the
// core's bookings net of its reversals less the portal's orders whose booking the core holds,
// tells how many of the unknown ones the core booked.
TEST_F(BookingQueries, TheCountOfEqualBookingsLeavesOutTheOnesTakenBackOrHeld) {
  enum class Answer { Books, BooksThen500, Refuses500 };
  struct Booking {
    int64_t account;
    double amount;
  };
  std::mutex mu;
  std::vector<Booking> ledger;  // every booking and reversal the core holds, as it got them
  std::atomic<Answer> answer{Answer::Books};
  support::StandIn core;
  const std::string systems = faults::SystemListJson(
      {{osmptest::UzumCreate().settingsName, osmptest::UzumCreate().settings},
       {"Cyberplat",
        {{"Authorization type", "Account ID"},
         {"Internal currency ID", "643"},
         {"Payment method ID", "12"},
         {"Turn on inet after payment(1,0)", "1"}}}});
  core.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/settings/payment_systems") {
      w.Write(systems);
      return;
    }
    if (r.Path() == "/api/tariffing/payments") {
      if (answer != Answer::Refuses500) {
        const auto v = boost::json::parse(r.Body()).as_object();
        std::lock_guard lock(mu);
        ledger.push_back({v.at("account_id").to_number<int64_t>(), v.at("payment_incurrency").to_number<double>()});
      }
      if (answer != Answer::Books) w.WriteHeader(500);
    }
    w.Write("{}");
  });
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  web::HttpClient client(faults::PartnerClientOptions());
  web::Headers uzum;
  uzum.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
  uzum.Set("Content-Type", "application/json");
  auto cyberplat = [&](const std::string& query) {
    auto res = client.Do("GET", portal.url() + "/customer_api/callbacks/osmp/cyberplat?" + query, {}, {});
    ASSERT_TRUE(res.has_value());
  };
  auto create = [&](const std::string& trans, int64_t tiyin) {
    auto res = client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/uzumbankuz/create", uzum,
                         R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + trans +
                             R"(","params":{"account":1001},"amount":)" + std::to_string(tiyin) + "}");
    ASSERT_TRUE(res.has_value());
  };

  struct Case {
    const char* name;
    std::function<void(const std::string& row)> first;  // booked, then taken back or left created
    std::function<void(const std::string& row)> second;
    std::string orderName, transactionPrefix;
    bool secondBooked;
  };
  const Case cases[] = {
      {"Cyberplat, the first cancelled, the second not booked",
       [&](const std::string& row) {
         cyberplat("action=payment&receipt=" + row + "1&number=1001&amount=81");
         cyberplat("action=cancel&receipt=" + row + "1");
       },
       [&](const std::string& row) { cyberplat("action=payment&receipt=" + row + "2&number=1001&amount=81"); },
       "Cyberplat", "Cyberplat:", false},
      {"Cyberplat, the first cancelled, the second booked",
       [&](const std::string& row) {
         cyberplat("action=payment&receipt=" + row + "1&number=1001&amount=82");
         cyberplat("action=cancel&receipt=" + row + "1");
       },
       [&](const std::string& row) { cyberplat("action=payment&receipt=" + row + "2&number=1001&amount=82"); },
       "Cyberplat", "Cyberplat:", true},
      {"Uzum, the first created, the second not booked", [&](const std::string& row) { create(row + "1", 8700); },
       [&](const std::string& row) { create(row + "2", 8700); }, "UzumBankUZ", "UzumBankUZ:", false},
      {"Uzum, the first created, the second booked", [&](const std::string& row) { create(row + "1", 8800); },
       [&](const std::string& row) { create(row + "2", 8800); }, "UzumBankUZ", "UzumBankUZ:", true},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string row = "eq" + std::to_string(n++) + "-";
    answer = Answer::Books;
    k.first(row);
    answer = k.secondBooked ? Answer::BooksThen500 : Answer::Refuses500;
    k.second(row);
    const auto first = OrderID(k.orderName, k.transactionPrefix + row + "1");
    const auto second = OrderID(k.orderName, k.transactionPrefix + row + "2");
    ASSERT_TRUE(first && second) << portal.Output();
    // The second one waits with its outcome unknown; its line says so.
    EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE id = " + *second), "2/");
    EXPECT_NE(portal.Output().find("order id: " + *second + ", order name: \"" + k.orderName), std::string::npos);
    const std::string amount = tdb().Scalar("SELECT amount FROM payment_orders WHERE id = " + *second).value_or("");
    ASSERT_FALSE(amount.empty());

    // The core's side: its bookings of the account and amount, net of its reversals of them.
    int net = 0;
    {
      std::lock_guard lock(mu);
      for (const Booking& b : ledger) {
        if (b.account != 1001) continue;
        if (common::json::FormatDouble(b.amount) == amount) ++net;
        if (common::json::FormatDouble(-b.amount) == amount) --net;
      }
    }
    // The portal's side, by the README's query for this account and amount.
    std::string held = kHeldByCore;
    held.replace(held.find("503"), 3, "1001");
    held.replace(held.find("= 81 "), 5, "= " + amount + " ");
    const auto portalSide = tdb().Scalar(held);
    ASSERT_TRUE(portalSide) << held;
    EXPECT_EQ(net - std::stoi(*portalSide), k.secondBooked ? 1 : 0) << "net " << net << ", held " << *portalSide;
  }
}

}  // namespace
