// The portal run as an operator runs it, against a database that goes silent (stopped with
// SIGSTOP: connections are accepted, nothing is answered), a database account that may not
// insert into the template tables, and a billing core that comes up after the portal.
#include <signal.h>

#include <gtest/gtest.h>

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "support/process.h"
#include "web/http_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using faults::Silence;

constexpr int64_t kAccount = 8800;

std::string Customer() {
  return "INSERT INTO accounts (id, external_id) VALUES (8800, ''); INSERT INTO users (id, login, basic_account, "
         "full_name) VALUES (880, 'ops880', 8800, 'Customer 880'); INSERT INTO users_accounts (uid, account_id) "
         "VALUES (880, 8800);";
}

// One MariaDB for the whole suite; a test that stops it resumes it before it ends.
class Operations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mariadb_ = new faults::OwnMariaDB;
    if (!mariadb_->Start()) return;
    db_ = new faults::DbAddress(mariadb_->CreateDatabase("faults_operations"));
    EXPECT_TRUE(mariadb_->Sql(Customer(), db_->name));
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    delete mariadb_;
    mariadb_ = nullptr;
  }
  void SetUp() override {
    if (!db_) GTEST_SKIP() << "no database";
  }

  // The portal binary against the suite's database, logging to its standard output.
  support::ProcessOptions Options(uint16_t corePort) {
    support::ProcessOptions o;
    o.workDir = dir_.path();
    std::ofstream(dir_ / "config.env").flush();
    o.args = {"-c", dir_ / "config.env"};
    o.env = {{"log_file_path", "console"},
             {"db_host", db_->host},
             {"db_port", db_->port},
             {"db_user", db_->user},
             {"db_pass", db_->pass},
             {"db_name", db_->name},
             {"api_ip", "127.0.0.1"},
             {"api_port", std::to_string(support::FreePort())},
             {"core_rest_api_host", "127.0.0.1"},
             {"core_rest_api_port", std::to_string(corePort)},
             {"core_token", "faults"},
             {"settings_reload_delay", "0"},
             {"notifications_workers_pool_size", "1"},
             {"payment_orders_checker_delay", "0"},
             {"verificator_file_path", dir_.path() + "/"}};
    return o;
  }

  // Waits for the readiness line: the API listens from then on.
  static bool Ready(support::Process& portal) {
    return support::WaitUntil([&] { return portal.Stdout().find("Customer API listening on") != std::string::npos; },
                              60s);
  }

  static faults::OwnMariaDB* mariadb_;
  static faults::DbAddress* db_;
  support::TempDir dir_;
};

faults::OwnMariaDB* Operations::mariadb_ = nullptr;
faults::DbAddress* Operations::db_ = nullptr;

TEST_F(Operations, StartAgainstASilentDatabaseEndsWithThreeWithinTheConnectBound) {
  faults::BookingCore core;
  auto o = Options(core.port());
  o.env["db_connect_timeout"] = "2";
  Silence silence(*mariadb_);
  const auto started = Clock::now();
  support::Process portal(support::PortalBinary(), o);
  const auto status = portal.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still starting after 60 s: " << portal.Stdout();
  EXPECT_EQ(*status, 3) << portal.Stdout();
  EXPECT_LT(Clock::now() - started, 45s);
  EXPECT_NE(portal.Stdout().find("error Error during connection to DB: "), std::string::npos) << portal.Stdout();
}

TEST_F(Operations, StopSignalDuringAStalledStartEndsTheProcess) {
  faults::BookingCore core;
  auto o = Options(core.port());
  o.env["db_connect_timeout"] = "600";  // the start would wait that long for the database
  Silence silence(*mariadb_);
  support::Process portal(support::PortalBinary(), o);
  // Past the logging set-up, waiting for the database.
  ASSERT_TRUE(support::WaitUntil([&] { return portal.Stdout().find("Payment settings") != std::string::npos; }, 30s))
      << portal.Stdout();
  ASSERT_FALSE(portal.Wait(500ms).has_value()) << portal.Stdout();
  ASSERT_TRUE(portal.Signal(SIGTERM));
  const auto status = portal.Wait(30s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM ignored during start-up: " << portal.Stdout();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(portal.Stdout().find("Got quit signal, stopping services"), std::string::npos) << portal.Stdout();
  EXPECT_EQ(portal.Stdout().find("Customer portal started"), std::string::npos) << portal.Stdout();
}

TEST_F(Operations, CheckDuringADatabaseStallGetsTheProtocolsErrorWithinTheBound) {
  faults::BookingCore core;
  auto o = Options(core.port());
  o.env["db_connect_timeout"] = "3";
  o.env["db_read_timeout"] = "3";
  support::Process portal(support::PortalBinary(), o);
  const std::string url = "http://127.0.0.1:" + o.env["api_port"];
  ASSERT_TRUE(Ready(portal)) << portal.Stdout();
  ASSERT_TRUE(faults::QiwiPartner(url).Check("ops-before", kAccount)) << portal.Stdout();

  web::HttpClient client(faults::PartnerClientOptions());
  std::string answer;
  std::chrono::steady_clock::duration took{};
  size_t logged = 0;
  {
    Silence silence(*mariadb_);
    logged = portal.Stdout().size();
    const auto sent = Clock::now();
    auto res = client.Do("GET",
                         url + "/customer_api/callbacks/osmp/qiwi?command=check&account=" + std::to_string(kAccount) +
                             "&txn_id=ops-stalled&sum=100",
                         {}, {}, {.fresh_connection = true});
    took = Clock::now() - sent;
    ASSERT_TRUE(res.has_value()) << "no answer: " << portal.Stdout();
    EXPECT_EQ(res->status, 200);
    answer = res->body;
  }
  // Read bound 3 s, connect bound 3 s, a few statements: far below the partner's 60 s.
  EXPECT_LT(took, 40s);
  EXPECT_NE(answer.find("<result>"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("<result>0</result>"), std::string::npos) << answer;
  EXPECT_NE(portal.Stdout().find(" error ", logged), std::string::npos) << portal.Stdout().substr(logged);

  // The database is back: so is the service, and the stop is prompt.
  EXPECT_TRUE(support::WaitUntil([&] { return faults::QiwiPartner(url).Check("ops-after", kAccount); }, 30s))
      << portal.Stdout();
  ASSERT_TRUE(portal.Signal(SIGTERM));
  EXPECT_EQ(portal.Wait(30s), 0);
}

// With the example's database bounds (no key set), a check on a pooled connection during a
// stall gets its error answer within the minute a terminal partner waits.
TEST_F(Operations, CheckDuringAStallWithTheDefaultBoundsIsAnsweredWithinAPartnersWait) {
  faults::BookingCore core;
  auto o = Options(core.port());
  support::Process portal(support::PortalBinary(), o);
  const std::string url = "http://127.0.0.1:" + o.env["api_port"];
  ASSERT_TRUE(Ready(portal)) << portal.Stdout();
  ASSERT_TRUE(faults::QiwiPartner(url).Check("ops-default-before", kAccount)) << portal.Stdout();

  // The partner's own patience, with a little room for a loaded machine.
  web::HttpClientOptions patience;
  patience.total_timeout = 75s;
  web::HttpClient client(patience);
  {
    Silence silence(*mariadb_);
    const auto sent = Clock::now();
    auto res = client.Do("GET",
                         url + "/customer_api/callbacks/osmp/qiwi?command=check&account=" + std::to_string(kAccount) +
                             "&txn_id=ops-default-stalled&sum=100",
                         {}, {}, {.fresh_connection = true});
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(res.has_value()) << "no answer within 75 s: " << res.error().text;
    EXPECT_LT(took, 62s);
    EXPECT_NE(res->body.find("<result>"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("<result>0</result>"), std::string::npos) << res->body;
  }
  EXPECT_TRUE(support::WaitUntil([&] { return faults::QiwiPartner(url).Check("ops-default-after", kAccount); }, 60s))
      << portal.Stdout();
  ASSERT_TRUE(portal.Signal(SIGTERM));
  EXPECT_EQ(portal.Wait(30s), 0);
}

TEST_F(Operations, RefusedTemplateInsertLeavesTheTemplateTablesAsTheyWere) {
  ASSERT_TRUE(mariadb_->Sql(
      "DELETE FROM payment_systems_template; DELETE FROM payment_systems_data_template; "
      "INSERT INTO payment_systems_template (id, name) VALUES (1, 'Billing own'); "
      "INSERT INTO payment_systems_data_template (id, name, value, payment_system_id, description) VALUES "
      "(1, 'a', '1', 1, ''), (2, 'b', '2', 1, ''), (3, 'c', '3', 1, ''), (4, 'd', '4', 1, ''), "
      "(5, 'e', '5', 1, ''), (6, 'f', '6', 1, '');",
      db_->name));
  // May delete everywhere, but insert only where the portal's own rows go.
  ASSERT_TRUE(mariadb_->Sql("CREATE USER IF NOT EXISTS 'noins'@'127.0.0.1' IDENTIFIED BY 'noins'; "
                            "GRANT SELECT, UPDATE, DELETE ON `" + db_->name + "`.* TO 'noins'@'127.0.0.1'; "
                            "GRANT INSERT ON `" + db_->name + "`.modules_data TO 'noins'@'127.0.0.1'; "
                            "GRANT INSERT ON `" + db_->name + "`.payment_orders TO 'noins'@'127.0.0.1';"));
  std::ofstream(dir_ / "payment_systems.json")
      << R"json([{"name": "QIWI", "data": [{"name": "Enabled", "value": "yes", "description": ""}]}])json";

  faults::BookingCore core;
  auto o = Options(core.port());
  o.env["db_user"] = "noins";
  o.env["db_pass"] = "noins";
  auto r = support::RunProcess(support::PortalBinary(), o, 60s);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("error Error while inserting payment systems: "), std::string::npos) << r.out;
  EXPECT_EQ(mariadb_->Sql("SELECT COUNT(*), MIN(name) FROM payment_systems_template", db_->name), "1\tBilling own\n");
  EXPECT_EQ(mariadb_->Sql("SELECT COUNT(*), GROUP_CONCAT(name ORDER BY id SEPARATOR '') FROM "
                          "payment_systems_data_template",
                          db_->name),
            "6\tabcdef\n");
}

// A rewrite cut by a cause that passes (another session holds the template rows past the read
// bound) ends with the database's status, which the service manager restarts, so that the next
// start goes through; a refusal by the server (DELETE not granted) keeps 1, which needs a person.
// Either way the tables keep what they held.
TEST_F(Operations, TemplateRewriteFailureEndsWithTheStatusOfItsCause) {
  ASSERT_TRUE(mariadb_->Sql(
      "DELETE FROM payment_systems_template; DELETE FROM payment_systems_data_template; "
      "INSERT INTO payment_systems_template (id, name) VALUES (1, 'Billing own'); "
      "INSERT INTO payment_systems_data_template (id, name, value, payment_system_id, description) VALUES "
      "(1, 'a', '1', 1, ''), (2, 'b', '2', 1, '');",
      db_->name));
  ASSERT_TRUE(mariadb_->Sql("CREATE USER IF NOT EXISTS 'nodel'@'127.0.0.1' IDENTIFIED BY 'nodel'; "
                            "GRANT SELECT, INSERT, UPDATE ON `" + db_->name + "`.* TO 'nodel'@'127.0.0.1';"));
  std::ofstream(dir_ / "payment_systems.json")
      << R"json([{"name": "QIWI", "data": [{"name": "Enabled", "value": "yes", "description": ""}]}])json";
  const struct {
    const char* cause;
    std::string user;
    bool holdRows;
    int status;
  } cases[] = {
      {"rows held past db_read_timeout", db_->user, true, 3},
      {"DELETE not granted", "nodel", false, 1},
  };
  faults::BookingCore core;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    std::unique_ptr<soci::session> holder;
    if (c.holdRows) {
      holder = std::make_unique<soci::session>(soci::mysql, "host=" + db_->host + " port=" + db_->port + " dbname=" +
                                                                db_->name + " user=" + db_->user +
                                                                " password=" + db_->pass);
      *holder << "START TRANSACTION";
      *holder << "DELETE FROM payment_systems_template";
    }
    auto o = Options(core.port());
    o.env["db_user"] = c.user;
    o.env["db_pass"] = c.user == db_->user ? db_->pass : c.user;
    o.env["db_read_timeout"] = "2";
    auto r = support::RunProcess(support::PortalBinary(), o, 60s);
    if (holder) *holder << "ROLLBACK";
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find("error Error while verificated payment systems: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Payment systems verification failed"), std::string::npos) << r.out;
    // The statement the portal gave up on may still wait on the server; it ends with nothing kept.
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          return mariadb_->Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                               "'DELETE FROM payment_systems%'") == "0\n";
        },
        60s));
    EXPECT_EQ(mariadb_->Sql("SELECT COUNT(*), MIN(name) FROM payment_systems_template", db_->name), "1\tBilling own\n");
    EXPECT_EQ(mariadb_->Sql("SELECT GROUP_CONCAT(name ORDER BY id SEPARATOR '') FROM payment_systems_data_template",
                            db_->name),
              "ab\n");
  }
}

// The narrow account of the README's "Running in production": read everything, write only the
// tables the portal writes. Enough to start (templates, module registration) and to book.
TEST_F(Operations, NarrowDatabaseAccountStartsAndBooks) {
  const std::string on = "ON `" + db_->name + "`.";
  const std::string to = " TO 'narrow'@'127.0.0.1'; ";
  ASSERT_TRUE(mariadb_->Sql("CREATE USER IF NOT EXISTS 'narrow'@'127.0.0.1' IDENTIFIED BY 'narrow'; "
                            "GRANT SELECT ON `" + db_->name + "`.*" + to +
                            "GRANT INSERT, UPDATE " + on + "payment_orders" + to +
                            "GRANT INSERT, UPDATE, DELETE " + on + "customer_recurrent_payments" + to +
                            "GRANT INSERT, DELETE " + on + "payment_systems_template" + to +
                            "GRANT INSERT, DELETE " + on + "payment_systems_data_template" + to +
                            "GRANT INSERT, UPDATE " + on + "modules_data" + to +
                            "GRANT INSERT, DELETE " + on + "user_notification_policy" + to +
                            "GRANT UPDATE " + on + "user_notification_messages" + to +
                            "GRANT INSERT " + on + "tech_support_chat" + to));
  std::ofstream(dir_ / "payment_systems.json")
      << R"json([{"name": "QIWI", "data": [{"name": "Enabled", "value": "yes", "description": ""}]}])json";

  faults::BookingCore core;
  auto o = Options(core.port());
  o.env["db_user"] = "narrow";
  o.env["db_pass"] = "narrow";
  support::Process portal(support::PortalBinary(), o);
  const std::string url = "http://127.0.0.1:" + o.env["api_port"];
  ASSERT_TRUE(Ready(portal)) << portal.Stdout();
  EXPECT_EQ(mariadb_->Sql("SELECT COUNT(*) FROM payment_systems_template WHERE name = 'QIWI'", db_->name), "1\n");
  EXPECT_EQ(faults::QiwiPartner(url).Pay("narrow-1", kAccount), osmptest::Verdict::Paid) << portal.Stdout();
  EXPECT_EQ(mariadb_->Sql("SELECT state FROM payment_orders WHERE transaction_id = 'narrow-1'", db_->name), "1\n");
  EXPECT_EQ(portal.Stdout().find("command denied"), std::string::npos) << portal.Stdout();
  ASSERT_TRUE(portal.Signal(SIGTERM));
  EXPECT_EQ(portal.Wait(30s), 0);
}

// "Load once" with the core away at start: the list is still loaded once the core answers.
TEST_F(Operations, CoreAwayAtStartIsAskedAgainUntilTheListLoads) {
  support::StandIn core;
  std::atomic<bool> up{false};
  const std::string systems = faults::SystemListJson({{"QIWI", osmptest::QiwiParams()}});
  core.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
    if (!up) {
      w.WriteHeader(503);
      return;
    }
    w.Write(r.Path() == "/api/settings/payment_systems" ? systems : "{}");
  });
  auto o = Options(core.port());
  support::Process portal(support::PortalBinary(), o);
  const std::string url = "http://127.0.0.1:" + o.env["api_port"];
  ASSERT_TRUE(Ready(portal)) << portal.Stdout();
  // The list is loaded by a task of its own, which may fail after the API listens.
  ASSERT_TRUE(support::WaitUntil(
      [&] { return portal.Stdout().find("error Payment settings not loaded") != std::string::npos; }, 60s))
      << portal.Stdout();
  EXPECT_FALSE(faults::QiwiPartner(url).Check("late-before", kAccount));

  up = true;
  EXPECT_TRUE(support::WaitUntil([&] { return faults::QiwiPartner(url).Check("late-after", kAccount); }, 60s))
      << portal.Stdout();
  EXPECT_NE(portal.Stdout().find("info Payment settings list loaded after "), std::string::npos) << portal.Stdout();
  core.Stop();
  ASSERT_TRUE(portal.Signal(SIGTERM));
  EXPECT_EQ(portal.Wait(30s), 0);
}

}  // namespace
