// What captive registrations cost the billing database when 200,000 hotspot links have numbers
// for logins and 200,000 customers have mobile numbers: read from the server itself (a request's
// own statements with the rows each examined; a party's run from the per-table and per-user
// counters), which does not depend on how fast this machine is. A registration
// at either route reads a few rows whatever the tables hold, and a link's, a customer's and a
// free number cost the database alike; a party registering fresh numbers at either route keeps
// nobody from logging in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "caches/captive/number_logins.h"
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

// One statement of the portal's account as the server logged it, with the rows it examined.
struct Statement {
  long long rows = 0;
  std::string text;
};

// A statement with its literals blanked, so that two registrations' statements compare by what
// they ask, not by the number or address each carries.
std::string Shape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '\'') j += text[j] == '\\' ? 2 : 1;
      out += '?';
      i = j + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) &&
               (out.empty() || !(std::isalnum(static_cast<unsigned char>(out.back())) || out.back() == '_'))) {
      while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
      out += '?';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A statement of the portal's own periodic work, which may land beside any request: the number
// index's refresher (it reads the rows added since its last read by the rebuild's chunk, where a
// registration reads them by the smaller chunk itself), the notification sender, the payment
// checkers and the reports cache, each by the tables it alone reads.
bool PeriodicRead(const std::string& text) {
  static const std::string refresher = " LIMIT " + std::to_string(captive::kNumberLoginsRebuildChunk);
  if (EndsWith(text, refresher)) return true;
  for (const char* table : {"user_notification_messages", "payment_orders", "customer_recurrent_payments", "archives",
                            "blocks_info"})
    if (text.find(std::string("FROM ") + table + " ") != std::string::npos ||
        EndsWith(text, std::string("FROM ") + table))
      return true;
  return false;
}

// What one request cost the database: its own statements, told apart from the portal's periodic
// work meanwhile.
struct Cost {
  std::vector<std::string> shapes;  // the request's statements but its reads of added rows, in order
  int addedRowReads = 0;            // its reads of the rows added since the last read
  long long rows = 0;               // rows its statements examined
  long long customerRows = 0;       // of these, by statements that read the customers
  std::string listing;              // every statement of the window, for a failure's message
};
static_assert(captive::kNumberLoginsChunk != captive::kNumberLoginsRebuildChunk,
              "a request's reads of added rows are told from the refresher's by their chunk");

class RegistrationCost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mariadb_ = new faults::OwnMariaDB;
    if (!mariadb_->Start()) return;
    db_ = new faults::DbAddress(mariadb_->CreateDatabase(kDatabase));
    // Every statement is logged with the rows it examined (the slow log with no threshold, into
    // a table), so that a request's cost is read from its own statements.
    const bool seeded = mariadb_->Sql(Seed(), kDatabase).has_value() &&
                        mariadb_->Sql("SET GLOBAL userstat = 1, GLOBAL log_output = 'TABLE', GLOBAL long_query_time = 0, "
                                      "GLOBAL slow_query_log = 1");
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
    portal_->SmsGateway(gateway_.url());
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

  // Once no statement of the portal's is running: the server logs a statement after its answer
  // has gone, before its session is idle again, so every statement answered is logged by then.
  static void Settle() {
    EXPECT_TRUE(support::WaitUntil(
        [] {
          return mariadb_->Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'portal' AND "
                               "COMMAND <> 'Sleep'") == "0\n";
        },
        60s))
        << "the portal's statements kept running";
  }

  // The portal's statements logged since the log was last emptied, then empties it.
  static std::vector<Statement> TakeStatements() {
    Settle();
    const std::string out = mariadb_->Sql("SELECT rows_examined, sql_text FROM mysql.slow_log WHERE user_host LIKE "
                                          "'portal[%' ORDER BY start_time; TRUNCATE mysql.slow_log")
                                .value_or("");
    std::vector<Statement> taken;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      taken.push_back({std::stoll(line.substr(0, tab)), line.substr(tab + 1)});
    }
    return taken;
  }

  // The pool holds sessions enough for a request and every periodic read of the portal at once,
  // so that no window holds a session's opening: logins side by side until it has some to spare.
  void WarmPool() {
    const auto sessions = [] {
      return std::stoi(mariadb_->Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'portal'")
                           .value_or("0"));
    };
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          std::vector<std::thread> logins;
          for (int i = 0; i < 8; ++i)
            logins.emplace_back([&] {
              web::HttpClient client(faults::PartnerClientOptions());
              client.Do("POST", portal_->url() + "/customer_api/login", {}, R"({"login":"ivan","password":"ivan"})");
            });
          for (auto& t : logins) t.join();
          return sessions() >= 4;
        },
        120s))
        << sessions() << " sessions";
  }

  // What `request` cost the database.
  static Cost Measure(const std::function<void()>& request) {
    const std::string ownRead = " LIMIT " + std::to_string(captive::kNumberLoginsChunk);
    TakeStatements();
    request();
    Cost cost;
    for (const Statement& st : TakeStatements()) {
      cost.listing += "  " + std::to_string(st.rows) + " rows: " + st.text + "\n";
      if (PeriodicRead(st.text)) continue;
      cost.rows += st.rows;
      if (st.text.find(" users ") != std::string::npos || EndsWith(st.text, " users"))
        cost.customerRows += st.rows;
      if (EndsWith(st.text, ownRead))
        ++cost.addedRowReads;
      else
        cost.shapes.push_back(Shape(st.text));
    }
    return cost;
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
  WarmPool();
  web::HttpClient client(faults::PartnerClientOptions());
  int address = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.phone);
    std::string body;
    int status = 0;
    const Cost cost =
        Measure([&] { status = Register(client, c.phone, "192.0.2." + std::to_string(++address), &body, c.route); });
    EXPECT_EQ(status, 200) << body;
    EXPECT_NE(body.find(c.answer), std::string::npos) << body;
    std::cout << c.route << " " << c.phone << ": " << cost.customerRows << " rows of the customers read\n";
    EXPECT_LE(cost.customerRows, 10) << cost.listing;
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// A link's number and a free number, each written otherwise than stored, cost the database the
// same statements and a few rows each; a customer's number written otherwise costs what the
// customer's login as stored costs. So the answer's time tells none of them from another.
// Each kind is registered three times (fresh numbers, fresh addresses), each costing the same;
// each request's own statements are counted, whatever the portal reads meanwhile by itself. Its
// read of the rows added since is the same for every number (the number is not known to it) and
// may be left to a read already running, so it is bounded apart.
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
  WarmPool();
  web::HttpClient client(faults::PartnerClientOptions());
  std::map<std::string, std::vector<std::string>> statements;
  int address = 0;
  for (const Kind& kind : kinds) {
    for (const auto& phone : kind.phones) {
      SCOPED_TRACE(std::string(kind.name) + " " + phone);
      std::string body;
      int status = 0;
      const Cost cost = Measure([&] { status = Register(client, phone, "192.0.2." + std::to_string(++address), &body); });
      EXPECT_EQ(status, 200) << body;
      EXPECT_NE(body.find(kind.answer), std::string::npos) << body;
      std::cout << kind.name << " " << phone << ": " << cost.shapes.size() << " statements besides "
                << cost.addedRowReads << " reads of added rows, " << cost.rows << " rows examined\n";
      EXPECT_LE(cost.rows, 10) << cost.listing;
      EXPECT_LE(cost.addedRowReads, 2) << cost.listing;
      auto [first, fresh] = statements.try_emplace(kind.name, cost.shapes);
      if (!fresh) EXPECT_EQ(cost.shapes, first->second) << cost.listing;
    }
  }
  EXPECT_EQ(statements["link"], statements["free"]);
  EXPECT_EQ(statements["customer's digits"], statements["customer's login"]);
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
  WarmPool();
  web::HttpClient client(faults::PartnerClientOptions());
  int address = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    web::Headers h;
    h.Set("X-Real-Ip", "192.0.2." + std::to_string(200 + ++address));
    std::optional<std::expected<web::HttpClient::Response, web::HttpClient::Error>> found;
    const Cost cost = Measure([&] {
      found = client.Do("POST", portal_->url() + "/customer_api/login_phone", h,
                      std::string(R"({"mobile_telephone":")") + c.phone + R"(","password":")" + c.password + "\"}");
    });
    ASSERT_TRUE(found && found->has_value());
    const auto& res = **found;
    EXPECT_EQ(res.status, c.status) << res.body;
    std::cout << c.phone << ": " << cost.customerRows << " rows of the customers read\n";
    EXPECT_LE(cost.customerRows, 10) << cost.listing;
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

}  // namespace
