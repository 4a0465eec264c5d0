// Archive tables: the archive setting, which tables a report reads, and the archive database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/reports.h"

namespace {

using mysqldb::DBConfig;
using testsupport::ReportTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests how the statistics database layer finds archive tables for a report. ToDBConfig turns the
// archive setting text into connection fields; getArchives selects rows by type and an overlapping
// period; names are checked before a table reaches SQL; remote archives share one connection pool
// opened on first use; and a remote archive that cannot be reached is skipped with a log line free
// of the password. Reports read the live table alongside any archives.
TEST(ToDBConfigTest, ParsesTheSettingText) {
  struct Case {
    const char* text;
    DBConfig want;  // Username, Password, Name, Host, Port, Collation, Charset
  } cases[] = {
      {"database=arch;database_host=db2;database_port=3306;database_login=rep;database_password=pw",
       {"rep", "pw", "arch", "db2", "3306", "", "utf8"}},
      {"", {"", "", "", "", "", "", "utf8"}},
      // blanks around a pair go; a blank before "=" makes an unknown name
      {"  database=arch ; database_host =db2;\tdatabase_port=1\t", {"", "", "arch", "", "1", "", "utf8"}},
      // a value ends at a further "="; a piece without "=" and a capitalised name are ignored
      {"database_password=a=b;database_login;Database=X", {"", "a", "", "", "", "", "utf8"}},
      // the later of two wins; an empty charset stays empty
      {"database=one;database=two;database_charset=", {"", "", "two", "", "", "", ""}},
      {"database_charset=latin1;junk=1;;=x", {"", "", "", "", "", "", "latin1"}},
  };
  // In the third text "database_host " keeps its blank before "=" and matches nothing, so Host
  // stays empty, while the tab after "1" is trimmed from Port.
  for (const auto& c : cases) {
    DBConfig got = mysqldb::ToDBConfig(c.text);
    EXPECT_EQ(got.Username, c.want.Username) << c.text;
    EXPECT_EQ(got.Password, c.want.Password) << c.text;
    EXPECT_EQ(got.Name, c.want.Name) << c.text;
    EXPECT_EQ(got.Host, c.want.Host) << c.text;
    EXPECT_EQ(got.Port, c.want.Port) << c.text;
    // No case sets a collation, so it is compared to "" directly.
    EXPECT_EQ(got.Collation, "") << c.text;
    // Charset is utf8 unless the text names one, and an explicit empty value overrides that
    // default.
    EXPECT_EQ(got.Charset, c.want.Charset) << c.text;
  }
}

class ArchivesTest : public ReportTest {
 protected:
  std::vector<int64_t> Ids(const db::Result<std::vector<domain::ArchiveTable>>& got) {
    std::vector<int64_t> out;
    // A failed result is recorded but yields an empty list, so the caller's comparison fails too
    // and the test goes on.
    EXPECT_TRUE(got.has_value()) << got.error().message;
    if (got)
      for (const auto& t : *got) out.push_back(t.ID);
    std::sort(out.begin(), out.end());  // the database's order, which nothing asks for
    return out;
  }
};

TEST_F(ArchivesTest, SelectsTablesOfTheWantedTypesThatOverlapThePeriod) {
  struct Row {
    int64_t id;
    int type;
    int64_t start, end;
  } rows[] = {
      {1, 7, 200, 300},  // starts at the period's end
      {2, 7, 0, 100},    // ends at the period's start
      {3, 7, 201, 300},  // starts after it
      {4, 7, 0, 99},     // ends before it
      {5, 1, 120, 150},  // inside, the other wanted type
      {6, 2, 120, 150},  // inside, a type not wanted
      {7, 1, 0, 1000},   // covers it
  };
  for (const auto& r : rows) Archive(r.id, r.type, "payment_transactions_202401", r.start, r.end, false);
  // The period 100 to 200 counts its ends: 1 starting at 200 and 2 ending at 100 are in, 3 at 201
  // and 4 at 99 are out.
  EXPECT_EQ(Ids(db().getArchives({7, 1}, {100, 200})), (std::vector<int64_t>{1, 2, 5, 7}));
  EXPECT_EQ(Ids(db().getArchives({2}, {100, 200})), (std::vector<int64_t>{6}));
  // No table of the type gives an empty list, not an error.
  EXPECT_EQ(Ids(db().getArchives({5}, {100, 200})), (std::vector<int64_t>{}));
}

TEST_F(ArchivesTest, ATableNameThatIsNotAPlainIdentifierNeverReachesSql) {
  tdb().Exec("CREATE TABLE IF NOT EXISTS canary (id INT)");
  const char* hostile[] = {
      "payment_transactions_202401`; DROP TABLE canary; --",
      "payment_transactions_202401 WHERE 1=1 OR account_id",
      "a.b.c",
      "`payment_transactions_202401`",
      "",
  };
  int64_t id = 10;
  // Ids from 10 up get names with a statement after a backtick, a WHERE clause, two dots, backtick
  // quoting, or no text at all.
  for (const char* name : hostile) Archive(id++, 7, name, 0, 1000, false);
  Archive(1, 7, "payment_transactions_202401", 0, 1000, false);
  // The same table qualified once with the test database's name is accepted.
  Archive(2, 7, tdb().Config().Name + ".payment_transactions_202401", 0, 1000, false);
  Payment("payment_transactions_202401", 5, 500, 10, 1);

  // Skip lines go to standard output, so it is captured around both calls.
  testing::internal::CaptureStdout();
  auto tables = db().getArchives({7}, {0, 1000});
  auto report = db().GetFullUserStatistics(*Customer(1, {5}), {0, 1000});
  std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(Ids(tables), (std::vector<int64_t>{1, 2}));
  // Each rejected archive leaves its own skip line.
  for (int64_t i = 10; i < id; ++i) EXPECT_THAT(log, HasSubstr("archive " + std::to_string(i) + " skipped")) << i;
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->size(), 2u);  // the row through both spellings of the allowed table
  // The table still exists, so no statement inside a rejected name ran.
  EXPECT_TRUE(tdb().Scalar("SELECT COUNT(*) FROM canary").has_value());
}

TEST_F(ArchivesTest, RemoteTablesShareOneArchiveConnection) {
  SetArchiveSetting(RemoteSetting());
  RemoteArchive(1, 7, "pay_r1", "payment_transactions", 0, 1000);
  RemoteArchive(2, 1, "charge_r1", "discount_transactions_all", 0, 1000);
  Payment("pay_r1", 5, 500, 10, 1, /*remote=*/true);

  // A MySqlDB of its own, so the archive connection starts closed.
  auto pool = mysqldb::createConn(tdb().Config());
  ASSERT_TRUE(pool.has_value()) << pool.error();
  mysqldb::MySqlDB fresh(tdb().Config(), *pool);
  ASSERT_EQ(fresh.archivePool(), nullptr);

  std::vector<db::Result<std::vector<domain::ArchiveTable>>> got(4);
  std::vector<std::thread> reports;
  // Four threads ask a fresh object at once; each must get tables tied to the same pool.
  for (auto& g : got) reports.emplace_back([&fresh, &g] { g = fresh.getArchives({7, 1}, {0, 1000}); });
  for (auto& t : reports) t.join();

  auto archive = fresh.archivePool();
  ASSERT_NE(archive, nullptr);
  for (const auto& g : got) {
    ASSERT_EQ(Ids(g), (std::vector<int64_t>{1, 2}));
    for (const auto& t : *g) EXPECT_EQ(t.DB, archive);
  }
  // A later call reuses that pool instead of opening another.
  EXPECT_EQ(fresh.getArchives({7}, {0, 1000})->at(0).DB, archive);
  EXPECT_EQ(fresh.archivePool(), archive);
  // The sessions of every caller came from the one pool.
  EXPECT_LE(archive->OpenCount(), 4u);

  auto report = fresh.GetFullUserStatistics(*Customer(1, {5}), {0, 1000});
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // The one row is the payment stored in the remote table pay_r1.
  ASSERT_EQ(report->size(), 1u);
  EXPECT_EQ(report->at(0).PaymentInCurrency, "+10.00");
}

TEST_F(ArchivesTest, ARemoteTableThatCannotBeReachedIsSkippedWithoutThePassword) {
  LocalArchive(1, 7, "pay_local", "payment_transactions", 0, 1000);
  Payment("pay_local", 5, 300, 1, 1);
  Payment("payment_transactions", 5, 400, 2, 1);
  struct Case {
    const char* what;
    std::string setting;
    std::string line;
  } cases[] = {
      {"no password", "database=x;database_host=127.0.0.1;database_port=1;database_login=u;database_password=",
       "archive 2 skipped , config for remote archive is not valid , connection:"
       "database=x;database_host=127.0.0.1;database_port=1;database_login=u"},
      {"closed port", RemoteSetting("1").replace(RemoteSetting("1").rfind('=') + 1, std::string::npos, "S3cret-pw"),
       "archive 2skipped , fail to establish archive connection :"},
  };
  for (const auto& c : cases) {
    // Archives are emptied each case, so ids 1 and 2 are made fresh with that case's setting.
    tdb().Truncate({"archives"});
    Archive(1, 7, "pay_local", 0, 1000, false);
    Archive(2, 7, "pay_remote", 0, 1000, true);
    SetArchiveSetting(c.setting);
    auto pool = mysqldb::createConn(tdb().Config());
    ASSERT_TRUE(pool.has_value());
    mysqldb::MySqlDB fresh(tdb().Config(), *pool);

    testing::internal::CaptureStdout();
    auto report = fresh.GetFullUserStatistics(*Customer(1, {5}), {0, 1000});
    std::string log = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(report.has_value()) << c.what;
    EXPECT_EQ(report->size(), 2u) << c.what;  // the local archive and the live table
    EXPECT_THAT(log, HasSubstr(c.line)) << c.what;
    EXPECT_THAT(log, Not(HasSubstr("S3cret-pw"))) << c.what;
    EXPECT_THAT(log, Not(HasSubstr("database_password"))) << c.what;
    // A failed setting leaves no archive pool behind.
    EXPECT_EQ(fresh.archivePool(), nullptr) << c.what;
  }
}

TEST_F(ArchivesTest, WithoutTheArchiveListReportsReadTheLiveTables) {
  Payment("payment_transactions", 5, 400, 2, 1);
  tdb().Exec("RENAME TABLE archives TO archives_away");
  auto report = db().GetFullUserStatistics(*Customer(1, {5}), {0, 1000});
  auto tables = db().getArchives({7}, {0, 1000});
  // Renamed back before any ASSERT can end the test, so later tests still find the table.
  tdb().Exec("RENAME TABLE archives_away TO archives");
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->size(), 1u);
  // The archive list cannot be read, yet the report still answers from the live table.
  EXPECT_FALSE(tables.has_value());
}

}  // namespace
