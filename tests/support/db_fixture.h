#pragma once
// A private MariaDB database per test binary: created from tests/sql/schema.sql on first use and dropped when the process ends.
// The server comes from PORTAL_TEST_DB_HOST / _PORT / _USER / _PASS and the schema file from
// PORTAL_TEST_SCHEMA; without them every test that uses the database fails.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/mysqldb/mysqldb.h"

namespace soci {
class session;
}

namespace testsupport {

using Row = std::vector<std::optional<std::string>>;  // NULL is nullopt

class TestDatabase {
 public:
  // The process's database, created on the first call. Fails the calling test (and returns
  // nullptr) when the server or the schema is not available.
  static TestDatabase* Get();

  // Settings of the test database (no collation, no charset).
  const mysqldb::DBConfig& Config() const { return config_; }
  // A MySqlDB over its own pool, opened without the start-up work of Init.
  std::shared_ptr<mysqldb::MySqlDB> DB();

  // Runs one statement for fixture rows; a failure fails the test.
  void Exec(const std::string& sql);
  // Every row of a query, each column as text (nullopt for NULL).
  std::vector<Row> Query(const std::string& sql);
  // The first column of the first row; nullopt for NULL or no row.
  std::optional<std::string> Scalar(const std::string& sql);
  // A connection of its own to the database, as another client of the billing's server has one:
  // the locks it takes hold the portal's statements up.
  std::unique_ptr<soci::session> Session();
  // Such a connection in a transaction that holds the order rows `where` picks (and the gaps
  // between them: inserts wait too) until it commits or closes.
  std::unique_ptr<soci::session> HoldOrderRows(const std::string& where);
  // Makes every insert into payment_orders wait, from now on, for the named lock `lock`, which the
  // returned connection holds: a stall that no lock-wait bound ends. An insert whose wait is
  // ended (its thread killed) stores nothing. DropInsertStall removes the trigger.
  std::unique_ptr<soci::session> StallInserts(const std::string& lock);
  void DropInsertStall();
  // Statements on this database running at the moment (another connection's, or one waiting
  // for a lock) whose text starts with `prefix`.
  int Running(const std::string& prefix);
  // Empties the given tables / every table of the database.
  void Truncate(const std::vector<std::string>& tables);
  void TruncateAll();
  // Drops every table of the database and makes them anew from the schema file at `path` (as
  // the start made them from PORTAL_TEST_SCHEMA): a database of another version's schema.
  void Remake(const std::string& path);

  ~TestDatabase();

 private:
  TestDatabase() = default;
  std::string Open();  // error text, or empty

  mysqldb::DBConfig config_;
  std::string adminConnect_;  // without a database selected
  std::shared_ptr<mysqldb::MySqlDB> db_;
  std::unique_ptr<soci::session> admin_;  // with the test database selected
  int ownerPid_ = 0;
};

// Base for tests that use the database: fails SetUp when it is unavailable and empties every
// table before each test.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;

  TestDatabase& tdb() { return *tdb_; }
  mysqldb::MySqlDB& db() { return *db_; }

  TestDatabase* tdb_ = nullptr;
  std::shared_ptr<mysqldb::MySqlDB> db_;
};

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
