// Sberbank acquiring: registration, status check with booking, and what is stored.
#include <gtest/gtest.h>

#include "common/json.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

class SberbankTest : public PayTest {
 protected:
  // Runs the make function as the dispatch would, for customer 10 holding accounts 42 and 43.
  web::ResponseWriter Make(const std::string& body, std::vector<int64_t> accounts = {42, 43}) {
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, accounts));
    web::ResponseWriter w;
    paymentsystems::Sberbank(w, r, body);
    return w;
  }
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(10, {42, 43});
    AddCustomer(20, {77}, 1);
  }
};

TEST_F(SberbankTest, RegisteredOrderAnswersThePaymentPage) {
  // Replies are handed out one per bank call in queue order, so this reply answers the register
  // call and makes bank-1 the bank's order id.
  bank_.Enqueue(support::Reply::Json(Registered("bank-1")));
  auto w = Make(PayBody(43, 150.25));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "{\"amount\":150.25,\"orderId\":\"bank-1\",\"formUrl\":\"https://bank.example/pay/bank-1\","
                      "\"formData\":\"\"}\n");

  // Column order matters below: 0 id, 1 system type, 2 system name, 3 transaction id, 4 paid
  // account, 5 amount, 6 currency, 7 state.
  auto rows = tdb().Query("SELECT id, payment_system_type, payment_system_name, transaction_id, personal_account_id, "
                          "amount, iso_currency_code, state FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  // The row keeps system type 7, the bank's order id as transaction id, the paid account 43 rather
  // than the basic 42, and state 2, the waiting state that the status check later turns into 1 or
  // 0.
  EXPECT_EQ(rows[0][1], "7");
  EXPECT_EQ(rows[0][2], "sberbank");
  EXPECT_EQ(rows[0][3], "bank-1");
  EXPECT_EQ(rows[0][4], "43");
  EXPECT_EQ(rows[0][5], "150.25");
  EXPECT_EQ(rows[0][6], "643");
  EXPECT_EQ(rows[0][7], "2");

  auto reg = bank_.last();
  EXPECT_EQ(reg.path, kRegister);
  // The order number sent to the bank is the stored row's own id, which links the bank's order
  // back to payment_orders.
  EXPECT_EQ(QueryParam(reg, "orderNumber"), rows[0][0]);
  EXPECT_EQ(QueryParam(reg, "clientId"), "42");  // the basic account, not the paid one
  EXPECT_EQ(QueryParam(reg, "description"), "42");
  EXPECT_EQ(QueryParam(reg, "returnUrl"), "https://portal.example/customer_api/callbacks/checkpayment");
  EXPECT_EQ(QueryParam(reg, "currency"), "643");
  EXPECT_EQ(QueryParam(reg, "language"), "ru");
  EXPECT_EQ(QueryParam(reg, "pageView"), "DESKTOP");
  // With no receipt settings the orderBundle parameter is left out entirely, not sent empty.
  EXPECT_FALSE(QueryParam(reg, "orderBundle"));
}

TEST_F(SberbankTest, AmountIsSentInHundredths) {
  struct Case {
    double amount;
    const char* sent;
  };
  // The customer's amount is rounded once to hundredths, half away from zero, before the bank.
  for (const Case& c : {Case{100.5, "10050"}, Case{99.999, "10000"}, Case{0.125, "13"}, Case{1.15, "115"}}) {
    // Clearing the recorded requests makes bank_.last() this case's register call, not an earlier
    // one.
    bank_.ClearRequests();
    bank_.Enqueue(support::Reply::Json(Registered("b")));
    Make(PayBody(42, c.amount));
    EXPECT_EQ(QueryParam(bank_.last(), "amount"), c.sent) << c.amount;
  }
}

TEST_F(SberbankTest, TokenReplacesLoginAndPassword) {
  // A Token setting replaces userName and password in the register call. The space in the value
  // checks that it survives query encoding unchanged.
  SetSystems({System("Sberbank", With(SberParams(), {{"Token", "tok en"}}))});
  bank_.Enqueue(support::Reply::Json(Registered("b")));
  Make(PayBody(42, 10));
  auto reg = bank_.last();
  EXPECT_EQ(QueryParam(reg, "token"), "tok en");
  EXPECT_FALSE(QueryParam(reg, "userName"));
  EXPECT_FALSE(QueryParam(reg, "password"));

  // Going back to plain SberParams, which has no Token, restores the login and password and drops
  // token again.
  SetSystems({System("Sberbank", SberParams())});
  bank_.Enqueue(support::Reply::Json(Registered("c")));
  Make(PayBody(42, 10));
  reg = bank_.last();
  EXPECT_FALSE(QueryParam(reg, "token"));
  EXPECT_EQ(QueryParam(reg, "userName"), "merchant-api");
  EXPECT_EQ(QueryParam(reg, "password"), "s3cret pass");
}

TEST_F(SberbankTest, OnlyTestModeNoSelectsTheProductionHost) {
  struct Case {
    const char* mode;
    const char* path;
  };
  // Only the exact lower-case "no" switches to the production path. "No", an empty value and "yes"
  // all stay on kRegister, so the comparison is case-sensitive and any other value means test
  // mode.
  for (const Case& c : {Case{"no", "/production/payment/rest/register.do"}, Case{"No", kRegister},
                        Case{"", kRegister}, Case{"yes", kRegister}}) {
    SetSystems({System("Sberbank", With(SberParams(), {{"Test mode(yes,no)", c.mode}}))});
    bank_.Enqueue(support::Reply::Json(Registered("b")));
    Make(PayBody(42, 10));
    EXPECT_EQ(bank_.last().path, c.path) << "mode '" << c.mode << "'";
  }
}

TEST_F(SberbankTest, ReceiptBundle) {
  // {{AccountID}} is filled with account 42 and spaces become underscores, giving Internet_for_42.
  // itemAmount and itemPrice both carry 100.5 in hundredths, 10050, with quantity 1. Receipt tax
  // goes into the bundle as taxType, while Receipt taxation travels as the separate taxSystem
  // parameter.
  SetSystems({System("Sberbank", With(SberParams(), {{"Receipt enabled", "yes"},
                                                     {"Receipt service name", "Internet for {{AccountID}}"},
                                                     {"Receipt tax", "vat20"},
                                                     {"Receipt taxation", "1"}}))});
  bank_.Enqueue(support::Reply::Json(Registered("b")));
  Make(PayBody(42, 100.5));
  auto reg = bank_.last();
  // Without a Receipt measure setting the quantity measure is "pieces".
  EXPECT_EQ(QueryParam(reg, "orderBundle"),
            R"({"cartItems":{"items":[{"positionId":"1","name":"Internet_for_42","quantity":{"value":1,)"
            R"("measure":"pieces"},"itemAmount":"10050","itemCode":"1","tax":{"taxType":"vat20"},)"
            R"("itemPrice":"10050"}]}})");
  EXPECT_EQ(QueryParam(reg, "taxSystem"), "1");

  // Names with '&', '#' and quotes reach the bank intact.
  SetSystems({System("Sberbank", With(SberParams(), {{"Receipt enabled", "yes"},
                                                     {"Receipt service name", "TV & \"Net\" #1"},
                                                     {"Receipt measure", "month"}}))});
  bank_.Enqueue(support::Reply::Json(Registered("c")));
  Make(PayBody(42, 1));
  // Parsing the bundle instead of comparing text checks that the quotes are JSON-escaped and that
  // '&' and '#' survive URL encoding; only the spaces change, to underscores.
  auto bundle = common::json::Parse(QueryParam(bank_.last(), "orderBundle").value_or(""));
  ASSERT_TRUE(bundle);
  const auto& item = bundle->at("cartItems").at("items").at(0);
  EXPECT_EQ(item.at("name").as_string(), "TV_&_\"Net\"_#1");
  EXPECT_EQ(item.at("quantity").at("measure").as_string(), "month");
}

TEST_F(SberbankTest, FailuresAnswerPaymentFailed) {
  struct Case {
    const char* what;
    support::Reply reply;
    const char* state;      // of the stored order
    const char* txid;
  };
  // A refusal, whether errorCode is a string or a number, closes the order with state 0. A reply
  // without orderId, an HTML page or no reply at all leaves it at 2. In every case the transaction
  // id stays NULL and the caller gets the same 400 body.
  std::vector<Case> cases = {
      {"refused", support::Reply::Json(R"({"errorCode":"1","errorMessage":"Order number already used"})"), "0",
       "NULL"},
      {"refused, numeric code", support::Reply::Json(R"({"errorCode":5,"errorMessage":"Access denied"})"), "0",
       "NULL"},
      {"no order id", support::Reply::Json(R"({"formUrl":"https://bank/x"})"), "2", "NULL"},
      {"html error page", support::Reply::Html500(), "2", "NULL"},
      {"never answers", support::Reply::Never(), "2", "NULL"},
  };
  for (auto& c : cases) {
    // Emptying the table lets each case find exactly one order, its own.
    tdb().Truncate({"payment_orders"});
    bank_.Enqueue(c.reply);
    auto w = Make(PayBody(42, 10));
    EXPECT_EQ(w.Status(), 400) << c.what;
    EXPECT_EQ(w.Body(), "{\"error\":\"Payment failed\"}\n") << c.what;
    auto rows = tdb().Query("SELECT state, transaction_id FROM payment_orders");
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0][0].value_or("NULL"), c.state) << c.what;
    EXPECT_EQ(rows[0][1].value_or("NULL"), c.txid) << c.what;
  }
}

TEST_F(SberbankTest, BodyThatIsNotARequestStoresNothing) {
  // An amount given as a string is rejected before any order is stored and before the bank is
  // called.
  auto w = Make("{\"amount\":\"ten\"}");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");
  EXPECT_EQ(bank_.count(), 0u);
}

TEST_F(SberbankTest, RecurrentRequestStoresABindingForOwnAccountsOnly) {
  // The balance limit setting becomes charge_min_balance on the stored binding.
  SetSystems({System("Sberbank", With(SberParams(), {{"Balance limit for recurring payment", "250.5"}}))});
  AddBinding(10, 43, 5, 1, "old-key", "Tinkoff", 9);
  bank_.Enqueue(support::Reply::Json(Registered("b1")));
  ASSERT_EQ(Make(PayBody(43, 300, "Sberbank", true)).Status(), 200);
  auto rows = tdb().Query("SELECT customer_id, account_id, amount, charge_policy, charge_day, next_charge_date, "
                          "charge_min_balance, payment_system_type, payment_system_name, service_key "
                          "FROM customer_recurrent_payments");
  ASSERT_EQ(rows.size(), 1u);  // the other system's binding of the account is replaced
  // Customer 10, account 43, amount 300, charge policy 2, charge day 1, next charge date 1,
  // minimum balance 250.5 and system 7. The service key stays empty until a paid status check
  // fills it in.
  EXPECT_EQ(rows[0], (testsupport::Row{"10", "43", "300", "2", "1", "1", "250.5", "7", "Sberbank", ""}));

  // Paying for another customer's account works, but leaves that account's binding alone.
  AddBinding(20, 77, 50, 100, "their-key");
  bank_.Enqueue(support::Reply::Json(Registered("b2")));
  ASSERT_EQ(Make(PayBody(77, 20, "Sberbank", true)).Status(), 200);
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(customer_id, ':', service_key) FROM customer_recurrent_payments "
                         "WHERE account_id = 77"),
            "20:their-key");
}

TEST_F(SberbankTest, BadBalanceLimitFallsBackTo100) {
  // "lots" does not parse as a number, so the minimum balance takes the value 100.
  SetSystems({System("Sberbank", With(SberParams(), {{"Balance limit for recurring payment", "lots"}}))});
  bank_.Enqueue(support::Reply::Json(Registered("b1")));
  ASSERT_EQ(Make(PayBody(42, 300, "Sberbank", true)).Status(), 200);
  EXPECT_EQ(tdb().Scalar("SELECT charge_min_balance FROM customer_recurrent_payments"), "100");
}

// ---- Status check

class SberbankCheckTest : public SberbankTest {};

TEST_F(SberbankCheckTest, StatusTable) {
  struct Case {
    int status;
    int64_t state;
    bool booked;
  };
  // Only orderStatus 2 books the payment, with one core call, and returns 1. Statuses 3, 4 and 6
  // close the order with 0. Statuses 0, 1 and 5, and values outside the table such as -1 or -100,
  // keep it waiting at 2.
  for (const Case& c : {Case{0, 2, false}, Case{1, 2, false}, Case{2, 1, true}, Case{3, 0, false},
                        Case{4, 0, false}, Case{5, 2, false}, Case{6, 0, false}, Case{-1, 2, false},
                        Case{-100, 2, false}}) {
    core_.ClearRequests();
    // Each case gets its own transaction id, so the orderId of the last bank call shows which
    // order was asked about.
    int64_t id = AddOrder(42, 200, "bank-" + std::to_string(c.status));
    bank_.Enqueue(support::Reply::Json(Status(c.status)));
    // A core reply is queued even where no booking is expected; the count check then shows whether
    // it was used.
    core_.Enqueue(support::Reply::Json("{}"));
    auto order = lookup_->SelectPaymentOrder(std::to_string(id));
    ASSERT_TRUE(order);
    EXPECT_EQ(paymentsystems::SberbankCheckPay(*order), c.state) << "orderStatus " << c.status;
    EXPECT_EQ(core_.count(), c.booked ? 1u : 0u) << "orderStatus " << c.status;
    EXPECT_EQ(QueryParam(bank_.last(), "orderId"), "bank-" + std::to_string(c.status));
  }
}

TEST_F(SberbankCheckTest, PaidOrderIsBookedLessTheFee) {
  // A 2.5 percent fee on 200 books 195, with currency, method and turn_on_inet taken from the
  // settings.
  SetSystems({System("Sberbank", With(SberParams(), {{"Payment fees(Percent)", "2.5"}}))});
  int64_t id = AddOrder(42, 200, "bank-9");
  bank_.Enqueue(support::Reply::Json(Status(2)));
  core_.Enqueue(support::Reply::Json("{}"));
  EXPECT_EQ(paymentsystems::SberbankCheckPay(*lookup_->SelectPaymentOrder(std::to_string(id))), 1);
  auto booking = core_.last();
  EXPECT_EQ(booking.path, "/api/tariffing/payments");
  auto v = common::json::Parse(booking.body);
  ASSERT_TRUE(v) << booking.body;
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("account_id").as_int64(), 42);
  EXPECT_EQ(o.at("payment_incurrency").to_number<double>(), 195);
  EXPECT_EQ(o.at("currency_id").as_int64(), 643);
  EXPECT_EQ(o.at("method").as_int64(), 12);
  EXPECT_EQ(o.at("turn_on_inet").as_int64(), 1);
  // Stored as booked by the credit step itself, the booking mark cleared.
  EXPECT_EQ(OrderField(id, "state"), "1");
  EXPECT_EQ(OrderField(id, "extended_id"), "");

  // A fee that is not a number books the whole amount. (The order is checked again as it was.)
  SetSystems({System("Sberbank", With(SberParams(), {{"Payment fees(Percent)", "abc"}}))});
  // Putting the order back to waiting with an empty extended_id makes the next check read it as if
  // for the first time.
  tdb().Exec("UPDATE payment_orders SET extended_id = '', state = 2");
  bank_.Enqueue(support::Reply::Json(Status(2)));
  core_.Enqueue(support::Reply::Json("{}"));
  paymentsystems::SberbankCheckPay(*lookup_->SelectPaymentOrder(std::to_string(id)));
  EXPECT_EQ(common::json::Parse(core_.last().body)->at("payment_incurrency").to_number<double>(), 200);
}

TEST_F(SberbankCheckTest, FeeThatIsNotOneSignedNumberIsNoFee) {
  struct Case {
    const char* fee;
    double booked;
  };
  int64_t id = AddOrder(42, 200, "bank-fee");
  // One leading '+' is accepted, so "+2.5" books 195. Two signs in any order, or an empty value,
  // count as no fee and book the whole 200.
  for (const Case& c : {Case{"2.5", 195}, Case{"+2.5", 195}, Case{"+-2.5", 200}, Case{"++2.5", 200},
                        Case{"-+2.5", 200}, Case{"", 200}}) {
    SetSystems({System("Sberbank", With(SberParams(), {{"Payment fees(Percent)", c.fee}}))});
    tdb().Exec("UPDATE payment_orders SET extended_id = '', state = 2");  // waiting again, as first read
    bank_.Enqueue(support::Reply::Json(Status(2)));
    core_.Enqueue(support::Reply::Json("{}"));
    ASSERT_EQ(paymentsystems::SberbankCheckPay(*lookup_->SelectPaymentOrder(std::to_string(id))), 1) << c.fee;
    EXPECT_EQ(common::json::Parse(core_.last().body)->at("payment_incurrency").to_number<double>(), c.booked)
        << "fee '" << c.fee << "'";
  }
}

TEST_F(SberbankCheckTest, NoUsableAnswerKeepsTheOrderWaiting) {
  int64_t id = AddOrder(42, 200, "bank-1");
  auto order = *lookup_->SelectPaymentOrder(std::to_string(id));
  struct Case {
    const char* what;
    support::Reply bank;
    support::Reply core;
  };
  // Each case keeps the order at 2 rather than 1 or 0. That includes an orderStatus sent as the
  // string "2", and a paid status whose booking the core refuses or never answers.
  std::vector<Case> cases = {
      {"bank silent", support::Reply::Never(), support::Reply::Json("{}")},
      {"bank html", support::Reply::Html500(), support::Reply::Json("{}")},
      {"wrong type", support::Reply::Json(R"({"orderStatus":"2"})"), support::Reply::Json("{}")},
      {"core refuses", support::Reply::Json(Status(2)), support::Reply::Json(R"({"error":"no"})", 400)},
      {"core silent", support::Reply::Json(Status(2)), support::Reply::Never()},
  };
  for (auto& c : cases) {
    bank_.Enqueue(c.bank);
    // SetDefault answers every core call with this reply, not just the next one.
    core_.SetDefault(c.core);
    EXPECT_EQ(paymentsystems::SberbankCheckPay(order), 2) << c.what;
  }
  // Settings that are gone are no word of the bank either.
  order.PaymentSystemType = 999;
  EXPECT_EQ(paymentsystems::SberbankCheckPay(order), 2);
}

TEST_F(SberbankCheckTest, CardBindingIsTakenFromAPaidOrderOnly) {
  // The binding starts with an empty service key, so the assertions below show when a bank binding
  // is written into it.
  AddBinding(10, 42, 100, 100, "");
  int64_t id = AddOrder(42, 100, "bank-1");
  // The account's owner asked for the binding with this order.
  tdb().Exec("UPDATE payment_orders SET extended_id = 'recurrent'");
  auto order = *lookup_->SelectPaymentOrder(std::to_string(id));

  // Status 1 carrying a binding id neither books the order nor stores the binding.
  bank_.Enqueue(support::Reply::Json(Status(1, "bind-early")));
  EXPECT_EQ(paymentsystems::SberbankCheckPay(order), 2);
  EXPECT_EQ(tdb().Scalar("SELECT service_key FROM customer_recurrent_payments"), "");

  // Only a paid status (2) with a binding id writes that id into the account's service_key.
  bank_.Enqueue(support::Reply::Json(Status(2, "bind-1")));
  core_.Enqueue(support::Reply::Json("{}"));
  EXPECT_EQ(paymentsystems::SberbankCheckPay(order), 1);
  EXPECT_EQ(tdb().Scalar("SELECT service_key FROM customer_recurrent_payments"), "bind-1");

  // A paid answer without a binding keeps the stored one.
  bank_.Enqueue(support::Reply::Json(Status(2)));
  core_.Enqueue(support::Reply::Json("{}"));
  paymentsystems::SberbankCheckPay(order);
  EXPECT_EQ(tdb().Scalar("SELECT service_key FROM customer_recurrent_payments"), "bind-1");
}

}  // namespace
