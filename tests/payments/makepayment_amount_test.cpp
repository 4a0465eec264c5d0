// The customer's payment amount: rounded once to hundredths before any bank is asked, and refused
// with the route's 400 when it may not be paid.
#include <gtest/gtest.h>

#include "api/http/payments.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

class MakePaymentAmountTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(10, {42});
  }
  web::ResponseWriter Pay(const std::string& amountText) {
    const std::string body = R"({"amount":)" + amountText + R"(,"account":42,"payment_system":"Sberbank"})";
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42}));
    web::ResponseWriter w;
    http::MakePayment(w, r);
    return w;
  }
};

TEST_F(MakePaymentAmountTest, RoundedOnceOrRefusedBeforeTheBank) {
  struct Case {
    const char* amount;
    const char* stored;     // the order's amount; nullptr: refused, nothing stored or asked
    const char* bankMinor;  // the amount the bank is sent, in kopecks
  };
  const Case cases[] = {
      {"0.001", nullptr, nullptr},
      {"0.004", nullptr, nullptr},
      {"1e300", nullptr, nullptr},
      {"1000000000.01", nullptr, nullptr},
      {"-0.001", nullptr, nullptr},
      {"0.005", "0.01", "1"},
      {"10.005", "10.01", "1001"},
      {"1.15", "1.15", "115"},
      {"1000000000", "1000000000", "100000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    tdb().Exec("DELETE FROM payment_orders");
    bank_.ClearRequests();
    if (c.stored) bank_.Enqueue(support::Reply::Json(Registered("b-1")));
    auto w = Pay(c.amount);
    if (!c.stored) {
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.Body(), "{\"error\":\"Payment failed\"}\n");
      EXPECT_EQ(bank_.count(), 0u);
      EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");
      continue;
    }
    EXPECT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(tdb().Scalar("SELECT amount FROM payment_orders"), c.stored);
    ASSERT_EQ(bank_.count(), 1u);
    EXPECT_EQ(QueryParam(bank_.last(), "amount"), c.bankMinor);
  }
}

}  // namespace
