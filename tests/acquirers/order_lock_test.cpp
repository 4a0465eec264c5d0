// The order lock: a bank that hangs about one order holds up no other order, and no path
// decides anything about an order whose lock it was not given.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "acquirers/fixture.h"
#include "acquirers/settling_callbacks.h"
#include "common/drain.h"
#include "payments/payments.h"

namespace {

using namespace acqtest;

class OrderLockTest : public AcqTest {};

TEST_F(OrderLockTest, HangingBankDuringACheckerPassHoldsUpNoReturnOfAnotherOrder) {
  struct Case {
    const char* orderName;
    int64_t settingsID;
    void (*returnRoute)(web::ResponseWriter&, web::Request&);
    bool byTransactionID;  // the return names the bank's id, else our order id
    std::string paid;      // the bank's answer about a paid order
  };
  const std::vector<Case> cases = {
      {"sberbank", 7, payments::CheckPaymentImmediately, true, Status(2)},
      {"YooKassaV3", kYooID, callbacks::YouKassaV3, false, R"({"status":"succeeded"})"},
      {"yandex", kYandexID, callbacks::Yandex, false, R"({"status":"succeeded"})"},
  };
  // The bank may take its full time about the hanging order; the test releases it.
  web::HttpClientOptions patient;
  patient.connect_timeout = std::chrono::seconds(10);
  patient.total_timeout = std::chrono::seconds(60);
  paymentsystems::internal::SetClientOptions(patient);
  core_.SetDefault(support::Reply::Json("{}"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.orderName);
    tdb().Truncate({"payment_orders"});
    bank_.ClearRequests();
    const int64_t slow = AddOrder(42, 100, "p-slow", 2, c.orderName, 60, c.settingsID);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // Hangs about "p-slow" until released (and then knows nothing); any other payment is paid.
    bank_.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
      if (r.RequestURI().find("p-slow") != std::string::npos) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        w.WriteHeader(500);
        return;
      }
      w.Write(c.paid);
    });
    std::thread pass([] { payments::internal::checkerPass(48); });
    ASSERT_TRUE(bank_.WaitForRequests(1, std::chrono::seconds(30)));

    // Made after the pass selected its orders, so only the return asks about it.
    const int64_t returned = AddOrder(42, 100, "p-back", 2, c.orderName, 60, c.settingsID);
    std::promise<int> done;
    std::thread customer([&] {
      const std::string query = c.byTransactionID ? "?orderId=p-back" : "?OrderId=" + std::to_string(returned);
      web::Request r("GET", "/customer_api/callbacks/x" + query, {}, "", "127.0.0.1:40000");
      web::ResponseWriter w;
      c.returnRoute(w, r);
      done.set_value(w.Status());
    });
    auto answered = done.get_future();
    const bool inTime = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    customer.join();
    pass.join();
    bank_.SetHandler({});
    ASSERT_TRUE(inTime) << "the customer's return waited for the hanging bank";
    EXPECT_EQ(answered.get(), 303);
    EXPECT_EQ(OrderField(returned, "state"), "1");
    EXPECT_EQ(OrderField(slow, "state"), "2");
  }
}

// A bank asked about an order books nothing, so a stop does not wait for it; the bank's "paid"
// that comes once the stop began books nothing and leaves the order as it was, for a later check.
TEST_F(OrderLockTest, ABankAskedAboutAnOrderDoesNotHoldTheStop) {
  web::HttpClientOptions patient;
  patient.total_timeout = std::chrono::seconds(60);
  paymentsystems::internal::SetClientOptions(patient);
  core_.SetDefault(support::Reply::Json("{}"));
  const int64_t id = AddOrder(42, 100, "held-check");
  const std::string before = OrderField(id, "extended_id");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bank_.SetHandler([&](web::ResponseWriter& w, web::Request&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    w.Write(Status(2));
  });
  std::thread check([] {
    web::Request r("GET", "/customer_api/callbacks/checkpayment?orderId=held-check", {}, "", "127.0.0.1:40000");
    web::ResponseWriter w;
    payments::CheckPaymentImmediately(w, r);
  });
  const bool asked = bank_.WaitForRequests(1, std::chrono::seconds(30));
  const bool stopWaits = asked && !common::bookingDrain().Close(std::chrono::milliseconds(0));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  check.join();
  bank_.SetHandler({});
  common::bookingDrain().Reopen();
  ASSERT_TRUE(asked);
  EXPECT_FALSE(stopWaits) << "the stop would wait for the bank";
  EXPECT_EQ(Bookings(), 0u);
  EXPECT_EQ(OrderField(id, "state"), "2");
  EXPECT_EQ(OrderField(id, "extended_id"), before);
}

// Holds an order's lock on a thread of its own until released.
class HeldLock {
 public:
  explicit HeldLock(int64_t id)
      : thread_([this, id] {
          const bool held = paymentsystems::CheckPaymentMutex.WithLock(id, [&] {
            std::unique_lock lock(mu_);
            taken_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
          });
          std::lock_guard lock(mu_);
          refused_ = !held;
          cv_.notify_all();
        }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return taken_ || refused_; });
  }
  ~HeldLock() {
    Release();
    thread_.join();
  }
  bool taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false, refused_ = false, released_ = false;
  std::thread thread_;
};

// A stop under way for as long as it lives: the booking drain is closed.
struct Stopping {
  Stopping() { common::bookingDrain().Close(std::chrono::milliseconds(0)); }
  ~Stopping() { common::bookingDrain().Reopen(); }
};

class SettlingLockTest : public SettlingTest {
 protected:
  void SetUp() override {
    SettlingTest::SetUp();
    bound_ = paymentsystems::OrderLocks::requestWaitBound;
    paymentsystems::OrderLocks::requestWaitBound = std::chrono::milliseconds(200);
  }
  void TearDown() override {
    paymentsystems::OrderLocks::requestWaitBound = bound_;
    SettlingTest::TearDown();
  }
  std::chrono::milliseconds bound_{};
};

// Whoever holds an order's lock beyond the bound, or a stop under way, keeps every path from
// deciding about the order: the call answers in time, books nothing at the core and leaves the
// order as it was; once unhindered, the same call settles it.
TEST_F(SettlingLockTest, NothingIsDecidedWithoutTheOrderLock) {
  for (const Settling& s : Table()) {
    SCOPED_TRACE(s.name);
    for (const char* obstacle : {"lock held beyond the bound", "stopping"}) {
      SCOPED_TRACE(obstacle);
      tdb().Truncate({"payment_orders"});
      core_.ClearRequests();
      const int64_t id = s.order();
      const std::string before = Row(id);
      web::ResponseWriter answer;
      if (std::string_view(obstacle) == "stopping") {
        Stopping stop;
        answer = s.call(id);
      } else {
        HeldLock held(id);
        ASSERT_TRUE(held.taken());
        auto call = std::async(std::launch::async, [&] { return s.call(id); });
        const bool inTime = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        held.Release();
        answer = call.get();
        EXPECT_TRUE(inTime) << "waited for the order's lock without a bound";
      }
      EXPECT_EQ(Bookings(), 0u);
      EXPECT_EQ(Row(id), before);
      if (s.settledAnswer) EXPECT_FALSE(s.settledAnswer(answer)) << answer.Body();
    }

    tdb().Truncate({"payment_orders"});
    core_.ClearRequests();
    const int64_t id = s.order();
    const std::string before = Row(id);
    const web::ResponseWriter answer = s.call(id);
    EXPECT_NE(Row(id), before);
    EXPECT_EQ(Bookings(), s.books ? 1u : 0u);
    if (s.books) EXPECT_EQ(OrderField(id, "state"), "1");
    if (s.settledAnswer) EXPECT_TRUE(s.settledAnswer(answer)) << answer.Body();
  }
}

}  // namespace
