// Gazprombank: the page address, payment-avail and register-payment with their XML answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/json.h"
#include "payments/acquirers/gazprombank.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

Params GpbParams(const std::string& allowed = "198.51.100.0/24") {
  return {{"Internal currency ID", "643"},
          {"Payment URL", "https://bank.example/pay"},
          {"Language", "ru"},
          {"Merchant code", "M1"},
          {"Service name", "Internet <fast>"},
          {"Currency code", "643"},
          {"Currency exponent(ISO 4217)", "2"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Allowed IPs", allowed}};
}

constexpr const char* kAvailRefused = "<payment-avail-response><result><code>2</code></result></payment-avail-response>";

std::string Registered(int code, const std::string& desc) {
  return "<register-payment-response><result><code>" + std::to_string(code) + "</code><desc>" + desc +
         "</desc></result></register-payment-response>";
}

TEST(GazprombankPage, Address) {
  setenv("web_customer_portal_url", "https://portal.example", 1);
  EXPECT_EQ(paymentsystems::gazprombankPageURL(support::System("Gazprombank", GpbParams()), 9),
            "https://bank.example/pay?lang_code=ru&merch_id=M1&back_url_s=https://portal.example"
            "&back_url_f=https://portal.example&o.order_id=9");
}

class GazprombankTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    Allow("198.51.100.0/24");
    AddCustomer(10, {42});
    core_.SetDefault(support::Reply::Json("{}"));
  }
  void Allow(const std::string& list) {
    SetSystems({System("Gazprombank", GpbParams(list), 9), System("Sberbank", SberParams(), 7)});
  }
  using Handler = void (*)(web::ResponseWriter&, web::Request&);
  static web::ResponseWriter Call(Handler h, const std::string& query, const std::string& peer = "198.51.100.7:1") {
    web::Request r("GET", "/customer_api/callbacks/gazprombank?" + query, {}, "", peer);
    web::ResponseWriter w;
    h(w, r);
    return w;
  }
  static std::string Avail(int64_t order, const std::string& trx, const std::string& merch = "M1") {
    return "o.order_id=" + std::to_string(order) + "&merch_id=" + merch + "&trx_id=" + trx;
  }
  static std::string Register(int64_t order, const std::string& code, const std::string& auth,
                              const std::string& merch = "M1") {
    return "o.order_id=" + std::to_string(order) + "&merch_id=" + merch + "&result_code=" + code +
           (auth.empty() ? "" : "&p.authcode=" + auth);
  }
};

TEST_F(GazprombankTest, PaymentAvailRecordsTheTransaction) {
  int64_t id = AddOrder(42, 150.25, "", 2, "Gazprombank", 60, 9);
  std::string good = "<payment-avail-response><result><code>1</code></result><merchant-trx>" + std::to_string(id) +
                     "</merchant-trx><purchase><longDesc>Internet &lt;fast&gt;</longDesc><account-amount><amount>"
                     "15025</amount><currency>643</currency><exponent>2</exponent></account-amount></purchase>"
                     "</payment-avail-response>";
  auto w = Call(callbacks::GazprombankCheckPay, Avail(id, "T-1"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), good);
  EXPECT_EQ(OrderField(id, "transaction_id"), "T-1");
  EXPECT_EQ(Call(callbacks::GazprombankCheckPay, Avail(id, "T-1")).Body(), good);
  EXPECT_EQ(Call(callbacks::GazprombankCheckPay, Avail(id, "T-2")).Body(), kAvailRefused);
  EXPECT_EQ(OrderField(id, "transaction_id"), "T-1");
  EXPECT_EQ(OrderField(id, "state"), "2");
}

// None of these books or changes an order.
TEST_F(GazprombankTest, RefusedCallbacksChangeNothing) {
  int64_t waiting = AddOrder(42, 150, "T-1", 2, "Gazprombank", 60, 9);
  int64_t taken = AddOrder(42, 150, "T-9", 2, "Gazprombank", 60, 9);
  int64_t fresh = AddOrder(42, 150, "", 2, "Gazprombank", 60, 9);
  int64_t paid = AddOrder(42, 150, "T-3", 1, "Gazprombank", 60, 9);
  int64_t other = AddOrder(42, 150, "bank-7", 2, "sberbank", 60, 7);
  struct Case {
    const char* name;
    std::string allowed;
    Handler handler;
    std::string query, peer, answer;
  };
  auto avail = callbacks::GazprombankCheckPay;
  auto reg = callbacks::GazprombankRegisterPay;
  const std::string in = "198.51.100.7:1", out = "203.0.113.9:1";
  const Case cases[] = {
      {"avail: address not allowed", "198.51.100.0/24", avail, Avail(fresh, "T-5"), out, kAvailRefused},
      {"avail: label empty", "", avail, Avail(fresh, "T-5"), in, kAvailRefused},
      {"avail: wrong merchant", "*", avail, Avail(fresh, "T-5", "M2"), in, kAvailRefused},
      {"avail: another order's transaction", "*", avail, Avail(fresh, "T-9"), in, kAvailRefused},
      {"avail: another acquirer's order", "*", avail, Avail(other, "T-5"), in, kAvailRefused},
      {"avail: closed order", "*", avail, Avail(paid, "T-3"), in, kAvailRefused},
      {"register: address not allowed", "198.51.100.0/24", reg, Register(waiting, "1", "A1"), out,
       Registered(2, "Internal error")},
      {"register: label empty", "", reg, Register(waiting, "2", ""), in, Registered(2, "Internal error")},
      {"register: wrong merchant", "*", reg, Register(waiting, "1", "A1", "M2"), in, Registered(2, "Internal error")},
      {"register: another transaction", "*", reg, Register(waiting, "1", "A1") + "&trx_id=T-9", in,
       Registered(2, "Internal error")},
      {"register: another acquirer's order", "*", reg, Register(other, "1", "A1"), in,
       Registered(2, "Payment order not found")},
      {"register: already paid", "*", reg, Register(paid, "2", ""), in, Registered(1, "Payment already registered")},
      {"register: no result code", "*", reg, "o.order_id=" + std::to_string(waiting) + "&merch_id=M1", in,
       Registered(2, "Url Param &#39;o.result_code&#39; is missing")},
  };
  for (const Case& c : cases) {
    Allow(c.allowed);
    auto w = Call(c.handler, c.query, c.peer);
    EXPECT_EQ(w.Status(), 200) << c.name;
    EXPECT_EQ(w.Body(), c.answer) << c.name;
  }
  EXPECT_EQ(core_.count(), 0u);
  for (auto [id, txid, state] : {std::tuple{waiting, "T-1", "2"}, {taken, "T-9", "2"}, {fresh, "", "2"},
                                 {paid, "T-3", "1"}, {other, "bank-7", "2"}}) {
    EXPECT_EQ(OrderField(id, "transaction_id"), txid) << id;
    EXPECT_EQ(OrderField(id, "state"), state) << id;
  }
}

TEST_F(GazprombankTest, RegistrationBooksOnceAlsoWhenSentConcurrently) {
  Allow("*");
  int64_t id = AddOrder(42, 150.25, "T-1", 2, "Gazprombank", 60, 9);
  // No authorisation code yet: the order stays open.
  EXPECT_EQ(Call(callbacks::GazprombankRegisterPay, Register(id, "1", "")).Body(), Registered(1, "OK"));
  EXPECT_EQ(OrderField(id, "state"), "2");

  std::string bodies[4];
  std::vector<std::thread> threads;
  for (auto& b : bodies)
    threads.emplace_back([&] { b = Call(callbacks::GazprombankRegisterPay, Register(id, "1", "A1")).Body(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(std::begin(bodies), std::end(bodies), Registered(1, "OK")), 1);
  EXPECT_EQ(std::count(std::begin(bodies), std::end(bodies), Registered(1, "Payment already registered")), 3);
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(common::json::Parse(core_.last().body)->at("payment_incurrency").to_number<double>(), 150.25);
  EXPECT_EQ(OrderField(id, "state"), "1");
}

TEST_F(GazprombankTest, RefusedBookingAndFailedResult) {
  int64_t id = AddOrder(42, 10, "T-1", 2, "Gazprombank", 60, 9);
  core_.Enqueue(support::Reply::Json(R"({"error":"account locked"})", 400));
  EXPECT_EQ(Call(callbacks::GazprombankRegisterPay, Register(id, "1", "A1")).Body(),
            Registered(2, "Can&#39;t send payment to core"));
  EXPECT_EQ(OrderField(id, "state"), "2");
  EXPECT_EQ(Call(callbacks::GazprombankRegisterPay, Register(id, "2", "")).Body(), Registered(1, "OK"));
  EXPECT_EQ(OrderField(id, "state"), "0");
  EXPECT_EQ(core_.count(), 1u);
}

}  // namespace
