// Paystack: initialisation, verification with the amount check, and the signed webhook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "payments/acquirers/paystack.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

Params PaystackParams(const std::string& key = "sk_test_1") {
  return {{"Secret Key", key},
          {"Order number prefix", "ISP-"},
          {"Currency code", "NGN"},
          {"Internal currency ID", "566"},
          {"Payment fees(Percent)", "0"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"}};
}

TEST(PaystackBody, AmountInRoundedMinorUnitsAsText) {
  setenv("web_customer_portal_api_url", "https://portal.example/customer_api", 1);
  auto ps = support::System("Paystack", PaystackParams());
  EXPECT_EQ(paymentsystems::paystackInitializeBody(ps, 7, 12, 0.29, "a@b.example"),
            R"({"amount":"29","email":"a@b.example","reference":"ISP-7","currency":"NGN",)"
            R"("callback_url":"https://portal.example/customer_api/callbacks/paystack",)"
            R"("metadata":{"account_id":"12","order_id":"7"}})");
  for (auto [amount, sent] : {std::pair{1.15, "\"115\""}, {5.0, "\"500\""}, {19.99, "\"1999\""}})
    EXPECT_NE(paymentsystems::paystackInitializeBody(ps, 7, 12, amount, "").find(std::string("\"amount\":") + sent),
              std::string::npos)
        << amount;
}

class PaystackTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    paymentsystems::paystackHost = bank_.url();
    // Two merchants: a body signed with the other one's key must not move this one's orders.
    SetSystems({System("Paystack", PaystackParams(), 9), System("Paystack", PaystackParams("sk_other"), 11)});
    AddCustomer(10, {42});
    core_.SetDefault(support::Reply::Json("{}"));
  }
  static std::string Verified(const std::string& status, int64_t amount, bool outer = true) {
    return std::string(R"({"status":)") + (outer ? "true" : "false") + R"(,"message":"ok","data":{"status":")" +
           status + R"(","amount":)" + std::to_string(amount) + "}}";
  }
  static std::string Event(const std::string& reference, const std::string& event = "charge.success") {
    return R"({"event":")" + event + R"(","data":{"id":1,"amount":15050,"reference":")" + reference + "\"}}";
  }
  static web::ResponseWriter Hook(const std::string& body, const std::string& key) {
    web::Headers h;
    if (!key.empty()) h.Add("X-Paystack-Signature", common::crypto::HmacSha512Hex(key, body));
    web::Request r("POST", "/customer_api/callbacks/paystack_webhook", h, body, "203.0.113.9:1");
    web::ResponseWriter w;
    callbacks::PaystackWebhook(w, r);
    return w;
  }
};

TEST_F(PaystackTest, MakeStoresTheReferenceAndNoBinding) {
  tdb().Exec("UPDATE users SET email = 'c@d.example' WHERE id = 10");
  bank_.Enqueue(support::Reply::Json(
      R"({"status":true,"message":"ok","data":{"authorization_url":"https://checkout.example/x","access_code":"x","reference":"ISP-REF"}})"));
  std::string body = PayBody(42, 150.5, "Paystack", true);
  auto customer = std::make_shared<domain::User>(*Customer(10, {42}));
  customer->Login = "user10";  // the e-mail address is read by login
  auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, customer);
  web::ResponseWriter w;
  paymentsystems::Paystack(w, r, body);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  std::string id = tdb().Scalar("SELECT id FROM payment_orders").value();
  EXPECT_EQ(w.Body(), "{\"amount\":150.5,\"orderId\":\"" + id +
                          "\",\"formUrl\":\"https://checkout.example/x\",\"formData\":\"\"}\n");
  EXPECT_EQ(OrderField(std::stoll(id), "transaction_id"), "Paystack:ISP-REF");
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM customer_recurrent_payments"), "0");
  auto sent = bank_.last();
  EXPECT_EQ(sent.path, "/transaction/initialize");
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer sk_test_1");
  EXPECT_EQ(common::json::Parse(sent.body)->at("email").as_string(), "c@d.example");
}

TEST_F(PaystackTest, VerificationDecidesAndChecksTheAmount) {
  struct Case {
    const char* name;
    support::Reply reply;
    int64_t state;
    size_t booked;
  };
  const Case cases[] = {
      {"success, same amount", support::Reply::Json(Verified("success", 15050)), 1, 1},
      {"success, other amount", support::Reply::Json(Verified("success", 100)), 2, 0},
      {"success, outer status false", support::Reply::Json(Verified("success", 15050, false)), 2, 0},
      {"failed", support::Reply::Json(Verified("failed", 15050)), 0, 0},
      {"abandoned", support::Reply::Json(Verified("abandoned", 15050)), 0, 0},
      {"ongoing", support::Reply::Json(Verified("ongoing", 15050)), 2, 0},
      {"html error page", support::Reply::Html500(), 2, 0},
  };
  for (const Case& c : cases) {
    core_.ClearRequests();
    bank_.Enqueue(c.reply);
    // A stored order: the credit step marks the row before it books.
    tdb().Truncate({"payment_orders"});
    domain::PaymentOrder o;
    o.ID = AddOrder(42, 150.5, "Paystack:ISP-5", 2, "Paystack", 60, 9);
    o.State = domain::ORDER_STATE_WAIT;  // as the checker reads it from the row
    o.PaymentSystemType = 9;
    o.PaymentSystemName = "Paystack";
    o.TransactionID = std::string("Paystack:ISP-5");
    o.PersonalAccountID = 42;
    o.Amount = 150.5;
    EXPECT_EQ(paymentsystems::PaystackCheckPay(o), c.state) << c.name;
    EXPECT_EQ(core_.count(), c.booked) << c.name;
    EXPECT_EQ(bank_.last().path, "/transaction/verify/ISP-5") << c.name;
  }
}

// None of these asks the bank, books or changes an order.
TEST_F(PaystackTest, UnsignedOrForeignWebhooksChangeNothing) {
  int64_t id = AddOrder(42, 150.5, "Paystack:ISP-1", 2, "Paystack", 60, 9);
  AddOrder(42, 150.5, "Paystack:ISP-2", 1, "Paystack", 60, 9);
  struct Case {
    const char* name;
    std::string body, key;
  };
  const Case cases[] = {
      {"no signature", Event("ISP-1"), ""},
      {"wrong key", Event("ISP-1"), "sk_guess"},
      {"another merchant's key", Event("ISP-1"), "sk_other"},
      {"other event", Event("ISP-1", "transfer.success"), "sk_test_1"},
      {"unknown reference", Event("ISP-404"), "sk_test_1"},
      {"order already paid", Event("ISP-2"), "sk_test_1"},
      {"not JSON", "{", "sk_test_1"},
  };
  for (const Case& c : cases) {
    auto w = Hook(c.body, c.key);
    EXPECT_EQ(w.Status(), 200) << c.name;
    EXPECT_EQ(w.Body(), "OK") << c.name;
  }
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(OrderField(id, "state"), "2");
}

TEST_F(PaystackTest, SignedWebhookBooksOnceAlsoWhenSentConcurrently) {
  int64_t id = AddOrder(42, 150.5, "Paystack:ISP-1", 2, "Paystack", 60, 9);
  bank_.SetDefault(support::Reply::Json(Verified("success", 15050)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { Hook(Event("ISP-1"), "sk_test_1"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(OrderField(id, "state"), "1");
}

}  // namespace
