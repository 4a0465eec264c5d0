// The README's own queries of the "never sent" booking lines, run over what a running portal
// logged in each of its log forms: a line is listed exactly when the core was not reached,
// whatever words or quotes a partner's transaction id or route name holds. And the README's look
// for one booking in the core by what its line names, over what a running portal left.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <soci/soci.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <deque>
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
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "terminals/booking_rows.h"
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

// Copied from the README ("Telling bookings apart in the core"): the core's bookings that a
// line's "in the core:" text names, and the portal's lines that end with that text.
const std::string kCoreHolds = R"(SELECT COUNT(*) FROM payment_transactions
     WHERE account_id = 503 AND payment_incurrency = 81 AND method = 12 AND actual_date = 1765786807;)";
const std::string kJqSameBooking =
    R"(jq -r --arg r '; in the core: account_id 503, payment_incurrency 81, method 12, comment "Payment from QIWI", actual_date 1765786807' \
      'select(.msg | endswith($r)) | .msg')";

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

using SysClock = std::chrono::system_clock;

int64_t Seconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A billing core that keeps every booking and reversal as it got it, its date included, and
// answers each as it is told to (in the order they arrive): booked or not, with a status.
class DatedCore {
 public:
  struct Entry {
    int64_t account = 0;
    double amount = 0;
    int64_t method = 0;
    int64_t date = 0;
    bool booked = false;
  };
  struct Answer {
    bool book = true;
    int status = 200;
  };

  explicit DatedCore(std::string systems) : systems_(std::move(systems)) {
    web::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.workers = 16;
    opts.io_threads = 2;
    opts.handler = [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); };
    server_ = std::make_unique<web::Server>(std::move(opts));
    EXPECT_TRUE(server_->Start());
  }
  ~DatedCore() { server_.reset(); }

  uint16_t port() const { return server_->Port(); }
  // The answer to the next booking that arrives; without one, booked and 200.
  void Next(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(a);
  }
  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/settings/payment_systems") {
      w.Write(systems_);
      return;
    }
    if (r.Path() != "/api/tariffing/payments") {
      w.Write("{}");
      return;
    }
    const auto v = boost::json::parse(r.Body()).as_object();
    Answer a;
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
      entries_.push_back({v.at("account_id").to_number<int64_t>(), v.at("payment_incurrency").to_number<double>(),
                          v.at("method").to_number<int64_t>(), v.at("actual_date").to_number<int64_t>(), a.book});
    }
    w.WriteHeader(a.status);
    w.Write("{}");
  }

  const std::string systems_;
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Entry> entries_;
  std::unique_ptr<web::Server> server_;
};

// A relay to the core whose listener can be made to accept nothing with its queue full, so that
// the kernel drops each connection's SYN and the client retries it (after 1, 3 and 7 s): a core
// slow to accept. Otherwise it passes every connection through byte for byte.
class SlowAccept {
 public:
  explicit SlowAccept(uint16_t upstream) : upstream_(upstream) {
    listen_ = support::BindLoopback(port_);
    if (listen_ >= 0 && ::listen(listen_, 0) == 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~SlowAccept() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      holding_ = false;
    }
    cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (filler_ >= 0) ::close(filler_);
    if (listen_ >= 0) ::close(listen_);
  }
  uint16_t port() const { return port_; }

  // From now on no connection is accepted, and one that waits fills the queue.
  bool Hold() {
    std::unique_lock lock(mu_);
    holding_ = true;
    if (!cv_.wait_for(lock, 10s, [&] { return paused_; })) return false;
    lock.unlock();
    if (filler_ >= 0) ::close(filler_);
    filler_ = support::ConnectLoopback(port_, 1);
    pollfd p{listen_, POLLIN, 0};
    return filler_ >= 0 && ::poll(&p, 1, 10000) == 1;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }

 private:
  void Accept() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (holding_) {
          paused_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return !holding_; });
          paused_ = false;
        }
        if (stopping_) return;
      }
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = support::ConnectLoopback(upstream_, 60);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Both ways until either side has ended and what it sent is passed on.
  void Pump(int a, int b) {
    char buf[16384];
    bool open[2] = {true, b >= 0};
    const int fd[2] = {a, b};
    while (open[0] && open[1]) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 200) < 0) break;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fd[i], buf, sizeof buf, 0);
        if (n <= 0) {
          open[i] = false;
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t k = ::send(fd[1 - i], buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (k <= 0) {
            open[1 - i] = false;
            break;
          }
          sent += k;
        }
      }
    }
    ::close(a);
    if (b >= 0) ::close(b);
  }

  const uint16_t upstream_;
  uint16_t port_ = 0;
  int listen_ = -1, filler_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false, paused_ = false, stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, joined after it ended
};

// What a line names after "in the core:", its whole text and its parts.
struct Kept {
  std::string text, account, amount, method;
  int64_t date = 0;
};
std::optional<Kept> KeptOf(const std::string& msg) {
  static const std::regex kept(
      R"(; in the core: account_id ([0-9]+), payment_incurrency ([-0-9.e+]+), method ([0-9]+), comment "(?:[^"\\]|\\.)*", actual_date ([0-9]+)$)");
  std::smatch m;
  if (!std::regex_search(msg, m, kept)) return std::nullopt;
  return Kept{m[0], m[1], m[2], m[3], std::stoll(m[4])};
}

// The send time a line names, in Unix seconds.
std::optional<int64_t> SentAt(const std::string& msg) {
  static const std::regex sent("; sent at (\\S+): settle only once the core can no longer be working on it");
  std::smatch m;
  if (!std::regex_search(msg, m, sent)) return std::nullopt;
  const auto at = faults::LogTime(m[1]);
  if (!at) return std::nullopt;
  return Seconds(*at);
}

// The messages a portal logging in the file form wrote.
std::vector<std::string> Messages(const faults::Portal& portal) {
  std::vector<std::string> out;
  std::istringstream in(portal.Log());
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object() && v.as_object().contains("msg")) out.emplace_back(v.at("msg").as_string());
  }
  return out;
}

// Five ways an equal payment used to mislead the look for a booking of unknown outcome: each is
// settled by the README's rows from the line's "in the core:" text, both when the core holds the
// booking and when it does not, and the account then holds each payment once, as the orders say.
// The lines of a booking whose mark write waited on a held row, and of one whose connect waited
// 7 s, name the date the core got, the second of their send and no earlier than it could leave.
TEST_F(BookingQueries, AnUnknownBookingIsFoundInTheCoreByWhatItsLineNames) {
  const std::string systems = faults::SystemListJson(
      {{"QIWI", osmptest::QiwiParams()},
       {"Cyberplat",
        {{"Authorization type", "Account ID"},
         {"Internal currency ID", "643"},
         {"Payment method ID", "12"},
         {"Turn on inet after payment(1,0)", "1"}}},
       {"Robokassa",
        {{"Internal currency ID", "643"},
         {"Payment method ID", "12"},
         {"Turn on inet after payment(1,0)", "1"},
         {"Password init payment", "p1"},
         {"Password check payment", "p2"}}}});
  DatedCore core(systems);
  SlowAccept relay(core.port());
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, relay.port());
  portal.LogToFile();
  ASSERT_TRUE(portal.Start());
  web::HttpClient client(faults::PartnerClientOptions());
  auto cyberplat = [&](const std::string& query) {
    return client.Do("GET", portal.url() + "/customer_api/callbacks/osmp/cyberplat?" + query, {}, {});
  };
  auto pay = [&](const std::string& receipt, int64_t account) {
    return cyberplat("action=payment&receipt=" + receipt + "&number=" + std::to_string(account) + "&amount=81");
  };
  auto robokassa = [&](const std::string& order) {
    return client.Do("GET",
                     portal.url() + "/customer_api/callbacks/robokassa?OutSum=100.00&InvId=" + order +
                         "&SignatureValue=" + common::crypto::Md5Hex("100.00:" + order + ":p2"),
                     {}, {});
  };
  auto order = [&](const std::string& transaction) {
    return tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = '" + transaction + "'").value_or("");
  };
  // The line that leaves the order's call to the operator: the last one naming it with its send.
  auto lineOf = [&](const std::string& id, const std::string& start) {
    std::string found;
    for (const std::string& m : Messages(portal))
      if (m.starts_with(start) && m.find("order id: " + id + ",") != std::string::npos && SentAt(m)) found = m;
    return found;
  };
  // The date the core got is the second of the line's send, no earlier than the moment the call
  // could reach the core, and the line names it.
  auto expectDated = [&](const std::string& line, int64_t couldLeave) {
    ASSERT_FALSE(line.empty()) << portal.Log();
    ASSERT_FALSE(core.Entries().empty());
    const int64_t received = core.Entries().back().date;
    EXPECT_EQ(SentAt(line), received) << line;
    EXPECT_GE(received, couldLeave) << line;
    const auto kept = KeptOf(line);
    ASSERT_TRUE(kept) << line;
    EXPECT_EQ(kept->date, received) << line;
  };
  // The core's rows as the billing database holds them; each one published once.
  size_t published = 0;
  auto publish = [&] {
    const auto entries = core.Entries();
    for (; published < entries.size(); ++published) {
      const auto& e = entries[published];
      if (!e.booked) continue;
      tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                             "VALUES ({}, {}, {}, {})",
                             e.account, e.date, common::json::FormatDouble(e.amount), e.method));
    }
  };
  // The README's look: the core's rows that the line's text names, less the portal's lines that
  // end with the same text and say the core accepted it, is how many of the others it holds.
  auto heldOfTheOthers = [&](const Kept& k) {
    publish();
    std::string rows = kCoreHolds;
    rows.replace(rows.find("503"), 3, k.account);
    rows.replace(rows.find("= 81 "), 5, "= " + k.amount + " ");
    rows.replace(rows.find("= 12 "), 5, "= " + k.method + " ");
    rows.replace(rows.find("1765786807"), 10, std::to_string(k.date));
    const int inCore = std::stoi(tdb().Scalar(rows).value_or("-1"));
    std::string jq = kJqSameBooking;
    const size_t from = jq.find("; in the core:");
    jq.replace(from, jq.find('\'', from) - from, k.text);
    int accepted = 0, others = 0;
    for (const std::string& m : Lines(jq + " " + portal.LogFile())) {
      if (m.starts_with("Booking accepted by core, ") || m.starts_with("Reversal accepted by core, "))
        ++accepted;
      else
        ++others;
    }
    EXPECT_EQ(others, 1) << k.text;
    if (accepted > 0) std::cout << "[ counted  ] " << inCore << " in the core, " << accepted << " accepted: " << k.text << "\n";
    return inCore - accepted;
  };
  // A terminal order of unknown outcome settled by the README's terminal row; not in the core,
  // the partner's retry books it.
  auto settleTerminal = [&](const std::string& receipt, int64_t account) {
    const std::string id = order("Cyberplat:" + receipt);
    EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE id = " + id), "2/");
    const std::string line = lineOf(id, "Payment created but not sent to core, try after delay, ");
    const auto kept = KeptOf(line);
    if (!kept) return ADD_FAILURE() << "no line names the booking of order " << id << "\n" << portal.Log();
    if (heldOfTheOthers(*kept) > 0) {
      tdb().Exec("UPDATE payment_orders SET state = 1 WHERE id = " + id);
    } else {
      tdb().Exec("UPDATE payment_orders SET extended_id = 'core_not_sent' WHERE id = " + id);
      EXPECT_TRUE(pay(receipt, account));
    }
  };
  // The account holds each payment that stands once, as the portal's orders say.
  auto expectSettled = [&](int64_t account, int payments) {
    publish();
    const std::string paid = std::to_string(account);
    EXPECT_EQ(tdb().Scalar("SELECT CAST(SUM(SIGN(payment_incurrency)) AS SIGNED) FROM payment_transactions WHERE "
                           "account_id = " + paid),
              std::to_string(payments))
        << portal.Log();
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE state = 1 AND personal_account_id = " + paid),
              std::to_string(payments));
  };
  const std::string lastMonth = "UNIX_TIMESTAMP() - 30 * 86400";

  struct Case {
    const char* name;
    std::function<void(int64_t account, const std::string& row, bool booked)> run;
    int payments;  // that stand once settled
  };
  const Case cases[] = {
      {"last month's equal payment",
       [&](int64_t account, const std::string& row, bool booked) {
         tdb().Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES (" +
                    std::to_string(account) + ", " + lastMonth + ", 81, 12)");
         tdb().Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
                    "personal_account_id, amount, iso_currency_code, state) VALUES (" + lastMonth +
                    ", 8, 'Cyberplat', 'Cyberplat:" + row + "0', " + std::to_string(account) + ", 81, 643, 1)");
         core.Next({booked, 500});
         ASSERT_TRUE(pay(row + "1", account));
         settleTerminal(row + "1", account);
       },
       2},
      {"an equal payment cancelled, the core's answer to it lost",
       [&](int64_t account, const std::string& row, bool booked) {
         ASSERT_TRUE(pay(row + "0", account));
         core.Next({true, 500});
         ASSERT_TRUE(cyberplat("action=cancel&receipt=" + row + "0"));
         const std::string cancelled = order("Cyberplat:" + row + "0");
         ASSERT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE id = " + cancelled),
                   "1/reversal_in_doubt");
         core.Next({booked, 500});
         ASSERT_TRUE(pay(row + "1", account));
         // The reversal mark first, by its own row.
         const auto kept = KeptOf(lineOf(cancelled, "Reversal outcome unknown, "));
         ASSERT_TRUE(kept) << portal.Log();
         if (heldOfTheOthers(*kept) > 0)
           tdb().Exec("UPDATE payment_orders SET state = 3, extended_id = '' WHERE id = " + cancelled);
         else
           tdb().Exec("UPDATE payment_orders SET extended_id = '' WHERE id = " + cancelled);
         settleTerminal(row + "1", account);
       },
       1},
      {"two equal payments within a second, the second of unknown outcome",
       [&](int64_t account, const std::string& row, bool booked) {
         // Sent together at the start of a second: most likely both in it, where only the
         // portal's accepted line tells the two rows apart.
         const auto now = SysClock::now();
         std::this_thread::sleep_until(SysClock::from_time_t(Seconds(now) + 1));
         core.Next({true, 200});
         core.Next({booked, 500});
         auto first = std::async(std::launch::async, [&] { return pay(row + "0", account).has_value(); });
         auto second = std::async(std::launch::async, [&] { return pay(row + "1", account).has_value(); });
         ASSERT_TRUE(first.get() && second.get());
         std::string unknown = row + "1";
         if (tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + order("Cyberplat:" + unknown)) == "1")
           unknown = row + "0";
         settleTerminal(unknown, account);
       },
       2},
      {"a call whose connect waited 7 s",
       [&](int64_t account, const std::string& row, bool booked) {
         ASSERT_TRUE(relay.Hold());
         core.Next({booked, 500});
         auto paid = std::async(std::launch::async, [&] { return pay(row + "1", account).has_value(); });
         std::this_thread::sleep_for(6500ms);
         const int64_t released = Seconds(SysClock::now());
         relay.Release();
         ASSERT_TRUE(paid.get());
         expectDated(lineOf(order("Cyberplat:" + row + "1"), "Payment created but not sent to core"), released);
         settleTerminal(row + "1", account);
       },
       1},
  };
  int64_t account = 2000;
  for (const Case& k : cases) {
    for (const bool booked : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (booked ? ", booked" : ", not booked"));
      ++account;
      const std::string row = "d" + std::to_string(account) + "-";
      tdb().Exec(fmt::format("INSERT INTO accounts (id, external_id) VALUES ({}, '')", account));
      tdb().Exec(fmt::format("INSERT INTO users (id, login, basic_account, full_name) VALUES ({0}, 'payer{0}', {0}, "
                             "'Payer')",
                             account));
      tdb().Exec(fmt::format("INSERT INTO users_accounts (uid, account_id) VALUES ({0}, {0})", account));
      k.run(account, row, booked);
      expectSettled(account, k.payments);
    }
  }

  // An online booking whose mark write waited on a billing session holding the order's row.
  SCOPED_TRACE("an online booking whose mark write waited 6 s on a held row");
  ++account;
  tdb().Exec(fmt::format("INSERT INTO accounts (id, external_id) VALUES ({0}, '')", account));
  tdb().Exec(fmt::format(
      "INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
      "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - 60, 9, 'robokassa', '', "
      "{}, 100, 643, 2)",
      account));
  const auto id = tdb().Scalar("SELECT MAX(id) FROM payment_orders");
  ASSERT_TRUE(id);
  auto held = tdb().HoldOrderRows("id = " + *id);
  core.Next({true, 500});
  auto notified = std::async(std::launch::async, [&] { return robokassa(*id).has_value(); });
  std::this_thread::sleep_for(6s);
  const int64_t released = Seconds(SysClock::now());
  held.reset();
  ASSERT_TRUE(notified.get());
  const std::string line = lineOf(*id, "Payment order " + *id + " not booked in core");
  expectDated(line, released);
  const auto kept = KeptOf(line);
  ASSERT_TRUE(kept);
  // The README's online row.
  ASSERT_EQ(tdb().Scalar("SELECT extended_id FROM payment_orders WHERE id = " + *id), "booking_pending:");
  if (heldOfTheOthers(*kept) > 0)
    tdb().Exec("UPDATE payment_orders SET state = 1, extended_id = '' WHERE id = " + *id);
  else
    tdb().Exec("UPDATE payment_orders SET extended_id = '' WHERE id = " + *id);
  // The bank's next notification books nothing more.
  ASSERT_TRUE(robokassa(*id));
  expectSettled(account, 1);
}
}  // namespace
