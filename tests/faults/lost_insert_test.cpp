// A booking insert whose answer is lost: the statement stalls on the server past the client's
// read time-out where no lock-wait bound reaches it. Nothing may go to the core then; the insert
// is ended on the server before the partner is answered, so it never commits afterwards, and the
// partner's retry stores and books the payment, once.
#include <gtest/gtest.h>

#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/mysqldb/mysqldb.h"
#include "support/process.h"
#include "terminals/booking_rows.h"
#include "terminals/fixture.h"
#include "terminals/test_log.h"

namespace {

using namespace osmptest;
using namespace std::chrono_literals;

class LostInsert : public OsmpTest {
 protected:
  void SetUp() override {
    LogPath();
    // The portal's sessions give up on an answer after 2 s; the test's own do not.
    mysqldb::SessionTimeouts quick;
    quick.read = 2;
    // The stall stands for one no server bound reaches (a stopped disk, a long flush): the
    // server does not end the statement itself.
    quick.serverEnds = false;
    mysqldb::SetSessionTimeouts(quick);
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("QIWI", QiwiParams())});
    AddCustomer(1, 1001, "alice");
    core_.SetDefault(support::Reply::Json("{}"));
  }
  void TearDown() override {
    OsmpTest::TearDown();
    mysqldb::SetSessionTimeouts({});
  }

  size_t Bookings() {
    size_t n = 0;
    for (const auto& r : core_.requests()) n += r.path == "/api/tariffing/payments";
    return n;
  }
};

TEST_F(LostInsert, InsertThatLostItsAnswerIsEndedAndTheRetryBooksOnce) {
  const Protocol qiwi = Qiwi();
  const std::string txn = "lost-insert-1";
  const std::string where = "payment_system_name = 'qiwi_push' AND transaction_id = '" + txn + "'";

  // (InnoDB would keep such an insert running when its client has gone.)
  auto holder = tdb().StallInserts("portal_lost_insert");
  EXPECT_STREQ(Name(qiwi.classify(qiwi.pay(txn), txn)), Name(Verdict::InternalError));
  EXPECT_EQ(Bookings(), 0u);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("Payment order not stored, the insert's answer was lost and it was ended on the server before "
                     "it stored anything, nothing sent to core, payment txid:\\\"" +
                     txn + "\\\", order name: \\\"qiwi_push\\\""),
            std::string::npos)
      << log;

  // The statement was ended: once the stall is over, nothing of it appears.
  *holder << "DO RELEASE_LOCK('portal_lost_insert')";
  tdb().DropInsertStall();
  EXPECT_EQ(Count(where), "0");

  EXPECT_STREQ(Name(qiwi.classify(qiwi.pay(txn), txn)), Name(Verdict::Paid));
  EXPECT_EQ(Bookings(), 1u);
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE " + where), "1");
  // Further repeats book nothing more.
  qiwi.pay(txn);
  EXPECT_EQ(Bookings(), 1u);
  EXPECT_EQ(Count(where), "1");
}

// The data layer whose insert stores the order and then loses its answer, the statement ended on
// the server since and its row found there: its outcome is known, and the order is booked.
class StoredThenLost : public LookupDB {
 public:
  using LookupDB::LookupDB;
  db::Result<int64_t> StorePaymentOrder(const domain::PaymentOrder& order, bool withPartnerAmount) override {
    auto stored = LookupDB::StorePaymentOrder(order, withPartnerAmount);
    if (!stored) return stored;
    db::Error lost = db::Unanswered("Lost connection to server during query");
    lost.ended = true;
    lost.storedAs = *stored;
    return std::unexpected(lost);
  }
};

TEST_F(LostInsert, OrderStoredByAnInsertEndedAfterItsAnswerWasLostIsBookedAtOnce) {
  auto pool = mysqldb::createConn(tdb().Config());
  ASSERT_TRUE(pool);
  osmp::Init(std::make_shared<StoredThenLost>(tdb().Config(), *pool));
  const Protocol qiwi = Qiwi();
  const std::string txn = "lost-insert-2";
  const std::string where = "payment_system_name = 'qiwi_push' AND transaction_id = '" + txn + "'";

  EXPECT_STREQ(Name(qiwi.classify(qiwi.pay(txn), txn)), Name(Verdict::Paid));
  EXPECT_EQ(Bookings(), 1u);
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE " + where), "1/");
  EXPECT_NE(ReadLog().find("Payment order insert lost its answer and was ended on the server, stored as order id: "),
            std::string::npos);
  qiwi.pay(txn);
  EXPECT_EQ(Bookings(), 1u);
  EXPECT_EQ(Count(where), "1");
}

}  // namespace
