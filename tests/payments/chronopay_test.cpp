// ChronoPay: the signed form data and the purchase notification that books the order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "payments/acquirers/chronopay.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

// ChronoPay settings shared by the form and notification tests. The secret key "sk" is also the
// first part of the MD5 input that Notify signs with, so changing it here breaks every
// default-signed notification.
Params ChronoParams() {
  return {{"Product ID", "P1"},
          {"Secret key", "sk"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"}};
}

class ChronoPayForm : public ::testing::Test {
 protected:
  // The callback, success and decline URLs in the expected form data are built from these two
  // values. For example, cb_url is the customer API URL followed by /callbacks/chronopay.
  void SetUp() override {
    paymentsystems::settings.portalURL = "https://portal.example";
    setenv("web_customer_portal_api_url", "https://portal.example/customer_api", 1);
  }
};

TEST_F(ChronoPayForm, SignedFormData) {
  // Fields are checked in order, each followed by '&', and sign comes last. The two expected
  // signatures differ, so whatever is signed changes when a receipt is added.
  const std::string head =
      "product_id=P1&product_price=150.00&cb_url=https://portal.example/customer_api/callbacks/chronopay&cb_type=G&"
      "success_url=https://portal.example&decline_url=https://portal.example&order_id=42&";
  EXPECT_EQ(paymentsystems::chronoPayFormData(support::System("ChronoPay", ChronoParams()), 42, 150),
            head + "sign=466b62c8d0a7d62172b7ae5f5e3f87a1");

  auto receipt = support::System(
      "ChronoPay", With(ChronoParams(), {{"Receipt enabled", "yes"}, {"Receipt tax", "3"},
                                         {"Receipt service name", "Internet"}}));
  // With receipts enabled, a receipt JSON goes between order_id and sign. It holds a single item
  // with quantity 1, the full price, the tax code and the service name.
  EXPECT_EQ(paymentsystems::chronoPayFormData(receipt, 42, 150),
            head + R"(receipt={"items":[{"quantity":1,"price":150,"tax":3,"text":"Internet"}]}&)" +
                "sign=775ef0f9afdb7671da6bd3ca55435cd4");

  auto badTax = support::System("ChronoPay", With(ChronoParams(), {{"Receipt enabled", "yes"}, {"Receipt tax", ""}}));
  // An empty "Receipt tax" with receipts enabled makes chronoPayFormData return a falsy result
  // instead of a string.
  EXPECT_FALSE(paymentsystems::chronoPayFormData(badTax, 42, 150));
}

class ChronoPayTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    // ChronoPay is configured as system 9 and Sberbank as 7, so the notification cases can aim a
    // ChronoPay callback at another acquirer's order. Core answers "{}" by default, so a booking
    // succeeds unless a test queues a refusal.
    SetSystems({System("ChronoPay", ChronoParams(), 9), System("Sberbank", SberParams(), 7)});
    AddCustomer(10, {42});
    core_.SetDefault(support::Reply::Json("{}"));
  }

  // A notification as ChronoPay signs it (`sign` replaced when given).
  web::ResponseWriter Notify(int64_t order, const std::string& txid, const std::string& total,
                             const std::string& type = "Purchase", const std::string& sign = "") {
    // The default signature is the MD5 hex of the key, customer id "c-1", transaction id, type and
    // total, joined with no separators. For tx-5, Purchase and 10 that gives
    // "skc-1tx-5Purchase10", the same input the upper-case test hashes.
    std::string s = sign.empty() ? common::crypto::Md5Hex("sk" + std::string("c-1") + txid + type + total) : sign;
    std::string q = "order_id=" + std::to_string(order) + "&transaction_type=" + type + "&transaction_id=" + txid +
                    "&total=" + total + "&customer_id=c-1&sign=" + s;
    web::Request r("GET", "/customer_api/callbacks/chronopay?" + q, {}, "", "203.0.113.9:5000");
    web::ResponseWriter w;
    // The callback handler writes its status and body into w, which each test then reads back.
    callbacks::ChronoPay(w, r);
    return w;
  }
};

TEST_F(ChronoPayTest, MakeWithBadReceiptTaxKeepsTheOrderWaiting) {
  // Replaces the fixture's systems with a ChronoPay configuration whose receipt tax is empty.
  SetSystems({System("ChronoPay", With(ChronoParams(), {{"Receipt enabled", "yes"}, {"Receipt tax", ""}}), 9)});
  std::string body = PayBody(42, 150, "ChronoPay");
  auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42}));
  web::ResponseWriter w;
  paymentsystems::ChronoPay(w, r, body);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"Internal error\"}\n");
  // The order row is still written, and it stays in state 2 even though the customer only receives
  // "Internal error".
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE payment_system_name = 'ChronoPay'"), "2");
}

// None of these books or changes an order.
TEST_F(ChronoPayTest, ForgedOrReplayedNotificationsBookNothing) {
  // Three orders: one waiting with no transaction, one paid as tx-paid, and one waiting order of
  // the Sberbank system, id 7.
  int64_t waiting = AddOrder(42, 150, "", 2, "ChronoPay", 60, 9);
  int64_t paid = AddOrder(42, 150, "tx-paid", 1, "ChronoPay", 60, 9);
  int64_t other = AddOrder(42, 150, "bank-7", 2, "sberbank", 60, 7);
  struct Case {
    const char* name;
    int64_t order;
    std::string txid, total, type, sign;
    const char* answer;
  };
  // Only the first row supplies its own signature. Every other row is correctly signed, so the
  // rejection comes from the type, total, transaction or order, not from the sign.
  const Case cases[] = {
      {"bad signature", waiting, "tx-1", "150.00", "Purchase", "0123456789abcdef0123456789abcdef", "Sign ivanlid"},
      {"refund", waiting, "tx-1", "150.00", "Refund", "", "TransactionType doesnt support: Refund"},
      {"other amount", waiting, "tx-1", "1.00", "Purchase", "", "Internal error"},
      {"transaction of another order", waiting, "tx-paid", "150.00", "Purchase", "", "Internal error"},
      {"order of another acquirer", other, "tx-1", "150.00", "Purchase", "", "Internal error"},
      {"order already paid", paid, "tx-paid", "150.00", "Purchase", "", "Internal error"},
      {"total not a number", waiting, "tx-1", "abc", "Purchase", "", "Total is not a float"},
  };
  for (const Case& c : cases) {
    auto w = Notify(c.order, c.txid, c.total, c.type, c.sign);
    EXPECT_EQ(w.Status(), 400) << c.name;
    EXPECT_EQ(w.Body(), "{\"error\":\"" + std::string(c.answer) + "\"}\n") << c.name;
  }
  // No case may reach core. Together with the field checks this shows that none of the rejected
  // notifications booked, or even partly bound, an order.
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(OrderField(waiting, "state"), "2");
  EXPECT_EQ(OrderField(waiting, "transaction_id"), "");
  EXPECT_EQ(OrderField(other, "state"), "2");
}

TEST_F(ChronoPayTest, GenuineNotificationBooksOnceAlsoWhenSentConcurrently) {
  int64_t id = AddOrder(42, 150.5, "", 2, "ChronoPay", 60, 9);
  // Each thread writes only its own element of statuses through the captured reference, so the
  // threads can run without locking.
  int statuses[4] = {};
  std::vector<std::thread> threads;
  // Four identical genuine notifications race for the same order.
  for (int& s : statuses) threads.emplace_back([&] { s = Notify(id, "tx-9", "150.50").Status(); });
  for (auto& t : threads) t.join();
  // Exactly one thread may get 200, and core must receive one booking whose payment_incurrency is
  // the posted total 150.50 read as 150.5.
  EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 200), 1);
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(common::json::Parse(core_.last().body)->at("payment_incurrency").to_number<double>(), 150.5);
  EXPECT_EQ(OrderField(id, "state"), "1");
  EXPECT_EQ(OrderField(id, "transaction_id"), "tx-9");
}

TEST_F(ChronoPayTest, UpperCaseSignAndRefusedBookingThenRepeat) {
  int64_t id = AddOrder(42, 10, "", 2, "ChronoPay", 60, 9);
  std::string sign = common::crypto::Md5Hex("skc-1tx-5Purchase10");
  // An upper-case hex signature is still accepted, so the comparison must not depend on letter
  // case.
  for (char& ch : sign) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Enqueue affects only the next core request. The repeat below then gets the default "{}" reply
  // and succeeds.
  core_.Enqueue(support::Reply::Json(R"({"error":"account locked"})", 400));
  EXPECT_EQ(Notify(id, "tx-5", "10", "Purchase", sign).Status(), 400);
  EXPECT_EQ(OrderField(id, "state"), "2");
  // Bound to the order before the booking, so that no other order can be paid with it.
  EXPECT_EQ(OrderField(id, "transaction_id"), "tx-5");
  // The same notification sent again after the refusal books the order and answers a plain "OK"
  // instead of JSON.
  auto w = Notify(id, "tx-5", "10", "Purchase", sign);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "OK");
  EXPECT_EQ(OrderField(id, "state"), "1");
}

}  // namespace
