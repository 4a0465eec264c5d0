// The billing holds one order's row while a bank notification for it claims its transaction:
// that notification waits for the row, and a notification of any other order is answered
// meanwhile, not behind it, whether or not the billing's table has an index on the transaction.
#include <gtest/gtest.h>

#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquirers/fixture.h"
#include "common/crypto.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/pool.h"
#include "payments/acquirers/chronopay.h"
#include "support/process.h"
#include "terminals/test_log.h"

namespace {

using namespace acqtest;
using Clock = std::chrono::steady_clock;

constexpr int64_t kChronoID = 51;
// The longest the other session holds the row; it lets go earlier once the other order is answered.
constexpr auto kHold = std::chrono::seconds(20);

class ClaimWaitFaults : public AcqTest {
 protected:
  void SetUp() override {
    AcqTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("ChronoPay", With(BookingParams(), {{"Secret key", "sk"}}), kChronoID)});
    core_.SetDefault(support::Reply::Json("{}"));
  }

  // A session of the billing's own that holds the row of order `id`.
  std::unique_ptr<soci::session> HoldRow(int64_t id) {
    return tdb().HoldOrderRows("id = " + std::to_string(id));
  }

  static web::ResponseWriter Chrono(int64_t id) {
    const std::string trx = "cw-" + std::to_string(id);
    web::Request r("GET",
                   "/customer_api/callbacks/chronopay?order_id=" + std::to_string(id) +
                       "&transaction_type=Purchase&transaction_id=" + trx + "&total=100.00&customer_id=c-1&sign=" +
                       common::crypto::Md5Hex("skc-1" + trx + "Purchase100.00"),
                   {}, "", "203.0.113.9:5000");
    web::ResponseWriter w;
    callbacks::ChronoPay(w, r);
    return w;
  }
};

TEST_F(ClaimWaitFaults, AnotherOrderIsAnsweredWhileOneWaitsForItsRow) {
  const int64_t held = AddOrder(42, 100, "", 2, "ChronoPay", 60, kChronoID);
  const int64_t free = AddOrder(43, 100, "", 2, "ChronoPay", 60, kChronoID);

  auto holder = HoldRow(held);
  const auto start = Clock::now();

  auto first = std::async(std::launch::async, [held] { return Chrono(held); });
  while (tdb().Running("UPDATE payment_orders") == 0 && Clock::now() - start < kHold &&
         first.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  // Checked after the row is let go, so that a failure leaves nothing waiting behind it.
  const int waits = tdb().Running("UPDATE payment_orders");

  auto second = std::async(std::launch::async, [free] { return Chrono(free); });
  const bool answered = second.wait_until(start + kHold) == std::future_status::ready;
  const bool firstWaiting = first.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  *holder << "COMMIT";

  EXPECT_EQ(waits, 1) << "the held order's notification did not wait for its row";
  EXPECT_TRUE(answered) << "the other order was not answered while the row was held";
  EXPECT_TRUE(firstWaiting) << "the held order's notification did not wait for its row";
  auto w2 = second.get();
  EXPECT_EQ(w2.Status(), 200);
  EXPECT_EQ(w2.Body(), "OK");
  // Once the row is let go, the held order is booked too.
  auto w1 = first.get();
  EXPECT_EQ(w1.Status(), 200);
  EXPECT_EQ(w1.Body(), "OK");
  EXPECT_EQ(OrderField(held, "state"), "1");
  EXPECT_EQ(OrderField(free, "state"), "1");
  EXPECT_EQ(Bookings(), 2u);
}

// The billing's table need not have the transaction index the test schema gives it.
class ClaimWithoutIndex : public ClaimWaitFaults {
 protected:
  void SetUp() override {
    ClaimWaitFaults::SetUp();
    if (HasFatalFailure()) return;
    tdb().Exec("ALTER TABLE payment_orders DROP INDEX payment_orders_transaction");
  }
  void TearDown() override {
    tdb().Exec("ALTER TABLE payment_orders ADD INDEX payment_orders_transaction (transaction_id, payment_system_name)");
    ClaimWaitFaults::TearDown();
  }
};

TEST_F(ClaimWithoutIndex, AnotherOrderIsBookedWhileOneRowIsHeld) {
  const int64_t held = AddOrder(42, 100, "", 2, "ChronoPay", 60, kChronoID);
  const int64_t free = AddOrder(43, 100, "", 2, "ChronoPay", 60, kChronoID);

  auto holder = HoldRow(held);
  const auto start = Clock::now();
  auto other = std::async(std::launch::async, [free] { return Chrono(free); });
  const bool answered = other.wait_until(start + std::chrono::seconds(10)) == std::future_status::ready;
  // Let go only after the bound, or at once when answered: a failure leaves nothing waiting behind it.
  if (!answered) other.wait_until(start + kHold);
  *holder << "COMMIT";

  EXPECT_TRUE(answered) << "the other order's notification waited for the held row";
  auto w = other.get();
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "OK");
  EXPECT_EQ(OrderField(free, "state"), "1");
  EXPECT_EQ(OrderField(free, "transaction_id"), "cw-" + std::to_string(free));
  EXPECT_EQ(OrderField(held, "state"), "2");
  EXPECT_EQ(Bookings(), 1u);
}

// Two claims of one transaction id for two orders at the same moment: exactly one gets it.
TEST_F(ClaimWithoutIndex, TwoClaimsOfOneIdAtOnceHaveOneWinner) {
  auto store = tdb().DB();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string t = "twin-" + std::to_string(round);
    const int64_t orders[] = {AddOrder(42, 100, "", 2, "ChronoPay", 60, kChronoID),
                              AddOrder(43, 100, "", 2, "ChronoPay", 60, kChronoID)};
    std::atomic<bool> go{false};
    db::Result<bool> claimed[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        claimed[i] = store->ClaimPaymentOrderTransactionID(orders[i], t, "ChronoPay");
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_TRUE(claimed[0].has_value()) << claimed[0].error().message;
    ASSERT_TRUE(claimed[1].has_value()) << claimed[1].error().message;
    EXPECT_NE(*claimed[0], *claimed[1]);
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE transaction_id = '" + t + "'"), "1");
  }
}

// The core accepted the notified booking and the billing then holds the order's row past the
// read bound: the bank is told it is paid and will not repeat it, so the state write keeps
// trying and is stored once the row is free; a write the server refuses for good names the
// order with what to set.
class AcceptedNotification : public ClaimWaitFaults {
 protected:
  void SetUp() override {
    osmptest::LogPath();
    mysqldb::SessionTimeouts quick;
    quick.read = 2;
    mysqldb::SetSessionTimeouts(quick);
    ClaimWaitFaults::SetUp();
  }
  void TearDown() override {
    ClaimWaitFaults::TearDown();
    mysqldb::SetSessionTimeouts({});
  }
};

TEST_F(AcceptedNotification, StateHeldPastTheReadBoundIsStoredOnceFree) {
  const int64_t id = AddOrder(42, 100, "", 2, "ChronoPay", 60, kChronoID);
  std::mutex mu;
  std::unique_ptr<soci::session> holder;
  core_.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/tariffing/payments") {
      std::lock_guard lock(mu);
      holder = HoldRow(id);
    }
    w.Write("{}");
  });
  auto release = std::async(std::launch::async, [&] {
    support::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return holder != nullptr;
        },
        std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::lock_guard lock(mu);
    if (holder) *holder << "COMMIT";
  });
  const size_t logStart = osmptest::ReadLog().size();
  auto w = Chrono(id);
  release.get();
  EXPECT_EQ(w.Body(), "OK");
  EXPECT_EQ(OrderField(id, "CONCAT(state, '/', extended_id)"), "1/");
  EXPECT_EQ(Bookings(), 1u);
  const std::string log = osmptest::ReadLog().substr(logStart);
  EXPECT_EQ(log.find("booked but not updated"), std::string::npos) << log;
}

TEST_F(AcceptedNotification, StateRefusedForGoodIsLoggedWithTheOrderAndWhatToSet) {
  const int64_t id = AddOrder(42, 100, "", 2, "ChronoPay", 60, kChronoID);
  core_.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/tariffing/payments")
      tdb().Exec("CREATE TRIGGER payment_orders_keep BEFORE UPDATE ON payment_orders FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept by test'");
    w.Write("{}");
  });
  auto w = Chrono(id);
  tdb().Exec("DROP TRIGGER payment_orders_keep");
  EXPECT_EQ(w.Body(), "OK");
  EXPECT_EQ(OrderField(id, "CONCAT(state, '/', extended_id)"), "2/booking_pending:");
  const std::string log = osmptest::ReadLog();
  EXPECT_NE(
      log.find("Payment order " + std::to_string(id) + " booked but not updated, order id: " + std::to_string(id) +
               ", order name: \\\"ChronoPay\\\", transaction id: \\\"cw-" + std::to_string(id) +
               "\\\": outcome: accepted by core, state not stored (\\\"kept by test\\\"); booked in the core, "
               "never book it "
               "again: set state = 1 and extended_id to the text after booking_pending:"),
      std::string::npos)
      << log;
}

}  // namespace
