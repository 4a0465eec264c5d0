// One customer's load on the database, and a database that stalls under it: a customer with half
// a million IP-traffic rows runs reports in parallel, and the database stops answering while
// many session-gated requests wait on it. Partners and the routes that read nothing keep being
// answered, and the reports' memory does not grow with the history.
#include <signal.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "support/process.h"
#include "web/http_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using faults::Silence;

constexpr int64_t kAccount = 8900;
constexpr int64_t kPartnerAccount = 8901;
constexpr int kTrafficRows = 500000;

// A field of /proc/<pid>/status in MiB (VmRSS: now, VmHWM: the peak so far); -1 when unreadable.
long StatusMiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) / 1024;
  return -1;
}

// The customer ivan (login and password "ivan") with one account, and a second customer whose
// account a partner pays into.
std::string Customers() {
  return "INSERT INTO accounts (id, external_id) VALUES (8900, ''), (8901, ''); "
         "INSERT INTO users (id, login, password, encrypted, basic_account, full_name) VALUES "
         "(890, 'ivan', 'ivan', 0, 8900, 'Ivan'), (891, 'olga', 'olga', 0, 8901, 'Olga'); "
         "INSERT INTO users_accounts (uid, account_id) VALUES (890, 8900), (891, 8901); "
         "INSERT INTO t_class (id, t_class_name) VALUES (0, 'local'), (1, 'internet'), (2, 'peering');";
}

// Half a million IP-traffic rows of ivan's account, one every 50 s back from now (290 days), on
// 1,000 addresses. From MariaDB's sequence engine, else by doubling.
bool SeedTraffic(faults::OwnMariaDB& m, const std::string& db) {
  const std::string row =
      "SELECT 8900, 1, n * 10, 0.5, 0.01, 0.012, n % 3, UNIX_TIMESTAMP() - n * 50, 167772160 + n % 1000 FROM ";
  const std::string insert =
      "INSERT INTO discount_transactions_iptraffic_all (account_id, slink_id, bytes, base_cost, discount, "
      "discount_with_tax, t_class, discount_date, ipid) ";
  if (m.Sql(insert + row + "(SELECT seq AS n FROM seq_1_to_" + std::to_string(kTrafficRows) + ") s", db))
    return true;
  std::string doubling = "CREATE TABLE numbers (n INT PRIMARY KEY); INSERT INTO numbers VALUES (1);";
  for (int have = 1; have < kTrafficRows; have *= 2)
    doubling += "INSERT INTO numbers SELECT n + " + std::to_string(have) + " FROM numbers WHERE n + " +
                std::to_string(have) + " <= " + std::to_string(kTrafficRows) + ";";
  return m.Sql(doubling, db) && m.Sql(insert + row + "numbers", db);
}

// One MariaDB, seeded once, for the whole suite; a test that stalls it resumes it before it ends.
class DatabaseLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mariadb_ = new faults::OwnMariaDB;
    if (!mariadb_->Start()) return;
    db_ = new faults::DbAddress(mariadb_->CreateDatabase("faults_database_load"));
    const bool seeded = mariadb_->Sql(Customers(), db_->name) && SeedTraffic(*mariadb_, db_->name);
    EXPECT_TRUE(seeded);
    if (!seeded) {
      delete db_;
      db_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    delete mariadb_;
    mariadb_ = nullptr;
  }
  void SetUp() override {
    if (!db_) GTEST_SKIP() << "no database";
    portal_ = std::make_unique<faults::Portal>(*db_, core_.port());
    portal_->Set("is_login_via_login", "yes");
    // Memory figures about the portal, not about the sanitizer's quarantine and second stacks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    portal_->Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8:detect_stack_use_after_return=0");
    ASSERT_TRUE(portal_->Start());
  }

  // `n` requests of `target` with ivan's cookie at once, each on a connection of its own; when
  // `meanwhile` is given it runs a second after they were sent. Each answer's status (0: none)
  // and body.
  std::vector<std::pair<int, std::string>> AtOnce(size_t n, const std::string& target, const web::Headers& cookie,
                                                  const std::function<void()>& meanwhile = {}) {
    std::vector<std::pair<int, std::string>> answers(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        web::HttpClientOptions o;
        o.total_timeout = 300s;
        web::HttpClient client(o);
        auto res = client.Do("GET", portal_->url() + target, cookie, {}, {.fresh_connection = true});
        if (res) answers[i] = {res->status, std::move(res->body)};
      });
    }
    if (meanwhile) {
      std::this_thread::sleep_for(1s);
      meanwhile();
    }
    for (auto& t : threads) t.join();
    return answers;
  }

  // ivan's session cookie.
  web::Headers Login() {
    web::HttpClient client(faults::PartnerClientOptions());
    web::Headers json;
    json.Set("Content-Type", "application/json");
    auto res = client.Post(portal_->url() + "/customer_api/login", json, R"({"login":"ivan","password":"ivan"})");
    web::Headers cookie;
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : res.error().text) << portal_->Output();
    if (!res || res->status != 200) return cookie;
    cookie.Set("Cookie", "sid_customer=" + std::string(boost::json::parse(res->body).at("sid_customer").as_string()));
    return cookie;
  }

  // The health route on a connection of its own: how long its "{}" took, or a day when it never came.
  Clock::duration Health() {
    web::HttpClient client(faults::PartnerClientOptions());
    const auto sent = Clock::now();
    auto res = client.Do("GET", portal_->url() + "/customer_api/", {}, {}, {.fresh_connection = true});
    if (!res || res->status != 200 || res->body != "{}\n") return 24h;
    return Clock::now() - sent;
  }

  static faults::OwnMariaDB* mariadb_;
  static faults::DbAddress* db_;
  faults::BookingCore core_;
  std::unique_ptr<faults::Portal> portal_;
};

faults::OwnMariaDB* DatabaseLoad::mariadb_ = nullptr;
faults::DbAddress* DatabaseLoad::db_ = nullptr;

// The gate reads the customer's row for every request: while the database is stalled, 64
// threads of gated requests wait on it, and the route that reads nothing is still answered.
TEST_F(DatabaseLoad, StallUnderGatedTrafficLeavesTheHealthRouteAnswered) {
  const web::Headers cookie = Login();
  ASSERT_FALSE(cookie.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 64; ++i) {
    flood.emplace_back([&] {
      web::HttpClient client(faults::PartnerClientOptions());
      while (!stop) {
        auto res = client.Get(portal_->url() + "/customer_api/auth/profile", cookie);
        if (res) ++answered;
      }
    });
  }
  ASSERT_TRUE(support::WaitUntil([&] { return answered > 200; }, 60s)) << portal_->Output();

  std::vector<Clock::duration> probes;
  {
    Silence silence(*mariadb_);
    const auto until = Clock::now() + 8s;
    while (Clock::now() < until) {
      probes.push_back(Health());
      std::this_thread::sleep_for(500ms);
    }
  }
  stop = true;
  for (auto& t : flood) t.join();

  ASSERT_FALSE(probes.empty());
  for (size_t i = 0; i < probes.size(); ++i)
    EXPECT_LT(probes[i], 2s) << "probe " << i << " took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(probes[i]).count() << " ms";
  EXPECT_LT(Health(), 2s);
}

// Every IP-grouped row of all history asked for four times at once: each answer holds the
// stated number of rows, and the process's peak memory stays far below the history's size.
TEST_F(DatabaseLoad, ParallelIpGroupedReportsOfAWholeHistoryKeepTheirMemoryBound) {
  const web::Headers cookie = Login();
  ASSERT_FALSE(cookie.empty());
  const long before = StatusMiB(portal_->pid(), "VmRSS");
  const auto answers =
      AtOnce(4, "/customer_api/auth/traffic_grouped?group_type=ip&start_date=1&end_date=99999999999", cookie);
  const long peak = StatusMiB(portal_->pid(), "VmHWM");
  std::cout << "resident MiB: " << before << " before, peak " << peak << "\n";

  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].first, 200) << portal_->Output().substr(0, 4000);
    const auto rows = boost::json::parse(answers[i].second).as_array();
    // A report that failed answers an empty list; its cause is in the portal's log.
    ASSERT_EQ(rows.size(), 10000u) << portal_->Output().substr(0, 4000);
    EXPECT_EQ(rows.front().at("AccID").to_number<int64_t>(), kAccount);
  }
  EXPECT_LT(peak - before, 200) << "MiB more at the peak";
}

// One customer asks for 64 yearly traffic reports at once; meanwhile a partner's check is
// answered promptly, and every report is answered: with its one row per class, or busy.
TEST_F(DatabaseLoad, ParallelYearlyReportsOfOneCustomerLeavePartnersServed) {
  const web::Headers cookie = Login();
  ASSERT_FALSE(cookie.empty());
  bool checked = false;
  Clock::duration took{};
  const auto answers = AtOnce(64, "/customer_api/auth/traffic?range=12", cookie, [&] {
    const auto sent = Clock::now();
    checked = faults::QiwiPartner(portal_->url()).Check("load-check", kPartnerAccount);
    took = Clock::now() - sent;
  });

  EXPECT_TRUE(checked) << portal_->Output().substr(0, 4000);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  int served = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [status, body] = answers[i];
    EXPECT_TRUE(status == 200 || status == 503) << status;
    if (status != 200) continue;
    ++served;
    // The three classes, each with its sum of the whole year.
    const auto rows = boost::json::parse(body).as_array();
    EXPECT_EQ(rows.size(), 3u) << body;
    int64_t bytes = 0;
    for (const auto& row : rows) bytes += row.at("Bytes").to_number<int64_t>();
    EXPECT_EQ(bytes, int64_t{10} * kTrafficRows * (kTrafficRows + 1) / 2) << body;
  }
  EXPECT_GT(served, 0);
}

}  // namespace
