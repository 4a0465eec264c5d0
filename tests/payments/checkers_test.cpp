// The card road end to end, the pending-order checker, the immediate check and recurrent charges.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "api/http/payments.h"
#include "web/router.h"
#include "common/json.h"
#include "core/core_fixture.h"
#include "payments/fixture.h"
#include "support/handles.h"

namespace {

using namespace paytest;

// Customer 10 holds account 42, and portal_ sets the portal URL for each test so the return and
// redirect URLs can be compared.
class CheckersTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(10, {42});
  }
  // Calls the immediate-check handler directly, with `query` appended to the callback path.
  web::ResponseWriter CheckPayment(const std::string& query) {
    web::Request r("GET", "/customer_api/callbacks/checkpayment" + query, {}, "", "127.0.0.1:40000");
    web::ResponseWriter w;
    payments::CheckPaymentImmediately(w, r);
    return w;
  }
  testsupport::ScopedEnv portal_{"web_customer_portal_url", "https://portal.example/"};
};

// The HTTP layer is wired with the lookup DB and a payment service, and the portal's routing table
// is mounted. createSession issues the sid that serve sends as the sid_customer cookie, so
// requests pass the session gate.
TEST_F(CheckersTest, CardRoadFromPaymentToBooking) {
  // The portal's own routing table and session gate.
  http::Init(testsupport::UnusedHandles().sms, lookup_, std::make_shared<payments::PaymentService>(lookup_));
  web::Router root;
  api::mountRoutes(root, api::routingTable());
  web::ResponseWriter login;
  std::string sid = http::createSession(login, Customer(10, {42}));
  auto serve = [&](const std::string& method, const std::string& target, const std::string& body) {
    web::Headers h;
    h.Set("Cookie", "sid_customer=" + sid);
    web::Request r(method, target, h, body, "127.0.0.1:40000");
    web::ResponseWriter w;
    root.Serve(w, r);
    return w;
  };

  // The bank's registered id becomes the order's transaction_id and is returned to the customer as
  // orderId.
  bank_.Enqueue(support::Reply::Json(Registered("bank-77")));
  auto made = serve("POST", "/customer_api/auth/makepayment", PayBody(42, 250));
  ASSERT_EQ(made.Status(), 200) << made.Body();
  EXPECT_EQ(common::json::Parse(made.Body())->at("orderId").as_string(), "bank-77");
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, ':', transaction_id) FROM payment_orders"), "2:bank-77");
  // The bank is told to send the customer back to the portal URL followed by the checkpayment
  // callback path.
  EXPECT_EQ(QueryParam(bank_.last(), "returnUrl"), "https://portal.example/customer_api/callbacks/checkpayment");

  // The bank sends the customer back; the order is asked about, booked and closed.
  bank_.Enqueue(support::Reply::Json(Status(2)));
  core_.Enqueue(support::Reply::Json("{}"));
  auto back = serve("GET", "/customer_api/callbacks/checkpayment?orderId=bank-77", "");
  // The return answers 303 with an empty body and a redirect to the portal URL.
  EXPECT_EQ(back.Status(), 303);
  EXPECT_EQ(back.FinalHeaders().Get("Location"), "https://portal.example/");
  EXPECT_EQ(back.Body(), "");
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders"), "1");
  ASSERT_EQ(core_.count(), 1u);
  // The order of 250 reaches the core as 242.5, which is 3% less.
  EXPECT_EQ(common::json::Parse(core_.last().body)->at("payment_incurrency").to_number<double>(), 242.5);

  // A second return books nothing and does not ask the bank.
  size_t asked = bank_.count();
  // For a closed order the redirect still happens, but the bank is not asked and nothing is
  // booked.
  EXPECT_EQ(CheckPayment("?orderId=bank-77").Status(), 303);
  EXPECT_EQ(bank_.count(), asked);
  EXPECT_EQ(core_.count(), 1u);
}

// With no orderId, or an empty one, the answer is 200 with an empty body rather than a redirect.
// An unknown id still redirects.
TEST_F(CheckersTest, ImmediateCheckEdges) {
  auto missing = CheckPayment("");
  EXPECT_EQ(missing.Status(), 200);
  EXPECT_EQ(missing.Body(), "");
  EXPECT_EQ(CheckPayment("?orderId=").Body(), "");

  EXPECT_EQ(CheckPayment("?orderId=unknown").Status(), 303);

  // Another acquirer's order with the same id is not this check's business.
  AddOrder(42, 10, "shared-id", 2, "alfabank");
  // The other system's order is not asked about, and the customer is still redirected.
  EXPECT_EQ(CheckPayment("?orderId=shared-id").Status(), 303);
  EXPECT_EQ(bank_.count(), 0u);

  // A refused booking leaves the order waiting.
  int64_t id = AddOrder(42, 10, "bank-5");
  bank_.Enqueue(support::Reply::Json(Status(2)));
  // The core refuses the booking with 400. The order stays at 2, so a later checker pass can book
  // it.
  core_.Enqueue(support::Reply::Json(R"({"error":"account locked"})", 400));
  EXPECT_EQ(CheckPayment("?orderId=bank-5").Status(), 303);
  EXPECT_EQ(OrderField(id, "state"), "2");
}

// One pass should book the paid order, close the declined one, and leave the rest waiting. The old
// order's age is 49 hours, past the 48 given to checkerPass. The robokassa order has no check
// function.
TEST_F(CheckersTest, CheckerPassSettlesWaitingOrders) {
  int64_t paid = AddOrder(42, 100, "paid");
  int64_t refused = AddOrder(42, 100, "declined");
  int64_t pending = AddOrder(42, 100, "pending");
  int64_t bookingRefused = AddOrder(42, 100, "core-says-no");
  int64_t old = AddOrder(42, 100, "old", 2, "sberbank", 49 * 3600);
  int64_t robokassa = AddOrder(42, 100, "robo", 2, "robokassa");
  // With every row at modified 5, an unchanged value proves a row was never written.
  tdb().Exec("UPDATE payment_orders SET modified = 5");

  bank_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
    std::string id = r.QueryValue("orderId");
    // Status 2 means paid, 6 declined, and anything else is treated as pending.
    int status = id == "paid" || id == "core-says-no" ? 2 : id == "declined" ? 6 : 1;
    w.Write(Status(status));
  });
  // `n` is static, so it counts calls across both passes. Only the second booking, the one for
  // "core-says-no", is refused.
  core_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
    // The second booking of the pass is refused (a 5xx would leave its outcome unknown).
    static int n = 0;
    if (++n == 2) w.WriteHeader(400);
    w.Write("{}");
  });

  ASSERT_TRUE(payments::internal::checkerPass(48));
  EXPECT_EQ(OrderField(paid, "state"), "1");
  EXPECT_EQ(OrderField(refused, "state"), "0");
  EXPECT_EQ(OrderField(pending, "state"), "2");
  EXPECT_EQ(OrderField(pending, "modified"), "5");  // a waiting answer does not touch the order
  EXPECT_EQ(OrderField(bookingRefused, "state"), "2");
  EXPECT_EQ(OrderField(bookingRefused, "modified"), "5");
  EXPECT_EQ(OrderField(old, "state"), "2");
  EXPECT_EQ(OrderField(robokassa, "state"), "2");
  // The four orders asked about are paid, declined, pending and core-says-no.
  EXPECT_EQ(bank_.count(), 4u);  // neither the old order nor the one without a check function
  EXPECT_EQ(core_.count(), 2u);

  // The next pass books the order the core refused, and nothing twice.
  ASSERT_TRUE(payments::internal::checkerPass(48));
  // In the second pass the refused order is booked, and the paid one, already at state 1, is not
  // booked again, bringing the total to three.
  EXPECT_EQ(OrderField(bookingRefused, "state"), "1");
  EXPECT_EQ(core_.count(), 3u);
}

// The checkers are started with an hour's period, so stopping within 5 seconds shows a sleeping
// checker is woken rather than left to finish its wait.
TEST_F(CheckersTest, StoppedCheckersWakeAtOnce) {
  testsupport::ScopedEnv delay("payment_orders_checker_delay", "60");
  testsupport::ScopedEnv max("payment_orders_checker_created_max", "48");
  payments::internal::StartCheckers(std::chrono::hours(1));
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  payments::StopCheckers();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A period of "0", a non-number or an unset value starts no checker, so after 300 ms the bank has
// not been asked and the paid order is still 2.
TEST_F(CheckersTest, InitStartsNoCheckerWithoutAPeriod) {
  int64_t id = AddOrder(42, 100, "paid");
  bank_.SetDefault(support::Reply::Json(Status(2)));
  core_.SetDefault(support::Reply::Json("{}"));
  for (std::optional<std::string> value : {std::optional<std::string>("0"), std::optional<std::string>("x"),
                                           std::optional<std::string>()}) {
    testsupport::ScopedEnv delay("payment_orders_checker_delay", value);
    payments::Init(lookup_);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(OrderField(id, "state"), "2");

  // With a period the first pass runs at once.
  testsupport::ScopedEnv delay("payment_orders_checker_delay", "5");
  testsupport::ScopedEnv max("payment_orders_checker_created_max", "48");
  payments::Init(lookup_);
  // The first request arrives without waiting a period. The loop below then polls up to 50 times
  // at 100 ms for the booking.
  EXPECT_TRUE(bank_.WaitForRequests(1));
  for (int i = 0; i < 50 && OrderField(id, "state") != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Stopping before the last assertion keeps a checker thread from running past the test.
  payments::StopCheckers();
  EXPECT_EQ(OrderField(id, "state"), "1");
}

// Each bad period is logged once with its value and the key, an unset value as an empty string. An
// out-of-range number gets its own wording, and the start message is never written.
TEST_F(CheckersTest, InitLogsTheParserErrorOfThePeriod) {
  struct Case {
    std::optional<std::string> value;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"x", R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"+-5", R"(strconv.Atoi: parsing "+-5": invalid syntax)"},
      {"5 ", R"(strconv.Atoi: parsing "5 ": invalid syntax)"},
      {"99999999999999999999", R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    coretest::LogCapture log;
    testsupport::ScopedEnv delay("payment_orders_checker_delay", c.value);
    payments::Init(lookup_);
    EXPECT_EQ(log.Count("error", std::string("Error in init payments module: ") + c.logged +
                                     " (key payment_orders_checker_delay)"),
              1);
    EXPECT_EQ(log.Count("debug", "Payment orders checker started"), 0);
  }
}

// ---- Recurrent charges

class RecurrentTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    // The account holds 120 with a credit of 30. The binding's last payment is 300, the amount the
    // default policy charges.
    AddCustomer(10, {42}, 1, /*balance=*/120, /*credit=*/30);
    AddBinding(10, 42, 300, 200, "bind-1");
  }
  // Replaces the system list with one system built from SberParams plus the given entries.
  void Policy(const Params& more) { SetSystems({System("Sberbank", With(SberParams(), more))}); }
  // The charged amount, or nothing when no charge was sent.
  std::optional<std::string> ChargeOnce() {
    // Starting from an empty order table, the register answer and then the charge answer are
    // queued. The result is the amount of the first register request, or nothing if registration
    // was never sent.
    tdb().Truncate({"payment_orders"});
    bank_.ClearRequests();
    bank_.Enqueue(support::Reply::Json(Registered("rec-1")));
    bank_.Enqueue(support::Reply::Json(R"({"errorCode":0,"info":"ok"})"));
    paymentsystems::SberbankRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Sberbank"));
    auto reg = BankRequests(kRegister);
    if (reg.empty()) return std::nullopt;
    return QueryParam(reg[0], "amount");
  }
};

TEST_F(RecurrentTest, AmountPolicy) {
  struct Case {
    const char* what;
    Params settings;
    std::optional<std::string> sent;  // hundredths
  };
  // Policy "1", an unreadable value, an unknown one or a missing one all charge the last payment
  // of 300. Policy "3" charges 500 − (120 + 30) = 350. Nothing is charged when 150 already exceeds
  // the target or the target is unreadable.
  std::vector<Case> cases = {
      {"last payment", {{"Amount of payment", "1"}}, "30000"},
      {"not a number", {{"Amount of payment", "two"}}, "30000"},
      {"unknown policy", {{"Amount of payment", "7"}}, "30000"},
      {"missing", {}, "30000"},
      {"top up to 500 from 120 + 30", {{"Amount of payment", "3"}, {"Top up to balance", "500"}}, "35000"},
      {"already above the target", {{"Amount of payment", "3"}, {"Top up to balance", "100"}}, std::nullopt},
      {"target not a number", {{"Amount of payment", "3"}, {"Top up to balance", "lots"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Policy(c.settings);
    EXPECT_EQ(ChargeOnce(), c.sent) << c.what;
  }

  // Required payment as the core computes it; none when the core cannot say.
  Policy({{"Amount of payment", "2"}});
  // Policy "2" asks the core for the required payment of account 42. 123.45 is charged as 12345,
  // and an HTML 500 means no charge at all.
  core_.Enqueue(support::Reply::Json(R"({"required_payment":123.45})"));
  EXPECT_EQ(ChargeOnce(), "12345");
  EXPECT_EQ(QueryParam(core_.last(), "account_id"), "42");
  core_.Enqueue(support::Reply::Html500());
  EXPECT_EQ(ChargeOnce(), std::nullopt);
}

// The top-up to a target from a balance a double carries with many decimals is rounded once: the
// bank charges, the order stores, the core is sent and the order's name holds one amount.
TEST_F(RecurrentTest, TopUpToABalanceIsOneAmountFromTheBankToTheCore) {
  struct Case {
    double balance, credit;
    const char* hundredths;  // what the bank is asked to charge
    const char* amount;      // what the order stores, the core is sent and the order names
  } cases[] = {
      {123.456789, 0.004321, "37654", "376.54"},  // 376.53889
      {123.455, 0, "37655", "376.55"},            // 376.545: a half cent, charged and booked up
      {99.999999999, 0.000000001, "40000", "400"},
  };
  // With fees at zero, the rounded top-up must be the same in the order's amount, in
  // booking_amount and in the booking's payment_incurrency.
  Policy({{"Amount of payment", "3"}, {"Top up to balance", "500"}, {"Payment fees(Percent)", "0"}});
  core_.SetDefault(support::Reply::Json("{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    tdb().Exec("UPDATE accounts SET balance = " + common::json::FormatDouble(c.balance) +
               ", credit = " + common::json::FormatDouble(c.credit) + " WHERE id = 42");
    ASSERT_EQ(ChargeOnce(), c.hundredths);
    const std::string id = tdb().Scalar("SELECT id FROM payment_orders").value_or("");
    EXPECT_EQ(OrderField(std::stoll(id), "amount"), c.amount);
    bank_.Enqueue(support::Reply::Json(Status(2)));
    core_.ClearRequests();
    // A paid status makes the check return OK and send exactly one booking.
    ASSERT_EQ(paymentsystems::SberbankCheckPay(*lookup_->SelectPaymentOrder(id)), domain::ORDER_STATE_OK);
    ASSERT_EQ(core_.count(), 1u);
    EXPECT_NE(core_.last().body.find(std::string(R"("payment_incurrency":)") + c.amount + ","), std::string::npos)
        << core_.last().body;
    EXPECT_EQ(tdb().Scalar("SELECT booking_amount FROM payment_orders"), c.amount);
  }
}

// Registration sends account 42 as clientId. The charge names the binding, uses the registered id
// as mdOrder and sends the merchant user name. The order is stored with the system's name in lower
// case, state 2, transaction rec-1 and amount 300.
TEST_F(RecurrentTest, ChargeRegistersAndChargesTheBinding) {
  Policy({});
  bank_.Enqueue(support::Reply::Json(Registered("rec-1")));
  bank_.Enqueue(support::Reply::Json(R"({"errorCode":0})"));
  EXPECT_TRUE(paymentsystems::SberbankRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Sberbank")));
  auto reg = BankRequests(kRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(QueryParam(reg[0], "clientId"), "42");
  auto bind = BankRequests(kBinding);
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(QueryParam(bind[0], "bindingId"), "bind-1");
  EXPECT_EQ(QueryParam(bind[0], "mdOrder"), "rec-1");
  EXPECT_EQ(QueryParam(bind[0], "userName"), "merchant-api");
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(payment_system_name, ':', state, ':', transaction_id, ':', amount) "
                         "FROM payment_orders"),
            "sberbank:2:rec-1:300");
}

// A charge refused with errorCode "2" closes its order with state 0 and returns false.
TEST_F(RecurrentTest, RefusedChargeIsAFailure) {
  Policy({});
  bank_.Enqueue(support::Reply::Json(Registered("rec-1")));
  bank_.Enqueue(support::Reply::Json(R"({"errorCode":"2","errorMessage":"Binding not active"})"));
  EXPECT_FALSE(paymentsystems::SberbankRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Sberbank")));
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders"), "0");

  // An answer that cannot be read leaves the order to the checker.
  tdb().Truncate({"payment_orders"});
  bank_.Enqueue(support::Reply::Json(Registered("rec-2")));
  // An unreadable charge answer returns false, but keeps the order waiting with its transaction
  // id.
  bank_.Enqueue(support::Reply::Html500());
  EXPECT_FALSE(paymentsystems::SberbankRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Sberbank")));
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, ':', transaction_id) FROM payment_orders"), "2:rec-2");
}

TEST_F(RecurrentTest, BindingWithoutACardIsNotCharged) {
  // A binding with an empty service_key is skipped before any order is stored or request sent.
  tdb().Exec("UPDATE customer_recurrent_payments SET service_key = ''");
  EXPECT_FALSE(paymentsystems::SberbankRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Sberbank")));
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");
}

// Account 42, at 120 plus 30, is below its limit of 200 and due. The register answer echoes
// orderNumber into the transaction id, the charge succeeds, and every status question answers 1,
// still in progress.
TEST_F(RecurrentTest, DueBindingIsChargedOncePerPassAndNotWhileAChargeWaits) {
  AddCustomer(11, {50}, 1, /*balance=*/500);  // above its limit: not due
  AddBinding(11, 50, 100, 200, "bind-2");
  bank_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == kRegister) w.Write(Registered("rec-" + r.QueryValue("orderNumber")));
    else if (r.Path() == kBinding) w.Write(R"({"errorCode":0})");
    else w.Write(Status(1));  // the charge is still in progress at the bank
  });

  ASSERT_TRUE(payments::internal::recurrentPass(48));
  EXPECT_EQ(BankRequests(kRegister).size(), 1u);
  EXPECT_EQ(BankRequests(kBinding).size(), 1u);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE personal_account_id = 42"), "1");

  // Still low, but the charge has no outcome yet: no second charge.
  ASSERT_TRUE(payments::internal::recurrentPass(48));
  payments::internal::checkerPass(48);
  ASSERT_TRUE(payments::internal::recurrentPass(48));
  EXPECT_EQ(BankRequests(kBinding).size(), 1u);

  // Once the bank has declined it, the account is due again.
  tdb().Exec("UPDATE payment_orders SET state = 0");
  ASSERT_TRUE(payments::internal::recurrentPass(48));
  EXPECT_EQ(BankRequests(kBinding).size(), 2u);
}

}  // namespace
