// Account actions: the body mapped onto the core's record, the user always the session's.
#include <gtest/gtest.h>

#include "api/http/account_actions.h"
#include "selfservice/fixture.h"

namespace {

using namespace selfservice;

// One self-service action as the table drives it: the handler under test, the client's body, and
// the core path and exact core body it must produce.
struct Action {
  const char* route;
  Handler handler;
  std::string body;  // carries a foreign "user_id" that must not reach the core
  std::string path;
  std::string sent;
};

// Seven actions. The suspend pair send no user_id at all, yet the session's id is still added.
// turbomode's "USER_ID" and changeaccountintstatus's "Account_ID" show how key case is treated:
// the first is still dropped, and the second still arrives as account_id 5.
std::vector<Action> Actions() {
  return {
      {"movefunds", http::PostMoveFunds, R"({"account_id_from":1,"account_id_to":2,"amount":10.5,"user_id":99})",
       "/customer/move_funds", R"({"account_id_from":1,"account_id_to":2,"amount":10.5,"user_id":10})"},
      {"promisedpayment", http::PostPromisedPayment, R"({"user_id":99,"account_id":5,"value":100})",
       "/customer/promised_payments", R"({"user_id":10,"account_id":5,"value":100})"},
      {"cardpayment", http::PostCardPayment, R"({"account_id":5,"card":77,"secret":"12 34&","user_id":99})",
       "/customer/card_payment", R"({"user_id":10,"account_id":5,"card_id":77,"secret":"12 34\u0026"})"},
      {"turbomode", http::PostTurboMode, R"({"slink_id":8,"tms_id":3,"USER_ID":99})", "/customer/enable_turbo_mode",
       R"({"slink_id":8,"user_id":10,"tms_id":3})"},
      {"enablesuspend", http::PostSuspendAccount, R"({"account_id":5,"start":1700000000,"end":1700086400})",
       "/customer/enable_voluntary_blocking",
       R"({"account_id":5,"user_id":10,"start":1700000000,"end":1700086400})"},
      {"disablesuspend", http::PostResumeAccount, R"({"account_id":2})", "/customer/disable_voluntary_blocking",
       R"({"account_id":2,"user_id":10})"},
      {"changeaccountintstatus", http::PostChangeAccountIntStatus, R"({"Account_ID":5,"int_status":0})",
       "/customer/change_account_int_status", R"({"account_id":5,"user_id":10,"int_status":0})"},
  };
}

class ActionsTest : public SelfServiceTest {
 protected:
  void SetUp() override {
    SelfServiceTest::SetUp();
    // A fatal failure in the base setup leaves no usable database, so the inserts below are
    // skipped.
    if (HasFatalFailure()) return;
    // The accounts and the service link the bodies name are the customer's own.
    AddCustomer(10, {{5}, {1}, {2}});
    // Link 8 on account 5 belongs to customer 10, which is the slink_id that turbomode's body
    // names.
    tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (8, 10, 5, 1)");
  }
};

TEST_F(ActionsTest, EachActionSendsItsRecordWithTheSessionsUser) {
  for (const auto& a : Actions()) {
    SCOPED_TRACE(a.route);
    // Clearing first makes count() and last() describe only this action's call.
    core_.ClearRequests();
    auto w = Call(a.handler, Session(10), std::string("/customer_api/auth/") + a.route, a.body, "POST");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), kOK);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    // ASSERT rather than EXPECT, so last() is never read when nothing was sent; inside the loop it
    // stops the whole test.
    ASSERT_EQ(core_.count(), 1u);
    EXPECT_EQ(core_.last().method, "POST");
    EXPECT_EQ(core_.last().path, a.path);
    EXPECT_EQ(core_.last().body, a.sent);
  }
}

TEST_F(ActionsTest, RefusalsPassTheCoresTextExceptForTheCard) {
  for (const auto& a : Actions()) {
    SCOPED_TRACE(a.route);
    // One queued 409 per action; each handler call uses it up.
    core_.Enqueue(Reply::Json(R"({"error":"Limit <exceeded>"})", 409));
    auto w = Call(a.handler, Session(10), "/x", a.body, "POST");
    EXPECT_EQ(w.Status(), 400);
    // Function pointers are compared to pick out the card handler.
    const bool card = a.handler == http::PostCardPayment;
    EXPECT_EQ(w.Body(), Err(card ? "Card number or pin is invalid" : "Limit \\u003cexceeded\\u003e"));
  }
  core_.Stop();
  auto w = Call(http::PostMoveFunds, Session(10), "/x", Actions()[0].body, "POST");
  EXPECT_EQ(w.Body(), Err("Connection with core not available"));
}

// A customer's amount goes to the core in hundredths, rounded once; one that no double carries to
// the hundredth is no amount, and the core is asked nothing.
TEST_F(ActionsTest, AmountsGoToTheCoreInHundredths) {
  struct Case {
    Handler handler;
    const char* body;
    const char* sent;  // nullptr: nothing sent
  } cases[] = {
      {http::PostMoveFunds, R"({"account_id_from":1,"account_id_to":2,"amount":10.005})",
       R"({"account_id_from":1,"account_id_to":2,"amount":10.01,"user_id":10})"},
      {http::PostMoveFunds, R"({"account_id_from":1,"account_id_to":2,"amount":1e300})", nullptr},
      {http::PostPromisedPayment, R"({"account_id":5,"value":150.125})", R"({"user_id":10,"account_id":5,"value":150.13})"},
      {http::PostPromisedPayment, R"({"account_id":5,"value":-1e20})", nullptr},
  };
  // Worked numbers: 10.005 is expected as 10.01 and 150.125 as 150.13. 1e300 and -1e20 are
  // answered 200 with an empty body and no core call, the same answer an undecodable body gets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    core_.ClearRequests();
    auto w = Call(c.handler, Session(10), "/x", c.body, "POST");
    EXPECT_EQ(w.Status(), 200);
    if (c.sent == nullptr) {
      EXPECT_EQ(w.Body(), "");
      EXPECT_EQ(core_.count(), 0u);
      continue;
    }
    EXPECT_EQ(w.Body(), kOK);
    ASSERT_EQ(core_.count(), 1u);
    EXPECT_EQ(core_.last().body, c.sent);
  }
}

// A move that rounds to no hundredth at all moves nothing: it is refused before the core.
TEST_F(ActionsTest, AnAmountOfLessThanAHundredthIsRefused) {
  struct Route {
    void (*handler)(web::ResponseWriter&, web::Request&);
    const char* head;  // the body up to its amount
    const char* tail;  // what the core is sent after the amount
    // The core body up to the amount. It is nullptr when the core record's key order is not
    // pinned, and then only ":<amount>" is searched for.
    const char* sentHead;
  } routes[] = {
      {http::PostMoveFunds, R"({"account_id_from":1,"account_id_to":2,"amount":)", R"(,"user_id":10})",
       R"({"account_id_from":1,"account_id_to":2,"amount":)"},
      {http::PostPromisedPayment, R"({"account_id":1,"value":)", "", nullptr},
  };
  struct Case {
    const char* amount;
    const char* sent;  // nullptr: refused, nothing sent
  } cases[] = {
      {"0.004", nullptr}, {"0", nullptr}, {"-0.004", nullptr}, {"0.0049", nullptr}, {"0.005", "0.01"},
  };
  // 0.004, 0, -0.004 and 0.0049 all give zero hundredths (0.0049 × 100 = 0.49), so each is refused
  // with 400 before the core. 0.005 is the first case sent, as 0.01.
  for (const Route& route : routes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.head) + c.amount);
      core_.ClearRequests();
      // The body is built as head + amount + "}", so only the amount differs between cases.
      auto w = Call(route.handler, Session(10), "/x", std::string(route.head) + c.amount + "}", "POST");
      if (c.sent == nullptr) {
        EXPECT_EQ(w.Status(), 400);
        EXPECT_EQ(w.Body(), Err("Amount is too small"));
        EXPECT_EQ(core_.count(), 0u);
        continue;
      }
      EXPECT_EQ(w.Body(), kOK);
      ASSERT_EQ(core_.count(), 1u);
      if (route.sentHead) EXPECT_EQ(core_.last().body, std::string(route.sentHead) + c.sent + route.tail);
      else EXPECT_NE(core_.last().body.find(std::string(":") + c.sent), std::string::npos) << core_.last().body;
    }
  }
}

TEST_F(ActionsTest, UndecodableBodiesAskTheCoreNothing) {
  for (const auto& a : Actions()) {
    // An empty body, non-JSON, a JSON array, and an object whose ids are strings and whose
    // slink_id is fractional: each must fail to decode for every handler.
    for (const std::string body : {"", "not json", "[1]", R"({"account_id":"5","account_id_from":"1","slink_id":1.5})"}) {
      SCOPED_TRACE(std::string(a.route) + " " + body);
      auto w = Call(a.handler, Session(10), "/x", body, "POST");
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Body(), "");
    }
  }
  // No ClearRequests runs in these loops, so a count of zero here covers all 28 calls at once.
  EXPECT_EQ(core_.count(), 0u);
}

}  // namespace
