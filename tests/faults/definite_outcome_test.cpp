// A statement's outcome is known: a lock wait ends as the server's refusal before the client's
// read bound, and a statement whose answer is lost all the same is ended on the server (from a
// fresh session) before the caller decides, so that it can change nothing afterwards.
#include <gtest/gtest.h>

#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/sqlutil.h"
#include "support/db_fixture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DefiniteOutcome : public testsupport::DbTest {
 protected:
  void SetUp() override {
    // The portal's sessions give up on an answer after 3 s; the test's own do not.
    mysqldb::SessionTimeouts quick;
    quick.read = 3;
    // The stall stands for one no server bound reaches (a stopped disk, a long flush): the
    // server does not end the statement itself.
    quick.serverEnds = false;
    mysqldb::SetSessionTimeouts(quick);
    testsupport::DbTest::SetUp();
    if (HasFatalFailure()) return;
    auto pool = mysqldb::createConn(tdb().Config());
    ASSERT_TRUE(pool) << pool.error();
    db_ = std::make_shared<mysqldb::MySqlDB>(tdb().Config(), *pool);
  }
  void TearDown() override { mysqldb::SetSessionTimeouts({}); }

  static domain::PaymentOrder Order(const std::string& txn) {
    domain::PaymentOrder o;
    o.PaymentSystemName = "qiwi_push";
    o.PersonalAccountID = 1001;
    o.Amount = 10;
    o.IsoCurrencyCode = 643;
    o.TransactionID = txn;
    o.State = domain::ORDER_STATE_WAIT;
    o.ExtendedID = "core_not_sent";
    return o;
  }

  // Statements of this database's sessions that the server still runs, whose text starts so.
  std::string Running(const std::string& head) {
    return tdb()
        .Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + tdb().Config().Name +
                "' AND INFO LIKE '" + head + "%'")
        .value_or("?");
  }

  std::shared_ptr<mysqldb::MySqlDB> db_;
};

// Another session holds what the insert needs: the table's gaps (a billing job's range lock) or
// the table itself (LOCK TABLES, an ALTER): the insert is refused by the server before the read
// bound, never left with a lost answer, and the row never appears.
TEST_F(DefiniteOutcome, LockWaitEndsAsARefusalBeforeTheReadBound) {
  const struct {
    const char* name;
    std::vector<std::string> hold;
  } cases[] = {
      {"row gaps", {"START TRANSACTION", "SELECT id FROM payment_orders FOR UPDATE"}},
      {"table lock", {"LOCK TABLES payment_orders WRITE"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string txn = "lock-wait-" + std::to_string(n++);
    auto holder = tdb().Session();
    for (const auto& s : c.hold) *holder << s;
    const auto start = Clock::now();
    auto stored = db_->StorePaymentOrder(Order(txn), true);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().kind, db::ErrorKind::Failure) << stored.error().message;
    EXPECT_LT(took, 3s) << "the insert waited for the client's read bound";
    holder.reset();  // its transaction and table lock end with it
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE transaction_id = '" + txn + "'"), "0");
  }
}

// An insert that stalls where no lock-wait bound reaches (here a trigger waiting on a named lock
// the test holds, as a stopped disk or a long flush would; ended there, it stores nothing): its
// answer is lost at the read bound.
// Before the caller is answered, the insert's server thread is ended, and the outcome is final:
// nothing of it runs on the server, and the row never appears once the stall ends.
TEST_F(DefiniteOutcome, LostInsertIsEndedOnTheServerBeforeTheCallerDecides) {
  auto holder = tdb().StallInserts("portal_test_stall");
  if (HasFailure()) return tdb().DropInsertStall();

  auto stored = db_->StorePaymentOrder(Order("lost-1"), true);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind, db::ErrorKind::Unanswered) << stored.error().message;
  EXPECT_TRUE(stored.error().ended);
  // Nothing of it is left on the server when the caller gets the error.
  EXPECT_EQ(Running("INSERT INTO payment_orders"), "0");

  *holder << "DO RELEASE_LOCK('portal_test_stall')";
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE transaction_id = 'lost-1'"), "0");
  tdb().DropInsertStall();
}

// A read whose answer the client gave up on is ended on the server too, without the caller
// waiting for it: the portal holds no more server sessions than its pool. (A long computation,
// which, unlike SLEEP or a wait on a lock, never notices that its client has gone.)
TEST_F(DefiniteOutcome, ReadGivenUpOnIsEndedInTheBackground) {
  {
    auto lease = db_->pool().Acquire();
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_ANY_THROW(mysqldb::sql::Exec(*lease, [](soci::session& s) {
      s << "SELECT BENCHMARK(50000000000, CRC32('given up')) AS given_up";
    }));
  }
  const std::string head = "SELECT BENCHMARK(50000000000, CRC32(_given up_)) AS given_up";
  EXPECT_TRUE(support::WaitUntil([&] { return Running(head) == "0"; }, 15s))
      << "the given-up read still runs on the server";
  // Never left burning the server's time.
  for (const auto& row : tdb().Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + head + "%'"))
    tdb().Exec("KILL QUERY " + row[0].value_or("0"));
}

}  // namespace
