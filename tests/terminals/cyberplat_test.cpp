// Cyberplat against the real database and a stand-in core: answers by request class, status that
// only reads, and the cancellation of each order state.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;

// This is the exact head the protocol writes, including its line break, and answers are compared
// against it byte for byte.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The settings are listed in the order the tests index them: [0] is the auth type and [2] is the
// payment method.
Params CyberplatParams() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "2.5"}};
}

// Builds a full expected non-success answer: the head, then the code and the message.
std::string Answer(const std::string& code, const std::string& message) {
  return kHead + "<response><code>" + code + "</code><message>" + message + "</message></response>";
}

// A success with its order id; the time is matched by form.
bool IsOk(const std::string& body, const std::string& orderID) {
  // The order id is spliced into the pattern unescaped, so it must be plain digits; the date must
  // be in ISO form with no zone.
  const std::regex ok(R"(<response><code>0</code><message>Ok</message><authcode>)" + orderID +
                      R"(</authcode><date>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d</date></response>)");
  return body.starts_with(kHead) && std::regex_match(body.substr(kHead.size()), ok);
}

class CyberplatTest : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    // Setup stops here if the base fixture failed fatally, so no test runs on a broken database.
    if (HasFatalFailure()) return;
    SetSystems({System("Cyberplat", CyberplatParams())});
    AddCustomer(1, 1001, "alice");
  }

  // Every answer, errors included, must come with status 200 and the XML content type; the body is
  // returned for comparison.
  std::string Call(const std::string& query) {
    web::ResponseWriter w;
    web::Request r = Get("/customer_api/callbacks/osmp/cyberplat?" + query);
    osmp::CyberplatPush(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/xml");
    return w.Body();
  }

  // Inserts an order the way the handler stores one: transaction_id is "Cyberplat:" plus the
  // receipt, and 97.5 is a payment of 100 less the 2.5% fee.
  std::string Order(const std::string& receipt, const std::string& state) {
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, amount, "
               "iso_currency_code, state) VALUES (1, 'Cyberplat', 'Cyberplat:" + receipt + "', 1001, 97.5, 643, " +
               state + ")");
    return IdOf(receipt);
  }
  std::string IdOf(const std::string& receipt) {
    // Returns "none" when no row has that receipt.
    return tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = 'Cyberplat:" + receipt + "'").value_or("none");
  }
  std::string StateOf(const std::string& receipt) {
    // A NULL state reads as the text "NULL" so it can be compared like the other states.
    return tdb().Scalar("SELECT IFNULL(state, 'NULL') FROM payment_orders WHERE transaction_id = 'Cyberplat:" + receipt +
                        "'").value_or("none");
  }
};

TEST_F(CyberplatTest, AnswersByRequestClass) {
  // Actions must be lower case, so "Check" and "PAYMENT" are refused, and a missing or empty
  // action gets only the head. A payment is checked in order: receipt (4), then amount (3), then
  // number (2).
  const std::pair<std::string, std::string> cases[] = {
      {"", kHead},
      {"action=", kHead},
      {"action=Check&number=1001", Answer("1", "Action is incorrect")},
      {"action=PAYMENT", Answer("1", "Action is incorrect")},
      {"action=check&number=1001", Answer("0", "ok")},
      {"action=check", Answer("2", "Number is incorrect")},
      {"action=check&number=999", Answer("2", "Account with ID: 999, not found")},
      {"action=check&number=x", Answer("2", "Account ID have invalid format")},
      {"action=payment&amount=5&number=1001", Answer("4", "Receipt is incorrect")},
      {"action=payment&receipt=1&number=1001", Answer("3", "Amount is incorrect")},
      {"action=payment&receipt=1&amount=abc&number=1001", Answer("3", "Amount is incorrect")},
      {"action=payment&receipt=1&amount=0&number=1001", Answer("3", "Amount is incorrect")},
      {"action=payment&receipt=1&amount=-5&number=1001", Answer("3", "Amount is incorrect")},
      {"action=payment&receipt=1&amount=5", Answer("2", "Number is incorrect")},
      {"action=payment&receipt=1&amount=5&number=999", Answer("2", "Account with ID: 999, not found")},
      {"action=payment&receipt=1&amount=5&number=x", Answer("2", "Account ID have invalid format")},
      {"action=cancel", Answer("2", "Receipt is incorrect")},
      {"action=cancel&receipt=404", Answer("6", "Payment with transaction_id: 404, not found")},
      {"action=status", Answer("4", "Receipt is incorrect")},
  };
  for (const auto& [query, answer] : cases) EXPECT_EQ(Call(query), answer) << query;

  auto params = CyberplatParams();
  params[2].second = "";  // no payment method: payments fail, checks and cancellations work
  // A lower-case auth type is unsupported, so checks fail with an internal error, while cancel,
  // which looks up by receipt only, still answers.
  params[0].second = "account id";
  SetSystems({System("Cyberplat", params)});
  EXPECT_EQ(Call("action=payment&receipt=1&amount=5&number=1001"), Answer("-3", "Internal error"));
  EXPECT_EQ(Call("action=check&number=1001"), Answer("-3", "Internal error"));
  EXPECT_EQ(Call("action=cancel&receipt=404"), Answer("6", "Payment with transaction_id: 404, not found"));
  // With no system configured, every request, even an empty one, answers "Payment system
  // disabled".
  SetSystems({});
  EXPECT_EQ(Call("action=check&number=1001"), Answer("-3", "Payment system disabled"));
  EXPECT_EQ(Call(""), Answer("-3", "Payment system disabled"));
  // None of these calls stored an order or reached the core.
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(CyberplatTest, PaymentBooksTheNetAmountAndRepeatsAreDuplicates) {
  // The payment books 100 less the 2.5% fee, which is 97.5, and answers Ok with the new order id
  // as authcode.
  const std::string body = Call("action=payment&receipt=R1&amount=100&number=1001");
  EXPECT_TRUE(IsOk(body, IdOf("R1"))) << body;
  EXPECT_EQ(tdb().Scalar("SELECT amount FROM payment_orders"), "97.5");
  EXPECT_EQ(StateOf("R1"), "1");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(boost::json::parse(core_.last().body).at("comment").as_string(), "Payment from Cyberplat");

  // The same receipt again answers 10 and books nothing, whether the first order is booked (state
  // 1) or cancelled (state 3).
  EXPECT_EQ(Call("action=payment&receipt=R1&amount=100&number=1001"),
            Answer("10", "Payment with transaction_id: R1, already exists"));
  tdb().Exec("UPDATE payment_orders SET state = 3");
  EXPECT_EQ(Call("action=payment&receipt=R1&amount=100&number=1001"),
            Answer("10", "Payment with transaction_id: R1, already exists"));
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(Count(), "1");
}

TEST_F(CyberplatTest, StatusOnlyReads) {
  Order("booked", "1");
  Order("waiting", "2");
  // Status never creates or changes an order: an unknown receipt answers 6, a booked one 10, and a
  // waiting one (state 2) an internal error.
  const std::pair<std::string, std::string> cases[] = {
      {"action=status&receipt=new&amount=100&number=1001", Answer("6", "Payment with transaction_id: new, not found")},
      {"action=status&receipt=booked", Answer("10", "Payment with transaction_id: booked, already exists")},
      {"action=status&receipt=waiting&amount=100&number=1001", Answer("-3", "Internal error")},
  };
  for (const auto& [query, answer] : cases) EXPECT_EQ(Call(query), answer) << query;
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(StateOf("waiting"), "2");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(CyberplatTest, CancelByState) {
  // The core refuses every reversal in this loop.
  core_.SetDefault(support::Reply::Json(R"({"error":"refused"})", 400));
  struct Case {
    const char* state;
    std::string code;  // "0": Ok with the order id
    std::string stateAfter;
    size_t coreCalls;
  } cases[] = {
      {"2", "9", "2", 0},     // booking without an answer: the core may hold it, settled by hand
      {"3", "7", "3", 0},     // already cancelled
      {"0", "9", "0", 0},     // refused booking: nothing to take back
      {"NULL", "9", "NULL", 0},
      {"1", "9", "1", 1},     // the core refuses the reversal: still booked, may be repeated
  };
  // Each case gets its own receipt c0, c1, and so on, so the last case, a booked order, is c4,
  // which is reused below.
  int n = 0;
  for (const auto& c : cases) {
    const std::string receipt = "c" + std::to_string(n++);
    const std::string id = Order(receipt, c.state);
    const size_t before = core_.count();
    const std::string body = Call("action=cancel&receipt=" + receipt);
    if (c.code == "0") {
      EXPECT_TRUE(IsOk(body, id)) << c.state << ": " << body;
    } else if (c.code == "7") {
      EXPECT_EQ(body, Answer("7", "Transaction already canceled: " + receipt));
    } else {
      EXPECT_EQ(body, Answer(c.code, "Internal error")) << c.state;
    }
    EXPECT_EQ(StateOf(receipt), c.stateAfter) << c.state;
    // Only the booked order reached the core; the other states are answered without a reversal.
    EXPECT_EQ(core_.count() - before, c.coreCalls) << c.state;
  }

  // Accepted: one negative booking of the stored net amount, method 3; a repeat answers 7.
  core_.SetDefault(support::Reply::Text(""));
  const std::string id = IdOf("c4");
  EXPECT_TRUE(IsOk(Call("action=cancel&receipt=c4"), id));
  EXPECT_EQ(StateOf("c4"), "3");
  auto json = boost::json::parse(core_.last().body).as_object();
  // The reversal sends the stored net amount negated (-97.5), with method 3 and internet not
  // turned on, whatever the settings say.
  EXPECT_DOUBLE_EQ(json.at("payment_incurrency").to_number<double>(), -97.5);
  EXPECT_EQ(json.at("account_id").as_int64(), 1001);
  EXPECT_EQ(json.at("currency_id").as_int64(), 643);
  EXPECT_EQ(json.at("method").as_int64(), 3);
  EXPECT_EQ(json.at("turn_on_inet").as_int64(), 0);
  EXPECT_EQ(json.at("comment").as_string(), "Canceled payment from Cyberplat");
  EXPECT_EQ(Call("action=cancel&receipt=c4"), Answer("7", "Transaction already canceled: c4"));
  // Only two reversals reached the core: the refused one and the accepted one.
  EXPECT_EQ(core_.count(), 2u);
}

// State writes fail: the cancel books nothing; once they work, one cancel books one reversal,
// and no later cancel books another.
TEST_F(CyberplatTest, FailedStateWriteNeverReversesTwice) {
  Order("r", "1");
  // The trigger makes every UPDATE on payment_orders fail, so the cancel cannot change the order's
  // state.
  tdb().Exec("CREATE TRIGGER payment_orders_no_update BEFORE UPDATE ON payment_orders FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'");
  // The failed state write answers 9, and since the core count stays 0, nothing was sent.
  EXPECT_EQ(Call("action=cancel&receipt=r"), Answer("9", "Internal error"));
  EXPECT_EQ(Call("action=cancel&receipt=r"), Answer("9", "Internal error"));
  tdb().Exec("DROP TRIGGER payment_orders_no_update");
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(StateOf("r"), "1");

  EXPECT_TRUE(IsOk(Call("action=cancel&receipt=r"), IdOf("r")));
  EXPECT_EQ(Call("action=cancel&receipt=r"), Answer("7", "Transaction already canceled: r"));
  EXPECT_EQ(core_.count(), 1u);

  // A reversal whose outcome is unknown stays marked: no repeat can send a second one, nor is it
  // ever answered as cancelled.
  Order("u", "1");
  // Enqueue queues a single reply: an HTML 500 for the next core call only, which leaves the
  // reversal's outcome unknown.
  core_.Enqueue(support::Reply::Html500());
  EXPECT_EQ(Call("action=cancel&receipt=u"), Answer("9", "Internal error"));
  EXPECT_EQ(Call("action=cancel&receipt=u"), Answer("9", "Internal error"));
  EXPECT_EQ(StateOf("u"), "1");
  // The order stays in state 1 but is tagged reversal_in_doubt, and the repeat answers 9 without
  // calling the core again.
  EXPECT_EQ(tdb().Scalar("SELECT extended_id FROM payment_orders WHERE transaction_id = 'Cyberplat:u'"),
            "reversal_in_doubt");
  // Two core calls in all: the accepted reversal for "r" and the one in doubt for "u".
  EXPECT_EQ(core_.count(), 2u);
}

}  // namespace
