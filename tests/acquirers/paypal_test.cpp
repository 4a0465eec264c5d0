// PayPal: one access token per client id and mode, renewed once when PayPal refuses it; the check
// captures an approved order once per check.
#include <gtest/gtest.h>

#include "acquirers/fixture.h"
#include "common/json.h"

namespace {

using namespace acqtest;
using support::Reply;

Reply Token(const std::string& t) { return Reply::Json(R"({"access_token":")" + t + R"(","expires_in":32400})"); }
Reply Created(const std::string& id) {
  return Reply::Json(R"({"id":")" + id + R"(","status":"CREATED","links":[{"href":"https://pp.example/a/)" + id +
                     R"(","rel":"approve","method":"GET"}]})");
}

class PayPalTest : public AcqTest {
 protected:
  std::vector<support::Recorded> Tokens() { return BankRequests("/v1/oauth2/token"); }
  std::vector<support::Recorded> Creates() { return BankRequests("/v2/checkout/orders"); }
};

TEST_F(PayPalTest, TokenIsFetchedOnceForManyPayments) {
  bank_.Enqueue(Token("tok-1"));
  for (const char* id : {"PP-1", "PP-2", "PP-3"}) bank_.Enqueue(Created(id));
  for (double amount : {10.0, 99.5, 0.125}) ASSERT_EQ(Pay("PayPal", amount).Status(), 200);

  auto tokens = Tokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].body, "grant_type=client_credentials");
  EXPECT_EQ(tokens[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(tokens[0].headers.Get("Authorization"), "Basic Y2xpZW50LTE6c2VjcmV0LTE=");  // client-1:secret-1
  auto creates = Creates();
  ASSERT_EQ(creates.size(), 3u);
  std::vector<std::string> values;
  for (const auto& c : creates) {
    EXPECT_EQ(c.headers.Get("Authorization"), "Bearer tok-1");
    values.push_back(std::string(common::json::Parse(c.body)->at("purchase_units").at(0).at("amount").at("value").as_string()));
  }
  // The customer's amount reaches the bank rounded once to hundredths (0.125 is 0.13).
  EXPECT_EQ(values, (std::vector<std::string>{"10.00", "99.50", "0.13"}));
  EXPECT_EQ(creates[0].body,
            R"({"intent":"CAPTURE","purchase_units":[{"amount":{"currency_code":"USD","value":"10.00"}}]})");
  EXPECT_EQ(tdb().Scalar("SELECT GROUP_CONCAT(transaction_id ORDER BY id) FROM payment_orders"), "PP-1,PP-2,PP-3");

  // Another client id has a token of its own.
  Systems("PayPal", {{"Client ID", "client-2"}});
  bank_.Enqueue(Token("tok-2"));
  bank_.Enqueue(Created("PP-4"));
  ASSERT_EQ(Pay("PayPal", 10).Status(), 200);
  EXPECT_EQ(Tokens().size(), 2u);
  EXPECT_EQ(Creates().back().headers.Get("Authorization"), "Bearer tok-2");
}

TEST_F(PayPalTest, RefusedTokenIsRenewedOnceWithOneOrder) {
  const Reply invalid = Reply::Json(R"({"error":"invalid_token","name":"invalid_token"})", 401);
  bank_.Enqueue(Token("old"));
  bank_.Enqueue(invalid);
  bank_.Enqueue(Token("new"));
  bank_.Enqueue(Created("PP-1"));
  auto w = Pay("PayPal", 10);
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(common::json::Parse(w.Body())->at("formUrl").as_string(), "https://pp.example/a/PP-1");
  EXPECT_EQ(Creates().back().headers.Get("Authorization"), "Bearer new");
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "1");

  // Refused twice: no more attempts, no order.
  tdb().Truncate({"payment_orders"});
  bank_.ClearRequests();
  bank_.Enqueue(invalid);
  bank_.Enqueue(Token("newer"));
  bank_.Enqueue(invalid);
  EXPECT_EQ(Pay("PayPal", 10).Status(), 400);
  EXPECT_EQ(Creates().size(), 2u);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");
}

TEST_F(PayPalTest, CheckCapturesAnApprovedOrderOncePerCheck) {
  int64_t id = AddOrder(42, 100, "PP-9", 2, "paypal", 60, kPayPalID);
  bank_.Enqueue(Reply::Json(R"({"name":"AUTHENTICATION_FAILURE"})", 401));
  bank_.Enqueue(Token("tok-9"));
  bank_.Enqueue(Reply::Json(R"({"status":"APPROVED"})"));
  bank_.Enqueue(Reply::Json(R"({"id":"PP-9","status":"PENDING"})"));  // the capture
  bank_.Enqueue(Reply::Json(R"({"status":"APPROVED"})"));
  EXPECT_EQ(paymentsystems::PayPalCheckPay(Order(id)), 2);
  auto captures = BankRequests("/v2/checkout/orders/PP-9/capture");
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].method, "POST");
  EXPECT_EQ(captures[0].headers.Get("Paypal-Request-Id"), std::to_string(id));
  EXPECT_EQ(captures[0].headers.Get("Authorization"), "Bearer tok-9");
  EXPECT_EQ(Bookings(), 0u);

  // No transaction id: PayPal is not asked.
  bank_.ClearRequests();
  tdb().Exec("UPDATE payment_orders SET transaction_id = NULL");
  EXPECT_EQ(paymentsystems::PayPalCheckPay(Order(id)), 2);
  EXPECT_EQ(bank_.count(), 0u);
}

TEST_F(PayPalTest, ProductionModeUsesTheLiveHostForEveryCall) {
  Systems("PayPal", {{"Test mode(yes,no)", "no"}});
  bank_.Enqueue(Token("tok-live"));
  bank_.Enqueue(Created("PP-1"));
  ASSERT_EQ(Pay("PayPal", 10).Status(), 200);
  for (const auto& rec : bank_.requests()) EXPECT_EQ(rec.path.rfind("/production/", 0), 0u) << rec.path;
  EXPECT_EQ(bank_.count(), 2u);
}

}  // namespace
