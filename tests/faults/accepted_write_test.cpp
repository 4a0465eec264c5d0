// The write after the core accepted a terminal booking: the partner is told it is paid and will
// not repeat it, so the write keeps trying past the request's bounds (within the stop's), its
// failure names the order with "accepted by core, state not stored", and a stop that cuts it says
// that the core had accepted it.
#include <gtest/gtest.h>

#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "app/customerportal/run.h"
#include "common/deadline.h"
#include "common/drain.h"
#include "common/waitgroup.h"
#include "db/mysqldb/mysqldb.h"
#include "support/process.h"
#include "terminals/booking_rows.h"
#include "terminals/fixture.h"
#include "terminals/test_log.h"

namespace {

using namespace osmptest;
using namespace std::chrono_literals;

// How long the billing holds the order's row once the core accepted: past the read bound.
constexpr auto kHold = 5s;

class AcceptedWrite : public OsmpTest {
 protected:
  void SetUp() override {
    LogPath();
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("QIWI", QiwiParams())});
    AddCustomer(1, 1001, "alice");
  }

  // A session of the billing's own that holds the row of the order of `txn` (its insert is
  // committed before the booking is sent).
  std::unique_ptr<soci::session> HoldRow(const std::string& txn) {
    return tdb().HoldOrderRows("transaction_id = '" + txn + "'");
  }

  // The core accepts every booking, after running `atBooking` (once the order is taken).
  void CoreAccepting(std::function<void()> atBooking) {
    core_.SetHandler([this, atBooking = std::move(atBooking)](web::ResponseWriter& w, web::Request& r) {
      if (r.Path() == "/api/tariffing/payments") {
        std::lock_guard lock(mu_);
        atBooking();
      }
      w.Write("{}");
    });
  }

  std::string Standing(const std::string& txn) {
    return tdb()
        .Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE payment_system_name = 'qiwi_push' "
                "AND transaction_id = '" + txn + "'")
        .value_or("none");
  }
  std::string OrderID(const std::string& txn) {
    return tdb()
        .Scalar("SELECT id FROM payment_orders WHERE payment_system_name = 'qiwi_push' AND transaction_id = '" + txn +
                "'")
        .value_or("none");
  }

  std::mutex mu_;
};

// The portal's sessions give up on an answer after 2 s; the billing holds the row for longer.
class AcceptedWriteQuick : public AcceptedWrite {
 protected:
  void SetUp() override {
    mysqldb::SessionTimeouts quick;
    quick.read = 2;
    mysqldb::SetSessionTimeouts(quick);
    AcceptedWrite::SetUp();
  }
  void TearDown() override {
    AcceptedWrite::TearDown();
    mysqldb::SetSessionTimeouts({});
  }
};

TEST_F(AcceptedWriteQuick, StateHeldPastTheReadBoundIsStoredOnceFree) {
  const std::string txn = "accepted-held";
  std::unique_ptr<soci::session> holder;
  CoreAccepting([&] { holder = HoldRow(txn); });
  auto release = std::async(std::launch::async, [&] {
    support::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return holder != nullptr;
        },
        60s);
    std::this_thread::sleep_for(kHold);
    std::lock_guard lock(mu_);
    if (holder) *holder << "COMMIT";
  });
  const size_t logStart = ReadLog().size();
  Verdict v;
  {
    // The request's own deadline is near; the write after acceptance does not heed it.
    common::DeadlineScope request(std::chrono::steady_clock::now() + 1s);
    v = Qiwi().classify(Qiwi().pay(txn), txn);
  }
  release.get();
  EXPECT_STREQ(Name(v), Name(Verdict::Paid));
  EXPECT_EQ(Standing(txn), "1/");
  EXPECT_EQ(core_.count(), 1u);
  const std::string log = ReadLog().substr(logStart);
  EXPECT_EQ(log.find("order state not saved"), std::string::npos) << log;
}

TEST_F(AcceptedWriteQuick, StateRefusedForGoodIsLoggedWithTheOrderAndWhatToSet) {
  const std::string txn = "accepted-refused";
  // From the booking on, the server refuses every change of the order table.
  CoreAccepting([&] {
    tdb().Exec("CREATE TRIGGER payment_orders_keep BEFORE UPDATE ON payment_orders FOR EACH ROW "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept by test'");
  });
  const auto start = std::chrono::steady_clock::now();
  const Verdict v = Qiwi().classify(Qiwi().pay(txn), txn);
  const auto took = std::chrono::steady_clock::now() - start;
  tdb().Exec("DROP TRIGGER payment_orders_keep");
  // Booked: the partner is told so, and the order waits to be settled by hand.
  EXPECT_STREQ(Name(v), Name(Verdict::Paid));
  EXPECT_EQ(Standing(txn), "2/");
  // A refusal is not tried again.
  EXPECT_LT(took, 10s);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("Payment booked in core but order state not saved, order id: " + OrderID(txn) +
                     ", order name: \\\"qiwi_push\\\", transaction id: \\\"" + txn +
                     "\\\": outcome: accepted by core, state not stored (\\\"kept by test\\\"); booked in the core, "
                     "never book "
                     "it again: set state = 1"),
            std::string::npos)
      << log;
}

// A stop while the accepted booking's state write waits on the billing's lock: the stop cuts the
// write before the drain's end, so the partner is answered paid, and the line that names the order
// says that the core had accepted it.
TEST_F(AcceptedWrite, StopCuttingTheStateWriteSaysTheCoreAccepted) {
  const std::string txn = "accepted-cut";
  std::unique_ptr<soci::session> holder;
  CoreAccepting([&] { holder = HoldRow(txn); });
  auto paid = std::async(std::launch::async, [&] { return Qiwi().classify(Qiwi().pay(txn), txn); });
  // The write waits for the row once the core answered (the order's take, before the booking, is
  // the same statement: not that one).
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        {
          std::lock_guard lock(mu_);
          if (!holder) return false;
        }
        return tdb().Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                            "ID <> CONNECTION_ID() AND INFO LIKE '%UPDATE payment_orders SET modified%'")
                   .value_or("0") != "0";
      },
      60s));
  std::stop_source ctx;
  common::WaitGroup wg;
  customerportal::stopServices(ctx, wg, 500ms);
  {
    std::lock_guard lock(mu_);
    *holder << "COMMIT";
  }
  const Verdict v = paid.get();
  common::bookingDrain().Reopen();
  common::stopDeadline().Reset();
  EXPECT_STREQ(Name(v), Name(Verdict::Paid));
  const std::string log = ReadLog();
  const std::string head = "Payment booked in core but order state not saved, order id: " + OrderID(txn) +
                           ", order name: \\\"qiwi_push\\\", transaction id: \\\"" + txn +
                           "\\\": outcome: accepted by core, state not stored (";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("); booked in the core, never book it again: set state = 1"), std::string::npos) << line;
}

}  // namespace
