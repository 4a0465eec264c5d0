// The QIWI check/pay protocol against the real database and a stand-in core.
#include <gtest/gtest.h>

#include <boost/json.hpp>


#include "api/api.h"
#include "terminals/fixture.h"
#include "web/router.h"
#include "payments/terminals/handlers.h"
#include "web/http_client.h"

namespace {

using namespace osmptest;

// Every expected answer starts with this declaration, because the tests compare the whole body as
// one exact string.
constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Builds the expected check answer with its elements in the order result, comment, osmp_txn_id.
// Comments are passed in already entity-escaped (for example &#39;), since the handler escapes
// them and the comparison is byte for byte.
std::string CheckAnswer(const std::string& result, const std::string& comment, const std::string& txn) {
  return std::string(kHead) + "<response><result>" + result + "</result><comment>" + comment +
         "</comment><osmp_txn_id>" + txn + "</osmp_txn_id></response>";
}

// Builds the expected pay answer with its elements in the order osmp_txn_id, prv_txn, sum, result,
// comment. In these tests prv is the stored order id and sum is the echoed amount with two
// decimals.
std::string PayAnswer(const std::string& txn, const std::string& prv, const std::string& sum,
                      const std::string& result, const std::string& comment) {
  return std::string(kHead) + "<response><osmp_txn_id>" + txn + "</osmp_txn_id><prv_txn>" + prv +
         "</prv_txn><sum>" + sum + "</sum><result>" + result + "</result><comment>" + comment +
         "</comment></response>";
}

// The pay answer these tests expect whenever a pay ends in an internal error: no transaction,
// order id or sum is echoed.
const std::string kInternal = PayAnswer("", "", "", "2", "Internal error");

class QiwiTest : public OsmpTest {
 protected:
  // If the base setup failed fatally, the early return stops the systems and the customer from
  // being installed. Customer 1 has account 1001, login alice and external id ext-1, which are the
  // three keys that AuthorizationTypes looks up.
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("QIWI", QiwiParams())});
    AddCustomer(1, 1001, "alice", "ext-1");
  }

  // Runs the handler; checks the frame every answer shares and returns the body.
  std::string Call(const std::string& query) {
    // Calls the handler directly, without going through the router; routing is tested on its own
    // at the end. Failures are reported in the result element, so every answer is still a 200 with
    // an XML content type.
    web::Request r = Get("/customer_api/callbacks/osmp/qiwi?" + query);
    web::ResponseWriter w;
    osmp::QiwiPush(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/xml");
    return w.Body();
  }

  // Returns "none" when no row exists, so a missing order shows up as a mismatch rather than a
  // crash. It matches on transaction_id only, so it cannot tell apart two orders that share an id
  // under different order names.
  std::string OrderID(const std::string& txn) {
    return tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = '" + txn + "'").value_or("none");
  }
  std::string OrderState(const std::string& txn) {
    return tdb().Scalar("SELECT state FROM payment_orders WHERE transaction_id = '" + txn + "'").value_or("none");
  }
};

// A check only looks the subscriber up: the core gets no request and no order is stored.
TEST_F(QiwiTest, CheckFindsTheSubscriber) {
  EXPECT_EQ(Call("command=check&account=1001&txn_id=77&sum=10.5"), CheckAnswer("0", "ok", "77"));
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(Count(), "0");
}

// One request query and the exact body it must produce. The name is printed when the case fails.
struct FailureCase {
  const char* name;
  std::string query;
  std::string answer;
};

// Missing or empty command gives result 300, while every other entry failure gives 2. Only the
// first command value is read, and the command is case-sensitive. A sum in exponent form passes.
// The txn_id is echoed only once the parameters are valid, and markup characters in it come back
// entity-escaped.
TEST_F(QiwiTest, CheckAndEntryFailures) {
  const FailureCase cases[] = {
      {"no command", "account=1001&txn_id=1&sum=1", CheckAnswer("300", "Url Param &#39;command&#39; is missing", "")},
      {"empty command", "command=&account=1001", CheckAnswer("300", "Url Param &#39;command&#39; is missing", "")},
      {"first value counts", "command=&command=check&account=1001&txn_id=1&sum=1",
       CheckAnswer("300", "Url Param &#39;command&#39; is missing", "")},
      {"command in other case", "command=Pay&account=1001&txn_id=1&sum=1", CheckAnswer("2", "Command is invalid", "")},
      {"no account", "command=check&txn_id=1&sum=1", CheckAnswer("2", "Url Param &#39;account&#39; is missing", "")},
      {"no txn_id", "command=check&account=1001&sum=1", CheckAnswer("2", "Url Param &#39;txn_id&#39; is missing", "")},
      {"no sum", "command=check&account=1001&txn_id=1", CheckAnswer("2", "Url Param &#39;sum&#39; is missing", "")},
      {"sum not a number", "command=check&account=1001&txn_id=1&sum=abc", CheckAnswer("2", "Param &#39;sum&#39; not found", "")},
      {"sum NaN", "command=check&account=1001&txn_id=1&sum=NaN", CheckAnswer("2", "Param &#39;sum&#39; not found", "")},
      {"exponent sum passes", "command=check&account=1001&txn_id=1&sum=1e3", CheckAnswer("0", "ok", "1")},
      {"unknown account", "command=check&account=999&txn_id=5&sum=1", CheckAnswer("2", "User not found", "5")},
      {"account not a number", "command=check&account=12a&txn_id=5&sum=1",
       CheckAnswer("2", "Account ID have invalid format", "5")},
      {"escaped echo", "command=check&account=999&txn_id=%3Ca%26b%22c%27%09%3E&sum=1",
       CheckAnswer("2", "User not found", "&lt;a&amp;b&#34;c&#39;&#x9;&gt;")},
  };
  // All cases run against the same fixture, and none of them may store an order or reach the core.
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.query), c.answer) << c.name;
  }
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

// The authorization type is params[0]. Empty means lookup by account id. The spelling "account id"
// is not accepted, and it gives an internal error with no echo rather than "User not found".
TEST_F(QiwiTest, AuthorizationTypes) {
  struct Case {
    const char* authType;
    std::string account;
    std::string answer;
  } cases[] = {
      {"", "1001", CheckAnswer("0", "ok", "9")},  // empty: by account id
      {"Login", "alice", CheckAnswer("0", "ok", "9")},
      {"External ID", "ext-1", CheckAnswer("0", "ok", "9")},
      {"External ID", "ext-2", CheckAnswer("2", "User not found", "9")},
      {"account id", "1001", CheckAnswer("2", "Internal error", "")},
  };
  // The systems are replaced on every pass, so each case sees only its own authorization type.
  for (const auto& c : cases) {
    auto params = QiwiParams();
    params[0].second = c.authType;
    SetSystems({System("QIWI", params)});
    EXPECT_EQ(Call("command=check&txn_id=9&sum=1&account=" + c.account), c.answer) << c.authType;
  }
}

// The system is switched off by its first data value "no". A QIWI system in another group is not
// used in its place, so both check and pay answer that the system is disabled and nothing is
// stored.
TEST_F(QiwiTest, DisabledSettings) {
  auto disabled = System("QIWI", QiwiParams());
  disabled.Data[0].Value = "no";
  auto otherGroup = System("QIWI", QiwiParams(), 8);
  otherGroup.GroupID = 3;
  SetSystems({disabled, otherGroup});
  EXPECT_EQ(Call("command=check&account=1001&txn_id=1&sum=1"), CheckAnswer("2", "Payment system disabled", ""));
  EXPECT_EQ(Call("command=pay&account=1001&txn_id=1&sum=1"), PayAnswer("", "", "", "2", "Payment system disabled"));
  EXPECT_EQ(Count(), "0");
}

// With the default fee of 3 %, a sum of 100 stores and books 97. The answer still echoes the
// partner's 100.00 as the sum.
TEST_F(QiwiTest, PayBooksTheSumLessTheFee) {
  std::string body = Call("command=pay&account=1001&txn_id=1234&sum=100");
  const std::string id = OrderID("1234");
  EXPECT_EQ(body, PayAnswer("1234", id, "100.00", "0", "OK"));

  auto rows = tdb().Query(
      "SELECT payment_system_name, personal_account_id, amount, iso_currency_code, state, payment_system_type, "
      "transaction_time FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "qiwi_push");
  EXPECT_EQ(*rows[0][1], "1001");
  EXPECT_EQ(*rows[0][2], "97");
  EXPECT_EQ(*rows[0][3], "643");
  EXPECT_EQ(*rows[0][4], "1");
  EXPECT_EQ(*rows[0][5], "0");
  EXPECT_EQ(*rows[0][6], "0");

  ASSERT_EQ(core_.count(), 1u);
  auto req = core_.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/tariffing/payments");
  auto json = boost::json::parse(req.body).as_object();
  EXPECT_EQ(json.at("account_id").as_int64(), 1001);
  // 100 - 0.03 × 100 = 97: the amount sent to the core is the sum less the fee.
  EXPECT_DOUBLE_EQ(json.at("payment_incurrency").to_number<double>(), 100 - (3.0 / 100) * 100);
  EXPECT_EQ(json.at("currency_id").as_int64(), 643);
  EXPECT_EQ(json.at("method").as_int64(), 12);
  EXPECT_EQ(json.at("turn_on_inet").as_int64(), 1);
  EXPECT_EQ(json.at("comment").as_string(), "Payment from qiwi_push");
  EXPECT_EQ(json.at("admin_comment").as_string(), "Payment from qiwi_push");
  EXPECT_EQ(json.at("burn_time").as_int64(), 0);
  EXPECT_EQ(json.at("payment_ext_number").as_string(), "");
  EXPECT_EQ(json.at("payment_to_invoice").as_int64(), 0);
}

// params[4] is the fee; with it emptied, the whole sum is booked.
TEST_F(QiwiTest, SumIsEchoedWithTwoDecimals) {
  auto params = QiwiParams();
  params[4].second = "";  // no fee: the whole sum
  SetSystems({System("QIWI", params)});
  // The echo is the amount as booked: rounded from the decimal, a half away from zero.
  const std::pair<std::string, std::string> cases[] = {{"5.5", "5.50"}, {"1e2", "100.00"}, {"0.125", "0.13"},
                                                       {"10.999", "11.00"}};
  // A fresh txn_id for each case makes every call a new payment instead of a repeat of the one
  // before.
  int n = 0;
  for (const auto& [sum, echo] : cases) {
    const std::string txn = "s" + std::to_string(n++);
    std::string body = Call("command=pay&account=1001&txn_id=" + txn + "&sum=" + sum);
    EXPECT_EQ(body, PayAnswer(txn, OrderID(txn), echo, "0", "OK")) << sum;
  }
  // The stored amount is rounded too: 0.125 is kept as 0.13, while 5.5 is kept as it was given.
  EXPECT_EQ(tdb().Scalar("SELECT amount FROM payment_orders WHERE transaction_id = 's0'"), "5.5");
  EXPECT_EQ(tdb().Scalar("SELECT amount FROM payment_orders WHERE transaction_id = 's2'"), "0.13");
}

// The sum must be a positive, finite number written with a point: "1,5", 0, negative values, NaN
// and 1e999 are all refused. The txn_id is echoed only once the request reaches the account
// lookup.
TEST_F(QiwiTest, PayFailures) {
  // params[1] is the currency setting; emptying it leaves an integer setting that cannot be read.
  auto noCurrency = QiwiParams();
  noCurrency[1].second = "";
  const FailureCase cases[] = {
      {"no txn_id", "command=pay&account=1001&sum=1", PayAnswer("", "", "", "2", "Url Param &#39;txn_id&#39; is missing")},
      {"no sum", "command=pay&account=1001&txn_id=1", PayAnswer("", "", "", "2", "Url Param &#39;sum&#39; is missing")},
      {"no account", "command=pay&txn_id=1&sum=1", PayAnswer("", "", "", "2", "Url Param &#39;account&#39; is missing")},
      {"sum not a number", "command=pay&account=1001&txn_id=1&sum=1,5", PayAnswer("", "", "", "2", "Param &#39;sum&#39; not found")},
      {"negative sum", "command=pay&account=1001&txn_id=1&sum=-100", PayAnswer("", "", "", "2", "Param &#39;sum&#39; not found")},
      {"zero sum", "command=pay&account=1001&txn_id=1&sum=0", PayAnswer("", "", "", "2", "Param &#39;sum&#39; not found")},
      {"NaN sum", "command=pay&account=1001&txn_id=1&sum=NaN", PayAnswer("", "", "", "2", "Param &#39;sum&#39; not found")},
      {"infinite sum", "command=pay&account=1001&txn_id=1&sum=1e999", PayAnswer("", "", "", "2", "Param &#39;sum&#39; not found")},
      {"unknown account", "command=pay&account=999&txn_id=5&sum=1", PayAnswer("5", "", "", "2", "User not found")},
      {"account not a number", "command=pay&account=x&txn_id=5&sum=1",
       PayAnswer("5", "", "", "2", "Account ID have invalid format")},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.query), c.answer) << c.name;

  // An unreadable integer setting fails every pay, but not the check.
  SetSystems({System("QIWI", noCurrency)});
  EXPECT_EQ(Call("command=pay&account=1001&txn_id=1&sum=1"), kInternal);
  EXPECT_EQ(Call("command=check&account=1001&txn_id=1&sum=1"), CheckAnswer("0", "ok", "1"));

  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

// Bob gives the second account, 1002, used for a repeat that differs by account.
TEST_F(QiwiTest, RepeatOfABookedOrCancelledPaymentGetsTheStoredId) {
  AddCustomer(2, 1002, "bob");
  std::string first = Call("command=pay&account=1001&txn_id=42&sum=100");
  const std::string id = OrderID("42");
  ASSERT_EQ(first, PayAnswer("42", id, "100.00", "0", "OK"));
  // Another sum or account does not make it a new payment, nor is it answered as paid.
  EXPECT_EQ(Call("command=pay&account=1001&txn_id=42&sum=250"), kInternal);
  EXPECT_EQ(Call("command=pay&account=1002&txn_id=42&sum=100"), kInternal);
  EXPECT_EQ(core_.count(), 1u);

  // State 3 is a cancelled order. Its identical repeat is answered OK with the stored id, and the
  // core is not called again.
  tdb().Exec("UPDATE payment_orders SET state = 3 WHERE id = " + id);
  EXPECT_EQ(Call("command=pay&account=1001&txn_id=42&sum=100"), PayAnswer("42", id, "100.00", "0", "OK"));
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(Count(), "1");

  // The same transaction id under another protocol's order name is not a repeat.
  tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, amount, "
             "iso_currency_code, state) VALUES (1, 'qiwiv2_push', '43', 1001, 5, 643, 1)");
  const std::string body = Call("command=pay&account=1001&txn_id=43&sum=5");
  // Two rows now share txn 43, so the lookup is filtered by order name instead of using OrderID.
  auto own = tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = '43' AND payment_system_name = 'qiwi_push'");
  ASSERT_TRUE(own);
  EXPECT_EQ(body, PayAnswer("43", *own, "5.00", "0", "OK"));
  EXPECT_EQ(core_.count(), 2u);
}

// A 5xx may come from a proxy in front of a core that booked: the outcome is unknown, so the
// order stays waiting (never booked again) instead of being closed as refused.
TEST_F(QiwiTest, BrokenCoreAnswerLeavesTheOutcomeUnknown) {
  // The core answers a 500 with an HTML body. The order stays in state 2, and the identical retry
  // is refused without a second booking.
  core_.AnswerHtml500();
  EXPECT_EQ(Call("command=pay&account=1001&txn_id=501&sum=100"), kInternal);
  EXPECT_EQ(OrderState("501"), "2");
  EXPECT_EQ(Call("command=pay&account=1001&txn_id=501&sum=100"), kInternal);
  EXPECT_EQ(core_.count(), 1u);
}

TEST_F(QiwiTest, DatabaseDownAnswersInternalErrorAndBooksNothing) {
  // Points the handler at a database on which every statement fails. Check and pay then both
  // answer an internal error with no echo, and nothing reaches the core.
  osmp::Init(OpenDeadDB(tdb().Config()));
  EXPECT_EQ(Call("command=check&account=1001&txn_id=700&sum=100"), CheckAnswer("2", "Internal error", ""));
  EXPECT_EQ(Call("command=pay&account=1001&txn_id=700&sum=100"), kInternal);
  EXPECT_EQ(core_.count(), 0u);
}

}  // namespace

namespace {

// The customer API's routing table carries the handler on GET only.
TEST_F(QiwiTest, MountedOnTheCustomerApi) {
  // Builds the customer API's full routing table, so the request goes through the real path and
  // method matching.
  web::Router router;
  api::mountRoutes(router, api::routingTable());
  auto serve = [&](const std::string& method) {
    web::Request r(method, "/customer_api/callbacks/osmp/qiwi?command=check&account=1001&txn_id=3&sum=1", {}, "",
                   "127.0.0.1:40000");
    web::ResponseWriter w;
    router.Serve(w, r);
    return w.Body();
  };
  EXPECT_EQ(serve("GET"), CheckAnswer("0", "ok", "3"));
  // A POST is not served by this route and comes back with an empty body.
  EXPECT_EQ(serve("POST"), "");
}

}  // namespace
