// The credit step towards the core: a booking whose outcome is unknown is never booked again,
// a fee out of range books nothing, bindings belong to the account's owner, and the checkers'
// windows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "faults/faulty_core.h"
#include "payments/fixture.h"
#include "support/dropping_upstream.h"

namespace {

using namespace paytest;

class ExactlyOnceTest : public PayTest {
 public:
  using PayTest::core_;
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(10, {42});
    AddCustomer(11, {43});
  }
  web::ResponseWriter CheckPayment(const std::string& orderId) {
    web::Request r("GET", "/customer_api/callbacks/checkpayment?orderId=" + orderId, {}, "", "127.0.0.1:40000");
    web::ResponseWriter w;
    payments::CheckPaymentImmediately(w, r);
    return w;
  }
  // Every write that would close an order as booked fails from here on.
  void FailBookedStateWrites() {
    tdb().Exec("CREATE TRIGGER payment_orders_no_ok BEFORE UPDATE ON payment_orders FOR EACH ROW "
               "BEGIN IF NEW.state = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; "
               "END IF; END");
  }
  testsupport::ScopedEnv portal_{"web_customer_portal_url", "https://portal.example/"};
};

// The core's answer is lost in every way it can be; the bank keeps saying "paid". Over repeated
// checker passes and customer returns the core gets the booking exactly once, the order keeps
// waiting with its mark, and an error line names it.
TEST_F(ExactlyOnceTest, UnknownBookingOutcomeIsNeverBookedAgain) {
  struct Case {
    const char* what;
    std::function<void(ExactlyOnceTest&)> arrange;
    bool dropping = false;  // the core reads the booking and closes the connection
  };
  const std::vector<Case> cases = {
      {"silent past the time-out",
       [](ExactlyOnceTest& t) {
         web::HttpClientOptions quick;
         quick.connect_timeout = std::chrono::seconds(2);
         quick.total_timeout = std::chrono::milliseconds(300);
         core::internal::SetClientOptions(quick);
         t.core_.NeverAnswer();
       }},
      {"accepted, then the connection dropped", [](ExactlyOnceTest&) {}, true},
      {"504 from a proxy", [](ExactlyOnceTest& t) { t.core_.SetDefault(support::Reply::Text("Gateway Timeout", 504)); }},
      {"200, then the state write fails",
       [](ExactlyOnceTest& t) {
         t.core_.SetDefault(support::Reply::Json("{}"));
         t.FailBookedStateWrites();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::DroppingUpstream dropping;
    core_.SetDefault(support::Reply::Json("{}"));
    c.arrange(*this);
    if (c.dropping) core::internal::SetCoreRestApi(dropping.url() + "/api");
    bank_.SetDefault(support::Reply::Json(Status(2)));
    coretest::LogCapture log;

    const int64_t id = AddOrder(42, 100, "lost-answer");
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(payments::internal::checkerPass(48));
      EXPECT_EQ(CheckPayment("lost-answer").Status(), 303);
    }
    const size_t bookings = c.dropping ? dropping.dropped().size() : core_.count();
    EXPECT_EQ(bookings, 1u);
    EXPECT_EQ(OrderField(id, "state"), "2");
    EXPECT_EQ(OrderField(id, "extended_id"), "booking_pending:");
    EXPECT_TRUE(log.Contains("Payment order " + std::to_string(id))) << "no line names the order";

    tdb().Exec("DROP TRIGGER IF EXISTS payment_orders_no_ok");
    tdb().Truncate({"payment_orders"});
    core_.ClearRequests();
    core::internal::SetCoreRestApi(core_.url() + "/api");
    web::HttpClientOptions fast;
    fast.connect_timeout = std::chrono::seconds(2);
    fast.total_timeout = std::chrono::seconds(2);
    core::internal::SetClientOptions(fast);
  }
}

// A booking the core did not accept gets one error line that names the order, its name and its
// transaction and says which outcome it is; only the unknown one forbids booking it again.
TEST_F(ExactlyOnceTest, EachFailedBookingNamesItsOrderAndOutcome) {
  struct Case {
    faults::Fault fault;
    const char* outcome;  // the words after the order's names
  };
  const std::vector<Case> cases = {
      {faults::Fault::Refuses, "outcome: refused by core, HTTP status 400; nothing booked"},
      {faults::Fault::Down, "outcome: never sent, the core was not reached ("},
      {faults::Fault::Silent, "outcome: unknown ("},
      {faults::Fault::Drops, "outcome: unknown ("},
      {faults::Fault::ServerError, "outcome: unknown (HTTP status 500); the core may hold it"},
  };
  bank_.SetDefault(support::Reply::Json(Status(2)));
  for (const auto& c : cases) {
    SCOPED_TRACE(faults::Name(c.fault));
    coretest::LogCapture log;
    const std::string txn = std::string("outcome-") + faults::Name(c.fault);
    const int64_t id = AddOrder(42, 100, txn);
    {
      faults::FaultyCore core(c.fault);
      ASSERT_TRUE(payments::internal::checkerPass(48));
    }
    const std::string names =
        "order id: " + std::to_string(id) + ", order name: \"sberbank\", transaction id: \"" + txn + "\"";
    std::vector<std::string> lines;
    for (const auto& l : log.Lines())
      if (l.level == "error" && l.msg.find(names) != std::string::npos) lines.push_back(l.msg);
    ASSERT_EQ(lines.size(), 1u);
    // 100 less the fee of 3 %.
    EXPECT_TRUE(lines[0].starts_with("Payment order " + std::to_string(id) + " not booked in core, amount: 97, " +
                                     names + ": " + c.outcome))
        << lines[0];
    tdb().Truncate({"payment_orders"});
  }
}

// A refusal by the core is no unknown outcome: the mark is cleared and the next pass books.
TEST_F(ExactlyOnceTest, RefusedBookingIsBookedOnTheNextPass) {
  const int64_t id = AddOrder(42, 100, "refused-once", 2, "sberbank", 60);
  tdb().Exec("UPDATE payment_orders SET extended_id = 'recurrent'");
  bank_.SetDefault(support::Reply::Json(Status(2)));
  core_.Enqueue(support::Reply::Json(R"({"error":"try later"})", 400));
  core_.SetDefault(support::Reply::Json("{}"));
  ASSERT_TRUE(payments::internal::checkerPass(48));
  EXPECT_EQ(OrderField(id, "state"), "2");
  EXPECT_EQ(OrderField(id, "extended_id"), "recurrent");
  ASSERT_TRUE(payments::internal::checkerPass(48));
  EXPECT_EQ(OrderField(id, "state"), "1");
  EXPECT_EQ(OrderField(id, "extended_id"), "recurrent");
  EXPECT_EQ(core_.count(), 2u);
}

// Only 0 <= fee < 100 is taken off; any other fee books nothing and names the setting.
TEST_F(ExactlyOnceTest, FeeOutsideItsRangeBooksNothing) {
  struct Case {
    const char* fee;
    std::optional<double> booked;
  };
  const std::vector<Case> cases = {
      {"150", std::nullopt}, {"100", std::nullopt}, {"-50", std::nullopt}, {"1e300", std::nullopt},
      {"99.99", 0.02},       {"0", 200},            {"2.5", 195},          {"abc", 200},
  };
  bank_.SetDefault(support::Reply::Json(Status(2)));
  core_.SetDefault(support::Reply::Json("{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fee);
    SetSystems({System("Sberbank", With(SberParams(), {{"Payment fees(Percent)", c.fee}}))});
    coretest::LogCapture log;
    core_.ClearRequests();
    const int64_t id = AddOrder(42, 200, std::string("fee-") + c.fee);
    ASSERT_TRUE(payments::internal::checkerPass(48));
    if (!c.booked) {
      EXPECT_EQ(core_.count(), 0u);
      EXPECT_EQ(OrderField(id, "state"), "2");
      EXPECT_EQ(OrderField(id, "extended_id"), "");
      EXPECT_TRUE(log.Contains("'Payment fees(Percent)' out of range"));
    } else {
      ASSERT_EQ(core_.count(), 1u);
      EXPECT_NEAR(common::json::Parse(core_.last().body)->at("payment_incurrency").to_number<double>(), *c.booked,
                  1e-9);
      EXPECT_EQ(OrderField(id, "state"), "1");
    }
    tdb().Truncate({"payment_orders"});
  }
}

// The card binding of a paid order replaces the account's stored one only when the account's
// owner started that order asking for automatic top-ups.
TEST_F(ExactlyOnceTest, BindingsBelongToTheAccountOwner) {
  struct Case {
    const char* what;
    int64_t payer;
    bool recurrent;
    const char* bindingId;
    const char* stored;  // service_key afterwards
  };
  const std::vector<Case> cases = {
      {"owner with the recurrent option", 10, true, "owner-card", "owner-card"},
      {"owner without it", 10, false, "owner-card-2", "old-card"},
      {"another customer paying for the account", 11, true, "payer-card", "old-card"},
      {"owner, bank sends no binding", 10, true, "", "old-card"},
  };
  bank_.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == kRegister) w.Write(Registered("reg-" + r.QueryValue("orderNumber")));
  });
  core_.SetDefault(support::Reply::Json("{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tdb().Truncate({"payment_orders", "customer_recurrent_payments"});
    AddBinding(10, 42, 100, 50, "old-card");
    auto user = c.payer == 10 ? Customer(10, {42}) : Customer(11, {43});
    web::Request r = SessionRequest("POST", "/customer_api/auth/makepayment", "", user);
    web::ResponseWriter w;
    paymentsystems::Sberbank(w, r, PayBody(42, 100, "Sberbank", c.recurrent));
    ASSERT_EQ(w.Status(), 200) << w.Body();
    const std::string txn = tdb().Scalar("SELECT transaction_id FROM payment_orders").value_or("");
    // The owner's own request for a binding writes a fresh record (without a key yet).
    if (c.payer == 10 && c.recurrent) tdb().Exec("UPDATE customer_recurrent_payments SET service_key = 'old-card'");
    bank_.SetHandler([&](web::ResponseWriter& bw, web::Request&) { bw.Write(Status(2, c.bindingId)); });
    ASSERT_TRUE(payments::internal::checkerPass(48));
    EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE transaction_id = '" + txn + "'"), "1");
    EXPECT_EQ(tdb().Scalar("SELECT service_key FROM customer_recurrent_payments WHERE account_id = 42"), c.stored);
    bank_.SetHandler([&](web::ResponseWriter& bw, web::Request& br) {
      if (br.Path() == kRegister) bw.Write(Registered("reg-" + br.QueryValue("orderNumber")));
    });
  }
}

// A negative age limit selects nothing; a waiting order of another payment system does not hold
// up a recurrent charge.
TEST_F(ExactlyOnceTest, CheckerWindowsAndPostponementPerSystem) {
  bank_.SetDefault(support::Reply::Json(Status(2)));
  core_.SetDefault(support::Reply::Json("{}"));
  const int64_t id = AddOrder(42, 100, "recent", 2, "sberbank", 5);
  ASSERT_TRUE(payments::internal::checkerPass(-1));
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(OrderField(id, "state"), "2");
  tdb().Truncate({"payment_orders"});

  // Account 42 is low and has a binding; a terminal order of it waits (type 0), and so does an
  // order of another bank (type 9): neither is this system's payment.
  tdb().Exec("UPDATE accounts SET balance = 0 WHERE id = 42");
  AddBinding(10, 42, 300, 200, "bind-1");
  AddOrder(42, 50, "terminal-1", 2, "qiwi_push", 60, 0);
  AddOrder(42, 50, "other-bank", 2, "alfabank", 60, 9);
  bank_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == kRegister) w.Write(Registered("rec-" + r.QueryValue("orderNumber")));
    else if (r.Path() == kBinding) w.Write(R"({"errorCode":0})");
    else w.Write(Status(1));
  });
  ASSERT_TRUE(payments::internal::recurrentPass(48));
  EXPECT_EQ(BankRequests(kBinding).size(), 1u);
  // Its own charge still waits: no second one.
  ASSERT_TRUE(payments::internal::recurrentPass(48));
  EXPECT_EQ(BankRequests(kBinding).size(), 1u);
}

// A return waits a bounded time for a check of the same order in progress, then is sent on.
TEST_F(ExactlyOnceTest, ReturnWaitsABoundedTimeForTheOrderLock) {
  const int64_t id = AddOrder(42, 100, "held");
  const auto bound = paymentsystems::OrderLocks::requestWaitBound;
  paymentsystems::OrderLocks::requestWaitBound = std::chrono::milliseconds(50);
  const bool held =
      paymentsystems::CheckPaymentMutex.WithLock(id, [&] { EXPECT_EQ(CheckPayment("held").Status(), 303); });
  EXPECT_TRUE(held);
  paymentsystems::OrderLocks::requestWaitBound = bound;
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(OrderField(id, "state"), "2");
}

// Reusable charge tokens and card numbers never reach the log of bank answers.
TEST(BankAnswerLog, ChargeTokensAreMasked) {
  struct Case {
    const char* body;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {R"({"orderStatus":2,"bindingId":"b-123","cardAuthInfo":{"pan":"4111**1111"}})",
       R"({"orderStatus":2,"bindingId":"***","cardAuthInfo":{"pan":"***"}})"},
      {R"({"Success":true,"RebillId":12345,"CardId":"777","Token":"t"})",
       R"({"Success":true,"RebillId":"***","CardId":"***","Token":"***"})"},
      {R"({"bindingInfo":{"bindingId":"x"}})", R"({"bindingInfo":{"bindingId":"***"}})"},
      {R"({"orderStatus":1})", R"({"orderStatus":1})"},
      {"<r><ns:RebillId>99</ns:RebillId><Amount>5</Amount></r>", "<r><ns:RebillId>***</ns:RebillId><Amount>5</Amount></r>"},
      {"not json < at all", "not json < at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(paymentsystems::redactAnswer(c.body), c.logged) << c.body;
}

}  // namespace
