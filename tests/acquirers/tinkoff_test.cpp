// Tinkoff: the signed requests as the bank receives them, the notification and the charges of a
// stored card binding.
#include <gtest/gtest.h>

#include "acquirers/fixture.h"
#include "common/json.h"

namespace {

using namespace acqtest;
using support::Reply;

const std::string kBase = "https://api.portal.example/customer_api/callbacks/tinkoff";

class TinkoffTest : public AcqTest {
 protected:
  // Requests the bank received on /v2/<method>, in arrival order, so back() is the latest.
  std::vector<support::Recorded> At(const std::string& method) { return BankRequests("/v2/" + method); }
  // Parses a recorded body and dereferences the result, so it expects the request to have been
  // sent as a JSON object.
  boost::json::object Sent(const support::Recorded& rec) { return common::json::Parse(rec.body)->as_object(); }
};

// Each expected digest pins the token for fixed fields and password; any change in field
// selection, order or hashing shows up here.
TEST_F(TinkoffTest, TokenVectors) {
  using paymentsystems::tinkoffToken;
  // GetState with an empty password: the digest of the payment id followed by the terminal key.
  EXPECT_EQ(tinkoffToken({{"TerminalKey", "TestTerminal"}, {"PaymentId", "700"}}, ""),
            "810434a234bfcbbb0879b9061b6b3b04a207d0ac5e7eb5fee6965d789b175683");
  // Same fields as above with password "pw-1": the password alone changes the token.
  EXPECT_EQ(tinkoffToken({{"TerminalKey", "TestTerminal"}, {"PaymentId", "700"}}, "pw-1"),
            "96dd44d6dee0f862a3eae713bf6569db123ff4839da41118075c322b1c9d041b");
  // A notification: numbers exactly as written, booleans as words, nested values left out.
  auto fields = paymentsystems::tinkoffTokenFields(
      R"({"TerminalKey":"TestTerminal","OrderId":"tk-41","Success":true,"Status":"CONFIRMED","PaymentId":700,)"
      R"("ErrorCode":"0","Amount": 1999 ,"CardId":12345,"Pan":"430000******0777","ExpDate":"1122","RebillId":9001,)"
      R"("DATA":{"a":"b"},"Items":[1,2],"Token":"x"})");
  // The parse must succeed before the fields are dereferenced below.
  ASSERT_TRUE(fields);
  EXPECT_EQ(tinkoffToken(*fields, "pw-1"), "12ad223563373dd3069aca5cda4d7f49f2e87118221e9d6acc3dc23d398fd887");
  // A body repeating PaymentId gives no fields at all instead of picking one of the two values.
  EXPECT_FALSE(paymentsystems::tinkoffTokenFields(R"({"PaymentId":700,"PaymentId":701})"));
  // Spaces, parentheses and hyphens are dropped and the leading plus kept.
  EXPECT_EQ(paymentsystems::formatPhone("+7 (912) 345-67-89"), "+79123456789");
}

TEST_F(TinkoffTest, InitRequestAsSent) {
  // Makes the next order id 41; it appears below as OrderId "tk-41" and as OrderId=41 in both
  // return URLs.
  NextOrderID(41);
  bank_.Enqueue(Reply::Json(R"({"Success":true,"PaymentId":"700","PaymentURL":"https://t.example/700"})"));
  ASSERT_EQ(Pay("Tinkoff", 19.99).Status(), 200);
  auto init = At("Init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].headers.Get("Content-Type"), "application/json");
  // Compared byte for byte, so key order matters. Amount 19.99 goes out as 1999, and CustomerKey
  // is the account 42.
  EXPECT_EQ(init[0].body,
            R"({"TerminalKey":"TestTerminal","Amount":1999,"OrderId":"tk-41","Description":"Internet",)"
            R"("Token":"452ba90557485cac9cd62e36fc835fddf8cd1345402a0e43d9787c72c84fcfac",)"
            R"("DATA":{"Phone":"+79123456789","Email":"c10@example.com"},"Language":"ru",)"
            R"("NotificationURL":"https://api.portal.example/customer_api/callbacks/tinkoff_notification",)"
            R"("SuccessURL":"https://api.portal.example/customer_api/callbacks/tinkoff?OrderId=41",)"
            R"("FailURL":"https://api.portal.example/customer_api/callbacks/tinkoff?OrderId=41",)"
            R"("Recurrent":"N","CustomerKey":"42"})");

  // With a receipt: the same token, the telephone as stored, "service" as the payment object.
  Systems("Tinkoff", {{"Receipt enabled", "yes"}, {"Receipt taxation", "osn"}, {"Receipt service name", "Internet"},
                      {"Receipt tax", "vat20"}});
  // Clearing orders and resetting the id makes the second Init again for order 41, so its token
  // can equal the first. That equality shows the Receipt does not enter the token.
  tdb().Truncate({"payment_orders"});
  NextOrderID(41);
  bank_.Enqueue(Reply::Json(R"({"Success":true,"PaymentId":"701"})"));
  ASSERT_EQ(Pay("Tinkoff", 19.99).Status(), 200);
  auto sent = Sent(At("Init").back());
  EXPECT_EQ(sent.at("Token").as_string(), "452ba90557485cac9cd62e36fc835fddf8cd1345402a0e43d9787c72c84fcfac");
  // Compared as parsed JSON, so key order is free here; the phone stays as stored, unlike the
  // formatted one in DATA.
  EXPECT_EQ(common::json::Parse(At("Init").back().body)->at("Receipt"),
            common::json::Parse(R"({"Email":"c10@example.com","Phone":"+7 (912) 345-67-89","Taxation":"osn",)"
                                R"("Items":[{"Name":"Internet","Quantity":1,"Amount":1999,"Price":1999,"Tax":"vat20",)"
                                R"("PaymentObject":"service"}]})")
                .value());
}

TEST_F(TinkoffTest, AmountsInHundredths) {
  struct Case {
    double amount;
    int64_t sent;
  };
  // The customer's amount is rounded once to hundredths, half away from zero, before the bank.
  for (const Case& c : {Case{0.125, 13}, Case{0.375, 38}, Case{19.99, 1999}, Case{99.999, 10000}, Case{10.5, 1050}}) {
    bank_.Enqueue(Reply::Json(R"({"Success":true,"PaymentId":"7"})"));
    Pay("Tinkoff", c.amount);
    EXPECT_EQ(Sent(At("Init").back()).at("Amount").as_int64(), c.sent) << c.amount;
  }
}

TEST_F(TinkoffTest, CheckAsksByThePaymentIdOfTheTransaction) {
  struct Case {
    const char* txid;
    const char* paymentId;
  };
  // The payment id is the part after the first colon, as in "Tinkoff:700" and "a:701:b", or the
  // whole string when there is no colon.
  for (const Case& c : {Case{"Tinkoff:700", "700"}, Case{"700", "700"}, Case{"a:701:b", "701"}}) {
    bank_.Enqueue(Reply::Json(R"({"Status":"NEW"})"));
    int64_t id = AddOrder(42, 100, c.txid, 2, "Tinkoff", 60, kTinkoffID);
    // A "NEW" answer leaves the order waiting, which TinkoffCheckPay reports as 2.
    EXPECT_EQ(paymentsystems::TinkoffCheckPay(Order(id)), 2);
    auto sent = Sent(At("GetState").back());
    EXPECT_EQ(sent.at("PaymentId").as_string(), c.paymentId) << c.txid;
    EXPECT_EQ(sent.at("TerminalKey").as_string(), "TestTerminal");
    // The password is only used for the token and is never sent in the GetState body.
    EXPECT_FALSE(sent.contains("Password"));
  }
}

// ---- Notification

class NotificationTest : public TinkoffTest {
 protected:
  void SetUp() override {
    TinkoffTest::SetUp();
    if (HasFatalFailure()) return;
    // Account 42 starts with binding "old-rebill"; the waiting order holds "Tinkoff:700", the
    // PaymentId every Signed body names.
    AddBinding(10, 42, 100, 100, "old-rebill", "Tinkoff", kTinkoffID);
    order_ = AddOrder(42, 100, "Tinkoff:700", 2, "Tinkoff", 60, kTinkoffID);
  }
  // A notification signed with `password` (the terminal's own by default).
  static std::string Signed(const std::string& status, const std::string& rebill, const std::string& password = "pw-1") {
    // An empty `rebill` leaves RebillId out of the body entirely. The token is computed over the
    // closed body and inserted before the final brace.
    std::string body = R"({"TerminalKey":"TestTerminal","OrderId":"tk-1","Success":true,"Status":")" + status +
                       R"(","PaymentId":700,"ErrorCode":"0","Amount":10000,"CardId":5,"Pan":"4300******0777",)"
                       R"("ExpDate":"1122")" + (rebill.empty() ? "" : ",\"RebillId\":" + rebill);
    auto fields = paymentsystems::tinkoffTokenFields(body + "}");
    return body + ",\"Token\":\"" + paymentsystems::tinkoffToken(*fields, password) + "\"}";
  }
  // Every notification, accepted or refused, must get 200 "OK" with a JSON content type. These
  // checks run on each call, and the test's own asserts then show what was written.
  web::ResponseWriter Notify(const std::string& body) {
    web::Request r("POST", "/customer_api/callbacks/tinkoff_notification", {}, body, "127.0.0.1:40000");
    web::ResponseWriter w;
    callbacks::TinkoffNotification(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "OK");
    EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/json");
    return w;
  }
  // The service_key of the first binding row, or "" when there is none.
  std::string Binding() { return tdb().Scalar("SELECT service_key FROM customer_recurrent_payments").value_or(""); }
  int64_t order_ = 0;
};

TEST_F(NotificationTest, UnverifiedNotificationWritesNothing) {
  std::string good = Signed("CONFIRMED", "9001");
  std::string tampered = good;
  // RebillId changed after the token was computed, so the token no longer matches the fields.
  tampered.replace(tampered.find("9001"), 4, "6666");
  struct Case {
    const char* what;
    std::string body;
  };
  std::vector<Case> cases = {
      {"wrong password", Signed("CONFIRMED", "9001", "guess")},
      {"changed after signing", tampered},
      {"no token", R"({"TerminalKey":"TestTerminal","Status":"CONFIRMED","PaymentId":700,"RebillId":9001})"},
      {"not JSON", "PaymentId=700"},
      {"unknown payment", R"({"PaymentId":999,"RebillId":9001,"Token":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Notify(c.body);
  }
  // Without a password of the terminal nobody can be told apart.
  Systems("Tinkoff", {{"Password", ""}});
  Notify(Signed("CONFIRMED", "9001", ""));
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(Binding(), "old-rebill");
  EXPECT_EQ(OrderField(order_, "state"), "2");
  // The order keeps state 2 and modified "0", so no refused notification touched it.
  EXPECT_EQ(OrderField(order_, "modified"), "0");
}

TEST_F(NotificationTest, BindingOfAPaidPaymentOnly) {
  struct Case {
    const char* what;
    std::string status, rebill;
    const char* binding;
  };
  std::vector<Case> cases = {
      {"no RebillId", "CONFIRMED", "", "old-rebill"},
      {"RebillId 0", "CONFIRMED", "0", "old-rebill"},
      {"not paid", "REJECTED", "9001", "old-rebill"},
      {"authorized", "AUTHORIZED", "9002", "9002"},
      {"confirmed", "CONFIRMED", "9003", "9003"},
  };
  // A paid order whose account's owner asked for a binding still gets it.
  tdb().Exec("UPDATE payment_orders SET state = 1, extended_id = 'recurrent'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In order: a missing RebillId or RebillId 0 and a REJECTED status keep "old-rebill";
    // AUTHORIZED binds 9002, and CONFIRMED then replaces it with 9003.
    Notify(Signed(c.status, c.rebill));
    EXPECT_EQ(Binding(), c.binding);
  }
  EXPECT_EQ(bank_.count(), 0u);  // a closed order is not asked about again
}

// Only the account's owner binds a card to it: anybody may pay for an account, and the card of
// somebody else must not replace the owner's binding (nor be charged for the account's top-ups).
TEST_F(NotificationTest, OnlyTheOwnersPaymentBindsACard) {
  // Customer 11 holds only account 44, so paying for account 42 makes them a stranger to it.
  AddCustomer(11, {44});  // a stranger to account 42
  tdb().Exec("UPDATE users SET email = 'c11@example.com' WHERE id = 11");
  struct Case {
    const char* what;
    int64_t payer;
    std::vector<int64_t> payerAccounts;
    const char* recurrentSent;  // "Recurrent" of the Init request
    const char* binding;        // the account's binding after the bank's notification
  };
  const std::vector<Case> cases = {
      {"a stranger", 11, {44}, "N", "old-rebill"},
      {"the owner", 10, {42, 43}, "Y", "9005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no orders, the original binding and no recorded bank requests, so
    // back() and the binding read below belong to this case.
    tdb().Truncate({"payment_orders"});
    tdb().Exec("UPDATE customer_recurrent_payments SET service_key = 'old-rebill'");
    bank_.ClearRequests();
    bank_.Enqueue(Reply::Json(R"({"Success":true,"PaymentId":"700","PaymentURL":"https://t.example/700"})"));
    const std::string body = PayBody(42, 100, "Tinkoff", true);
    auto payer = std::make_shared<domain::User>(*Customer(c.payer, c.payerAccounts));
    payer->Login = "user" + std::to_string(c.payer);
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, payer);
    web::ResponseWriter w;
    payments::MakePayment(w, r, *domain::ParseAcquireRequest(body), *payer, body);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    // The owner's payment asks the bank for a recurrent payment ("Y"); a stranger's asks for none
    // ("N").
    EXPECT_EQ(Sent(At("Init").back()).at("Recurrent").as_string(), c.recurrentSent);

    Notify(Signed("CONFIRMED", "9005"));
    EXPECT_EQ(Binding(), c.binding);
    // Still exactly one binding row: a stranger's card neither replaces the owner's nor is added
    // beside it.
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM customer_recurrent_payments"), "1");
  }
}

// Whose account it is, is read from the database when the payment starts, not from the list the
// session took at login; an account list that cannot be read binds nothing, and the payment
// itself goes on.
TEST_F(NotificationTest, OwnerOfTheAccountIsTheOneTheDatabaseHoldsNow) {
  AddCustomer(11, {44});
  struct Case {
    const char* what;
    const char* change;  // made after the login
    const char* undo;
    const char* recurrentSent;
    const char* binding;
  };
  const std::vector<Case> cases = {
      {"unchanged", "", "", "Y", "9005"},
      {"account moved to another customer", "UPDATE users_accounts SET uid = 11 WHERE account_id = 42",
       "UPDATE users_accounts SET uid = 10 WHERE account_id = 42", "N", "old-rebill"},
      {"account deleted", "UPDATE accounts SET is_deleted = 1 WHERE id = 42",
       "UPDATE accounts SET is_deleted = 0 WHERE id = 42", "N", "old-rebill"},
      {"account list unreadable", "RENAME TABLE users_accounts TO users_accounts_away",
       "RENAME TABLE users_accounts_away TO users_accounts", "N", "old-rebill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tdb().Truncate({"payment_orders"});
    tdb().Exec("UPDATE customer_recurrent_payments SET service_key = 'old-rebill'");
    bank_.ClearRequests();
    bank_.Enqueue(Reply::Json(R"({"Success":true,"PaymentId":"700","PaymentURL":"https://t.example/700"})"));
    const std::string body = PayBody(42, 100, "Tinkoff", true);
    // The payer's account list {42, 43} is fixed here, before the database change is made.
    auto payer = std::make_shared<domain::User>(*Customer(10, {42, 43}));  // as taken at login
    payer->Login = "user10";
    if (*c.change) tdb().Exec(c.change);
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, payer);
    web::ResponseWriter w;
    payments::MakePayment(w, r, *domain::ParseAcquireRequest(body), *payer, body);
    // Undone right after the payment, so the notification and later cases see the original tables;
    // the outcome was already fixed by MakePayment.
    if (*c.undo) tdb().Exec(c.undo);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    // Even when ownership cannot be confirmed, the customer still gets the bank's payment URL.
    EXPECT_NE(w.Body().find("https://t.example/700"), std::string::npos) << w.Body();
    EXPECT_EQ(Sent(At("Init").back()).at("Recurrent").as_string(), c.recurrentSent);

    Notify(Signed("CONFIRMED", "9005"));
    EXPECT_EQ(Binding(), c.binding);
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM customer_recurrent_payments"), "1");
  }
}

TEST_F(NotificationTest, WaitingOrderIsCheckedWithTheBank) {
  bank_.Enqueue(Reply::Json(R"({"Success":true,"Status":"CONFIRMED"})"));
  // The body says REJECTED while GetState answers CONFIRMED: the order ends paid and booked once,
  // following the bank.
  Notify(Signed("REJECTED", ""));  // the notification's own status decides nothing
  EXPECT_EQ(At("GetState").size(), 1u);
  EXPECT_EQ(OrderField(order_, "state"), "1");
  EXPECT_EQ(Bookings(), 1u);
}

// ---- Recurrent charges

class TinkoffRecurrentTest : public TinkoffTest {
 protected:
  void SetUp() override {
    TinkoffTest::SetUp();
    if (HasFatalFailure()) return;
    // The 300 given here reappears as Amount 30000 in Init and as the order's amount 300; "9001"
    // is the card binding to be charged.
    AddBinding(10, 42, 300, 200, "9001", "Tinkoff", kTinkoffID);
    NextOrderID(41);
  }
  // Looks up account 42's Tinkoff binding and dereferences the result, so the binding from SetUp
  // must still exist.
  bool Charge() { return paymentsystems::TinkoffRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Tinkoff")); }
  std::string OrderRow() {
    // One row as name:state:transaction:amount, or "none" when no order was made.
    return tdb().Scalar("SELECT CONCAT(payment_system_name, ':', state, ':', IFNULL(transaction_id, 'NULL'), ':', "
                        "amount) FROM payment_orders").value_or("none");
  }
};

TEST_F(TinkoffRecurrentTest, ChargeAsSent) {
  Systems("Tinkoff", {{"Recurrent payment method ID", "77"}});
  // Replies are consumed in order: the first answers Init, the second answers Charge.
  bank_.Enqueue(Reply::Json(R"({"Success":true,"PaymentId":"700"})"));
  bank_.Enqueue(Reply::Json(R"({"Success":true,"Status":"CONFIRMED"})"));
  EXPECT_TRUE(Charge());
  ASSERT_EQ(At("Init").size(), 1u);
  EXPECT_EQ(At("Init")[0].body,
            R"({"TerminalKey":"TestTerminal","DATA":{"Phone":"+79123456789","Email":"c10@example.com"},)"
            R"("Amount":30000,"OrderId":"tk-41","Description":"Internet",)"
            R"("Token":"90671b3210f8e6844ca666adf5f5861652c5be537a4200cdd8234fd6b525d20e","Language":"ru",)"
            R"("NotificationURL":"https://api.portal.example/customer_api/callbacks/tinkoff_notification",)"
            R"("SuccessURL":"https://api.portal.example/customer_api/callbacks/tinkoff?OrderId=41",)"
            R"("FailURL":"https://api.portal.example/customer_api/callbacks/tinkoff?OrderId=41"})");
  ASSERT_EQ(At("Charge").size(), 1u);
  // Charge carries the PaymentId from Init's answer and the RebillId from the binding.
  EXPECT_EQ(At("Charge")[0].body,
            R"({"TerminalKey":"TestTerminal","PaymentId":"700","RebillId":"9001",)"
            R"("Token":"2eb3e04368ab736e417b116153aa4ee74afcc3359998efa0e053438bcc4ce3cd"})");
  // Traced: payment system "Tinkoff", state 1, transaction "Tinkoff:700", amount 300.
  EXPECT_EQ(OrderRow(), "Tinkoff:1:Tinkoff:700:300");
  // The whole amount, with the method of recurrent payments.
  auto booking = common::json::Parse(core_.last().body)->as_object();
  EXPECT_EQ(booking.at("payment_incurrency").to_number<double>(), 300);
  // The booking uses the full 300 and the method from "Recurrent payment method ID", not the
  // ordinary one.
  EXPECT_EQ(booking.at("method").as_int64(), 77);
}

TEST_F(TinkoffRecurrentTest, OutcomeOfACharge) {
  struct Case {
    const char* what;
    std::vector<Reply> bank;
    Reply core;
    bool ok;
    const char* order;
  };
  const Reply init = Reply::Json(R"({"Success":true,"PaymentId":"700"})");
  // Every case reports failure. A refused booking, a lost answer and a still-open charge leave the
  // order waiting with its transaction; a rejection closes it as 0; a refused Init closes it as 0
  // with no transaction.
  std::vector<Case> cases = {
      {"core refuses", {init, Reply::Json(R"({"Status":"CONFIRMED"})")}, Reply::Json("{}", 500), false,
       "Tinkoff:2:Tinkoff:700:300"},
      {"rejected", {init, Reply::Json(R"({"Success":false,"Status":"REJECTED"})")}, Reply::Json("{}"), false,
       "Tinkoff:0:Tinkoff:700:300"},
      {"charge answer lost", {init, Reply::Html500()}, Reply::Json("{}"), false, "Tinkoff:2:Tinkoff:700:300"},
      {"still in progress", {init, Reply::Json(R"({"Status":"NEW"})")}, Reply::Json("{}"), false,
       "Tinkoff:2:Tinkoff:700:300"},
      {"init refused", {Reply::Json(R"({"Success":false,"ErrorCode":"8"})")}, Reply::Json("{}"), false,
       "Tinkoff:0:NULL:300"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tdb().Truncate({"payment_orders"});
    NextOrderID(41);
    // core_'s default answer is set per case, so the 500 of the first case does not carry over to
    // the others.
    core_.SetDefault(c.core);
    for (auto& r : c.bank) bank_.Enqueue(r);
    EXPECT_EQ(Charge(), c.ok);
    EXPECT_EQ(OrderRow(), c.order);
  }
}

TEST_F(TinkoffRecurrentTest, BindingWithoutACardIsNeverCharged) {
  // A key of "" or "0" is treated as no card, so Charge returns false before any bank request or
  // order.
  for (const char* key : {"", "0"}) {
    tdb().Exec(std::string("UPDATE customer_recurrent_payments SET service_key = '") + key + "'");
    EXPECT_FALSE(Charge());
  }
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(OrderRow(), "none");
}

TEST_F(TinkoffRecurrentTest, AccountWithAWaitingChargeIsNotChargedAgain) {
  // Init always succeeds with payment 700 and every other request answers NEW, so each charge
  // stays without an outcome.
  bank_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/v2/Init") w.Write(R"({"Success":true,"PaymentId":"700"})");
    else w.Write(R"({"Status":"NEW"})");  // the charge has no outcome yet
  });
  ASSERT_TRUE(payments::internal::recurrentPass(48));
  // The second pass finds account 42's charge still waiting, so only one Charge request and one
  // order exist after both passes.
  ASSERT_TRUE(payments::internal::recurrentPass(48));
  EXPECT_EQ(At("Charge").size(), 1u);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "1");
}

}  // namespace
