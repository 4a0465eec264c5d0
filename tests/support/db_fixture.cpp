/*
 * Builds a throwaway MariaDB database for the test binary and gives tests helpers over it.
 * TestDatabase::Get creates one instance lazily. Its Open reads the server settings and schema
 * path from the environment, creates a uniquely named database over a server-level session, loads
 * the schema through the admin_ session and builds the MySqlDB pool that tests use. Exec, Query,
 * Scalar and the truncate and remake helpers all run on admin_, while Session, HoldOrderRows and
 * StallInserts open separate connections whose locks block the code under test. The destructor
 * drops the database, but only in the process that created it.
 */
#include "support/db_fixture.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace testsupport {
namespace {

// An unset variable reads as the empty string, so Open treats unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits a schema file into statements: ";" ends one, except inside quotes and comments.
std::vector<std::string> SplitStatements(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  // Walks the text character by character. Inside a quote everything is copied, a backslash copies
  // the next character too, and the matching quote ends it. Outside a quote, "--" skips to the
  // line end and ";" flushes the statement. Example: "INSERT 'a;b'; --x;\nSELECT 1" gives "INSERT
  // 'a;b'" and " \nSELECT 1".
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      cur += c;
      if (c == '\\' && i + 1 < text.size()) {
        cur += text[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      while (i < text.size() && text[i] != '\n') ++i;
      // The newline keeps the comment's line break, so the text after the comment does not run
      // into the token before it.
      cur += '\n';
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c == ';') {
      // Whitespace-only pieces, such as the one after a trailing ";", are dropped rather than sent
      // as empty statements.
      if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // The text after the last ";" counts as a statement too, so a schema file need not end with one.
  if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
  return out;
}

// Renders one non-NULL column as text chosen by its soci type: dates become "YYYY-MM-DD HH:MM:SS",
// and any unlisted type is read as a string.
std::string ColumnText(const soci::row& r, std::size_t i) {
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string: return r.get<std::string>(i);
    case soci::dt_double: return fmt::format("{}", r.get<double>(i));
    case soci::dt_integer: return std::to_string(r.get<int>(i));
    case soci::dt_long_long: return std::to_string(r.get<long long>(i));
    case soci::dt_unsigned_long_long: return std::to_string(r.get<unsigned long long>(i));
    case soci::dt_date: {
      std::tm tm = r.get<std::tm>(i);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return buf;
    }
    default: return r.get<std::string>(i);
  }
}

// Wraps the value in single quotes and puts a backslash before each quote and backslash; for
// example, it's becomes 'it\'s'.
std::string Quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// With withDatabase false no database is selected, which is what creating or dropping the test
// database itself needs.
std::string ConnectString(const mysqldb::DBConfig& c, bool withDatabase) {
  std::string s = "host=" + Quoted(c.Host) + " port=" + Quoted(c.Port) + " user=" + Quoted(c.Username) +
                  " password=" + Quoted(c.Password);
  if (withDatabase) s += " dbname=" + c.Name;
  return s;
}

// A function-local static, so it is built on first use and destroyed at exit, which runs the
// destructor that drops the database.
std::unique_ptr<TestDatabase>& Instance() {
  static std::unique_ptr<TestDatabase> instance;
  return instance;
}

}  // namespace

// Open runs at most once per process. A failure is remembered, so later calls fail their own test
// with the same error and do not retry.
TestDatabase* TestDatabase::Get() {
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<TestDatabase> t(new TestDatabase());
    error = t->Open();
    // Only a fully opened instance is kept. A failed one is destroyed here, and its destructor
    // drops the database if the CREATE had succeeded.
    if (error.empty()) Instance() = std::move(t);
  }
  if (!Instance()) {
    ADD_FAILURE() << "test database not available: " << error;
    return nullptr;
  }
  return Instance().get();
}

std::string TestDatabase::Open() {
  for (const char* name : {"PORTAL_TEST_DB_HOST", "PORTAL_TEST_DB_PORT", "PORTAL_TEST_DB_USER", "PORTAL_TEST_DB_PASS",
                           "PORTAL_TEST_SCHEMA"}) {
    // All five variables are checked before the server is touched, so the message names the
    // missing one.
    if (Env(name).empty()) return std::string(name) + " is not set (scripts/test sets it)";
  }
  std::string schemaPath = Env("PORTAL_TEST_SCHEMA");
  auto schema = ReadFile(schemaPath);
  if (!schema) return "cannot read " + schemaPath;

  // Mixing random_device with the clock gives a suffix that differs between runs; with the pid, it
  // keeps parallel test binaries on one server from sharing a database name.
  std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  config_.Host = Env("PORTAL_TEST_DB_HOST");
  config_.Port = Env("PORTAL_TEST_DB_PORT");
  config_.Username = Env("PORTAL_TEST_DB_USER");
  config_.Password = Env("PORTAL_TEST_DB_PASS");
  config_.Name = fmt::format("portal_test_{}_{:08x}", ::getpid(), static_cast<uint32_t>(rng()));
  // Set before the CREATE so the destructor knows this process owns the database; reset to 0 if
  // the CREATE fails, so nothing is dropped that was never made.
  ownerPid_ = ::getpid();

  try {
    soci::session server(soci::mysql, ConnectString(config_, false));
    server << ("CREATE DATABASE `" + config_.Name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  } catch (const std::exception& e) {
    ownerPid_ = 0;
    return std::string("cannot create the test database: ") + e.what();
  }
  try {
    // The admin session selects the new database and uses utf8mb4 for the schema and for the
    // fixture statements.
    admin_ = std::make_unique<soci::session>(soci::mysql, ConnectString(config_, true) + " charset=utf8mb4");
    for (const auto& stmt : SplitStatements(*schema)) *admin_ << stmt;
  } catch (const std::exception& e) {
    return std::string("cannot load the schema: ") + e.what();
  }
  // The pool under test is built from config_ alone. On failure the pool's error text is returned,
  // and the destructor still drops the database.
  auto pool = mysqldb::createConn(config_);
  if (!pool) return pool.error();
  db_ = std::make_shared<mysqldb::MySqlDB>(config_, std::move(*pool));
  return "";
}

TestDatabase::~TestDatabase() {
  if (ownerPid_ != ::getpid()) return;  // a forked child must not drop the parent's database
  // The pool and the admin session are closed first, so none of this process's connections remain
  // when the database is dropped.
  db_.reset();
  admin_.reset();
  try {
    soci::session server(soci::mysql, ConnectString(config_, false));
    // A failure is only reported on stderr, because this destructor runs at process exit, outside
    // any test.
    server << ("DROP DATABASE IF EXISTS `" + config_.Name + "`");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not drop the test database %s: %s\n", config_.Name.c_str(), e.what());
  }
}

std::shared_ptr<mysqldb::MySqlDB> TestDatabase::DB() { return db_; }

// A failing statement does not throw: it marks the current test failed, and the test goes on.
void TestDatabase::Exec(const std::string& sql) {
  try {
    *admin_ << sql;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "fixture statement failed: " << sql << ": " << e.what();
  }
}

// Reads the rows through soci's dynamic rowset; NULL columns become nullopt and the others go
// through ColumnText. On an error the rows read so far are returned and the test is marked failed.
std::vector<Row> TestDatabase::Query(const std::string& sql) {
  std::vector<Row> out;
  try {
    soci::rowset<soci::row> rs = (admin_->prepare << sql);
    for (const auto& r : rs) {
      Row row;
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (r.get_indicator(i) == soci::i_null)
          row.push_back(std::nullopt);
        else
          row.push_back(ColumnText(r, i));
      }
      out.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "fixture query failed: " << sql << ": " << e.what();
  }
  return out;
}

// nullopt stands alike for no rows, a row without columns and a NULL first column.
std::optional<std::string> TestDatabase::Scalar(const std::string& sql) {
  auto rows = Query(sql);
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

std::unique_ptr<soci::session> TestDatabase::Session() {
  return std::make_unique<soci::session>(soci::mysql, ConnectString(config_, true));
}

// The SELECT ... FOR UPDATE runs inside the open transaction, so its locks last until the returned
// session commits or is destroyed.
std::unique_ptr<soci::session> TestDatabase::HoldOrderRows(const std::string& where) {
  auto s = Session();
  *s << "START TRANSACTION";
  *s << ("SELECT id FROM payment_orders WHERE " + where + " FOR UPDATE");
  return s;
}

std::unique_ptr<soci::session> TestDatabase::StallInserts(const std::string& lock) {
  // The trigger runs before every insert into payment_orders and waits up to 60 s for the named
  // lock. When GET_LOCK does not return 1 (a timeout, or NULL counted as 0), it signals SQLSTATE
  // 45000 and the insert fails.
  Exec("CREATE TRIGGER payment_orders_stall BEFORE INSERT ON payment_orders FOR EACH ROW "
       "BEGIN IF COALESCE(GET_LOCK('" + lock + "', 60), 0) <> 1 THEN "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'stall interrupted'; END IF; END");
  // The returned session takes the lock itself, waiting at most 5 s, so later inserts block in the
  // trigger while this session holds the lock.
  auto s = Session();
  long long got = 0;
  *s << ("SELECT GET_LOCK('" + lock + "', 5)"), soci::into(got);
  EXPECT_EQ(got, 1) << "the stall's lock not taken: " << lock;
  return s;
}

void TestDatabase::DropInsertStall() { Exec("DROP TRIGGER IF EXISTS payment_orders_stall"); }

// Escapes quotes, backslashes and the LIKE wildcards % and _, so "UPDATE a_b" matches only that
// literal text followed by anything. It counts this database's PROCESSLIST entries whose text
// starts that way; no result reads as 0.
int TestDatabase::Running(const std::string& prefix) {
  std::string quoted;
  for (char c : prefix) {
    if (c == '\'' || c == '\\' || c == '%' || c == '_') quoted += '\\';
    quoted += c;
  }
  return std::stoi(Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO LIKE '" +
                          quoted + "%'")
                       .value_or("0"));
}

void TestDatabase::Truncate(const std::vector<std::string>& tables) {
  for (const auto& t : tables) Exec("TRUNCATE TABLE `" + t + "`");
}

// Collects every base table of the current database, leaving out views, and then empties each one
// with TRUNCATE.
void TestDatabase::TruncateAll() {
  std::vector<std::string> tables;
  for (const auto& r : Query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                             "table_type = 'BASE TABLE'")) {
    if (!r.empty() && r[0]) tables.push_back(*r[0]);
  }
  Truncate(tables);
}

// An unreadable file fails the test and leaves the tables as they are. Otherwise every base table
// is dropped before the new schema's statements run one by one through Exec.
void TestDatabase::Remake(const std::string& path) {
  const auto schema = ReadFile(path);
  if (!schema) {
    ADD_FAILURE() << "cannot read " << path;
    return;
  }
  for (const auto& r : Query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                             "table_type = 'BASE TABLE'")) {
    if (!r.empty() && r[0]) Exec("DROP TABLE `" + *r[0] + "`");
  }
  for (const auto& stmt : SplitStatements(*schema)) Exec(stmt);
}

// Each test gets the shared database with every table emptied. ASSERT_NE returns from SetUp on
// failure, so the truncate is skipped and gtest does not run the test body.
void DbTest::SetUp() {
  tdb_ = TestDatabase::Get();
  ASSERT_NE(tdb_, nullptr) << "the data-layer tests need the MariaDB of scripts/test";
  db_ = tdb_->DB();
  tdb_->TruncateAll();
}

// The previous value, if any, is saved before the change; a nullopt value unsets the variable.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Restores the saved value, or unsets the variable if it was unset before.
ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace testsupport
