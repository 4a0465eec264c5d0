// The bounds on every database session: a statement whose answer does not come within the read
// bound fails instead of hanging, and is never run a second time.
#include <gtest/gtest.h>
#include <mysqld_error.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/sqlutil.h"
#include "support/db_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DbTest;

class SessionTimeouts : public DbTest {
 protected:
  void TearDown() override { mysqldb::SetSessionTimeouts({}); }

  std::string Count() { return tdb().Query("SELECT COUNT(*) FROM modules_data WHERE name = 'read-bound'")[0][0].value(); }
};

TEST_F(SessionTimeouts, StatementPastTheReadBoundFailsAndIsNotRunAgain) {
  mysqldb::SessionTimeouts t;
  t.read = 1;
  // A server that cannot end the statement itself (stopped, or stalled on its disk).
  t.serverEnds = false;
  mysqldb::SetSessionTimeouts(t);
  auto pool = mysqldb::createConn(tdb().Config());
  ASSERT_TRUE(pool.has_value()) << pool.error();

  auto lease = (*pool)->Acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error();
  // The server takes 3 s for the answer; the client waits 1 s. The first statement of its
  // lease, the kind the pool would run again on a fresh connection had it never been sent.
  std::string error;
  try {
    mysqldb::sql::Exec(*lease, [](soci::session& s) {
      s << "INSERT INTO modules_data (name, url) SELECT 'read-bound', SLEEP(3)";
    });
  } catch (...) {
    error = mysqldb::sql::CurrentFailure(*lease).message;
  }
  // Without the bound the statement succeeds once its answer comes.
  EXPECT_NE(error, "") << "no error past the read bound";

  // The server finishes the statement it got; a second run would add a second row.
  for (int i = 0; i < 200; ++i) {
    auto running = tdb().Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO modules_data%read-bound%'");
    if (running[0][0] == "0" && Count() != "0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Count(), "1");
}

// A running MariaDB ends a statement itself before its pool's read bound (a request's and a
// report's alike): the server's refusal, which changed nothing and left the session usable,
// never an answer the client gave up on.
TEST_F(SessionTimeouts, ServerEndsAStatementBeforeItsPoolsReadBound) {
  mysqldb::SessionTimeouts t;
  t.read = 3;
  t.report = 4;
  mysqldb::SetSessionTimeouts(t);
  for (const auto use : {mysqldb::PoolUse::Requests, mysqldb::PoolUse::Reports}) {
    const bool reports = use == mysqldb::PoolUse::Reports;
    SCOPED_TRACE(reports ? "reports" : "requests");
    auto pool = mysqldb::createConn(tdb().Config(), use);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error();
    const auto sent = std::chrono::steady_clock::now();
    std::optional<soci::mysql_soci_error> error;
    try {
      **lease << "INSERT INTO modules_data (name, url) SELECT 'read-bound', SLEEP(10)";
    } catch (const soci::mysql_soci_error& e) {
      error = e;
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(error.has_value()) << "answered after 10 s";
    EXPECT_EQ(error->err_num_, ER_STATEMENT_TIMEOUT) << error->what();
    EXPECT_FALSE(mysqldb::sql::MayHaveRun(*error));
    EXPECT_FALSE(mysqldb::sql::IsConnectionError(*error));
    EXPECT_TRUE(mysqldb::sql::IsPassing(*error));
    EXPECT_GE(took, reports ? 2500ms : 1500ms);
    EXPECT_EQ(Count(), "0");
    // The session goes on.
    int one = 0;
    **lease << "SELECT 1", soci::into(one);
    EXPECT_EQ(one, 1);
  }
}

// A request's statement and a report's have bounds of their own: a two-second answer is past
// the requests' bound and within the reports'.
TEST_F(SessionTimeouts, ReportPoolHasItsOwnReadBound) {
  mysqldb::SessionTimeouts t;
  t.read = 1;
  t.report = 10;
  mysqldb::SetSessionTimeouts(t);
  struct {
    mysqldb::PoolUse use;
    bool answered;
  } cases[] = {{mysqldb::PoolUse::Requests, false}, {mysqldb::PoolUse::Reports, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use == mysqldb::PoolUse::Reports ? "reports" : "requests");
    auto pool = mysqldb::createConn(tdb().Config(), c.use);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error();
    int slept = -1;
    bool answered = true;
    try {
      **lease << "SELECT SLEEP(2)", soci::into(slept);
    } catch (...) {
      answered = false;
    }
    EXPECT_EQ(answered, c.answered);
  }
}

// Every report session taken: the next report waits for one no longer than its bound, and
// then has its error instead of waiting for ever.
TEST_F(SessionTimeouts, WaitForAFreeReportSessionEndsAtTheBound) {
  mysqldb::SessionTimeouts t;
  t.report = 1;
  mysqldb::SetSessionTimeouts(t);
  auto pool = mysqldb::createConn(tdb().Config(), mysqldb::PoolUse::Reports);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  std::vector<mysqldb::Lease> held;
  for (size_t i = 0; i < mysqldb::kReportSessions; ++i) {
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value()) << i << ": " << lease.error();
    held.push_back(std::move(*lease));
  }
  const auto asked = std::chrono::steady_clock::now();
  auto more = (*pool)->Acquire();
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(more.has_value()) << "a session beyond the report pool's " << mysqldb::kReportSessions;
  EXPECT_EQ(more.error(), "context deadline exceeded");
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 30s);
}

}  // namespace
