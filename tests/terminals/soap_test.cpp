// The merchant SOAP web service (PerformTransaction) against the real database and a stand-in core.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>

#include "api/api.h"
#include "core/core_fixture.h"
#include "terminals/fixture.h"
#include "payments/terminals/handlers.h"
#include "support/process.h"
#include "web/http_client.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using namespace osmptest;

// Every SOAP answer starts with this head; Answer, Result and Statement prepend it.
constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The request time carries a +05:00 offset. It is stored as 07:00 UTC in nanoseconds since the
// epoch, which is kNoonNanos.
constexpr const char* kNoon = "2024-03-01T12:00:00+05:00";
// 2024-03-01T07:00:00Z in nanoseconds.
constexpr const char* kNoonNanos = "1709276400000000000";

// Tests change settings by index: 0 login, 1 password, 2 authorization type, 3 currency, 4 payment
// method, 5 inet flag, 6 fee per cent. An empty fee books the amount whole.
Params SoapParams() {
  return {{"Login", "merchant"},
          {"Password", "s3cret"},
          {"Authorization type", "Account ID"},
          {"Internal currency ID", "860"},
          {"Payment method ID", "7"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", ""}};
}

// Defaults form one valid PerformTransaction request. Each test changes only the field it probes,
// and a distinct txn keeps cases from answering as repeats of one another.
struct Perform {
  std::string txn = "T1";
  std::string amount = "50000";
  std::string clientid = "1001";
  std::string time = kNoon;
  std::string username = "merchant";
  std::string password = "s3cret";
  std::string operation = "PerformTransactionArguments";

  // The element order and the uws prefix here are what the handler must accept. Another test
  // rewrites the prefixes to show they do not matter.
  std::string Body() const {
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Header/><soapenv:Body><uws:" +
           operation + "><password>" + password + "</password><username>" + username + "</username><amount>" +
           amount + "</amount><parameters><paramKey>clientid</paramKey><paramValue>" + clientid +
           "</paramValue></parameters><transactionId>" + txn + "</transactionId><transactionTime>" + time +
           "</transactionTime></uws:" + operation + "></soapenv:Body></soapenv:Envelope>";
  }
};

// Expected PerformTransaction answer. Refusals pass an empty providerTrnId, and the stamp comes
// from Stamp() because it is the time of answering.
std::string Answer(const std::string& status, const std::string& msg, const std::string& stamp,
                   const std::string& trn) {
  return std::string(kHead) +
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
         "<ns2:PerformTransactionResult xmlns:ns2=\"http://uws.provider.com/\"><errorMsg>" +
         msg + "</errorMsg><status>" + status + "</status><timeStamp>" + stamp + "</timeStamp><providerTrnId>" + trn +
         "</providerTrnId></ns2:PerformTransactionResult></soapenv:Body></soapenv:Envelope>";
}

// The answer's timeStamp, checked to be now in UTC with whole seconds.
std::string Stamp(const std::string& body) {
  // Parses the timeStamp as UTC with whole seconds and requires it within 5 seconds of now. It
  // returns the 20 characters after the 11-character "<timeStamp>", so the caller's expected body
  // reuses the exact stamp.
  std::smatch m;
  static const std::regex re("<timeStamp>(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)Z</timeStamp>");
  if (!std::regex_search(body, m, re)) {
    ADD_FAILURE() << "no UTC timeStamp in " << body;
    return "";
  }
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  const std::time_t t = timegm(&tm);
  EXPECT_LE(std::abs(std::time(nullptr) - t), 5) << body;
  return body.substr(m.position(0) + 11, 20);
}

std::string Str(const boost::json::value& v) {
  // Gives a readable failure message instead of throwing when the client's JSON holds a non-string
  // where a string is expected.
  return v.is_string() ? std::string(v.get_string()) : "<not a string: " + boost::json::serialize(v) + ">";
}

class SoapTest : public OsmpTest {
 protected:
  // Customer 1 has account 1001, login alice and external id ext-1; the authorization-type tests
  // rely on all three.
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("Payme", SoapParams())});
    AddCustomer(1, 1001, "alice", "ext-1");
  }

  // The Content-Type is checked only when there is a body: refused requests get an empty 200
  // answer with no XML. The route argument sets the path variable the universal handler reads its
  // order name from.
  std::string Call(const std::string& body, web::Handler h = osmp::PaymePush, const std::string& route = "") {
    web::Request r("POST", "/customer_api/callbacks/osmp/payme", {}, body, "127.0.0.1:40000");
    if (!route.empty()) r.SetPathVar("PaymentSystemName", route);
    web::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.Status(), 200);
    if (!w.Body().empty()) EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "text/xml; charset=utf-8");
    return w.Body();
  }
  std::string Call(const Perform& p) { return Call(p.Body()); }

  // Answers "none" when no order matches, which tests use to prove nothing was stored. Both name
  // and id are needed because members may share a transaction id.
  std::string OrderID(const std::string& txn, const std::string& name = "Payme") {
    return tdb()
        .Scalar("SELECT id FROM payment_orders WHERE transaction_id = '" + txn + "' AND payment_system_name = '" +
                name + "'")
        .value_or("none");
  }
  std::string State(const std::string& txn) {
    return tdb().Scalar("SELECT state FROM payment_orders WHERE transaction_id = '" + txn + "'").value_or("none");
  }
};

TEST_F(SoapTest, PerformTransactionBooksAndAnswersSuccess) {
  const std::string body = Call(Perform{});
  // The stored id is prefixed with the member name, and providerTrnId is the order's row id.
  const std::string id = OrderID("Payme:T1");
  EXPECT_EQ(body, Answer("0", "Success", Stamp(body), id));

  auto rows = tdb().Query(
      "SELECT payment_system_name, transaction_id, transaction_time, personal_account_id, amount, iso_currency_code, "
      "state FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "Payme");
  EXPECT_EQ(*rows[0][1], "Payme:T1");
  // Stored time is UTC nanoseconds: noon at +05:00 is 07:00Z.
  EXPECT_EQ(*rows[0][2], kNoonNanos);
  EXPECT_EQ(*rows[0][3], "1001");
  // 50000 tiyin is 500 currency units.
  EXPECT_EQ(*rows[0][4], "500");
  EXPECT_EQ(*rows[0][5], "860");
  EXPECT_EQ(*rows[0][6], "1");

  ASSERT_EQ(core_.count(), 1u);
  // The core request takes currency, method and inet flag from the settings and builds the comment
  // from the member name.
  auto json = boost::json::parse(core_.last().body).as_object();
  EXPECT_EQ(json.at("account_id").as_int64(), 1001);
  EXPECT_DOUBLE_EQ(json.at("payment_incurrency").to_number<double>(), 500);
  EXPECT_EQ(json.at("currency_id").as_int64(), 860);
  EXPECT_EQ(json.at("method").as_int64(), 7);
  EXPECT_EQ(json.at("turn_on_inet").as_int64(), 1);
  EXPECT_EQ(json.at("comment").as_string(), "Payment from Payme");
  EXPECT_EQ(json.at("admin_comment").as_string(), "");
}

// Worked cases: 500 tiyin is 5 units. With a 2 per cent fee it becomes 5 × 0.98 = 4.9. Blanks
// around " 1050 " are ignored, giving 10.5. A half-second fraction survives into the stored
// nanoseconds.
TEST_F(SoapTest, AmountFeeAndTimeConversions) {
  struct Case {
    std::string amount, fee, time, storedAmount, storedTime;
  } cases[] = {
      {"500", "", kNoon, "5", kNoonNanos},
      {"500", "2", kNoon, "4.9", kNoonNanos},
      {" 1050 ", "", "2024-03-01T07:00:00Z", "10.5", kNoonNanos},
      {"100", "", "2024-03-01T07:00:00.5Z", "1", "1709276400500000000"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto params = SoapParams();
    // Index 6 is the fee percent; the system is reset per case so each takes effect alone.
    params[6].second = c.fee;
    SetSystems({System("Payme", params)});
    Perform p;
    // A fresh txn per case avoids the duplicate path.
    p.txn = "c" + std::to_string(n++);
    p.amount = c.amount;
    p.time = c.time;
    const std::string body = Call(p);
    EXPECT_EQ(body, Answer("0", "Success", Stamp(body), OrderID("Payme:" + p.txn))) << c.amount;
    auto row = tdb().Query("SELECT amount, transaction_time FROM payment_orders WHERE transaction_id = 'Payme:" +
                           p.txn + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(*row[0][0], c.storedAmount) << c.amount;
    EXPECT_EQ(*row[0][1], c.storedTime) << c.time;
  }
}

// `amount` counts tiyin in any decimal form the number reader takes, as long as its value is a
// whole number of tiyin within the bounds: a part of a tiyin, a non-number, more tiyin than a
// double carries exactly and more than the ceiling of one payment are refused with 603.
TEST_F(SoapTest, AmountInAnyDecimalFormOfWholeTiyin) {
  struct Case {
    const char* amount;
    // Worked cases: 0.5e2 is 50 tiyin, which is 0.5 units. The ceiling 100000000000 tiyin is
    // 1000000000 units. 1e16 lies above 2^53, where doubles stop counting whole numbers exactly.
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"50000", "500"},
      {"50000.00", "500"},
      {"5e4", "500"},
      {"5E+4", "500"},
      {"50000.", "500"},
      {"+50000", "500"},
      {"0.5e2", "0.5"},
      {"100000000000", "1000000000"},  // the ceiling itself
      {"500.5", nullptr},
      {"5e-1", nullptr},
      {"50000.001", nullptr},
      {"abc", nullptr},
      {"50 000", nullptr},
      {"0x10", nullptr},
      {"NaN", nullptr},
      {"-5e4", nullptr},
      {"0.0", nullptr},
      {"100000000001", nullptr},  // above the ceiling by one tiyin
      {"1e16", nullptr},          // more tiyin than a double carries exactly
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    Perform p;
    p.txn = "a" + std::to_string(n++);
    p.amount = c.amount;
    const std::string body = Call(p);
    if (!c.stored) {
      // Refusals carry no providerTrnId and must leave no order behind.
      EXPECT_EQ(body, Answer("603", "Request is inccorrect", Stamp(body), ""));
      EXPECT_EQ(OrderID("Payme:" + p.txn), "none");
      continue;
    }
    EXPECT_EQ(body, Answer("0", "Success", Stamp(body), OrderID("Payme:" + p.txn)));
    EXPECT_EQ(tdb().Scalar("SELECT amount FROM payment_orders WHERE transaction_id = 'Payme:" + p.txn + "'"),
              c.stored);
  }
}

TEST_F(SoapTest, RepeatIsAnsweredWithTheStoredOrderAndBooksNothing) {
  Call(Perform{});
  const std::string id = OrderID("Payme:T1");
  std::string body = Call(Perform{});
  // A repeat with the same data answers 201 with the first order's id and books nothing.
  EXPECT_EQ(body, Answer("201", "Transaction already exists", Stamp(body), id));
  // Another amount under the same id is neither a new payment nor that one's duplicate.
  Perform again;
  again.amount = "99900";
  body = Call(again);
  // The same id with a different amount gets 102 and no id.
  EXPECT_EQ(body, Answer("102", "Internal error", Stamp(body), ""));

  // Even a cancelled order (state 3) still answers a repeat as existing rather than booking again.
  tdb().Exec("UPDATE payment_orders SET state = 3 WHERE id = " + id);
  body = Call(Perform{});
  EXPECT_EQ(body, Answer("201", "Transaction already exists", Stamp(body), id));
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(Count(), "1");

  // The same transaction id is new for another member.
  SetSystems({System("Payme", SoapParams()), System("ClickUZ", SoapParams(), 8)});
  body = Call(Perform{}.Body(), osmp::ClickUZPush);
  EXPECT_EQ(body, Answer("0", "Success", Stamp(body), OrderID("ClickUZ:T1", "ClickUZ")));
  EXPECT_EQ(core_.count(), 2u);
}

TEST_F(SoapTest, ErrorCodes) {
  // Builds a default request changed by one lambda, so each case differs in one field only.
  auto with = [](auto change) {
    Perform p;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    Perform request;
    std::string status, msg;
  } cases[] = {
      {"amount of letters", with([](Perform& p) { p.amount = "abc"; }), "603", "Request is inccorrect"},
      {"zero amount", with([](Perform& p) { p.amount = "0"; }), "603", "Request is inccorrect"},
      {"empty amount", with([](Perform& p) { p.amount = ""; }), "603", "Request is inccorrect"},
      {"negative amount", with([](Perform& p) { p.amount = "-500"; }), "603", "Request is inccorrect"},
      {"infinite amount", with([](Perform& p) { p.amount = "1e999"; }), "603", "Request is inccorrect"},
      {"empty clientid", with([](Perform& p) { p.clientid = ""; }), "411", "Param clientid not found"},
      {"clientid not a number", with([](Perform& p) { p.clientid = "12a"; }), "401", "Param ID is inccorrect"},
      {"time not RFC 3339", with([](Perform& p) { p.time = "2024-03-01 12:00:00"; }), "414",
       "Inccorrect date format"},
      {"time without zone", with([](Perform& p) { p.time = "2024-03-01T12:00:00"; }), "414",
       "Inccorrect date format"},
      {"time beyond 64-bit nanoseconds", with([](Perform& p) { p.time = "2300-01-01T00:00:00Z"; }), "414",
       "Inccorrect date format"},
  };
  for (const auto& c : cases) {
    const std::string body = Call(c.request);
    EXPECT_EQ(body, Answer(c.status, c.msg, Stamp(body), "")) << c.name;
  }
  // No error case stores an order or calls the core.
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(SoapTest, OnlyTheFirstClientidPairCounts) {
  std::string body = Perform{}.Body();
  const std::string pair = "<parameters><paramKey>clientid</paramKey><paramValue>1001</paramValue></parameters>";
  // The non-clientid pair is skipped. The first clientid pair has an empty value and decides the
  // answer (411), even though a valid pair follows it.
  const std::string pairs = "<parameters><paramKey>other</paramKey><paramValue>9</paramValue></parameters>"
                            "<parameters><paramKey>clientid</paramKey><paramValue></paramValue></parameters>" +
                            pair;
  body.replace(body.find(pair), pair.size(), pairs);
  const std::string answer = Call(body);
  EXPECT_EQ(answer, Answer("411", "Param clientid not found", Stamp(answer), ""));
  EXPECT_EQ(Count(), "0");
}

TEST_F(SoapTest, AbsentSubscriberStoresAnAttemptPerRequest) {
  Perform p;
  p.clientid = "999";
  std::string body = Call(p);
  // An unknown subscriber still stores an attempt with state 0, zero account and amount, and no
  // transaction id. Its row id becomes providerTrnId.
  auto rows = tdb().Query(
      "SELECT id, payment_system_name, transaction_id, personal_account_id, amount, state FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(body, Answer("302", "User not found", Stamp(body), *rows[0][0]));
  EXPECT_EQ(*rows[0][1], "Payme");
  EXPECT_FALSE(rows[0][2].has_value());
  EXPECT_EQ(*rows[0][3], "0");
  EXPECT_EQ(*rows[0][4], "0");
  EXPECT_EQ(*rows[0][5], "0");

  // With no transaction id stored there is no duplicate check, so each request adds a row.
  Call(p);
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(core_.count(), 0u);
}

// The subscriber is absent even when the attempt cannot be kept: the final answer 302 all the
// same, with the id the insert reported.
TEST_F(SoapTest, AbsentSubscriberIsAnswered302WhenTheAttemptCannotBeStored) {
  Perform p;
  p.clientid = "999";
  // When the insert is refused, the answer is still 302 and carries -1 as the reported id.
  const std::string body = WithInsertsRefused([&] { return Call(p); });
  EXPECT_EQ(body, Answer("302", "User not found", Stamp(body), "-1"));
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

// The universal endpoint's route value can never be another protocol's or acquirer's order name:
// such orders would answer that protocol's payments as duplicates.
TEST_F(SoapTest, UniversalRouteValueCannotBeAnotherProtocolsOrderName) {
  SetSystems({System("Universal uzpaynet", SoapParams())});
  Perform p;
  p.txn = "777";
  // Each reserved route value is the order name of another handler. Using it would let those
  // orders collide, so the answer is empty and nothing is stored.
  for (const char* reserved : {"qiwi_push", "KaspiBank", "Payme", "UzumBankUZ", "sberbank"}) {
    EXPECT_EQ(Call(p.Body(), osmp::UniversalUzpaynetPush, reserved), "") << reserved;
  }
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
  const std::string ok = Call(p.Body(), osmp::UniversalUzpaynetPush, "PartnerA");
  EXPECT_NE(ok.find("<status>0</status>"), std::string::npos) << ok;
}

// A hostile unreadable body (a password element followed by megabytes of "</") costs about
// what reading it costs: masking the password is linear, and only its head is logged.
TEST_F(SoapTest, HostileBodyIsMaskedInLinearTime) {
  coretest::LogCapture log;
  std::string body = "<a><password>s3cret-in-body";
  // The body is 8 MiB (8 << 20 bytes) of "</" after an unclosed password element. Each "</" could
  // start a search for the end tag again.
  body.reserve(8u << 20);
  while (body.size() < (8u << 20)) body += "</";
  const auto start = std::chrono::steady_clock::now();
  // Unreadable XML gets an empty answer, but the body is still logged in masked form.
  EXPECT_EQ(Call(body), "");
  const auto took = std::chrono::steady_clock::now() - start;
  // Quadratic masking takes hours on this body; linear masking well under a second. The bound
  // only tells the two apart, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(log.Contains("s3cret-in-body"));
  // The log records the full byte count even though only the head of the body is written.
  EXPECT_TRUE(log.Contains("(" + std::to_string(body.size()) + " bytes)"));
}

// Each case breaks one setting by index. A fee of 100 per cent counts as broken because nothing
// would be left to book.
TEST_F(SoapTest, SettingsProblemsAnswerInternalError) {
  struct Case {
    const char* name;
    size_t param;
    const char* value;
  } cases[] = {
      {"authorization type not supported", 2, "account id"},
      {"currency not an integer", 3, "UZS"},
      {"payment method empty", 4, ""},
      {"turn-on flag with blanks", 5, " 1"},
      {"fee of 100 per cent leaves nothing to book", 6, "100"},
  };
  for (const auto& c : cases) {
    auto params = SoapParams();
    params[c.param].second = c.value;
    SetSystems({System("Payme", params)});
    const std::string body = Call(Perform{});
    EXPECT_EQ(body, Answer("102", "Internal error", Stamp(body), "")) << c.name;
  }
  EXPECT_EQ(core_.count(), 0u);

  // A broken setting is met only once the subscriber is found.
  auto params = SoapParams();
  params[4].second = "";
  SetSystems({System("Payme", params)});
  Perform absent;
  absent.clientid = "999";
  const std::string body = Call(absent);
  // The absent subscriber answers 302 even with a broken method, so settings are read only after
  // the lookup.
  EXPECT_EQ(body.find("<status>302</status>") != std::string::npos, true) << body;
}

TEST_F(SoapTest, AuthorizationTypes) {
  struct Case {
    const char* type;
    std::string clientid, status;
  } cases[] = {
      {"", "1001", "0"},
      {"", "alice", "401"},
      {"Login", "alice", "0"},
      {"Login", "bob", "302"},
      {"External ID", "ext-1", "0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto params = SoapParams();
    params[2].second = c.type;
    SetSystems({System("Payme", params)});
    Perform p;
    p.txn = "a" + std::to_string(n++);
    p.clientid = c.clientid;
    const std::string body = Call(p);
    EXPECT_NE(body.find("<status>" + c.status + "</status>"), std::string::npos) << c.type << " " << c.clientid;
  }
  // Every success credits the subscriber's account 1001.
  EXPECT_EQ(Count("state = 1 AND personal_account_id = 1001"), "3");
}

TEST_F(SoapTest, RefusedRequestsGetAnEmptyAnswer) {
  auto with = [](auto change) {
    Perform p;
    change(p);
    return p.Body();
  };
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"wrong password", with([](Perform& p) { p.password = "s3creT"; })},
      {"wrong username", with([](Perform& p) { p.username = "Merchant"; })},
      {"password with blanks", with([](Perform& p) { p.password = " s3cret "; })},
      {"wrong credentials win over a bad amount", with([](Perform& p) {
         p.password = "x";
         p.amount = "abc";
       })},
      {"malformed XML", "<soapenv:Envelope><soapenv:Body><PerformTransactionArguments>"},
      {"not XML", "amount=500&clientid=1001"},
      {"empty body", ""},
      {"unknown operation", with([](Perform& p) { p.operation = "performTransactionArguments"; })},
      {"no Body element", "<Envelope><PerformTransactionArguments><username>merchant</username>"
                          "<password>s3cret</password></PerformTransactionArguments></Envelope>"},
      // Good requests but for their size, shape or depth: far beyond any partner's.
      {"longer than the bound of partner XML",
       with([](Perform& p) { p.txn += "<!--" + std::string(70000, 'c') + "-->"; })},
      {"more markup than the bound", with([](Perform& p) {
         // 2100 empty elements exceed the markup bound.
         for (int i = 0; i < 2100; ++i) p.txn += "<x/>";
       })},
      {"nested deeper than the bound", with([](Perform& p) {
         // The txn ends up 34 x elements deep, past the depth bound.
         p.txn = "<x>" + p.txn;
         for (int i = 0; i < 33; ++i) p.txn = "<x>" + p.txn + "</x>";
         p.txn += "</x>";
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.body), "") << c.name;

  // Settings that cannot admit anyone.
  auto noPassword = SoapParams();
  noPassword[1].second = "";
  auto noLogin = SoapParams();
  noLogin[0].second = "";
  auto disabled = System("Payme", SoapParams());
  // First data entry set to "no"; the intent is taken from the variable's name, disabled.
  disabled.Data[0].Value = "no";
  auto otherGroup = System("Payme", SoapParams());
  otherGroup.GroupID = 4;
  const std::vector<core::PaymentSystem> settings[] = {
      {System("Payme", noPassword)}, {System("Payme", noLogin)}, {disabled}, {otherGroup}, {}};
  for (const auto& list : settings) {
    SetSystems(list);
    EXPECT_EQ(Call(Perform{}), "");
    // Empty request credentials are not matched against empty settings.
    Perform empty;  // a request without credentials does not match settings without them
    empty.username = "";
    empty.password = "";
    EXPECT_EQ(Call(empty), "");
  }
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(SoapTest, PrefixesAndNamespacesDoNotMatter) {
  const std::string body =
      "<?xml version=\"1.0\"?>\n"
      "<S:Envelope xmlns:S=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:p=\"urn:partner\">\n"
      "  <S:Header><p:Trace>abc</p:Trace></S:Header>\n"
      "  <S:Body>\n"
      "    <m:PerformTransactionArguments xmlns:m=\"urn:some:other\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"m:Whatever\">\n"
      "      <m:username>merchant</m:username>\n"
      "      <p:password><![CDATA[s3cret]]></p:password>\n"
      "      <amount xmlns=\"urn:default\">\n 50000 \n</amount>\n"
      "      <x:parameters xmlns:x=\"urn:x\"><x:paramKey>clientid</x:paramKey>"
      "<x:paramValue>10&#48;1</x:paramValue></x:parameters>\n"
      "      <transactionId>T&amp;1</transactionId>\n"
      "      <transactionTime>2024-03-01T07:00:00Z</transactionTime>\n"
      "    </m:PerformTransactionArguments>\n"
      "  </S:Body>\n"
      "</S:Envelope>";
  const std::string answer = Call(body);
  EXPECT_EQ(answer, Answer("0", "Success", Stamp(answer), OrderID("Payme:T&1")));
  EXPECT_EQ(tdb().Scalar("SELECT transaction_time FROM payment_orders"), kNoonNanos);
  EXPECT_EQ(tdb().Scalar("SELECT amount FROM payment_orders"), "500");
}

TEST_F(SoapTest, DatabaseDownAnswersInternalErrorAndBooksNothing) {
  // Points the handlers at an unreachable database. The refusal must be 102 with no core call.
  osmp::Init(OpenDeadDB(tdb().Config()));
  std::string body = Call(Perform{});
  EXPECT_EQ(body, Answer("102", "Internal error", Stamp(body), ""));
  EXPECT_EQ(core_.count(), 0u);
}

// Every member on its customer API route: its own settings, order name and transaction-id form.
TEST_F(SoapTest, MembersOnTheirRoutes) {
  std::vector<core::PaymentSystem> list;
  int id = 10;
  // Each member is configured under its own name; the third argument is the id System() takes.
  for (const char* name : {"Payme", "ClickUZ", "CapitalBankUZ", "Uzpaynet", "Universal uzpaynet"})
    list.push_back(System(name, SoapParams(), id++));
  SetSystems(list);

  web::Router router;
  api::mountRoutes(router, api::routingTable());
  struct Case {
    std::string path, orderName, storedTxn;
  } cases[] = {
      {"/payme", "Payme", "Payme:M1"},
      {"/clickuz", "ClickUZ", "ClickUZ:M1"},
      {"/capital_bank_uz", "CapitalBankUZ", "CapitalBankUZ:M1"},
      {"/uzpaynet", "Uzpaynet", "Uzpaynet:M1"},
      {"/universal_uzpaynet/PartnerA", "PartnerA", "M1"},
      {"/universal_uzpaynet/PartnerB/", "PartnerB", "M1"},
  };
  Perform p;
  p.txn = "M1";
  for (const auto& c : cases) {
    web::Request r("POST", "/customer_api/callbacks/osmp" + c.path, {}, p.Body(), "127.0.0.1:40000");
    web::ResponseWriter w;
    router.Serve(w, r);
    EXPECT_EQ(w.Body(), Answer("0", "Success", Stamp(w.Body()), OrderID(c.storedTxn, c.orderName))) << c.path;
  }
  // All six requests booked (state 1).
  EXPECT_EQ(Count("state = 1"), "6");

  // GET does not reach the service.
  web::Request get("GET", "/customer_api/callbacks/osmp/payme", {}, p.Body(), "127.0.0.1:40000");
  web::ResponseWriter w;
  // The router sends GET nowhere that answers, so the body is empty.
  router.Serve(w, get);
  EXPECT_EQ(w.Body(), "");

  // The universal endpoint checks every route value against "Universal uzpaynet" alone.
  SetSystems({System("PartnerC", SoapParams())});
  web::Request universal("POST", "/customer_api/callbacks/osmp/universal_uzpaynet/PartnerC", {}, p.Body(),
                         "127.0.0.1:40000");
  web::ResponseWriter uw;
  router.Serve(uw, universal);
  EXPECT_EQ(uw.Body(), "");
}

// ---- CheckTransaction, CancelTransaction, GetStatement, GetInformation ----------------------

// A request of `operation` whose arguments element holds `inner` besides the credentials.
std::string Op(const std::string& operation, const std::string& inner) {
  // Fixed valid credentials. Callers add only the operation's own elements.
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:" +
         operation + "><password>s3cret</password><username>merchant</username>" + inner + "</uws:" + operation +
         "></soapenv:Body></soapenv:Envelope>";
}
std::string Txn(const std::string& operation, const std::string& txn) {
  return Op(operation, "<transactionId>" + txn + "</transactionId>");
}

std::string Result(const std::string& element, const std::string& status, const std::string& msg,
                   const std::string& stamp, const std::string& rest) {
  return std::string(kHead) +
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><ns2:" +
         element + " xmlns:ns2=\"http://uws.provider.com/\"><errorMsg>" + msg + "</errorMsg><status>" + status +
         "</status><timeStamp>" + stamp + "</timeStamp>" + rest + "</ns2:" + element +
         "></soapenv:Body></soapenv:Envelope>";
}

// The tail of a CheckTransaction answer. Not-found and error answers pass four empty values,
// keeping every element.
std::string CheckRest(const std::string& id, const std::string& state, const std::string& es,
                      const std::string& em) {
  return "<providerTrnId>" + id + "</providerTrnId><transactionState>" + state +
         "</transactionState><transactionStateErrorStatus>" + es +
         "</transactionStateErrorStatus><transactionStateErrorMsg>" + em + "</transactionStateErrorMsg>";
}

class SoapOperationsTest : public SoapTest {
 protected:
  // An order as PerformTransaction stores it; `state` "NULL" for none. Created 2024-03-01T07:00:00Z.
  std::string Order(const std::string& txn, const std::string& state, const std::string& name = "Payme",
                    double amount = 99.5, const std::string& ttime = "1709276400000000000",
                    const std::string& ext = "") {
    // Created time 1709276400 seconds is what CheckTransaction reports as timeStamp. The amount is
    // written with std::to_string, for example 99.500000.
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, transaction_time, "
               "personal_account_id, amount, iso_currency_code, state, extended_id) VALUES (1709276400, '" +
               name + "', '" + txn + "', " + ttime + ", 1001, " + std::to_string(amount) + ", 860, " + state + ", '" +
               ext + "')");
    // The highest id is the row just inserted, since rows are inserted one at a time here.
    return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("?");
  }
};

TEST_F(SoapOperationsTest, CheckTransactionByState) {
  // CheckTransaction answers with the order's creation time, not the time of answering, so the
  // expected stamp is fixed.
  const std::string created = "2024-03-01T07:00:00Z";
  struct Case {
    const char* name;
    std::string state, ext, status, msg, trnState, errStatus, errMsg;
  } cases[] = {
      {"booked", "1", "", "0", "Success", "1", "0", "Success"},
      {"cancelled", "3", "", "0", "Success", "2", "0", "Canceled"},
      {"waiting: outcome unknown", "2", "", "0", "Success", "1", "102", "Payment is not completed"},
      {"refused by the core", "0", "", "0", "Success", "1", "102", "Payment is not completed"},
      {"no state", "NULL", "", "0", "Success", "1", "102", "Payment is not completed"},
      {"reversal in doubt", "1", "reversal_in_doubt", "0", "Success", "1", "102", "Cancellation is not completed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string txn = "k" + std::to_string(n++);
    const std::string id = Order("Payme:" + txn, c.state, "Payme", 5, "1709276400000000000", c.ext);
    EXPECT_EQ(Call(Txn("CheckTransactionArguments", txn)),
              Result("CheckTransactionResult", c.status, c.msg, created, CheckRest(id, c.trnState, c.errStatus, c.errMsg)))
        << c.name;
  }
  // Unknown id, and another member's order of the same partner id.
  Order("ClickUZ:other", "1", "ClickUZ");
  for (const char* txn : {"missing", "other"}) {
    EXPECT_EQ(Call(Txn("CheckTransactionArguments", txn)),
              Result("CheckTransactionResult", "303", "Transaction not found", "", CheckRest("", "", "", "")))
        << txn;
  }
  // A database failure is not "not found".
  osmp::Init(OpenDeadDB(tdb().Config()));
  EXPECT_EQ(Call(Txn("CheckTransactionArguments", "k0")),
            Result("CheckTransactionResult", "102", "Internal error", "", CheckRest("", "", "", "")));
}

TEST_F(SoapOperationsTest, CancelTransactionByState) {
  const std::string cancelled = "<transactionState>2</transactionState>";
  const std::string none = "<transactionState></transactionState>";
  struct Case {
    const char* name;
    std::string state;
    int coreStatus;
    std::string status, msg, rest, stateAfter;
    size_t bookings;
  } cases[] = {
      {"cancelled", "3", 200, "202", "Transaction already canceled", cancelled, "3", 0},
      // Its booking had no answer: the core may hold the money, so it is settled by hand.
      {"waiting", "2", 200, "102", "Internal error", none, "2", 0},
      {"booked, core accepts", "1", 200, "0", "Success", cancelled, "3", 1},
      {"booked, core refuses", "1", 400, "102", "Internal error", none, "1", 1},
      {"refused booking", "0", 200, "102", "Internal error", none, "0", 0},
      {"no state", "NULL", 200, "102", "Internal error", none, "none", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string txn = "c" + std::to_string(n++);
    const std::string id = Order("Payme:" + txn, c.state);
    // Sets the core's answer status for this case. Core calls are counted as a difference because
    // earlier cases already called it.
    core_.SetDefault(support::Reply::Text("", c.coreStatus));
    const size_t before = core_.count();
    const std::string body = Call(Txn("CancelTransactionArguments", txn));
    EXPECT_EQ(body, Result("CancelTransactionResult", c.status, c.msg, Stamp(body), c.rest)) << c.name;
    EXPECT_EQ(tdb().Scalar("SELECT IFNULL(state, 'none') FROM payment_orders WHERE id = " + id), c.stateAfter)
        << c.name;
    EXPECT_EQ(core_.count() - before, c.bookings) << c.name;
  }
  const std::string body = Call(Txn("CancelTransactionArguments", "missing"));
  // The not-found wording differs from CheckTransaction's, and the timeStamp is the current time.
  EXPECT_EQ(body, Result("CancelTransactionResult", "303", "Transaction not exists", Stamp(body), none));
}

TEST_F(SoapOperationsTest, CancelBooksOneExactNegativePaymentOnce) {
  // The universal endpoint: the id as sent, the route value as order name and in the comment.
  SetSystems({System("Universal uzpaynet", SoapParams())});
  const std::string id = Order("U1", "1", "PartnerA");
  // The second cancel finds state 3 and makes no core call, so exactly one reversal is booked.
  for (int i = 0; i < 2; ++i) Call(Txn("CancelTransactionArguments", "U1"), osmp::UniversalUzpaynetPush, "PartnerA");
  ASSERT_EQ(core_.count(), 1u);
  auto json = boost::json::parse(core_.last().body).as_object();
  EXPECT_EQ(json.at("account_id").as_int64(), 1001);
  // The reversal is the stored amount negated exactly. It uses method 3 and inet flag 0 rather
  // than the settings' values, and names the route value in the comment.
  EXPECT_DOUBLE_EQ(json.at("payment_incurrency").to_number<double>(), -99.5);
  EXPECT_EQ(json.at("currency_id").as_int64(), 860);
  EXPECT_EQ(json.at("method").as_int64(), 3);
  EXPECT_EQ(json.at("burn_time").as_int64(), 0);
  EXPECT_EQ(json.at("turn_on_inet").as_int64(), 0);
  EXPECT_EQ(json.at("comment").as_string(), "Canceled payment from PartnerA");
  EXPECT_EQ(json.at("admin_comment").as_string(), "");
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), "3");

  // Uzpaynet names itself in lower case.
  SetSystems({System("Uzpaynet", SoapParams())});
  Order("Uzpaynet:V1", "1", "Uzpaynet");
  Call(Txn("CancelTransactionArguments", "V1"), osmp::UzpaynetPush);
  ASSERT_EQ(core_.count(), 2u);
  // For this member the comment uses the lower-case name rather than the order name.
  EXPECT_EQ(boost::json::parse(core_.last().body).at("comment").as_string(), "Canceled payment from uzpaynet");
}

TEST_F(SoapOperationsTest, AcceptedReversalWhoseStateIsNotStoredIsAnsweredCancelledAndNeverRepeated) {
  const std::string id = Order("Payme:F1", "1");
  // The trigger makes the update to state 3 fail after the core has accepted the reversal.
  tdb().Exec("CREATE TRIGGER payment_orders_no_cancel BEFORE UPDATE ON payment_orders FOR EACH ROW "
             "BEGIN IF NEW.state = 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; END");
  // The core took the money back: the partner is told so, the mark keeps the order for the operator.
  std::string body = Call(Txn("CancelTransactionArguments", "F1"));
  // The core reversed the money, so the partner is answered Success and cancelled even though the
  // state could not be stored.
  EXPECT_EQ(body, Result("CancelTransactionResult", "0", "Success", Stamp(body), "<transactionState>2</transactionState>"));
  body = Call(Txn("CancelTransactionArguments", "F1"));
  // The order is left in state 1 marked reversal_in_flight. A later cancel answers 102 instead of
  // reversing twice.
  EXPECT_EQ(body, Result("CancelTransactionResult", "102", "Internal error", Stamp(body),
                         "<transactionState></transactionState>"));
  tdb().Exec("DROP TRIGGER payment_orders_no_cancel");
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(tdb().Scalar("SELECT extended_id FROM payment_orders WHERE id = " + id), "reversal_in_flight");
  // Not reversed again once the database works either: it is settled by hand.
  Call(Txn("CancelTransactionArguments", "F1"));
  // Still one core call after the trigger is gone: the mark, not the state, blocks the repeat.
  EXPECT_EQ(core_.count(), 1u);
}

// Statement answers use the SOAP-ENV and ns1 prefixes, unlike Result. Errors leave both stamp and
// rows empty.
std::string Statement(const std::string& status, const std::string& msg, const std::string& stamp,
                      const std::string& rows) {
  return std::string(kHead) +
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns1=\"http://uws.provider.com/\"><SOAP-ENV:Body><ns1:GetStatementResult><errorMsg>" +
         msg + "</errorMsg><status>" + status + "</status><timeStamp>" + stamp + "</timeStamp>" + rows +
         "</ns1:GetStatementResult></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
// One listed order: amount in tiyin, transaction id without the member prefix, time as UTC
// seconds.
std::string Row(const std::string& amount, const std::string& txn, const std::string& time) {
  return "<statements><amount>" + amount + "</amount><transactionId>" + txn + "</transactionId><transactionTime>" +
         time + "</transactionTime></statements>";
}
std::string Period(const std::string& from, const std::string& to) {
  return Op("GetStatementArguments", "<dateFrom>" + from + "</dateFrom><dateTo>" + to + "</dateTo>");
}

// Universal QIWI and universal Uzpaynet both store under the route name; neither endpoint finds,
// changes or lists the other's orders, while each still finds its own, stored ones included.
TEST_F(SoapOperationsTest, UniversalEndpointsKeepTheirOrdersApart) {
  // The third argument 9 is only passed to System(). Both universal endpoints store orders under
  // the bare route name.
  SetSystems({System("Universal uzpaynet", SoapParams()), System("Universal qiwi", QiwiParams(), 9)});
  auto qiwiPay = [](const std::string& route, const std::string& txn) {
    web::Request r = Get("/customer_api/callbacks/osmp/universal_qiwi/" + route + "?command=pay&account=1001&txn_id=" +
                         txn + "&sum=100");
    r.SetPathVar("PaymentSystemName", route);
    web::ResponseWriter w;
    osmp::UniversalQiwiPush(w, r);
    return w.Body();
  };
  // Defaults to route shopA, the same name the QIWI partner uses.
  auto uzpaynet = [&](const std::string& body, const std::string& route = "shopA") {
    return Call(body, osmp::UniversalUzpaynetPush, route);
  };
  const std::string none = "<transactionState></transactionState>";

  // Universal QIWI partner shopA's payment 77, stored as shopA:77.
  std::string body = qiwiPay("shopA", "77");
  ASSERT_NE(body.find("<result>0</result>"), std::string::npos) << body;
  const std::string qiwiOrder = OrderID("shopA:77", "shopA");
  ASSERT_EQ(core_.count(), 1u);
  // The QIWI order shopA:77 is not found, not listed and not cancelled through the Uzpaynet
  // endpoint.
  body = uzpaynet(Txn("CheckTransactionArguments", "shopA:77"));
  EXPECT_EQ(body, Result("CheckTransactionResult", "303", "Transaction not found", "", CheckRest("", "", "", "")));
  body = uzpaynet(Period("1969-12-31T00:00:00Z", "2100-01-01T00:00:00Z"));
  EXPECT_EQ(body, Statement("0", "Ok", Stamp(body), ""));
  body = uzpaynet(Txn("CancelTransactionArguments", "shopA:77"));
  EXPECT_EQ(body, Result("CancelTransactionResult", "303", "Transaction not exists", Stamp(body), none));
  // No new Uzpaynet id of QIWI's form, so none can later pass for a QIWI payment.
  Perform p;
  p.txn = "shopA:78";
  body = uzpaynet(p.Body());
  // An id containing a colon is refused with 603, so no Uzpaynet order can look like a QIWI one.
  EXPECT_EQ(body, Answer("603", "Request is inccorrect", Stamp(body), ""));
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(Count("payment_system_name = 'shopA'"), "1");
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + qiwiOrder), "1");
  // QIWI still finds its own order: the repeat answers with the stored id and books nothing.
  body = qiwiPay("shopA", "77");
  EXPECT_NE(body.find("<prv_txn>" + qiwiOrder + "</prv_txn><sum>100.00</sum><result>0</result>"), std::string::npos)
      << body;

  // A Uzpaynet payment stored under such an id before: QIWI's payment 90 neither passes for its
  // repeat nor is stored beside it, and Uzpaynet still cancels it.
  const std::string uzpaynetOrder = Order("shopA:90", "1", "shopA");
  body = qiwiPay("shopA", "90");
  // The Uzpaynet order shopA:90 blocks QIWI's payment 90 with an internal error. It is neither a
  // duplicate nor stored beside it, and the core count stays at 1.
  EXPECT_NE(body.find("<prv_txn></prv_txn><sum></sum><result>2</result><comment>Internal error</comment>"),
            std::string::npos)
      << body;
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(Count("transaction_id = 'shopA:90'"), "1");
  body = uzpaynet(Txn("CancelTransactionArguments", "shopA:90"));
  // Uzpaynet still cancels its own shopA:90: state 3 and a second core call.
  EXPECT_EQ(body, Result("CancelTransactionResult", "0", "Success", Stamp(body), "<transactionState>2</transactionState>"));
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + uzpaynetOrder), "3");
  EXPECT_EQ(core_.count(), 2u);
}

TEST_F(SoapOperationsTest, GetStatementListsBookedOrdersOfThePeriod) {
  // 2024-01-31T18:59:59.5Z in nanoseconds, and the bounds around it.
  // Stored in time order, so that the database's order is the same by id or by time.
  Order("Payme:a:b", "1", "Payme", 1.15, "1706727590000000000");
  Order("Payme:r", "1", "Payme", 0.29, "1706727591000000000");
  Order("Payme:cancelled", "3", "Payme", 1, "1706727592000000000");
  Order("Payme:waiting", "2", "Payme", 1, "1706727593000000000");
  Order("Payme:refused", "0", "Payme", 1, "1706727594000000000");
  Order("Payme:abc", "1", "Payme", 7.25, "1706727599500000000");
  // The bounds 18:58:20 and 19:00:00 are 1706727500 and 1706727600 seconds. Orders exactly on
  // either bound are not listed, so both ends are exclusive.
  Order("Payme:on-lower-bound", "1", "Payme", 1, "1706727500000000000");
  Order("Payme:on-upper-bound", "1", "Payme", 1, "1706727600000000000");
  Order("ClickUZ:x", "1", "ClickUZ", 1, "1706727595000000000");
  // Only state 1 Payme orders are listed. "Payme:a:b" loses only its first prefix, and the
  // .5-second order is shown truncated to :59Z.
  const std::string rows = Row("115", "a:b", "2024-01-31T18:59:50Z") + Row("29", "r", "2024-01-31T18:59:51Z") +
                           Row("725", "abc", "2024-01-31T18:59:59Z");
  // The same period written in UTC and at +05:00.
  for (const auto& [from, to] : {std::pair{"2024-01-31T18:58:20Z", "2024-01-31T19:00:00Z"},
                                 std::pair{"2024-01-31T23:58:20+05:00", "2024-02-01T00:00:00+05:00"}}) {
    std::string body = Call(Period(from, to));
    EXPECT_EQ(body, Statement("0", "Ok", Stamp(body), rows)) << from;
  }
  // Bounds with a fraction, the empty period, a missing bound, one beyond 64-bit nanoseconds.
  std::string body = Call(Period("2024-01-31T18:59:59.500000001Z", "2024-01-31T19:00:00Z"));
  EXPECT_EQ(body, Statement("0", "Ok", Stamp(body), ""));
  // A period whose start is after its end is empty rather than an error.
  body = Call(Period("2024-01-31T19:00:00Z", "2024-01-31T18:00:00Z"));
  EXPECT_EQ(body, Statement("0", "Ok", Stamp(body), ""));
  // A missing bound and one past the nanosecond range both answer 414 with an empty stamp.
  EXPECT_EQ(Call(Op("GetStatementArguments", "<dateFrom>2024-01-31T19:00:00Z</dateFrom>")),
            Statement("414", "Inccorrect date format", "", ""));
  EXPECT_EQ(Call(Period("2024-01-31T19:00:00Z", "2300-01-01T00:00:00Z")),
            Statement("414", "Inccorrect date format", "", ""));

  // The universal endpoint lists its route value's orders, ids as stored.
  SetSystems({System("Universal uzpaynet", SoapParams())});
  Order("x", "1", "PartnerA", 2, "1706727596000000000");
  body = Call(Period("2024-01-31T18:58:20Z", "2024-01-31T19:00:00Z"), osmp::UniversalUzpaynetPush, "PartnerA");
  // The universal endpoint lists orders named after the route value, with ids as stored and 2
  // units shown as 200 tiyin.
  EXPECT_EQ(body, Statement("0", "Ok", Stamp(body), Row("200", "x", "2024-01-31T18:59:56Z")));

  // A read that fails is not an empty statement.
  SetSystems({System("Payme", SoapParams())});
  osmp::Init(OpenDeadDB(tdb().Config()));
  EXPECT_EQ(Call(Period("2024-01-31T18:58:20Z", "2024-01-31T19:00:00Z")),
            Statement("102", "Internal error", "", ""));
}

std::string Info(const std::string& clientid) {
  return Op("GetInformationArguments",
            "<parameters><paramKey>clientid</paramKey><paramValue>" + clientid + "</paramValue></parameters>");
}
std::string InfoRest(const std::string& balance) {
  // Error answers still carry the parameters element but with an empty key as well as an empty
  // value.
  return "<parameters><paramKey>" + std::string(balance.empty() ? "" : "balance") + "</paramKey><paramValue>" +
         balance + "</paramValue></parameters>";
}

TEST_F(SoapOperationsTest, GetInformationPerAuthorizationType) {
  // Bob has an external id and carol has none. The balances are converted to tiyin: 12.34 becomes
  // 1234, -5.5 becomes -550 and 0.29 becomes 29.
  AddCustomer(2, 1002, "bob", "ext-2");
  AddCustomer(3, 1003, "carol");
  tdb().Exec("UPDATE accounts SET balance = 12.34 WHERE id = 1001");
  tdb().Exec("UPDATE accounts SET balance = -5.5 WHERE id = 1002");
  tdb().Exec("UPDATE accounts SET balance = 0.29 WHERE id = 1003");
  struct Case {
    const char* type;
    std::string clientid, status, msg, balance;
  } cases[] = {
      {"", "1001", "0", "Success", "1234"},
      {"Account ID", "1002", "0", "Success", "-550"},
      {"Account ID", "1003", "0", "Success", "29"},
      {"Account ID", "12a", "401", "Param ID is inccorrect", ""},
      {"Account ID", "999", "302", "User not found", ""},
      {"Account ID", "", "411", "Param clientid not found", ""},
      {"Login", "bob", "0", "Success", "-550"},
      {"Login", "nobody", "302", "User not found", ""},
      {"External ID", "ext-1", "0", "Success", "1234"},
      {"External ID", "ext-9", "302", "User not found", ""},
      {"account id", "1001", "102", "Internal error", ""},
  };
  for (const auto& c : cases) {
    auto params = SoapParams();
    params[2].second = c.type;
    SetSystems({System("Payme", params)});
    const std::string body = Call(Info(c.clientid));
    EXPECT_EQ(body, Result("GetInformationResult", c.status, c.msg, Stamp(body), InfoRest(c.balance)))
        << c.type << " " << c.clientid;
  }
  // A key in another case is not the client id.
  const std::string body = Call(Op("GetInformationArguments",
                                   "<parameters><paramKey>ClientId</paramKey><paramValue>1001</paramValue></parameters>"));
  EXPECT_EQ(body, Result("GetInformationResult", "411", "Param clientid not found", Stamp(body), InfoRest("")));
}

// A partner's SOAP stack (zeep, from Debian's python3-zeep) through docs/merchant.wsdl against
// the portal's router on a real listener.
TEST_F(SoapTest, StandardSoapClientThroughTheWsdl) {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  const std::string script = (here / "merchant_client.py").string();
  const std::string wsdl = (here / "../../docs/merchant.wsdl").lexically_normal().string();
  ASSERT_TRUE(std::filesystem::exists(wsdl)) << wsdl;

  web::Router router;
  api::mountRoutes(router, api::routingTable());
  web::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, which server.Port() then reports.
  options.port = "0";
  options.handler = router.AsHandler();
  web::Server server(options);
  ASSERT_TRUE(server.Start().has_value());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.Port()) + "/customer_api/callbacks/osmp/payme";

  // Runs the client script with credentials, txn, clientid 1001 and 50000 tiyin. An optional mode
  // runs every operation. Its stdout is parsed as JSON, and empty or non-object output becomes an
  // empty object.
  auto run = [&](const std::string& password, const std::string& txn, const std::string& mode = "") -> boost::json::object {
    support::ProcessOptions po;
    po.inheritEnv = true;
    po.args = {script, wsdl, url, "merchant", password, txn, "1001", "50000"};
    if (!mode.empty()) po.args.push_back(mode);
    // Debian's interpreter, where python3-zeep installs.
    auto res = support::RunProcess("/usr/bin/python3", po, std::chrono::seconds(60));
    EXPECT_EQ(res.status, 0) << res.err << "\n(python3-zeep is needed: apt-get install python3-zeep)";
    auto parsed = boost::json::parse(res.out.empty() ? "{}" : res.out);
    return parsed.is_object() ? parsed.as_object() : boost::json::object{};
  };

  auto first = run("s3cret", "Z1");
  const std::string id = OrderID("Payme:Z1");
  ASSERT_NE(id, "none");
  EXPECT_EQ(first["status"], 0);
  EXPECT_EQ(first["errorMsg"], "Success");
  EXPECT_EQ(Str(first["providerTrnId"]), id);
  EXPECT_TRUE(std::regex_match(Str(first["timeStamp"]),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  EXPECT_EQ(tdb().Scalar("SELECT transaction_time FROM payment_orders WHERE id = " + id), kNoonNanos);
  EXPECT_EQ(tdb().Scalar("SELECT amount FROM payment_orders WHERE id = " + id), "500");

  auto repeat = run("s3cret", "Z1");
  EXPECT_EQ(repeat["status"], 201);
  EXPECT_EQ(Str(repeat["providerTrnId"]), id);

  // Refused credentials: an empty answer, which the client reports as a failure.
  auto refused = run("wrong", "Z2");
  // An empty answer reaches the script as a fault, and nothing reaches the core.
  EXPECT_TRUE(refused.contains("fault"));
  EXPECT_EQ(core_.count(), 1u);

  // Every operation of one transaction, as the partner's stack reads the answers.
  tdb().Exec("UPDATE accounts SET balance = 12.34 WHERE id = 1001");
  auto all = run("s3cret", "Z3", "all");
  ASSERT_FALSE(all.contains("fault")) << boost::json::serialize(all);
  const std::string z3 = OrderID("Payme:Z3");
  auto field = [&](const char* op, const char* name) { return all[op].as_object()[name]; };
  EXPECT_EQ(field("perform", "status"), 0);
  EXPECT_EQ(Str(field("check", "providerTrnId")), z3);
  EXPECT_EQ(Str(field("check", "transactionState")), "1");
  EXPECT_EQ(Str(field("check", "transactionStateErrorMsg")), "Success");
  EXPECT_EQ(field("statement", "status"), 0);
  auto statements = field("statement", "statements").as_array();
  // The statement spans both booked orders, Z1 and Z3, which share the default transaction time.
  // Z3 is listed second.
  ASSERT_EQ(statements.size(), 2u);  // Z1 and Z3, both booked at the same transaction time
  EXPECT_EQ(Str(statements[1].as_object()["amount"]), "50000");
  EXPECT_EQ(Str(statements[1].as_object()["transactionId"]), "Z3");
  EXPECT_EQ(Str(statements[1].as_object()["transactionTime"]), "2024-03-01T07:00:00Z");
  EXPECT_EQ(Str(field("information", "paramKey")), "balance");
  // The balance 12.34 set above reads back as 1234 tiyin.
  EXPECT_EQ(Str(field("information", "paramValue")), "1234");
  EXPECT_EQ(field("cancel", "status"), 0);
  EXPECT_EQ(Str(field("cancel", "errorMsg")), "Success");
  EXPECT_EQ(Str(field("cancel", "transactionState")), "2");
  EXPECT_EQ(Str(field("checkAfter", "transactionState")), "2");
  EXPECT_EQ(Str(field("checkAfter", "transactionStateErrorMsg")), "Canceled");
  // Three core calls: the bookings of Z1 and Z3 and the reversal of Z3. The refused Z2 made none.
  EXPECT_EQ(core_.count(), 3u);  // Z1, Z3 and the reversal of Z3
  server.Close();
}

}  // namespace
