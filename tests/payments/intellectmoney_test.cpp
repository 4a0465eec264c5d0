// IntellectMoney: the form data, the address allow-list and the notification that books the order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/json.h"
#include "payments/acquirers/allowed_ips.h"
#include "payments/acquirers/intellectmoney.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

TEST(AllowedIPs, Matching) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9", true},
      {"203.0.113.8", "203.0.113.9", false},
      {"10.0.0.1, 203.0.113.0/24", "203.0.113.250", true},
      {"203.0.113.0/25", "203.0.113.200", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"203.0.113.9", "::ffff:203.0.113.9", true},
      {"*", "198.51.100.1", true},
      {"", "203.0.113.9", false},
      {"203.0.113.9/33, 203.0.113.x", "203.0.113.9", false},
      {"203.0.113.9", "not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(paymentsystems::AddressAllowed(c.list, c.peer), c.allowed) << c.list << " " << c.peer;
}

TEST(IntellectMoneyForm, FormDataAndBodyValues) {
  setenv("web_customer_portal_url", "https://portal.example/", 1);
  auto ps = support::System("IntellectMoney", {{"Eshop Id", "777"}, {"Currency name for IntellectMoney", "RUB"}});
  EXPECT_EQ(paymentsystems::intellectMoneyFormData(ps, 5, 99.9),
            "eshopId=777&orderId=5&recipientAmount=99.90&recipientCurrency=RUB&successUrl=https://portal.example"
            "&backUrl=https://portal.example");

  auto v = callbacks::intellectMoneyValues("orderId=1&recipientAmount=100%2E00&x&paymentStatus=3=9&orderId=2");
  EXPECT_EQ(v["orderId"], "2");
  EXPECT_EQ(v["recipientAmount"], "100%2E00");
  EXPECT_EQ(v["paymentStatus"], "3");
  EXPECT_FALSE(v.contains("x"));
}

Params ImParams(const std::string& allowed) {
  return {{"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Allowed IPs", allowed}};
}

class IntellectMoneyTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    Allow("198.51.100.0/24");
    AddCustomer(10, {42});
    core_.SetDefault(support::Reply::Json("{}"));
  }
  void Allow(const std::string& list) {
    SetSystems({System("IntellectMoney", ImParams(list), 9), System("Sberbank", SberParams(), 7)});
  }

  web::ResponseWriter Notify(const std::string& body, const std::string& peer = "198.51.100.7:4000") {
    web::Request r("POST", "/customer_api/callbacks/intellectMoney", {}, body, peer);
    web::ResponseWriter w;
    callbacks::IntellectMoney(w, r);
    return w;
  }
  static std::string Paid(int64_t order, const std::string& amount) {
    return "eshopId=777&orderId=" + std::to_string(order) + "&paymentStatus=5&recipientAmount=" + amount;
  }
};

TEST_F(IntellectMoneyTest, RefusedNotificationsBookNothing) {
  int64_t waiting = AddOrder(42, 120.5, "", 2, "IntellectMoney", 60, 9);
  int64_t other = AddOrder(42, 120.5, "bank-7", 2, "sberbank", 60, 7);
  struct Case {
    const char* name;
    std::string allowed, body, peer;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"address not allowed", "198.51.100.0/24", Paid(waiting, "120.50"), "203.0.113.9:4000", 400, "Access denied"},
      {"label empty", "", Paid(waiting, "120.50"), "198.51.100.7:4000", 400, "Access denied"},
      {"other amount", "198.51.100.0/24", Paid(waiting, "1.00"), "198.51.100.7:4000", 400, "Internal error"},
      {"order of another acquirer", "*", Paid(other, "120.50"), "198.51.100.7:4000", 400, "Internal error"},
      {"encoded amount", "*", Paid(waiting, "120%2E50"), "198.51.100.7:4000", 400, "recipientAmount is not a float"},
      {"empty order id", "*", "orderId=&paymentStatus=5&recipientAmount=1", "198.51.100.7:4000", 400,
       "Internal error"},
      {"empty body", "*", "", "198.51.100.7:4000", 400, "Url Param 'orderId' is missing"},
      {"status 3", "", "orderId=1&paymentStatus=3&recipientAmount=1", "203.0.113.9:4000", 200, "OK"},
  };
  for (const Case& c : cases) {
    Allow(c.allowed);
    auto w = Notify(c.body, c.peer);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.Body(), c.status == 200 ? c.answer : "{\"error\":\"" + c.answer + "\"}\n") << c.name;
  }
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(OrderField(waiting, "state"), "2");
  EXPECT_EQ(OrderField(other, "state"), "2");
}

TEST_F(IntellectMoneyTest, GenuineNotificationBooksOnceAlsoWhenSentConcurrently) {
  Allow("*");  // behind a proxy that filters upstream: any peer is admitted
  int64_t id = AddOrder(42, 120.5, "", 2, "IntellectMoney", 60, 9);
  std::string bodies[4];
  std::vector<std::thread> threads;
  for (auto& b : bodies) threads.emplace_back([&] { b = Notify(Paid(id, "120.50"), "10.9.8.7:1").Body(); });
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "OK");  // a settled order is answered OK
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(common::json::Parse(core_.last().body)->at("payment_incurrency").to_number<double>(), 120.5);
  EXPECT_EQ(OrderField(id, "state"), "1");
}

TEST_F(IntellectMoneyTest, RefusedBookingCanBeRepeated) {
  int64_t id = AddOrder(42, 10, "", 2, "IntellectMoney", 60, 9);
  core_.Enqueue(support::Reply::Json(R"({"error":"account locked"})", 400));
  EXPECT_EQ(Notify(Paid(id, "10")).Body(), "{\"error\":\"Internal error\"}\n");
  EXPECT_EQ(OrderField(id, "state"), "2");
  EXPECT_EQ(Notify(Paid(id, "10.00")).Body(), "OK");
  EXPECT_EQ(OrderField(id, "state"), "1");
  EXPECT_EQ(core_.count(), 2u);
}

}  // namespace
