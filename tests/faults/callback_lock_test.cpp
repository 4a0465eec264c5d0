// The banks' notifications and returns while the core holds a booking: repeats that find the
// order busy, and a stop that begins meanwhile. Nothing is booked without the order's lock, no
// call waits for it without a bound, and the booking in flight is finished by the drain.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "acquirers/settling_callbacks.h"
#include "common/drain.h"
#include "faults/faulty_core.h"

namespace {

using namespace acqtest;

constexpr auto kBookingPath = "/api/tariffing/payments";

// A core that holds the first booking it gets until released, and answers any later one at once.
struct HoldingCore {
  std::mutex mu;
  std::condition_variable cv;
  int bookings = 0;
  bool released = false;
};

class CallbackLockFaults : public SettlingTest {
 protected:
  void SetUp() override {
    SettlingTest::SetUp();
    if (HasFatalFailure()) return;
    bound_ = paymentsystems::OrderLocks::requestWaitBound;
    paymentsystems::OrderLocks::requestWaitBound = std::chrono::milliseconds(500);
    web::HttpClientOptions patient;
    patient.total_timeout = std::chrono::seconds(60);
    core::internal::SetClientOptions(patient);
    // Shared with the stand-in's threads, which may outlive this fixture's members.
    core_.SetHandler([held = held_](web::ResponseWriter& w, web::Request& r) {
      if (r.Path() == kBookingPath) {
        std::unique_lock lock(held->mu);
        if (++held->bookings == 1) {
          held->cv.notify_all();
          held->cv.wait_for(lock, std::chrono::seconds(60), [&] { return held->released; });
        }
      }
      w.Write("{}");
    });
  }
  void TearDown() override {
    Release();
    paymentsystems::OrderLocks::requestWaitBound = bound_;
    common::bookingDrain().Reopen();
    SettlingTest::TearDown();
  }

  // Starts the IntellectMoney notification of a fresh order; returns once its booking is held
  // at the core, with the order's lock and a place in the drain taken.
  std::future<web::ResponseWriter> HeldBooking(int64_t& id) {
    id = AddOrder(42, 100, "", 2, "IntellectMoney", 60, kImID);
    auto call = std::async(std::launch::async, [id] { return Notify(id); });
    std::unique_lock lock(held_->mu);
    EXPECT_TRUE(held_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held_->bookings >= 1; }));
    return call;
  }
  static web::ResponseWriter Notify(int64_t id) {
    return Send(callbacks::IntellectMoney, "POST", "/customer_api/callbacks/intellectMoney",
                "orderId=" + std::to_string(id) + "&paymentStatus=5&recipientAmount=100.00");
  }
  void Release() {
    std::lock_guard lock(held_->mu);
    held_->released = true;
    held_->cv.notify_all();
  }
  int CoreBookings() {
    std::lock_guard lock(held_->mu);
    return held_->bookings;
  }

  std::chrono::milliseconds bound_{};
  std::shared_ptr<HoldingCore> held_ = std::make_shared<HoldingCore>();
};

// Fifty repeats of a notification whose order is being booked: each gives up after the bound
// (the bank is told to repeat), none books; the booking in flight books once.
TEST_F(CallbackLockFaults, RepeatsOfANotificationWhileItsOrderIsBooked) {
  int64_t id = 0;
  auto first = HeldBooking(id);
  const auto answers = faults::RunStorm<int>([&](int) { return Notify(id).Status(); });
  // Every repeat has been answered while the first booking is still held at the core.
  EXPECT_EQ(CoreBookings(), 1);
  for (int status : answers) EXPECT_EQ(status, 400);
  Release();
  EXPECT_EQ(first.get().Body(), "OK");
  EXPECT_EQ(CoreBookings(), 1);
  EXPECT_EQ(OrderField(id, "state"), "1");
}

// A stop begins while one notification's booking is held at the core; a storm of every kind of
// settling call follows. The stop waits for the booking in flight; everything after it is
// answered at once and books nothing.
TEST_F(CallbackLockFaults, StopDuringBookingsLetsNoNewOneStart) {
  int64_t inFlight = 0;
  auto first = HeldBooking(inFlight);
  auto drained = std::async(std::launch::async, [] { return common::bookingDrain().Close(std::chrono::seconds(60)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!common::bookingDrain().Closed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(common::bookingDrain().Closed());

  const auto table = Table();
  std::vector<int64_t> ids;
  std::vector<std::string> before;
  for (const Settling& s : table) {
    ids.push_back(s.order());
    before.push_back(Row(ids.back()));
  }
  faults::RunStorm<int>([&](int i) {
    const size_t row = static_cast<size_t>(i) % table.size();
    table[row].call(ids[row]);
    return 0;
  });
  EXPECT_EQ(CoreBookings(), 1);
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the stop did not wait";
  for (size_t row = 0; row < table.size(); ++row) EXPECT_EQ(Row(ids[row]), before[row]) << table[row].name;

  Release();
  EXPECT_EQ(first.get().Body(), "OK");
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(CoreBookings(), 1);
  EXPECT_EQ(OrderField(inFlight, "state"), "1");
}

}  // namespace
