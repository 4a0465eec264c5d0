// What captive registrations cost the billing database when 200,000 hotspot links have numbers
// for logins and 200,000 customers have mobile numbers: read from the server's own per-table and
// per-user counters (userstat), which do not depend on how fast this machine is. A registration
// at either route reads a few rows whatever the tables hold, and a link's, a customer's and a
// free number cost the database alike; a party registering fresh numbers at either route keeps
// nobody from logging in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "support/standin.h"
#include "web/http_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLinks = 200'000;
constexpr int kCustomers = 200'000;
constexpr const char* kDatabase = "faults_registration_cost";
constexpr const char* kMikrotik = "/customer_api/captive_portal/mikrotik/register";
constexpr const char* kPlain = "/customer_api/captive_portal/register_client";

// 200,000 live hotspot links of one customer, logins "+7 (901) 000-00-01" and on, customers
// whose logins are numbers ("+7 (902) 000-00-0k"), and 200,000 customers with mobile numbers
// ("79040000001" and on, ids from 1,000,001), besides ivan, who logs in.
std::string Seed() {
  const std::string n = std::to_string(kLinks);
  return "INSERT INTO users (id, login, password, full_name) VALUES (900000, 'links-owner', 'x', 'Links'), "
         "(900001, 'ivan', 'ivan', 'Ivan'), (900011, '+7 (902) 000-00-01', 'c1', 'C1'), "
         "(900012, '+7 (902) 000-00-02', 'c2', 'C2'), (900013, '+7 (902) 000-00-03', 'c3', 'C3'); "
         "INSERT INTO users (id, login, password, full_name, mobile_telephone) SELECT 1000000 + seq, "
         "CONCAT('m', seq), CONCAT('pm', seq), 'M', CONCAT('7904', LPAD(seq, 7, '0')) FROM seq_1_to_" +
         std::to_string(kCustomers) + "; "
         "INSERT INTO service_links (id, user_id, service_id) SELECT seq, 900000, 1 FROM seq_1_to_" + n + "; "
         "INSERT INTO hotspot_service_links (id, login, password) SELECT seq, CONCAT('+7 (901) ', "
         "SUBSTR(LPAD(seq, 7, '0'), 1, 3), '-', SUBSTR(LPAD(seq, 7, '0'), 4, 2), '-', SUBSTR(LPAD(seq, 7, '0'), 6, 2)), "
         "'hs' FROM seq_1_to_" + n + ";";
}

// The server's counters of the portal's work: rows read from the three tables a number's owner
// is found in, the portal account's statements and its busy time.
struct Work {
  long long rows = 0, customerRows = 0, selects = 0;
  double busySeconds = 0;
};

class RegistrationCost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mariadb_ = new faults::OwnMariaDB;
    if (!mariadb_->Start()) return;
    db_ = new faults::DbAddress(mariadb_->CreateDatabase(kDatabase));
    const bool seeded = mariadb_->Sql(Seed(), kDatabase).has_value() && mariadb_->Sql("SET GLOBAL userstat = 1");
    EXPECT_TRUE(seeded);
    if (!seeded) delete std::exchange(db_, nullptr);
  }
  static void TearDownTestSuite() {
    delete std::exchange(db_, nullptr);
    delete std::exchange(mariadb_, nullptr);
  }

  void SetUp() override {
    ASSERT_NE(db_, nullptr) << "no database";
    gateway_.SetDefault(support::Reply::Json(R"({"id":1,"cnt":1})"));
    portal_ = std::make_unique<faults::Portal>(*db_, core_.port());
    portal_->Set("sms_service", "smsc");
    portal_->Set("smsc_service_url", gateway_.url() + "/?");
    portal_->Set("is_login_via_login", "yes");
    portal_->Set("is_login_via_phone", "yes");
    ASSERT_TRUE(portal_->Start());
  }

  static Work Now() {
    Work w;
    std::istringstream rows(mariadb_->Sql("SELECT COALESCE(SUM(ROWS_READ), 0) FROM information_schema.TABLE_STATISTICS "
                                          "WHERE TABLE_SCHEMA = '" + std::string(kDatabase) +
                                          "' AND TABLE_NAME IN ('users', 'service_links', 'hotspot_service_links')")
                                .value_or("0"));
    rows >> w.rows;
    std::istringstream customers(mariadb_->Sql("SELECT COALESCE(SUM(ROWS_READ), 0) FROM "
                                               "information_schema.TABLE_STATISTICS WHERE TABLE_SCHEMA = '" +
                                               std::string(kDatabase) + "' AND TABLE_NAME = 'users'")
                                     .value_or("0"));
    customers >> w.customerRows;
    std::istringstream user(mariadb_->Sql("SELECT SELECT_COMMANDS, BUSY_TIME FROM information_schema.USER_STATISTICS "
                                          "WHERE USER = 'portal'")
                                .value_or("0 0"));
    user >> w.selects >> w.busySeconds;
    return w;
  }

  // A registration of `phone` from `address` (X-Real-Ip, as the README's nginx sets it).
  int Register(web::HttpClient& client, const std::string& phone, const std::string& address,
               std::string* body = nullptr, const std::string& route = kMikrotik) {
    web::Headers h;
    h.Set("X-Real-Ip", address);
    auto res = client.Do("POST", portal_->url() + route, h, R"({"phone":")" + phone + R"(","tariff_data_id":1})");
    if (res && body) *body = res->body;
    return res ? res->status : 0;
  }

  // One party registers fresh numbers at `route` for 30 s from `networks` /24s, 250 addresses of
  // each (every address within its own bound), one every `every`, while ivan logs in every
  // 0.5 s. The rows read stay a few per registration (a lookup reading the links or the
  // customers would read 200,000), and every login is answered 200, the slowest well within 5 s.
  void PartyBesideLogins(const std::string& route, int networks, std::chrono::microseconds every) {
    constexpr auto kFor = 30s;
    // Enough senders that the party keeps its pace however slowly it is answered.
    constexpr int kSenders = 48;
    const Work before = Now();
    const auto start = Clock::now();
    std::atomic<bool> over{false};
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<std::thread> party;
    for (int t = 0; t < kSenders; ++t)
      party.emplace_back([&, t] {
        web::HttpClient client(faults::PartnerClientOptions());
        for (int i = t; !over; i += kSenders) {
          std::this_thread::sleep_until(start + i * every);
          if (Clock::now() - start >= kFor) break;
          const std::string address = "198.18." + std::to_string(1 + i % networks) + "." +
                                      std::to_string(1 + i / networks % 250);
          const int status = Register(client, "7930" + std::to_string(1'000'000 + i), address, nullptr, route);
          std::lock_guard lock(mu);
          ++statuses[status];
        }
      });

    web::HttpClientOptions patience;
    patience.total_timeout = 60s;
    web::HttpClient client(patience);
    std::vector<int> logins;
    auto slowest = Clock::duration::zero();
    for (int k = 0; start + k * 500ms < start + kFor; ++k) {
      std::this_thread::sleep_until(start + k * 500ms);
      const auto asked = Clock::now();
      auto res = client.Do("POST", portal_->url() + "/customer_api/login", {}, R"({"login":"ivan","password":"ivan"})");
      slowest = std::max(slowest, Clock::now() - asked);
      logins.push_back(res ? res->status : 0);
    }
    over = true;
    for (auto& t : party) t.join();
    const Work after = Now();

    int registrations = 0;
    std::string spread;
    for (const auto& [status, count] : statuses) {
      registrations += count;
      spread += " " + std::to_string(status) + ":" + std::to_string(count);
    }
    const long long rows = after.rows - before.rows;
    std::cout << registrations << " registrations (" << spread << "), " << logins.size() << " logins, slowest "
              << slowest / 1ms << " ms; database: " << rows << " rows read of the three tables ("
              << after.customerRows - before.customerRows << " of the customers), " << after.selects - before.selects
              << " statements, busy " << after.busySeconds - before.busySeconds << " s\n";

    ASSERT_GT(registrations, 0);
    EXPECT_LE(rows, 20LL * registrations + 1000) << "rows read per registration grow with the tables";
    for (size_t k = 0; k < logins.size(); ++k) EXPECT_EQ(logins[k], 200) << "login " << k;
    EXPECT_LT(slowest, 5s);
    EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
  }

  static faults::OwnMariaDB* mariadb_;
  static faults::DbAddress* db_;
  faults::BookingCore core_;
  support::StandIn gateway_;
  std::unique_ptr<faults::Portal> portal_;
};

faults::OwnMariaDB* RegistrationCost::mariadb_ = nullptr;
faults::DbAddress* RegistrationCost::db_ = nullptr;

// Two /24s at 50 a second each at the Mikrotik route.
TEST_F(RegistrationCost, APartyRegisteringFreshNumbersKeepsNobodyFromLoggingIn) {
  PartyBesideLogins(kMikrotik, 2, 10ms);
}

// Four /24s at 20 a second each (each network at its own bound) at the plain route, which also
// asks whose mobile number each is.
TEST_F(RegistrationCost, APartyRegisteringFreshNumbersAtThePlainRouteKeepsNobodyFromLoggingIn) {
  PartyBesideLogins(kPlain, 4, 12500us);
}

// Each route reads a few rows of the customers per registration, whatever the number is: a
// customer's mobile number as stored (the plain route's "already registered"), the same written
// otherwise (no customer's, so a new registration), a customer's login, a free number.
TEST_F(RegistrationCost, EachRouteReadsAFewRowsOfTheCustomersPerRegistration) {
  const struct {
    const char* route;
    const char* phone;
    const char* answer;
  } cases[] = {
      {kPlain, "79040100001", "\"client_register_status\":\"Already registered\""},
      {kPlain, "+7 904 010-00-02", "\"client_register_status\":\"ok\""},
      {kPlain, "79020000001", "already regged earlier"},
      {kPlain, "79050000001", "\"client_register_status\":\"ok\""},
      {kMikrotik, "79040100003", "\"client_register_status\":\"ok\""},
      {kMikrotik, "79020000002", "already regged earlier"},
      {kMikrotik, "79050000002", "\"client_register_status\":\"ok\""},
  };
  web::HttpClient client(faults::PartnerClientOptions());
  int address = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.phone);
    std::string body;
    const Work before = Now();
    const int status = Register(client, c.phone, "192.0.2." + std::to_string(++address), &body, c.route);
    const Work after = Now();
    EXPECT_EQ(status, 200) << body;
    EXPECT_NE(body.find(c.answer), std::string::npos) << body;
    std::cout << c.route << " " << c.phone << ": " << after.customerRows - before.customerRows
              << " rows of the customers read\n";
    EXPECT_LE(after.customerRows - before.customerRows, 10);
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// A link's number and a free number, each written otherwise than stored, cost the database the
// same statements and a few rows each; a customer's number written otherwise costs what the
// customer's login as stored costs. So the answer's time tells none of them from another.
// Each kind is registered three times (fresh numbers, fresh addresses); the fewest statements
// of a kind is its own (the index's refresher adds a read now and then).
TEST_F(RegistrationCost, ALinksACustomersAndAFreeNumberCostTheDatabaseAlike) {
  struct Kind {
    const char* name;
    std::vector<std::string> phones;
    const char* answer;
  };
  const Kind kinds[] = {
      {"link", {"79010000011", "7 901 000-00-12", "+79010000013"}, "already regged earlier"},
      {"free", {"79030000011", "7 903 000-00-12", "+79030000013"}, "\"client_register_status\":\"ok\""},
      {"customer's digits", {"79020000001", "7 902 000 00 02", "+7-902-000-00-03"}, "already regged earlier"},
      {"customer's login", {"+7 (902) 000-00-01", "+7 (902) 000-00-02", "+7 (902) 000-00-03"},
       "already regged earlier"},
  };
  web::HttpClient client(faults::PartnerClientOptions());
  std::map<std::string, long long> fewest;
  int address = 0;
  for (const Kind& kind : kinds) {
    long long statements = -1, mostRows = 0;
    for (const auto& phone : kind.phones) {
      std::string body;
      const Work before = Now();
      const int status = Register(client, phone, "192.0.2." + std::to_string(++address), &body);
      const Work after = Now();
      EXPECT_EQ(status, 200) << kind.name << " " << phone << ": " << body;
      EXPECT_NE(body.find(kind.answer), std::string::npos) << kind.name << " " << phone << ": " << body;
      const long long s = after.selects - before.selects;
      statements = statements < 0 ? s : std::min(statements, s);
      mostRows = std::max(mostRows, after.rows - before.rows);
    }
    std::cout << kind.name << ": " << statements << " statements, at most " << mostRows << " rows read\n";
    EXPECT_LE(mostRows, 10) << kind.name;
    fewest[kind.name] = statements;
  }
  EXPECT_EQ(fewest["link"], fewest["free"]);
  EXPECT_EQ(fewest["customer's digits"], fewest["customer's login"]);
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// The login by mobile number finds its customer as a registration does, reading a few rows of the
// customers whatever the number is: a customer's with its password or a wrong one, a number no
// customer has, a customer's written otherwise (the mobile is compared as stored).
TEST_F(RegistrationCost, ALoginByMobileNumberReadsAFewRowsOfTheCustomers) {
  const struct {
    const char* phone;
    const char* password;
    int status;
  } cases[] = {
      {"79040000007", "pm7", 200},
      {"79040000008", "wrong", 400},
      {"79050000007", "pm7", 400},
      {"+7 904 000-00-09", "pm9", 400},
  };
  web::HttpClient client(faults::PartnerClientOptions());
  int address = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    web::Headers h;
    h.Set("X-Real-Ip", "192.0.2." + std::to_string(200 + ++address));
    const Work before = Now();
    auto res = client.Do("POST", portal_->url() + "/customer_api/login_phone", h,
                         std::string(R"({"mobile_telephone":")") + c.phone + R"(","password":")" + c.password + "\"}");
    const Work after = Now();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status) << res->body;
    std::cout << c.phone << ": " << after.customerRows - before.customerRows << " rows of the customers read\n";
    EXPECT_LE(after.customerRows - before.customerRows, 10);
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

}  // namespace
