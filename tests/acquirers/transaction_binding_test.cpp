// One bank transaction pays one order: every notification that carries the bank's transaction id
// refuses one that another order holds, whatever came before it, and books nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "acquirers/fixture.h"
#include "common/crypto.h"
#include "db/mysqldb/pool.h"
#include "payments/acquirers/chronopay.h"
#include "payments/acquirers/gazprombank.h"

namespace {

using namespace acqtest;

constexpr int64_t kGpbID = 31, kChronoID = 32;

class TransactionBindingTest : public AcqTest {
 protected:
  void SetUp() override {
    AcqTest::SetUp();
    if (HasFatalFailure()) return;
    const Params booking = BookingParams();
    SetSystems({System("Gazprombank", With(booking, {{"Merchant code", "M1"}, {"Allowed IPs", "198.51.100.0/24"}}),
                       kGpbID),
                System("ChronoPay", With(booking, {{"Secret key", "sk"}}), kChronoID)});
    core_.SetDefault(support::Reply::Json("{}"));
  }

  static web::ResponseWriter Get(void (*handler)(web::ResponseWriter&, web::Request&), const std::string& target) {
    web::Request r("GET", target, {}, "", "198.51.100.7:4000");
    web::ResponseWriter w;
    handler(w, r);
    return w;
  }
  static web::ResponseWriter Avail(int64_t id, const std::string& trx) {
    return Get(callbacks::GazprombankCheckPay, "/customer_api/callbacks/gazprombank_checkpay?o.order_id=" +
                                                   std::to_string(id) + "&merch_id=M1&trx_id=" + trx);
  }
  static web::ResponseWriter Register(int64_t id, const std::string& trx) {
    return Get(callbacks::GazprombankRegisterPay, "/customer_api/callbacks/gazprombank_registerpay?o.order_id=" +
                                                      std::to_string(id) +
                                                      "&merch_id=M1&result_code=1&p.authcode=A1&trx_id=" + trx);
  }
  static web::ResponseWriter Chrono(int64_t id, const std::string& trx) {
    const std::string sign = common::crypto::Md5Hex("skc-1" + trx + "Purchase150.00");
    return Get(callbacks::ChronoPay, "/customer_api/callbacks/chronopay?order_id=" + std::to_string(id) +
                                         "&transaction_type=Purchase&transaction_id=" + trx +
                                         "&total=150.00&customer_id=c-1&sign=" + sign);
  }
  static bool GpbCode(const web::ResponseWriter& w, int code) {
    return w.Status() == 200 && w.Body().find("<code>" + std::to_string(code) + "</code>") != std::string::npos;
  }
};

// Order A is paid with the transaction T1; then a call names T1 for order B (of the same amount).
TEST_F(TransactionBindingTest, ATransactionOfAnotherOrderIsRefused) {
  using Call = std::function<web::ResponseWriter(int64_t, const std::string&)>;
  struct Case {
    const char* name;
    std::string orderName;
    int64_t type;
    std::vector<Call> payA;  // the calls that pay order A with T1
    Call callB;              // the call naming T1 for order B
    std::function<bool(const web::ResponseWriter&)> refused;
  };
  auto gpbRefused = [](const web::ResponseWriter& w) { return GpbCode(w, 2); };
  auto chronoRefused = [](const web::ResponseWriter& w) {
    return w.Status() == 400 && w.Body() == "{\"error\":\"Internal error\"}\n";
  };
  const Case cases[] = {
      {"Gazprombank: registration after a payment-avail", "Gazprombank", kGpbID, {Avail, Register}, Register,
       gpbRefused},
      {"Gazprombank: registration without a payment-avail", "Gazprombank", kGpbID, {Register}, Register, gpbRefused},
      {"Gazprombank: payment-avail after a registration alone", "Gazprombank", kGpbID, {Register}, Avail,
       gpbRefused},
      {"ChronoPay", "ChronoPay", kChronoID, {Chrono}, Chrono, chronoRefused},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trx = "T" + std::to_string(++n);
    const int64_t a = AddOrder(42, 150, "", 2, c.orderName, 60, c.type);
    const int64_t b = AddOrder(43, 150, "", 2, c.orderName, 60, c.type);
    const size_t before = Bookings();
    for (const Call& pay : c.payA) pay(a, trx);
    ASSERT_EQ(OrderField(a, "state"), "1");
    ASSERT_EQ(Bookings(), before + 1);

    auto w = c.callB(b, trx);
    EXPECT_TRUE(c.refused(w)) << w.Status() << " " << w.Body();
    EXPECT_EQ(Bookings(), before + 1);
    EXPECT_EQ(OrderField(b, "state"), "2");
    EXPECT_EQ(OrderField(b, "transaction_id"), "");
    EXPECT_EQ(OrderField(a, "transaction_id"), trx);
  }
}

// Notifications of two orders naming one transaction, at the same moment: each holds only its own
// order's lock, and still only one of them books.
TEST_F(TransactionBindingTest, OneTransactionForTwoOrdersAtOnceBooksOnce) {
  struct Case {
    const char* name;
    std::string orderName;
    int64_t type;
    std::function<web::ResponseWriter(int64_t, const std::string&)> call;
  };
  const Case cases[] = {{"Gazprombank registration", "Gazprombank", kGpbID, Register},
                        {"ChronoPay", "ChronoPay", kChronoID, Chrono}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trx = std::string("S-") + c.orderName;
    const int64_t ids[2] = {AddOrder(42, 150, "", 2, c.orderName, 60, c.type),
                            AddOrder(43, 150, "", 2, c.orderName, 60, c.type)};
    const size_t before = Bookings();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { c.call(ids[i % 2], trx); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Bookings(), before + 1);
    EXPECT_EQ(std::stoi(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE state = 1 AND id IN (" +
                                     std::to_string(ids[0]) + ", " + std::to_string(ids[1]) + ")")
                            .value()),
              1);
  }
}

// A claim of the transaction for order A is in flight (it waits for A's row, which the billing
// holds; a claim by another instance of the portal on the same database takes the same lock). A
// notification naming that transaction for order B waits for it, and its answer follows what
// became of that claim.
TEST_F(TransactionBindingTest, AClaimInFlightElsewhereIsWaitedFor) {
  struct Case {
    const char* name;
    const char* end;  // what the billing does with A's row
    bool booked;      // whether B is then booked with the transaction
  };
  const Case cases[] = {{"the other claim stores it", "COMMIT", false},
                        {"the other claim finds its order gone", "DELETE", true}};
  auto side = tdb().DB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trx = std::string("F-") + c.end;
    const int64_t a = AddOrder(42, 150, "", 2, "ChronoPay", 60, kChronoID);
    const int64_t b = AddOrder(43, 150, "", 2, "ChronoPay", 60, kChronoID);
    const size_t before = Bookings();
    auto lease = side->pool().Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error();
    **lease << "BEGIN";
    **lease << "SELECT id FROM payment_orders WHERE id = " + std::to_string(a) + " FOR UPDATE";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto until = [&](auto& pending, const std::string& statement) {
      while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline && tdb().Running(statement) == 0) {
      }
    };
    auto claim = std::async(std::launch::async,
                            [&] { return tdb().DB()->ClaimPaymentOrderTransactionID(a, trx, "ChronoPay"); });
    until(claim, "UPDATE payment_orders SET transaction_id");
    auto call = std::async(std::launch::async, [b, &trx] { return Chrono(b, trx); });
    until(call, "SELECT GET_LOCK");
    EXPECT_NE(call.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "answered while the transaction was being claimed for another order";
    if (std::string(c.end) == "DELETE") **lease << "DELETE FROM payment_orders WHERE id = " + std::to_string(a);
    **lease << "COMMIT";

    EXPECT_EQ(claim.get(), !c.booked);
    auto w = call.get();
    if (c.booked) {
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Body(), "OK");
      EXPECT_EQ(OrderField(b, "transaction_id"), trx);
    } else {
      EXPECT_EQ(w.Status(), 400) << w.Body();
      EXPECT_EQ(OrderField(b, "transaction_id"), "");
      EXPECT_EQ(OrderField(a, "transaction_id"), trx);
    }
    EXPECT_EQ(Bookings(), before + (c.booked ? 1 : 0));
  }
}

}  // namespace
