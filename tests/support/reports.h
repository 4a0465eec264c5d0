/*
 * Sets up report tests against the billing database and a second database on the same server.
 * ReportTest's SetUp empties every table of the second database before each test, so its tables
 * persist while their rows do not. The second database is built once per process when Remote() is
 * first called. Its name is the billing database's name with "_arch" added, and it is dropped at
 * exit by the process that made it. Helpers create archive tables shaped like live ones, list them
 * in `archives`, and insert payment, charge, session and link rows into either database.
 */
#pragma once
// Fixture rows for the report tests: customers, archive tables (in the billing database or in a
// second database on the same server standing in for the remote archive) and report rows.
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "domain/user.h"
#include "support/db_fixture.h"

namespace testsupport {

class ReportTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    // SHOW TABLES gives one row per table, with the name in its first column. Truncating rather
    // than dropping keeps tables that earlier tests made with CREATE ... IF NOT EXISTS.
    for (const auto& t : Remote().Query("SHOW TABLES")) Remote().Exec("TRUNCATE TABLE `" + *t.at(0) + "`");
  }

  // The session customer as the gate hands it over.
  static std::shared_ptr<domain::User> Customer(int64_t uid, std::vector<int64_t> accounts) {
    // Only the IDs of the user and its accounts are set; every other field keeps its default.
    auto u = std::make_shared<domain::User>();
    u->ID = uid;
    for (int64_t a : accounts) {
      domain::Account acc;
      acc.ID = a;
      u->Accounts.push_back(acc);
    }
    return u;
  }

  // The stand-in for the remote archive: one database per process, dropped at its end.
  class RemoteDatabase {
   public:
    // The session connects without a database so that it can create one: a billing database
    // "billing" gives "billing_arch", which the session then uses for all later statements.
    explicit RemoteDatabase(const mysqldb::DBConfig& main) : config_(main), owner_(::getpid()) {
      config_.Name = main.Name + "_arch";
      session_ = std::make_unique<soci::session>(soci::mysql, Connect(main));
      *session_ << ("CREATE DATABASE `" + config_.Name + "`");
      *session_ << ("USE `" + config_.Name + "`");
    }
    ~RemoteDatabase() {
      // A process forked from the creator inherits this static object, so only the creating pid
      // drops the database.
      if (owner_ != ::getpid()) return;
      // The drop runs during static destruction, where an exception escaping the destructor would
      // end the program.
      try {
        *session_ << ("DROP DATABASE IF EXISTS `" + config_.Name + "`");
      } catch (...) {
      }
    }
    const mysqldb::DBConfig& Config() const { return config_; }
    // A failing statement fails the current test without throwing, so the test goes on.
    void Exec(const std::string& sql) {
      try {
        *session_ << sql;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "remote fixture statement failed: " << sql << ": " << e.what();
      }
    }
    // Each row holds the single value read as text. Unlike Exec, an error here propagates as an
    // exception.
    std::vector<Row> Query(const std::string& sql) {
      std::vector<Row> out;
      soci::rowset<std::string> rs = (session_->prepare << sql);
      for (const auto& v : rs) out.push_back({v});
      return out;
    }
    // A table of the remote archive shaped like a live table of the billing database.
    void TableLike(const std::string& name, const std::string& live, const std::string& mainDb) {
      // This works across databases because both live on the same server and the session can read
      // mainDb.
      Exec(fmt::format("CREATE TABLE IF NOT EXISTS `{}` LIKE `{}`.`{}`", name, mainDb, live));
    }

   private:
    static std::string Connect(const mysqldb::DBConfig& c) {
      return fmt::format("host={} port={} user={} password={}", c.Host, c.Port, c.Username, c.Password);
    }
    mysqldb::DBConfig config_;
    int owner_;
    std::unique_ptr<soci::session> session_;
  };

  // This function-local static is created once per process on first use and shared by every
  // ReportTest.
  RemoteDatabase& Remote() {
    static RemoteDatabase remote(tdb().Config());
    return remote;
  }

  // The setting text that reaches the remote archive; `port` replaces its port.
  std::string RemoteSetting(const std::string& port = "") {
    const auto& c = Remote().Config();
    // Gives semicolon-separated key=value pairs for the second database; a non-empty port replaces
    // the configured one.
    return fmt::format("database={};database_host={};database_port={};database_login={};database_password={}", c.Name,
                       c.Host, port.empty() ? c.Port : port, c.Username, c.Password);
  }
  void SetArchiveSetting(const std::string& text) {
    // Deleting first leaves exactly one row for the variable, however many earlier tests wrote.
    tdb().Exec("DELETE FROM kelm5_settings WHERE variable = 'archive_db_connection'");
    tdb().Exec("INSERT INTO kelm5_settings (variable, value) VALUES ('archive_db_connection', '" + text + "')");
  }

  // A remote archive table like `live`, listed in `archives`.
  void RemoteArchive(int64_t id, int type, const std::string& name, const std::string& live, int64_t start,
                     int64_t end, int64_t archiveId = 0) {
    // No truncate is needed here because SetUp empties every table of the second database.
    Remote().TableLike(name, live, tdb().Config().Name);
    Archive(id, type, name, start, end, true, archiveId);
  }
  // A table of the billing database like `live`, listed in `archives`.
  void LocalArchive(int64_t id, int type, const std::string& name, const std::string& live, int64_t start,
                    int64_t end, int64_t archiveId = 0) {
    // The billing-side table may remain from an earlier test; the truncate removes its rows.
    tdb().Exec(fmt::format("CREATE TABLE IF NOT EXISTS `{}` LIKE `{}`", name, live));
    tdb().Exec(fmt::format("TRUNCATE TABLE `{}`", name));
    Archive(id, type, name, start, end, false, archiveId);
  }
  void Archive(int64_t id, int type, const std::string& name, int64_t start, int64_t end, bool remote,
               int64_t archiveId = 0) {
    // is_remote is written as 1 or 0; archiveId defaults to 0.
    tdb().Exec(fmt::format(
        "INSERT INTO archives (id, archive_id, table_type, table_name, start_date, end_date, is_remote) "
        "VALUES ({}, {}, {}, '{}', {}, {}, {})",
        id, archiveId, type, name, start, end, remote ? 1 : 0));
  }

  // Runs `sql` on the billing database (remote = false) or on the remote archive.
  void On(bool remote, const std::string& sql) { remote ? Remote().Exec(sql) : tdb().Exec(sql); }

  void Payment(const std::string& table, int64_t account, int64_t date, double amount, int64_t method,
               bool remote = false) {
    // The amount goes through fmt as a double, so 12.5 is written as 12.5.
    On(remote, fmt::format("INSERT INTO `{}` (account_id, actual_date, payment_incurrency, method) "
                           "VALUES ({}, {}, {}, {})",
                           table, account, date, amount, method));
  }
  void Charge(const std::string& table, int64_t account, int64_t date, double withTax, int64_t service,
              int64_t slink = 1, int chargeType = 0, bool remote = false) {
    On(remote, fmt::format("INSERT INTO `{}` (account_id, discount_date, discount_with_tax, service_id, slink_id, "
                           "charge_type) VALUES ({}, {}, {}, {}, {}, {})",
                           table, account, date, withTax, service, slink, chargeType));
  }
  void Session(const std::string& table, int64_t id, int64_t account, int64_t lastUpdate, bool remote = false,
               const std::string& extraColumns = "", const std::string& extraValues = "") {
    // The extra columns and values get a leading comma only when present: with "x" and "5", id 7,
    // account 1001 and date 0 become (id, account_id, last_update_date, x) VALUES (7, 1001, 0, 5).
    On(remote, fmt::format("INSERT INTO `{}` (id, account_id, last_update_date{}) VALUES ({}, {}, {}{})", table,
                           extraColumns.empty() ? "" : ", " + extraColumns, id, account, lastUpdate,
                           extraValues.empty() ? "" : ", " + extraValues));
  }
  void SessionCost(const std::string& table, int64_t session, double cost, bool remote = false) {
    // dhs_sess_id refers to the id given to Session.
    On(remote, fmt::format("INSERT INTO `{}` (dhs_sess_id, sum_cost) VALUES ({}, {})", table, session, cost));
  }
  void Link(int64_t uid, int64_t account, int deleted = 0) {
    // Links always go to the billing database, whatever the archive tests use.
    tdb().Exec(fmt::format("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES ({}, {}, {})", uid,
                           account, deleted));
  }
};

}  // namespace testsupport
