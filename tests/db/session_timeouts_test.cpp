// The bounds on every database session: a statement whose answer does not come within the read
// bound fails instead of hanging, and is never run a second time.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <thread>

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

}  // namespace
