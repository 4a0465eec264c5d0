// A core that is still working on a money call after the portal stopped waiting for it: cut by
// the stop, or past the portal's own bound for a core call. The line that leaves the call to the
// operator says when it was sent, and the core's booking, reversal or charge lands after that
// line: "not in the core" read at the line would be wrong, read once the core is done it is not.
#include <signal.h>
#include <time.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "faults/slow_core.h"
#include "support/process.h"
#include "terminals/fixture.h"

namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

constexpr const char* kBookPath = "/api/tariffing/payments";
constexpr const char* kChargePath = "/api/customer/custom_service_payment";

// A billing core that keeps a ledger of the money calls: each one arrives, is worked on for the
// core's delay whether the caller still waits or not, and is then committed. A call is known by
// its path and its account (a booking or reversal) or user (a charge).
class LedgerCore {
 public:
  LedgerCore(std::chrono::seconds delay, std::string systems) : delay_(delay), systems_(std::move(systems)) {
    web::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.workers = 32;
    opts.io_threads = 2;
    opts.handler = [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); };
    server_ = std::make_unique<web::Server>(std::move(opts));
    EXPECT_TRUE(server_->Start());
  }
  ~LedgerCore() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    server_.reset();
  }

  struct Entry {
    SysClock::time_point arrived, committed{};
  };

  uint16_t port() const { return server_->Port(); }
  bool WaitArrived(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ledger_.size() >= n; });
  }
  bool WaitCommitted(const std::string& key, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      auto it = ledger_.find(key);
      return it != ledger_.end() && it->second.committed != SysClock::time_point{};
    });
  }
  std::optional<Entry> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = ledger_.find(key);
    if (it == ledger_.end()) return std::nullopt;
    return it->second;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return ledger_.size() + repeated_;
  }

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/settings/payment_systems") {
      w.Write(systems_);
      return;
    }
    if (r.Path() != kBookPath && r.Path() != kChargePath) {
      w.Write("{}");
      return;
    }
    const auto body = boost::json::parse(r.Body()).as_object();
    const int64_t id = body.at(r.Path() == kBookPath ? "account_id" : "user_id").to_number<int64_t>();
    const std::string key = r.Path() + ":" + std::to_string(id);
    std::unique_lock lock(mu_);
    if (!ledger_.emplace(key, Entry{SysClock::now()}).second) ++repeated_;
    cv_.notify_all();
    cv_.wait_for(lock, delay_, [&] { return closing_; });
    if (closing_) return;
    ledger_[key].committed = SysClock::now();
    cv_.notify_all();
    lock.unlock();
    w.Write("{}");
  }

  const std::chrono::seconds delay_;
  const std::string systems_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> ledger_;
  size_t repeated_ = 0;
  bool closing_ = false;
  std::unique_ptr<web::Server> server_;
};

using faults::LogTime;

// The error line that begins with `start` and holds `key`; empty when there is none.
std::string ErrorLine(const std::string& out, const std::string& start, const std::string& key) {
  size_t from = 0;
  for (size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = out.substr(from, end - from);
    const size_t msg = line.find(" error ");
    if (msg != std::string::npos && line.compare(msg + 7, start.size(), start) == 0 &&
        line.find(key) != std::string::npos)
      return line;
  }
  return "";
}

// The send time the line names.
std::optional<SysClock::time_point> SentAt(const std::string& line) {
  static const std::regex sent("; sent at (\\S+): settle only once the core can no longer be working on it");
  std::smatch m;
  if (!std::regex_search(line, m, sent)) return std::nullopt;
  return LogTime(m[1]);
}

std::string Clock(SysClock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) + " ms";
}

enum class Ending { Stop, TimeOut };

struct Case {
  const char* name;
  int64_t id;  // its account (for the charge, its user) is the column's base plus this: the ledger's key
  // The partner's request, for the case's account and, where it acts on a stored order, that order.
  std::function<faults::Timed(const std::string& url, const std::string& account, int64_t order)> send;
  const char* ledgerPath;
  // The line's fixed start when the stop cut the call, and when the portal's wait timed out.
  std::string stopStart, timeOutStart;
  // What in the line names the case.
  std::function<std::string(int64_t order)> key;
};

// One column of the table: a database and portal of its own, its core working `delay` on each call.
struct Column {
  Ending ending;
  std::chrono::seconds delay;
  int64_t base;
  faults::DbAddress db;
  std::unique_ptr<LedgerCore> core;
  std::unique_ptr<faults::Portal> portal;
  std::vector<int64_t> orders;  // by row: the stored order it acts on, or 0
  SysClock::time_point ended{};  // the stop column: when its portal had ended
};

TEST(LateCore, ALineOfACallTheCoreMayStillBeWorkingOnNamesItsSendAndTheCoreActsAfterIt) {
  web::Headers uzum, tv;
  uzum.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
  tv.Set("Authorization", "Basic " + common::crypto::Base64Encode("tv:pw"));
  const std::vector<Case> rows = {
      {"QIWI pay", 1,
       [](const std::string& url, const std::string& account, int64_t) {
         return faults::Call("GET",
                             url + "/customer_api/callbacks/osmp/qiwi?command=pay&account=" + account +
                                 "&txn_id=late-qiwi&sum=100",
                             {}, "", 90s);
       },
       kBookPath, "Booking cut by the stop, ", "Payment created but not sent to core, try after delay, ",
       [](int64_t) { return std::string(R"(transaction id: "late-qiwi")"); }},
      {"Uzum create", 2,
       [&](const std::string& url, const std::string& account, int64_t) {
         return faults::Call("POST", url + "/customer_api/callbacks/osmp/uzumbankuz/create", uzum,
                             R"({"serviceId":5,"timestamp":1709276400123,"transId":"late-uzum","params":{"account":)" +
                                 account + R"(},"amount":10000})",
                             90s);
       },
       kBookPath, "Booking cut by the stop, ", "Payment created but not sent to core, try after delay, ",
       [](int64_t) { return std::string("late-uzum"); }},
      {"Robokassa notification", 3,
       [](const std::string& url, const std::string&, int64_t order) {
         const std::string inv = std::to_string(order);
         return faults::Call("GET",
                             url + "/customer_api/callbacks/robokassa?OutSum=100.00&InvId=" + inv +
                                 "&SignatureValue=" + common::crypto::Md5Hex("100.00:" + inv + ":p2"),
                             {}, "", 90s);
       },
       kBookPath, "Booking cut by the stop, ", "Payment order ",
       [](int64_t order) { return "order id: " + std::to_string(order) + R"(, order name: "robokassa")"; }},
      {"Cyberplat cancel", 4,
       [](const std::string& url, const std::string&, int64_t) {
         return faults::Call("GET", url + "/customer_api/callbacks/osmp/cyberplat?action=cancel&receipt=late-cyber",
                             {}, "", 90s);
       },
       kBookPath, "Reversal cut by the stop, ", "Reversal outcome unknown, ",
       [](int64_t order) { return "order id: " + std::to_string(order) + ","; }},
      {"24TV cont", 5,
       [&](const std::string& url, const std::string& user, int64_t) {
         return faults::Call(
             "POST",
             url + "/customer_api/integrations/24tv/cont?user_id=" + user +
                 "&sum=15&cont_id=late-tv&trf_id=t1&message=film",
             tv, "", 90s);
       },
       kChargePath, "Charge cut by the stop, ", "Core payment failed, 24TV cont, ",
       [](int64_t) { return std::string(R"(mark: "late-tv")"); }},
  };
  const std::string systems = faults::SystemListJson(
      {{"QIWI", osmptest::QiwiParams()},
       {"UzumBankUZ", osmptest::UzumCreate().settings},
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
  const std::map<std::string, std::string> stored = {
      // type: the system's place in the list above, ids from 7 on
      {"Robokassa notification", "10, 'robokassa', '', ACCOUNT, 100, 643, 2"},
      {"Cyberplat cancel", "9, 'Cyberplat', 'Cyberplat:late-cyber', ACCOUNT, 97.5, 643, 1"},
  };

  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  // A core within the portal's 60 s for a core call, cut by the stop; and one past that bound.
  std::vector<Column> columns(2);
  columns[0].ending = Ending::Stop;
  columns[0].delay = 55s;
  columns[0].base = 7100;
  columns[1].ending = Ending::TimeOut;
  columns[1].delay = 66s;
  columns[1].base = 7200;
  for (size_t c = 0; c < columns.size(); ++c) {
    Column& col = columns[c];
    col.db = mariadb.CreateDatabase("faults_late_core_" + std::to_string(c));
    std::string sql = "INSERT INTO kelm5_settings (variable, value) VALUES ('24tv_is_enabled', '1'), "
                      "('24tv_login', 'tv'), ('24tv_password', 'pw');";
    for (const Case& row : rows) {
      const std::string id = std::to_string(col.base + row.id);
      sql += "INSERT INTO accounts (id, external_id) VALUES (" + id + ", ''); INSERT INTO users (id, login, " +
             "basic_account, full_name) VALUES (" + id + ", 'payer" + id + "', " + id + ", 'Payer'); INSERT INTO " +
             "users_accounts (uid, account_id) VALUES (" + id + ", " + id + ");";
    }
    ASSERT_TRUE(mariadb.Sql(sql, col.db.name));
    col.orders.assign(rows.size(), 0);
    for (size_t i = 0; i < rows.size(); ++i) {
      auto it = stored.find(rows[i].name);
      if (it == stored.end()) continue;
      std::string values = it->second;
      values.replace(values.find("ACCOUNT"), 7, std::to_string(col.base + rows[i].id));
      const auto id = mariadb.Sql("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                                  "transaction_id, personal_account_id, amount, iso_currency_code, state) VALUES "
                                  "(UNIX_TIMESTAMP() - 60, " + values + "); SELECT LAST_INSERT_ID();",
                                  col.db.name);
      ASSERT_TRUE(id);
      col.orders[i] = std::stoll(*id);
    }
    col.core = std::make_unique<LedgerCore>(col.delay, systems);
    col.portal = std::make_unique<faults::Portal>(col.db, col.core->port());
  }
  {
    std::vector<std::future<bool>> starts;
    for (auto& col : columns) starts.push_back(std::async(std::launch::async, [&col] { return col.portal->Start(); }));
    for (auto& s : starts) ASSERT_TRUE(s.get());
  }

  // Every case of both columns at once.
  std::vector<std::future<faults::Timed>> calls;
  for (const Column& col : columns)
    for (size_t i = 0; i < rows.size(); ++i)
      calls.push_back(std::async(std::launch::async, [&rows, &col, i] {
        return rows[i].send(col.portal->url(), std::to_string(col.base + rows[i].id), col.orders[i]);
      }));
  for (const Column& col : columns)
    ASSERT_TRUE(col.core->WaitArrived(rows.size(), 60s)) << col.portal->Output();

  // The stop column: stopped while every call is at the core.
  Column& stopped = columns[0];
  ASSERT_EQ(::kill(stopped.portal->pid(), SIGTERM), 0);
  ASSERT_TRUE(support::WaitUntil([&] { return !stopped.portal->Running(); }, 60s)) << stopped.portal->Output();
  stopped.ended = SysClock::now();
  // The time-out column: each partner is answered once the portal's wait ended.
  for (auto& call : calls) ASSERT_EQ(call.wait_for(120s), std::future_status::ready);

  for (const Column& col : columns) {
    const bool stop = col.ending == Ending::Stop;
    // Every line is there once the partners have their answers (or the portal ended): the
    // operator reads them now, and the core has committed none of these calls yet.
    const std::string out = col.portal->Output();
    std::vector<std::pair<std::string, SysClock::time_point>> lines(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(std::string(rows[i].name) + (stop ? ", cut by the stop" : ", timed out"));
      const std::string line = ErrorLine(out, stop ? rows[i].stopStart : rows[i].timeOutStart, rows[i].key(col.orders[i]));
      ASSERT_FALSE(line.empty()) << out;
      const auto sent = SentAt(line);
      ASSERT_TRUE(sent) << line;
      lines[i] = {line, *sent};
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(std::string(rows[i].name) + (stop ? ", cut by the stop" : ", timed out"));
      const std::string key = std::string(rows[i].ledgerPath) + ":" + std::to_string(col.base + rows[i].id);
      const auto& [line, sent] = lines[i];
      ASSERT_TRUE(col.core->WaitCommitted(key, 90s)) << line;
      const LedgerCore::Entry e = *col.core->Find(key);
      // The line names this call's send: the second the call arrived at the core in, or the one
      // before it on a loaded machine.
      EXPECT_LE(sent, e.arrived) << line << " arrived " << Clock(e.arrived);
      EXPECT_GT(sent + 3s, e.arrived) << line << " arrived " << Clock(e.arrived);
      // The core acted on it after the portal had given it up: after the process ended, or after
      // the second of the line's own time.
      if (stop) {
        EXPECT_GT(e.committed, col.ended) << line << " committed " << Clock(e.committed);
      } else {
        const auto written = LogTime(line.substr(0, line.find(' ')));
        ASSERT_TRUE(written) << line;
        EXPECT_GT(e.committed, *written + 1s) << line << " committed " << Clock(e.committed);
        // Past the portal's bound of a core call from the send.
        EXPECT_GE(*written, sent + 59s) << line;
      }
    }
    // Nothing was sent to the core a second time.
    EXPECT_EQ(col.core->Calls(), rows.size());
  }
}

}  // namespace
