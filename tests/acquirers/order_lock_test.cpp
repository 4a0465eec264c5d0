// A bank that hangs while the pending-order checker asks about one of its orders holds up no
// other order of the same bank: the customer's return for another order is settled meanwhile.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "acquirers/fixture.h"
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

}  // namespace
