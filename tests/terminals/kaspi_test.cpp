// The Kaspi Bank protocol against the real database and a stand-in core.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/api.h"
#include "terminals/fixture.h"
#include "terminals/test_log.h"
#include "payments/terminals/handlers.h"
#include "web/router.h"

namespace {

using namespace osmptest;

// Settings are read by position: index 0 is the authorization type, 2 the payment method ID and
// the last one the fee percent. EntryAndCheck edits params[0] and params[2], and
// NoFeeBooksTheWholeSum pops the last entry. The currency 398 comes back as iso_currency_code of
// the stored order.
Params KaspiParams() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "398"},
          {"Payment method ID", "4"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "3"}};
}

// Check answers are compared byte for byte, so this keeps the handler's key order (txn_id, result,
// comment) and its trailing newline. The comment goes in raw, so cases that expect quotes pass
// them already escaped as \". For example, CheckAnswer(15, 0, "") gives
// {"txn_id":15,"result":0,"comment":""} and a newline.
std::string CheckAnswer(int64_t txn, int result, const std::string& comment) {
  return R"({"txn_id":)" + std::to_string(txn) + R"(,"result":)" + std::to_string(result) + R"(,"comment":")" +
         comment + "\"}\n";
}

// prv and sum go in unquoted, so prv must be a numeric order id (from OrderID) or "0", and sum
// must be the number as the handler prints it, such as "100" or "0".
std::string PayAnswer(int64_t txn, const std::string& prv, int result, const std::string& sum,
                      const std::string& comment) {
  return R"({"txn_id":)" + std::to_string(txn) + R"(,"prv_txn":)" + prv + R"(,"result":)" + std::to_string(result) +
         R"(,"sum":)" + sum + R"(,"comment":")" + comment + "\"}\n";
}

// The shared start of a pay query; tests append txn_id and sum. Account 1001 is the customer SetUp
// adds.
constexpr const char* kPay = "command=pay&txn_date=20240301120000&account=1001";

class KaspiTest : public OsmpTest {
 protected:
  // Stops after a fatal failure in the base fixture, because the lookup database may not be open
  // then. Each test starts with only KaspiBank listed and one customer, uid 1, whose basic account
  // is 1001.
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("KaspiBank", KaspiParams())});
    AddCustomer(1, 1001, "alice");
  }

  // Calls the handler directly, not through the router. Refusals are also expected as status 200
  // with a JSON content type. EXPECT is used rather than ASSERT so that the body is still returned
  // for the caller's comparison.
  std::string Call(const std::string& query) {
    web::Request r = Get("/customer_api/callbacks/osmp/kaspibank?" + query);
    web::ResponseWriter w;
    osmp::KaspiBankPush(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/json");
    return w.Body();
  }

  // Matches transaction_id as text, so "007" and "7" give different orders. It returns "none" when
  // no order exists, so a PayAnswer comparison then fails visibly instead of throwing.
  std::string OrderID(const std::string& txn) {
    return tdb()
        .Scalar("SELECT id FROM payment_orders WHERE payment_system_name = 'KaspiBank' AND transaction_id = '" + txn +
                "'")
        .value_or("none");
  }
};

TEST_F(KaspiTest, EntryAndCheck) {
  struct Case {
    const char* name;
    std::string query, answer;
  } cases[] = {
      {"no command", "txn_id=1", PayAnswer(0, "0", 5, "0", "Url Param 'command' is missing")},
      {"command in capitals", "command=CHECK&txn_id=1", PayAnswer(0, "0", 5, "0", "Command is invalid")},
      {"subscriber found", "command=check&txn_id=15&sum=10&account=1001", CheckAnswer(15, 0, "")},
      {"no txn_id", "command=check&sum=10&account=1001", CheckAnswer(0, 5, "Url Param 'txn_id' is missing")},
      {"txn_id not a number", "command=check&txn_id=1x&sum=10&account=1001",
       CheckAnswer(0, 5, R"(invalid integer \"1x\")")},
      {"sum not a number", "command=check&txn_id=15&sum=ten&account=1001",
       CheckAnswer(0, 5, R"(invalid number \"ten\")")},
      {"no account", "command=check&txn_id=15&sum=10", CheckAnswer(0, 5, "Url Param 'account' is missing")},
      {"unknown account", "command=check&txn_id=15&sum=10&account=999", CheckAnswer(15, 1, "User not found")},
      {"account not a number", "command=check&txn_id=15&sum=10&account=abc",
       CheckAnswer(15, 1, "Account ID have invalid format")},
  };
  // Failures while reading the parameters answer txn_id 0 with result 5. Once txn_id, sum and
  // account have been read, an account that cannot be resolved echoes the txn_id with result 1. A
  // missing or unknown command gets the pay-shaped answer.
  for (const auto& c : cases) EXPECT_EQ(Call(c.query), c.answer) << c.name;

  // Each SetSystems call replaces the whole list, so every sub-step below sees only the settings
  // it sets.
  auto params = KaspiParams();
  params[2].second = "";  // no payment method: refused although check does not use it
  SetSystems({System("KaspiBank", params)});
  EXPECT_EQ(Call("command=check&txn_id=15&sum=10&account=1001"), CheckAnswer(0, 5, R"(invalid integer \"\")"));

  // Starts again from the defaults, because params[2] was emptied above; only the authorization
  // type differs now.
  params = KaspiParams();
  params[0].second = "Login";
  SetSystems({System("KaspiBank", params)});
  // With "Login", check resolves the account text "alice" by login.
  EXPECT_EQ(Call("command=check&txn_id=15&sum=10&account=alice"), CheckAnswer(15, 0, ""));
  // Pay credits account ids only.
  EXPECT_EQ(Call("command=pay&txn_id=15&txn_date=20240301120000&sum=10&account=alice"),
            PayAnswer(15, "0", 1, "0", "Account ID have invalid format"));
  // With "Phone", check echoes txn_id and answers result 1 "Internal error", not the result 5 that
  // parse errors get.
  params[0].second = "Phone";
  SetSystems({System("KaspiBank", params)});
  EXPECT_EQ(Call("command=check&txn_id=15&sum=10&account=1001"), CheckAnswer(15, 1, "Internal error"));

  // The same settings in group 3 are refused as disabled for both check and pay, before txn_id is
  // echoed.
  auto otherGroup = System("KaspiBank", KaspiParams());
  otherGroup.GroupID = 3;
  SetSystems({otherGroup});
  EXPECT_EQ(Call("command=check&txn_id=15&sum=10&account=1001"), CheckAnswer(0, 5, "Payment system disabled"));
  EXPECT_EQ(Call(std::string(kPay) + "&txn_id=15&sum=10"), PayAnswer(0, "0", 5, "0", "Payment system disabled"));
  // Count() with its default condition "1" counts every payment order, so zero here shows that
  // nothing above was stored or sent to the core.
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

// With a 3% fee, a sum of 100 is booked as 100 * (1 - 0.03) = 97. The answer still reports the
// full 100, and prv_txn carries the stored order id.
TEST_F(KaspiTest, PayBooksTheSumLessTheFeeOnce) {
  std::string body = Call(std::string(kPay) + "&txn_id=500&sum=100");
  const std::string id = OrderID("500");
  EXPECT_EQ(body, PayAnswer(500, id, 0, "100", "OK"));
  auto rows = tdb().Query(
      "SELECT personal_account_id, amount, iso_currency_code, state, transaction_time FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "1001");
  EXPECT_EQ(*rows[0][1], "97");
  EXPECT_EQ(*rows[0][2], "398");
  EXPECT_EQ(*rows[0][3], "1");
  EXPECT_EQ(*rows[0][4], "1709294400");  // 2024-03-01 12:00:00 UTC

  ASSERT_EQ(core_.count(), 1u);
  auto json = boost::json::parse(core_.last().body).as_object();
  EXPECT_DOUBLE_EQ(json.at("payment_incurrency").to_number<double>(), 97);
  EXPECT_EQ(json.at("method").as_int64(), 4);
  EXPECT_EQ(json.at("comment").as_string(), "Payment from KaspiBank");

  // The bank's repeat: already done, with the first order and this request's sum; one with
  // another sum is not that payment: never "already done", which the bank reads as its payment
  // credited.
  EXPECT_EQ(Call(std::string(kPay) + "&txn_id=500&sum=100"),
            PayAnswer(500, id, 3, "100", "Payment with transaction_id: 500, already exists"));
  // The same txn_id with another sum gets result 5 and prv 0, and the core count stays at 1, so
  // nothing more is booked.
  EXPECT_EQ(Call(std::string(kPay) + "&txn_id=500&sum=250.5"), PayAnswer(500, "0", 5, "0", "Internal error"));
  EXPECT_EQ(core_.count(), 1u);

  // The stored id is the text: 007 is another transaction than 7.
  body = Call(std::string(kPay) + "&txn_id=007&sum=1");
  // "007" is echoed as the integer 7 but stored as the text "007". The later "7" therefore creates
  // a second order, which makes three orders in all.
  EXPECT_EQ(body, PayAnswer(7, OrderID("007"), 0, "1", "OK"));
  body = Call(std::string(kPay) + "&txn_id=7&sum=1");
  EXPECT_EQ(body, PayAnswer(7, OrderID("7"), 0, "1", "OK"));
  EXPECT_EQ(Count(), "3");
}

// Every case is refused before anything is booked. Only the unknown account gets past parsing, so
// it alone echoes its txn_id (9) with result 1.
TEST_F(KaspiTest, PayRefusals) {
  struct Case {
    const char* name;
    std::string query, answer;
  } cases[] = {
      {"sum of letters", "command=pay&txn_id=1&txn_date=20240301120000&sum=abc&account=1001",
       PayAnswer(0, "0", 5, "0", R"(invalid number \"abc\")")},
      {"zero sum", "command=pay&txn_id=1&txn_date=20240301120000&sum=0&account=1001",
       PayAnswer(0, "0", 5, "0", R"(sum \"0\" is not a payable amount)")},
      {"negative sum", "command=pay&txn_id=1&txn_date=20240301120000&sum=-5&account=1001",
       PayAnswer(0, "0", 5, "0", R"(sum \"-5\" is not a payable amount)")},
      {"NaN sum", "command=pay&txn_id=1&txn_date=20240301120000&sum=NaN&account=1001",
       PayAnswer(0, "0", 5, "0", R"(invalid number \"NaN\")")},
      {"sum beyond range", "command=pay&txn_id=1&txn_date=20240301120000&sum=1e999&account=1001",
       PayAnswer(0, "0", 5, "0", R"(number \"1e999\" out of range)")},
      {"no sum", "command=pay&txn_id=1&txn_date=20240301120000&account=1001",
       PayAnswer(0, "0", 5, "0", "Url Param 'sum' is missing")},
      {"no date", "command=pay&txn_id=1&sum=1&account=1001", PayAnswer(0, "0", 5, "0", "Url Param 'txn_date' is missing")},
      {"30 February", "command=pay&txn_id=1&txn_date=20240230120000&sum=1&account=1001",
       PayAnswer(0, "0", 5, "0", R"(parsing time \"20240230120000\" as YYYYMMDDhhmmss: day out of range)")},
      {"short date", "command=pay&txn_id=1&txn_date=2024030112&sum=1&account=1001",
       PayAnswer(0, "0", 5, "0", R"(parsing time \"2024030112\" as YYYYMMDDhhmmss: wrong length)")},
      {"hour 24", "command=pay&txn_id=1&txn_date=20240301240000&sum=1&account=1001",
       PayAnswer(0, "0", 5, "0", R"(parsing time \"20240301240000\" as YYYYMMDDhhmmss: hour out of range)")},
      {"txn_id beyond 64 bits", "command=pay&txn_id=99999999999999999999&txn_date=20240301120000&sum=1&account=1001",
       PayAnswer(0, "0", 5, "0", R"(integer \"99999999999999999999\" out of range)")},
      {"unknown account", "command=pay&txn_id=9&txn_date=20240301120000&sum=1&account=999",
       PayAnswer(9, "0", 1, "0", "User not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.query), c.answer) << c.name;
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);

  // 29 February of a leap year at the last second, in UTC.
  const std::string body = Call("command=pay&txn_id=2&txn_date=20240229235959&sum=1&account=1001");
  EXPECT_EQ(body, PayAnswer(2, OrderID("2"), 0, "1", "OK"));
  // The only stored row is this one, because every case above stored nothing. transaction_time is
  // kept as seconds since the epoch.
  EXPECT_EQ(tdb().Scalar("SELECT transaction_time FROM payment_orders"), "1709251199");
}

TEST_F(KaspiTest, NoFeeBooksTheWholeSum) {
  auto params = KaspiParams();
  // Removes "Payment fees(Percent)", the last entry, so the core receives the full 100.
  params.pop_back();
  SetSystems({System("KaspiBank", params)});
  const std::string body = Call(std::string(kPay) + "&txn_id=3&sum=100");
  EXPECT_EQ(body, PayAnswer(3, OrderID("3"), 0, "100", "OK"));
  EXPECT_DOUBLE_EQ(boost::json::parse(core_.last().body).at("payment_incurrency").to_number<double>(), 100);
}

// A subscriber lookup that fails is result 5, not "not found", for check and pay.
TEST_F(KaspiTest, DatabaseDownAnswersInternalError) {
  // Replaces the lookup that SetUp installed, for the rest of this test only; TearDown resets
  // osmp::services.db in any case.
  osmp::Init(OpenDeadDB(tdb().Config()));
  EXPECT_EQ(Call(std::string(kPay) + "&txn_id=41&sum=100"), PayAnswer(41, "0", 5, "0", "Internal error"));
  EXPECT_EQ(Call("command=check&txn_id=41&sum=100&account=1001"), CheckAnswer(41, 5, "Internal error"));
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(KaspiTest, MountedOnGet) {
  web::Router router;
  // Mounts the full routing table, so this checks the route as served rather than the handler
  // alone.
  api::mountRoutes(router, api::routingTable());
  auto serve = [&](const std::string& method) {
    web::Request r(method, "/customer_api/callbacks/osmp/kaspibank?command=check&txn_id=3&sum=1&account=1001", {}, "",
                   "127.0.0.1:40000");
    web::ResponseWriter w;
    router.Serve(w, r);
    return w.Body();
  };
  EXPECT_EQ(serve("GET"), CheckAnswer(3, 0, ""));
  // POST to the same path gets an empty body: the Kaspi handler did not answer it.
  EXPECT_EQ(serve("POST"), "");
}

// The raw query is logged at debug level cut to a head, with secret values masked, as every
// logged URI is.
TEST_F(KaspiTest, RequestQueryLineIsCutAndMasked) {
  // Each match is taken from the marker up to the next newline. The search resumes at at + 1 so
  // the same match is not found again. With no newline, find returns npos and substr takes the
  // rest of the log.
  auto queryLines = [](const std::string& log) {
    std::vector<std::string> out;
    for (size_t at = log.find("KaspiBank request query: "); at != std::string::npos;
         at = log.find("KaspiBank request query: ", at + 1)) {
      out.push_back(log.substr(at, log.find('\n', at) - at));
    }
    return out;
  };
  // The log file outlives single calls, so only the text appended after this offset is examined.
  const size_t from = ReadLog().size();
  Call("command=check&txn_id=1&sum=1&account=1001&password=hunter2");
  Call("command=check&txn_id=2&sum=1&account=1001&pad=" + std::string(20000, 'x'));
  const auto lines = queryLines(ReadLog().substr(from));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("password=***"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
  // The padded query is over 20000 bytes, so a line under 4096 + 200 bytes shows the query was
  // cut.
  EXPECT_LT(lines[1].size(), 4096u + 200u);
  // The cut line ends with the full query length: the prefix length plus the 20000 padding bytes.
  EXPECT_NE(lines[1].find("... (" + std::to_string(std::string("command=check&txn_id=2&sum=1&account=1001&pad=").size() +
                                                    20000) +
                          " bytes)"),
            std::string::npos)
      << lines[1].substr(lines[1].size() - 100);
}

}  // namespace
