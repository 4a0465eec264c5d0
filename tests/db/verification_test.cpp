// Rewriting the payment-system template tables from the template file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "support/db_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::DbTest;
using testsupport::Row;
using testsupport::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts from template tables holding two systems (ids 1 and 7) and one parameter row,
// so any rewrite shows up as a replacement rather than an addition.
class VerificationTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The process id in the directory name keeps test processes running at the same time from
    // sharing one template file.
    dir_ = fs::temp_directory_path() / ("portal-verification-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Removing a file left by an earlier run ensures no template exists until a test writes one.
    fs::remove(dir_ / "payment_systems.json");
    // Rows of an earlier start, which a rewrite must replace.
    tdb().Exec("INSERT INTO payment_systems_template (id, name) VALUES (1, 'old'), (7, 'older')");
    tdb().Exec(
        "INSERT INTO payment_systems_data_template (id, name, value, payment_system_id, description) "
        "VALUES (1, 'Enabled', 'no', 1, 'old')");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream truncates any existing file and is closed at the end of the statement, so
  // the content is on disk before Verify reads it.
  void WriteFile(const std::string& content) { std::ofstream(dir_ / "payment_systems.json") << content; }

  // Runs Verification with the template directory set; returns the log.
  std::string Verify() {
    // The trailing slash is needed because Verification appends the file name directly to this
    // value (see FileNameIsThePathFollowedDirectly).
    ScopedEnv env("verificator_file_path", dir_.string() + "/");
    // Verification logs to stdout, so the log is captured there and returned for substring checks.
    testing::internal::CaptureStdout();
    db().Verification();
    return testing::internal::GetCapturedStdout();
  }

  // Rows come back as strings (for example "1") and are ordered by id, so the comparisons do not
  // depend on storage order.
  std::vector<Row> Systems() { return tdb().Query("SELECT id, name FROM payment_systems_template ORDER BY id"); }
  std::vector<Row> Params() {
    return tdb().Query(
        "SELECT id, name, value, payment_system_id, description FROM payment_systems_data_template ORDER BY id");
  }

  fs::path dir_;
};

// Traced: systems get ids 1 and 2 in file order, ignoring the file's 40/41. Parameters are
// numbered 1 to 5 continuously across both systems, and each payment_system_id is the owner's new
// id. The old rows 1 and 7 are gone.
TEST_F(VerificationTest, IdsComeFromPositionsNotFromTheFile) {
  WriteFile(R"json([
    {"id": 40, "group_id": 3, "name": "QIWI", "data": [
      {"id": 11, "payment_system_id": 40, "value": "yes", "name": "Enabled", "description": "On"},
      {"id": 12, "payment_system_id": 40, "value": "2.5", "name": "Payment fees(Percent)", "description": "Fee"},
      {"id": 13, "payment_system_id": 40, "value": "643", "name": "Internal currency ID", "description": ""}]},
    {"id": 41, "group_id": 0, "name": "Kaspi", "data": [
      {"id": 90, "payment_system_id": 41, "value": "no", "name": "Enabled", "description": "On"},
      {"id": 91, "payment_system_id": 41, "value": "x", "name": "Login", "description": "Partner login"}]}
  ])json");
  std::string log = Verify();
  EXPECT_EQ(Systems(), (std::vector<Row>{{"1", "QIWI"}, {"2", "Kaspi"}}));
  EXPECT_EQ(Params(), (std::vector<Row>{{"1", "Enabled", "yes", "1", "On"},
                                        {"2", "Payment fees(Percent)", "2.5", "1", "Fee"},
                                        {"3", "Internal currency ID", "643", "1", ""},
                                        {"4", "Enabled", "no", "2", "On"},
                                        {"5", "Login", "x", "2", "Partner login"}}));
  EXPECT_THAT(log, HasSubstr("debug DB verification done\n"));
}

TEST_F(VerificationTest, EmptyListEmptiesBothTables) {
  WriteFile("[]");
  std::string log = Verify();
  EXPECT_TRUE(Systems().empty());
  EXPECT_TRUE(Params().empty());
  EXPECT_THAT(log, HasSubstr("debug DB verification done\n"));
}

// Traced: a non-string name, value or description becomes "", and the string id "x" is ignored.
// "NAME" still fills the name, so member names match regardless of case. A non-list "data" adds no
// parameters, and a non-object element still adds a system (id 3) with an empty name.
TEST_F(VerificationTest, WrongTypedMembersAreReadLeniently) {
  WriteFile(R"json([
    {"id": "x", "name": 5, "data": [{"name": "Enabled", "value": true, "description": "d"},
                                    {"name": "Login", "value": "admin", "description": 1}]},
    {"NAME": "Case", "data": "not a list"},
    "not an object"
  ])json");
  Verify();
  EXPECT_EQ(Systems(), (std::vector<Row>{{"1", ""}, {"2", "Case"}, {"3", ""}}));
  EXPECT_EQ(Params(), (std::vector<Row>{{"1", "Enabled", "", "1", "d"}, {"2", "Login", "admin", "1", ""}}));
}

TEST_F(VerificationTest, UnreadableOrUndecodableFileLeavesTheTablesAsTheyWere) {
  // The snapshot is taken once, so every case must leave the tables exactly as SetUp left them.
  const std::vector<Row> systems = Systems(), params = Params();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    const char* line;
  } cases[] = {
      {"missing file", std::nullopt, "error Error while opening verification schema file: "},
      {"not JSON", "[{\"name\": \"QIWI\"", "error Error while decoding verification schema file: "},
      {"an object", R"json({"name": "QIWI"})json", "error Error while decoding verification schema file: "},
      {"null", "null", "error Error while decoding verification schema file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This runs before each case so the missing-file case does not find the previous case's file.
    fs::remove(dir_ / "payment_systems.json");
    if (c.content) WriteFile(*c.content);
    std::string log = Verify();
    // Each error line ends with the full path that was tried.
    EXPECT_THAT(log, HasSubstr(c.line + (dir_ / "payment_systems.json").string()));
    EXPECT_THAT(log, Not(HasSubstr("DB verification done")));
    EXPECT_EQ(Systems(), systems);
    EXPECT_EQ(Params(), params);
  }
}

TEST_F(VerificationTest, FileNameIsThePathFollowedDirectly) {
  // No separator is inserted: a prefix that is not a directory names "<prefix>payment_systems.json".
  std::ofstream(dir_ / "prefix_payment_systems.json") << R"json([{"name": "Prefixed", "data": []}])json";
  // With no trailing slash, the name read is "<dir>/prefix_payment_systems.json".
  ScopedEnv env("verificator_file_path", (dir_ / "prefix_").string());
  testing::internal::CaptureStdout();
  db().Verification();
  // The captured output is discarded, but reading it is still required to end the capture.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Systems(), (std::vector<Row>{{"1", "Prefixed"}}));
}

// The tables cannot be rewritten: four error lines, then the process ends with status 1.
TEST_F(VerificationTest, RewriteFailureEndsTheProcessWithStatusOne) {
  // setup breaks the database in the parent before the child runs, and restore undoes it
  // afterwards.
  struct Case {
    const char* name;
    std::string content;
    std::string setup, restore;
    const char* firstLine;
  } cases[] = {
      {"missing template table", "[]", "RENAME TABLE payment_systems_template TO pst_aside",
       "RENAME TABLE pst_aside TO payment_systems_template", "Error while verificated payment systems: "},
      {"insert refused", R"json([{"name": "QIWI", "data": []}])json",
       "CREATE TRIGGER pst_refuse BEFORE INSERT ON payment_systems_template FOR EACH ROW "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'",
       "DROP TRIGGER pst_refuse", "Error while inserting payment systems: "},
      // after both deletes and the first table's inserts
      {"second table's insert refused", R"json([{"name": "QIWI", "data": [{"name": "Enabled", "value": "yes"}]}])json",
       "CREATE TRIGGER psdt_refuse BEFORE INSERT ON payment_systems_data_template FOR EACH ROW "
       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'",
       "DROP TRIGGER psdt_refuse", "Error while inserting payment systems: "},
  };
  // Whatever failed, both tables keep exactly what they held.
  const auto systems = Systems();
  const auto params = Params();
  // This guards the comparisons: the snapshot must hold SetUp's two rows, so an unchanged table is
  // distinguishable from an emptied one.
  ASSERT_EQ(systems.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.content);
    if (!c.setup.empty()) tdb().Exec(c.setup);
    const fs::path logFile = dir_ / "death.log";
    // The log is cleared so only this case's error lines are counted.
    fs::remove(logFile);
    ScopedEnv env("verificator_file_path", dir_.string() + "/");
    const mysqldb::DBConfig config = tdb().Config();
    // The block runs in a child process. Exit 7 (no connection) and exit 0 (Verification returned)
    // both fail the expectation of status 1. std::_Exit ends the child without running destructors
    // or atexit handlers.
    EXPECT_EXIT(
        {
          // Own connections: the child must not share the parent's sessions.
          common::log::InitFile(logFile.string());
          auto pool = mysqldb::createConn(config);
          if (!pool) std::_Exit(7);
          mysqldb::MySqlDB(config, *pool).Verification();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // Restore happens before the comparisons, because a renamed table could not be queried, and so
    // the next case starts from working tables.
    if (!c.restore.empty()) tdb().Exec(c.restore);
    EXPECT_EQ(Systems(), systems);
    EXPECT_EQ(Params(), params);

    std::ifstream in(logFile);
    std::vector<std::string> errors;
    // The log file holds one JSON object per line, and only lines whose level is error are kept.
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"level\":\"error\"") != std::string::npos) errors.push_back(line);
    }
    // Traced: the case-specific message comes first, followed by the same three hint lines in a
    // fixed order.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_THAT(errors[0], HasSubstr(std::string("\"msg\":\"") + c.firstLine));
    EXPECT_THAT(errors[1], HasSubstr("\"msg\":\"Check this possible reasons:\""));
    EXPECT_THAT(errors[2], HasSubstr("\"msg\":\"KELM Core should start first\""));
    EXPECT_THAT(errors[3],
                HasSubstr("\"msg\":\"KELM Core and KELM customer portal should have same DB in config files\""));
  }
}

}  // namespace
