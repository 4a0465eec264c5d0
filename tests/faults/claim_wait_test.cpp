// The billing holds one order's row while a bank notification for it claims its transaction:
// that notification waits for the row, and a notification of any other order is answered
// meanwhile, not behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "acquirers/fixture.h"
#include "common/crypto.h"
#include "db/mysqldb/pool.h"
#include "payments/acquirers/chronopay.h"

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

  auto side = tdb().DB();
  auto lease = side->pool().Acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error();
  **lease << "BEGIN";
  **lease << "SELECT id FROM payment_orders WHERE id = " + std::to_string(held) + " FOR UPDATE";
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
  **lease << "COMMIT";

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

}  // namespace
