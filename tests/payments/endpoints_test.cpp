// The customer's payment, recurrent-payment and bonus endpoints.
#include <gtest/gtest.h>

#include "api/http/payments.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

// The fixture seeds customer 10 with accounts 42 and 43 and customer 20 with account 77, so tests
// can tell a customer's own accounts from someone else's.
class EndpointsTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    // If the base setup failed fatally, the customer inserts are skipped.
    if (HasFatalFailure()) return;
    AddCustomer(10, {42, 43});
    AddCustomer(20, {77});
  }
  using Handler = void (*)(web::ResponseWriter&, web::Request&);
  // Handlers are called directly with a session request for `user`, by default customer 10 holding
  // 42 and 43. The target path is never routed, so any path works.
  web::ResponseWriter Call(Handler h, const std::string& method, const std::string& body = "",
                           std::shared_ptr<const domain::User> user = Customer(10, {42, 43})) {
    auto r = SessionRequest(method, "/customer_api/auth/x", body, user);
    web::ResponseWriter w;
    h(w, r);
    return w;
  }
};

TEST_F(EndpointsTest, MakePaymentChecksTheRequestFirst) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* answer;
  };
  // The two cases that are not valid JSON or have a mistyped field expect 200 with an empty body;
  // the others expect 400 with the error JSON shown.
  std::vector<Case> cases = {
      {"not JSON", "amount=5", 200, ""},
      {"wrong type", R"({"amount":"5","account":42})", 200, ""},
      {"zero amount", PayBody(42, 0), 400, "{\"error\":\"Payment failed\"}\n"},
      {"negative amount", PayBody(42, -5), 400, "{\"error\":\"Payment failed\"}\n"},
      {"unknown account", PayBody(999, 5), 400, "{\"error\":\"Payment failed\"}\n"},
      {"disabled system", PayBody(42, 5, "Tinkoff"), 400, "{\"error\":\"Payment system not enabled or found\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = Call(http::MakePayment, "POST", c.body);
    EXPECT_EQ(w.Status(), c.status) << c.what;
    EXPECT_EQ(w.Body(), c.answer) << c.what;
  }
  // Each case is refused before the bank is contacted and before any order row is written.
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");
}

TEST_F(EndpointsTest, PaymentForAnotherCustomersAccountGoesThrough) {
  // The queued registration answer is the single reply the bank gives, so only one bank call can
  // succeed in this test.
  bank_.Enqueue(support::Reply::Json(Registered("b1")));
  auto w = Call(http::MakePayment, "POST", PayBody(77, 15));
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(tdb().Scalar("SELECT personal_account_id FROM payment_orders"), "77");
}

TEST_F(EndpointsTest, RecurrentPaymentList) {
  auto empty = Call(http::GetRecurrentPayments, "GET");
  EXPECT_EQ(empty.Status(), 200);
  EXPECT_EQ(empty.Body(), "[]\n");

  // Customer 20's binding must not appear in customer 10's list. The id is read back because the
  // database assigns it.
  AddBinding(10, 42, 300, 150.5, "key-1");
  AddBinding(20, 77, 1, 1, "key-2");
  auto list = Call(http::GetRecurrentPayments, "GET");
  auto id = tdb().Scalar("SELECT id FROM customer_recurrent_payments WHERE account_id = 42").value();
  EXPECT_EQ(list.Body(), "[{\"id\":" + id +
                             ",\"customer_id\":10,\"account_id\":42,\"amount\":300,\"charge_policy\":2,"
                             "\"charge_day\":1,\"next_charge_date\":1,\"charge_min_balance\":150.5,"
                             "\"payment_system_type\":7,\"payment_system_name\":\"Sberbank\","
                             "\"service_key\":\"key-1\",\"service_client_id\":\"\"}]\n");
}

TEST_F(EndpointsTest, DeleteRemovesTheBindingsOfOwnAccountsOnly) {
  AddBinding(10, 42, 1, 1, "a");
  AddBinding(10, 43, 1, 1, "b");
  AddBinding(20, 77, 1, 1, "c");
  auto w = Call(http::DeleteRecurrentPayments, "DELETE");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "OK");
  EXPECT_EQ(tdb().Scalar("SELECT GROUP_CONCAT(account_id) FROM customer_recurrent_payments"), "77");

  // A customer without accounts has nothing to remove.
  tdb().Exec("INSERT INTO users (id, login) VALUES (30, 'none')");
  // Customer 30 has a users row but only the made-up account 0, which no binding refers to; the
  // delete still answers "OK".
  EXPECT_EQ(Call(http::DeleteRecurrentPayments, "DELETE", "", Customer(30, {0})).Body(), "OK");
}

TEST_F(EndpointsTest, DeleteFailsWhenNothingCanBeKnownToBeRemoved) {
  AddBinding(10, 42, 1, 1, "a");
  // Customer 999 has no users row and expects 400 with the payment error, while customer 10's
  // binding is left alone.
  auto unknown = Call(http::DeleteRecurrentPayments, "DELETE", "", Customer(999, {1}));
  EXPECT_EQ(unknown.Status(), 400);
  EXPECT_EQ(unknown.Body(), "{\"error\":\"Payment failed\"}\n");

  lookup_->failAccountList = true;
  auto w = Call(http::DeleteRecurrentPayments, "DELETE");
  // The fault is switched off right after the call, so only that delete sees the unreadable
  // account list; the binding count shows nothing was removed.
  lookup_->failAccountList = false;
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM customer_recurrent_payments"), "1");
}

// The service works through the view it was built with alone, not through any package holder.
TEST_F(EndpointsTest, PaymentServiceUsesTheViewItIsGiven) {
  AddBinding(10, 42, 1, 1, "a");
  AddBinding(20, 77, 1, 1, "c");
  // With both package holders emptied, only the lookup_ passed to the constructor can serve the
  // service's queries.
  payments::services.db.reset();
  paymentsystems::services.db.reset();
  payments::PaymentService service(lookup_);
  auto listed = service.GetUserRecurrentPayments(10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).AccountID, 42);
  // The deadline is 30 seconds ahead. Only customer 10's binding on account 42 goes, and 77
  // remains.
  EXPECT_TRUE(service.DeleteRecurrentPayments(std::chrono::steady_clock::now() + std::chrono::seconds(30), 10));
  EXPECT_EQ(tdb().Scalar("SELECT GROUP_CONCAT(account_id) FROM customer_recurrent_payments"), "77");
}

TEST_F(EndpointsTest, Bonus) {
  // For customer 10 only the first row counts (50-10 = 40), because the second has already burned;
  // customer 20's row never counts toward customer 10.
  tdb().Exec("INSERT INTO user_bonus (user_id, amount, charged, burn_time) VALUES "
             "(10, 50, 10, UNIX_TIMESTAMP() + 3600), (10, 99, 0, UNIX_TIMESTAMP() - 3600), (20, 7, 0, 0)");
  struct Case {
    std::optional<std::string> setting;
    const char* total;
    const char* enabled;
  };
  // The total is 0 when the setting is absent or "0" and 40 otherwise, while is_enabled is 1 only
  // for exactly "1"; "yes" therefore shows a total but reports bonuses disabled.
  for (const Case& c : {Case{std::nullopt, "{\"total\":0}\n", "{\"is_enabled\":0}\n"},
                        Case{"0", "{\"total\":0}\n", "{\"is_enabled\":0}\n"},
                        Case{"1", "{\"total\":40}\n", "{\"is_enabled\":1}\n"},
                        Case{"yes", "{\"total\":40}\n", "{\"is_enabled\":0}\n"}}) {
    // The settings table is emptied each round so one case's value cannot leak into the next.
    tdb().Truncate({"kelm5_settings"});
    if (c.setting)
      tdb().Exec("INSERT INTO kelm5_settings (variable, value) VALUES ('bonuses_is_enabled', '" + *c.setting + "')");
    auto total = Call(http::GetTotalBonus, "GET");
    EXPECT_EQ(total.Status(), 200);
    EXPECT_EQ(total.FinalHeaders().Get("Content-Type"), "application/json");
    EXPECT_EQ(total.Body(), c.total) << c.setting.value_or("(absent)");
    EXPECT_EQ(Call(http::GetIsBonusEnabled, "GET").Body(), c.enabled) << c.setting.value_or("(absent)");
  }
}

}  // namespace
