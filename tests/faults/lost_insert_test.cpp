// A booking insert whose answer is lost: the statement waits on the server past the client's
// read time-out and commits afterwards. Nothing may go to the core then, the log must say that
// the order may be stored, and the partner's retry must book the order that appears, once.
#include <gtest/gtest.h>

#include <soci/mysql/soci-mysql.h>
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

  // Another session that holds every gap of the order table: an insert waits for it (InnoDB
  // keeps such a statement running when its client has gone), reads do not.
  std::unique_ptr<soci::session> HoldInserts() {
    const auto& c = tdb().Config();
    auto s = std::make_unique<soci::session>(soci::mysql, "host=" + c.Host + " port=" + c.Port + " dbname=" + c.Name +
                                                              " user=" + c.Username + " password=" + c.Password);
    *s << "START TRANSACTION";
    *s << "SELECT id FROM payment_orders FOR UPDATE";
    return s;
  }

  size_t Bookings() {
    size_t n = 0;
    for (const auto& r : core_.requests()) n += r.path == "/api/tariffing/payments";
    return n;
  }
};

TEST_F(LostInsert, RetryBooksTheOrderWhoseInsertLostItsAnswerOnce) {
  const Protocol qiwi = Qiwi();
  const std::string txn = "lost-insert-1";
  const std::string where = "payment_system_name = 'qiwi_push' AND transaction_id = '" + txn + "'";

  auto holder = HoldInserts();
  EXPECT_STREQ(Name(qiwi.classify(qiwi.pay(txn), txn)), Name(Verdict::InternalError));
  EXPECT_EQ(Bookings(), 0u);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("Payment order storage outcome unknown, the insert's answer was lost, nothing sent to core, "
                     "payment txid:" + txn + ", order name: qiwi_push"),
            std::string::npos)
      << log;

  // The statement still waits on the server; once the gap is free it stores the order.
  *holder << "COMMIT";
  ASSERT_TRUE(support::WaitUntil([&] { return Count(where) == "1"; }, 60s)) << "the lost insert never committed";
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE " + where), "2/core_not_sent");

  EXPECT_STREQ(Name(qiwi.classify(qiwi.pay(txn), txn)), Name(Verdict::Paid));
  EXPECT_EQ(Bookings(), 1u);
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE " + where), "1");
  // Further repeats book nothing more.
  qiwi.pay(txn);
  EXPECT_EQ(Bookings(), 1u);
  EXPECT_EQ(Count(where), "1");
}

}  // namespace
