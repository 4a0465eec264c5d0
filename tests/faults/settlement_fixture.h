#pragma once
// What the settlement tests share: a core that keeps every call with its date and answers as told,
// the README's settlement query and SQL blocks taken as printed, the partners' requests, and the
// fixture that settles every listed order by the query's verdict. Each test file that includes it
// gets its own copy (an unnamed namespace).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <soci/soci.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "faults/half_cent_look.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "terminals/gateway_requests.h"
#include "web/http_client.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

// A line with its quoted values taken out, as the queries read it.
std::string Unquoted(const std::string& line) {
  static const std::regex quoted(R"("([^"\\]|\\.)*")");
  return std::regex_replace(line, quoted, "");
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

using SysClock = std::chrono::system_clock;

int64_t Seconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A billing core that keeps every booking and reversal as it got it, its date included, and
// answers each as it is told to (in the order they arrive): booked or not, with a status; a held
// one only once the test lets it go, and then whether its caller still waits or not.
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
    bool held = false;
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
  ~DatedCore() {
    Release(std::numeric_limits<size_t>::max() / 2);
    server_.reset();
  }
  // Lets the `n` held calls that came first (and are not let go yet) go on.
  void Release(size_t n = 1) {
    {
      std::lock_guard lock(mu_);
      released_ += n;
    }
    cv_.notify_all();
  }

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
  // Calls that reached it, done or not.
  size_t Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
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
      std::unique_lock lock(mu_);
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      }
      ++arrived_;
      if (a.held) {
        const size_t ticket = held_++;
        cv_.wait(lock, [&] { return released_ > ticket; });
      }
    }
    {
      std::lock_guard lock(mu_);
      entries_.push_back({v.at("account_id").to_number<int64_t>(), v.at("payment_incurrency").to_number<double>(),
                          v.at("method").to_number<int64_t>(), v.at("actual_date").to_number<int64_t>(), a.book});
    }
    w.WriteHeader(a.status);
    w.Write("{}");
  }

  const std::string systems_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  size_t arrived_ = 0, held_ = 0, released_ = 0;
  std::vector<Entry> entries_;
  std::unique_ptr<web::Server> server_;
};

// A relay to the core whose listener can be made to accept nothing with its queue full, so that
// the kernel drops each connection's SYN and the client retries it (after 1, 3 and 7 s): a core
// slow to accept. Otherwise it passes every connection through byte for byte, after `handOver`:
// a busy core (or a proxy before it) that takes a connection from its queue that much later.
class SlowAccept {
 public:
  explicit SlowAccept(uint16_t upstream, std::chrono::milliseconds handOver = {})
      : upstream_(upstream), handOver_(handOver) {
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
      pumps_.emplace_back([this, client] {
        std::this_thread::sleep_for(handOver_);
        Pump(client, support::ConnectLoopback(upstream_, 60));
      });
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
  const std::chrono::milliseconds handOver_;
  uint16_t port_ = 0;
  int listen_ = -1, filler_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false, paused_ = false, stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor only, joined after it ended
};

// The README's settlement query exactly as it is printed ("Settling orders against the core").
std::string ReadmeSettlementQuery() {
  const char* schema = std::getenv("PORTAL_TEST_SCHEMA");
  if (schema == nullptr) return "";
  std::ifstream in(std::filesystem::path(schema).parent_path().parent_path().parent_path() / "README.md");
  std::string query;
  for (std::string line; std::getline(in, line);) {
    if (query.empty() && line != "    SELECT w.*,") continue;
    if (line.empty()) break;
    query += line.substr(std::min<size_t>(4, line.size())) + "\n";
  }
  return query;
}

std::filesystem::path SourceRoot() {
  const char* schema = std::getenv("PORTAL_TEST_SCHEMA");
  return std::filesystem::path(schema ? schema : "").parent_path().parent_path().parent_path();
}

// A statement the README prints as a block of its own whose first line is `first`.
std::string ReadmeBlock(const std::string& first) { return faults::ReadmeSqlBlock(first); }

// The README's SQL blocks that begin with a line of their own naming them.
constexpr const char* kListing = "-- rows of the core that an order left open by the previous version may have made";
constexpr const char* kHalfCentLook = faults::kHalfCentLookLine;

// `text` with each example value of the README put in its place; every one must be there.
std::string Filled(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
  return faults::FilledIn(text, values);
}

// An hour on from the dates of a case's calls, some of which lie a second or two ahead of the
// clock (equal calls of one second).
constexpr int64_t kAnHourOn = 3600 + 60;

// The test's own schema back once a test that starts from an earlier one ends.
struct CurrentSchemaAfter {
  testsupport::TestDatabase& db;
  ~CurrentSchemaAfter() { db.Remake(std::getenv("PORTAL_TEST_SCHEMA")); }
};

// Its columns, as the README names them.
enum Column { kId, kName, kTransaction, kState, kExtended, kAccount, kAmount, kMethod, kDate, kCore };

class Settlement : public BookingQueries {
 protected:
  void SetUp() override {
    BookingQueries::SetUp();
    if (HasFatalFailure()) return;
    query_ = ReadmeSettlementQuery();
    ASSERT_NE(query_.find("FROM payment_orders"), std::string::npos) << "no settlement query in the README";
  }

  void AddAccount(int64_t account) {
    tdb().Exec(fmt::format("INSERT INTO accounts (id, external_id) VALUES ({}, '')", account));
    tdb().Exec(fmt::format("INSERT INTO users (id, login, basic_account, full_name) VALUES ({0}, 'payer{0}', {0}, "
                           "'Payer')",
                           account));
    tdb().Exec(fmt::format("INSERT INTO users_accounts (uid, account_id) VALUES ({0}, {0})", account));
  }

  // What the query lists, run as if `later` seconds had passed: its rows by order id.
  std::map<std::string, testsupport::Row> Listed(int64_t later = 0) {
    std::string q = query_;
    const std::string now = "UNIX_TIMESTAMP()";
    for (size_t i = 0; (i = q.find(now, i)) != std::string::npos; i += now.size() + 20)
      q.replace(i, now.size(), "(UNIX_TIMESTAMP() + " + std::to_string(later) + ")");
    while (!q.empty() && (q.back() == '\n' || q.back() == ';')) q.pop_back();
    std::map<std::string, testsupport::Row> out;
    for (auto& row : tdb().Query(q)) out[row[kId].value_or("")] = row;
    return out;
  }

  // The core's rows into the billing database, each once.
  void Publish(DatedCore& core) {
    const auto entries = core.Entries();
    for (; published_ < entries.size(); ++published_) {
      const auto& e = entries[published_];
      if (!e.booked) continue;
      tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                             "VALUES ({}, {}, {}, {})",
                             e.account, e.date, common::json::FormatDouble(e.amount), e.method));
    }
  }

  // No two calls the core got share what it keeps of them, and each one since the last
  // settlement is named by exactly one order (a settled one may since name its retry).
  void ExpectEachCallHeldByItsOwnOrder(DatedCore& core) {
    std::set<std::tuple<int64_t, double, int64_t, int64_t>> seen;
    const auto entries = core.Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      EXPECT_TRUE(seen.insert({e.account, e.amount, e.method, e.date}).second)
          << "two calls share a name: " << e.account << " " << e.amount << " " << e.method << " " << e.date;
      if (i < settled_) continue;
      const std::string cents = std::to_string(std::llround(e.amount * 100));
      EXPECT_EQ(tdb().Scalar(fmt::format(
                    "SELECT COUNT(*) FROM payment_orders WHERE personal_account_id = {0} AND ((booking_date = {1} "
                    "AND booking_method = {2} AND ROUND(booking_amount * 100) = {3}) OR (reversal_date = {1} AND "
                    "reversal_method = {2} AND ROUND(reversal_amount * 100) = {3}))",
                    e.account, e.date, e.method, cents)),
                "1")
          << "the call of " << e.account << " " << e.amount << " " << e.method << " " << e.date;
    }
  }

  // Waits until every call that reached the core is done there.
  static void UntilCoreDone(DatedCore& core) {
    ASSERT_TRUE(support::WaitUntil([&] { return core.Entries().size() == core.Arrived(); }, 120s));
  }

  // Settles every listed order by the README's tables, as its query says an hour on; a terminal
  // order not in the core goes back to its partner's retry (`retries`, by order id), an online one
  // to the bank's next notification. Before that, the query as of now says "wait" for each order
  // whose call the core does not hold: no look is answered "not in the core" too early.
  void SettleAll(DatedCore& core, const std::map<std::string, std::function<void()>>& retries) {
    UntilCoreDone(core);
    Publish(core);
    ExpectEachCallHeldByItsOwnOrder(core);
    for (const auto& [id, row] : Listed()) {
      const std::string verdict = row[kCore].value_or("");
      EXPECT_TRUE(verdict == "wait" || verdict == "in the core" || verdict == "never sent")
          << "order " << id << ": " << verdict;
    }
    for (const auto& [id, row] : Listed(kAnHourOn)) {
      const std::string verdict = row[kCore].value_or(""), mark = row[kExtended].value_or("");
      ASSERT_TRUE(verdict == "in the core" || verdict == "not in the core" || verdict == "never sent")
          << "order " << id << ": " << verdict;
      const bool in = verdict == "in the core";
      std::string set;
      if (mark == "reversal_in_flight" || mark == "reversal_in_doubt") {
        set = in ? "state = 3, extended_id = ''" : "extended_id = ''";
      } else if (mark.starts_with("booking_pending:")) {
        const std::string rest = mark.substr(std::string("booking_pending:").size());
        set = in ? "state = 1, extended_id = '" + rest + "'"
                 : "extended_id = '" + rest + "', booking_amount = NULL, booking_method = NULL, booking_date = NULL";
      } else {
        set = in ? "state = 1" : "extended_id = 'core_not_sent'";
      }
      tdb().Exec("UPDATE payment_orders SET " + set + " WHERE id = " + id);
      if (!in && retries.contains(id)) retries.at(id)();
    }
    UntilCoreDone(core);
    Publish(core);
    settled_ = core.Entries().size();
    for (const auto& [id, row] : Listed(kAnHourOn)) {
      std::string text;
      for (const auto& v : row) text += v.value_or("NULL") + " | ";
      ADD_FAILURE() << "still waiting after its settlement: " << text;
    }
  }

  // The account holds each payment that stands once, and its booked orders say the same.
  void ExpectSettled(int64_t account, int payments) {
    const std::string paid = std::to_string(account);
    EXPECT_EQ(tdb().Scalar("SELECT CAST(COALESCE(SUM(SIGN(payment_incurrency)), 0) AS SIGNED) FROM "
                           "payment_transactions WHERE account_id = " + paid),
              std::to_string(payments));
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE state = 1 AND personal_account_id = " + paid),
              std::to_string(payments));
  }

  std::string Order(const std::string& transaction) {
    return tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = '" + transaction + "'").value_or("");
  }

  // The list below, then each of `more` (ids 10 on).
  static std::string Systems(const std::vector<std::pair<std::string, support::SystemParams>>& more = {}) {
    support::SystemParams ckassa = {{"Password", "ckpass"},
                                    {"Authorization type", "Account ID"},
                                    {"Internal currency ID", "643"},
                                    {"Payment method ID", "12"},
                                    {"Turn on inet after payment(1,0)", "1"},
                                    {"Payment fees(Percent)", "0"}};
    std::vector<std::pair<std::string, support::SystemParams>> list = {{"Cyberplat",
                                                                        {{"Authorization type", "Account ID"},
                                                                         {"Internal currency ID", "643"},
                                                                         {"Payment method ID", "12"},
                                                                         {"Turn on inet after payment(1,0)", "1"}}},
                                                                       {"CKassa", ckassa},
                                                                       {"Robokassa",
                                                                        {{"Internal currency ID", "643"},
                                                                         {"Payment method ID", "12"},
                                                                         {"Turn on inet after payment(1,0)", "1"},
                                                                         {"Password init payment", "p1"},
                                                                         {"Password check payment", "p2"}}}};
    list.insert(list.end(), more.begin(), more.end());
    return faults::SystemListJson(list);
  }

  // The partners' requests. Each case tells by the orders and the core what became of them: a
  // request the portal's end cut has no answer.
  struct Partners {
    faults::Portal& portal;
    web::HttpClient client{faults::PartnerClientOptions()};
    void Cyberplat(const std::string& query) {
      (void)client.Do("GET", portal.url() + "/customer_api/callbacks/osmp/cyberplat?" + query, {}, {});
    }
    void CyberplatPay(const std::string& receipt, int64_t account) {
      Cyberplat("action=payment&receipt=" + receipt + "&number=" + std::to_string(account) + "&amount=81");
    }
    void CKassa(const std::string& params) {
      (void)client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/ckassa", {}, osmptest::CKassaBody(params),
                      {.fresh_connection = true});
    }
    void CKassaPay(const std::string& payID, int64_t account) {
      CKassa("<act>2</act><account>" + std::to_string(account) + "</account><pay_amount>8100</pay_amount><pay_id>" +
             payID + "</pay_id>");
    }
    void Soap(const std::string& operation, const std::string& inner) {
      (void)client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/payme", {},
                      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:" +
                          operation + "><password>s3cret</password><username>merchant</username>" + inner +
                          "</uws:" + operation + "></soapenv:Body></soapenv:Envelope>",
                      {});
    }
    void SoapPay(const std::string& txn, int64_t account) {
      Soap("PerformTransactionArguments",
           "<amount>10000</amount><parameters><paramKey>clientid</paramKey><paramValue>" + std::to_string(account) +
               "</paramValue></parameters><transactionId>" + txn +
               "</transactionId><transactionTime>2024-03-01T12:00:00+05:00</transactionTime>");
    }
    void SoapCancel(const std::string& txn) {
      Soap("CancelTransactionArguments", "<transactionId>" + txn + "</transactionId>");
    }
    void Robokassa(const std::string& order) {
      (void)client.Do("GET",
                      portal.url() + "/customer_api/callbacks/robokassa?OutSum=100.00&InvId=" + order +
                          "&SignatureValue=" + common::crypto::Md5Hex("100.00:" + order + ":p2"),
                      {}, {});
    }
  };

  static void AtTheStartOfASecond() {
    const auto now = SysClock::now();
    std::this_thread::sleep_until(SysClock::from_time_t(Seconds(now) + 1));
  }

  std::string query_;
  size_t published_ = 0;
  size_t settled_ = 0;  // the core's calls before the last settlement's end
};

}  // namespace
