// Sberbank V3 against the real database and a stand-in core: the windows-1251 check, the
// payment with its two dates, the Basic check of the entry.
#include <gtest/gtest.h>

#include <regex>

#include "common/crypto.h"
#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;

// Payment answers and the Basic refusal start with this head; check answers start with the
// windows-1251 head below. Every expected body is compared byte for byte, so both heads must match
// the handler's output exactly.
const std::string kUtf8Head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kCp1251Head = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n";

// Tests overwrite settings by position: index 0 is the authorization type and index 2 the payment
// method. The 2 per cent fee is why a payment of AMOUNT=100 is booked as 98.
Params V3Params() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "2"}};
}

// The defaults describe an error answer: empty FIO and ADDRESS but ACCOUNT_BALANCE still "0", so
// "User not found" is expected as a full response with a zero balance.
std::string Check(const std::string& code, const std::string& msg, const std::string& fio = "",
                  const std::string& address = "", const std::string& balance = "0") {
  return kCp1251Head + "<response><CODE>" + code + "</CODE><MESSAGE>" + msg + "</MESSAGE><FIO>" + fio +
         "</FIO><ADDRESS>" + address + "</ADDRESS><ACCOUNT_BALANCE>" + balance + "</ACCOUNT_BALANCE></response>";
}

// Error answers keep both date elements and leave them empty; only a booked payment fills REG_DATE
// and SYS_DATE.
std::string Pay(const std::string& code, const std::string& msg, const std::string& reg = "",
                const std::string& sys = "") {
  return kUtf8Head + "<response><CODE>" + code + "</CODE><MESSAGE>" + msg + "</MESSAGE><REG_DATE>" + reg +
         "</REG_DATE><SYS_DATE>" + sys + "</SYS_DATE></response>";
}

struct Reply {
  std::string contentType;
  std::string body;
};

class SberbankV3Test : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("SberbankV3", V3Params())});
    AddCustomer(1, 1001, "alice");
  }

  // The status is expected to be 200 for every request, refusals and empty answers included. The
  // Content-Type is returned so tests can tell the cp1251 check answer from the application/xml
  // payment answer.
  Reply Call(const std::string& query, const std::string& authorization = "") {
    web::Headers h;
    if (!authorization.empty()) h.Set("Authorization", authorization);
    web::Request r("GET", "/customer_api/callbacks/osmp/sberbankv3?" + query, h, "", "127.0.0.1:40000");
    web::ResponseWriter w;
    osmp::SberbankV3Push(w, r);
    EXPECT_EQ(w.Status(), 200);
    return {w.FinalHeaders().Get("Content-Type"), w.Body()};
  }
  std::string Body(const std::string& query) { return Call(query).body; }
};

TEST_F(SberbankV3Test, CheckAnswersNameAddressAndBalanceInWindows1251) {
  tdb().Exec("UPDATE users SET full_name = 'Иван', actual_address = 'A&B' WHERE id = 1");
  tdb().Exec("UPDATE accounts SET balance = 1234.567 WHERE id = 1001");
  Reply r = Call("ACTION=check&ACCOUNT=1001");
  EXPECT_EQ(r.contentType, "text/xml; charset=cp1251");
  // Pins the windows-1251 head at 46 bytes, newline included, so a changed head fails here rather
  // than in every body comparison.
  ASSERT_EQ(kCp1251Head.size(), 46u);
  // The name is expected as its windows-1251 bytes, the ampersand as &amp;, and the balance
  // 1234.567 rounded to 1234.57.
  EXPECT_EQ(r.body, Check("0", "OK", "\xC8\xE2\xE0\xED", "A&amp;B", "1234.57"));

  // A name windows-1251 cannot carry: the head alone.
  tdb().Exec("UPDATE users SET full_name = 'Ivan \xF0\x9F\x98\x80' WHERE id = 1");
  r = Call("ACTION=check&ACCOUNT=1001");
  EXPECT_EQ(r.contentType, "text/xml; charset=cp1251");
  // When the name cannot be encoded, the answer is the XML head alone, with no response element
  // and the same content type.
  EXPECT_EQ(r.body, kCp1251Head);
}

TEST_F(SberbankV3Test, BalanceForms) {
  const std::pair<const char*, std::string> cases[] = {
      {"1234.567", "1234.57"}, {"10", "10"},           {"10.5", "10.5"},         {"2500000", "2.5e+06"},
      {"1000000", "1e+06"},    {"-0.004", "-0"},       {"1234567.891", "1.23456789e+06"},
      {"0", "0"},
  };
  // As the cases show, balances are rounded to two decimals, trailing zeros are dropped, and
  // exponent form starts at a million: 1234567.891 becomes 1.23456789e+06 and -0.004 becomes -0.
  for (const auto& [stored, shown] : cases) {
    tdb().Exec(std::string("UPDATE accounts SET balance = ") + stored + " WHERE id = 1001");
    EXPECT_EQ(Body("ACTION=check&ACCOUNT=1001"), Check("0", "OK", "Customer alice", "", shown)) << stored;
  }
}

// The cases fix the order of checks. ACCOUNT comes first and is looked up before PAY_ID (code 5).
// Then PAY_DATE (code 6) is checked before AMOUNT (code 4). An AMOUNT that is not a positive
// finite number, such as 1,5, 0, -5 or 1e999, reads as "not found".
TEST_F(SberbankV3Test, AnswersByRequestClass) {
  struct Case {
    const char* name;
    std::string query;
    std::string answer;
  } cases[] = {
      {"no ACTION", "ACCOUNT=1001", ""},
      {"empty ACTION", "ACTION=&ACCOUNT=1001", ""},
      {"ACTION in other case", "ACTION=CHECK&ACCOUNT=1001", ""},
      {"other ACTION", "ACTION=Payment&ACCOUNT=1001", ""},
      {"check: no ACCOUNT", "ACTION=check", Check("3", "Url Param &#39;ACCOUNT&#39; is missing")},
      {"check: unknown", "ACTION=check&ACCOUNT=999", Check("3", "User not found")},
      {"check: not a number", "ACTION=check&ACCOUNT=x1", Check("3", "Account ID have invalid format")},
      {"pay: no ACCOUNT", "ACTION=payment&PAY_ID=1", Pay("3", "Url Param &#39;ACCOUNT&#39; is missing")},
      {"pay: unknown before PAY_ID", "ACTION=payment&ACCOUNT=999", Pay("3", "User not found")},
      {"pay: not a number", "ACTION=payment&ACCOUNT=x&PAY_ID=1", Pay("3", "Account ID have invalid format")},
      {"pay: PAY_ID first", "ACTION=payment&ACCOUNT=1001", Pay("5", "Url Param &#39;PAY_ID&#39; is missing")},
      {"pay: no PAY_DATE", "ACTION=payment&ACCOUNT=1001&PAY_ID=1&AMOUNT=5",
       Pay("6", "Url Param &#39;PAY_DATE&#39; is missing")},
      {"pay: no AMOUNT", "ACTION=payment&ACCOUNT=1001&PAY_ID=1&PAY_DATE=x",
       Pay("4", "Url Param &#39;AMOUNT&#39; is missing")},
      {"pay: AMOUNT not a number", "ACTION=payment&ACCOUNT=1001&PAY_ID=1&PAY_DATE=x&AMOUNT=1,5",
       Pay("4", "Param &#39;AMOUNT&#39; not found")},
      {"pay: AMOUNT zero", "ACTION=payment&ACCOUNT=1001&PAY_ID=1&PAY_DATE=x&AMOUNT=0",
       Pay("4", "Param &#39;AMOUNT&#39; not found")},
      {"pay: AMOUNT negative", "ACTION=payment&ACCOUNT=1001&PAY_ID=1&PAY_DATE=x&AMOUNT=-5",
       Pay("4", "Param &#39;AMOUNT&#39; not found")},
      {"pay: AMOUNT infinite", "ACTION=payment&ACCOUNT=1001&PAY_ID=1&PAY_DATE=x&AMOUNT=1e999",
       Pay("4", "Param &#39;AMOUNT&#39; not found")},
  };
  // ACTION must be exactly "check" or "payment". Anything else, CHECK included, gets an empty
  // body.
  for (const auto& c : cases) EXPECT_EQ(Body(c.query), c.answer) << c.name;

  // Unsupported authorisation type, then a bad integer setting, then no settings at all.
  auto params = V3Params();
  // Only the exact text "Account ID" is taken as an authorization type; the lower-case form makes
  // both actions answer -1.
  params[0].second = "account id";
  SetSystems({System("SberbankV3", params)});
  EXPECT_EQ(Body("ACTION=check&ACCOUNT=1001"), Check("-1", "Internal error"));
  EXPECT_EQ(Body("ACTION=payment&ACCOUNT=1001&PAY_ID=1&PAY_DATE=x&AMOUNT=5"), Pay("-1", "Internal error"));
  params = V3Params();
  // An empty payment method breaks only payments, before ACCOUNT is even read. The check answer at
  // 134 still succeeds.
  params[2].second = "";
  SetSystems({System("SberbankV3", params)});
  EXPECT_EQ(Body("ACTION=payment&PAY_ID=1"), Pay("-1", "Internal error"));  // before ACCOUNT
  EXPECT_EQ(Body("ACTION=check&ACCOUNT=1001"), Check("0", "OK", "Customer alice"));
  // With no systems configured, check names the disabled system in windows-1251, while payment
  // answers a plain internal error in application/xml.
  SetSystems({});
  Reply r = Call("ACTION=check&ACCOUNT=1001");
  EXPECT_EQ(r.contentType, "text/xml; charset=cp1251");
  EXPECT_EQ(r.body, Check("-1", "Payment system disabled"));
  r = Call("ACTION=payment&ACCOUNT=1001&PAY_ID=1&PAY_DATE=x&AMOUNT=5");
  EXPECT_EQ(r.contentType, "application/xml");
  EXPECT_EQ(r.body, Pay("-1", "Internal error"));

  // None of the refusals above may store an order or reach the core.
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(SberbankV3Test, BasicCheck) {
  auto params = V3Params();
  params.push_back({"Login", "bank"});
  params.push_back({"Password", "pw"});
  SetSystems({System("SberbankV3", params)});
  // The refusal is code 7 in the UTF-8 form, for every action, even a missing ACTION, which
  // without credentials configured gets an empty body.
  const std::string failed = kUtf8Head + "<response><CODE>7</CODE><MESSAGE>Basic auth failed</MESSAGE></response>";
  const std::string good = "Basic " + common::crypto::Base64Encode("bank:pw");
  // Each query is refused both with no header and with a wrong password.
  for (const char* query : {"ACTION=check&ACCOUNT=1001", "ACCOUNT=1001", "ACTION=payment"}) {
    Reply r = Call(query);
    EXPECT_EQ(r.contentType, "application/xml");
    EXPECT_EQ(r.body, failed) << query;
    EXPECT_EQ(Call(query, "Basic " + common::crypto::Base64Encode("bank:wrong")).body, failed) << query;
  }
  EXPECT_EQ(Call("ACTION=check&ACCOUNT=1001", good).body, Check("0", "OK", "Customer alice"));

  // Half a credential pair refuses rather than admitting everyone.
  params.back().second = "";
  SetSystems({System("SberbankV3", params)});
  EXPECT_EQ(Call("ACTION=check&ACCOUNT=1001").body, failed);
}

TEST_F(SberbankV3Test, PaymentBooksOnceUnderThePrefixedId) {
  Reply r = Call("ACTION=payment&ACCOUNT=1001&PAY_ID=77&PAY_DATE=13.05.2024+10%3A00&AMOUNT=100");
  EXPECT_EQ(r.contentType, "application/xml");
  // The prefix and suffix are checked exactly. SYS_DATE echoes the decoded PAY_DATE, with "+"
  // becoming a space and %3A a colon, while REG_DATE is generated and checked only by form.
  const std::string head = kUtf8Head + "<response><CODE>0</CODE><MESSAGE></MESSAGE><REG_DATE>";
  const std::string tail = "</REG_DATE><SYS_DATE>13.05.2024 10:00</SYS_DATE></response>";
  ASSERT_TRUE(r.body.starts_with(head) && r.body.ends_with(tail)) << r.body;
  // REG_DATE is whatever lies between the fixed head and tail.
  const std::string reg = r.body.substr(head.size(), r.body.size() - head.size() - tail.size());
  EXPECT_TRUE(std::regex_match(reg, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)"))) << reg;

  auto rows = tdb().Query("SELECT payment_system_name, transaction_id, amount, state FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "SberbankV3");
  // The stored transaction id is the system name, a colon, then PAY_ID. The stored amount is 100
  // less the 2 per cent fee, which is 98.
  EXPECT_EQ(*rows[0][1], "SberbankV3:77");
  EXPECT_EQ(*rows[0][2], "98");
  EXPECT_EQ(*rows[0][3], "1");
  EXPECT_EQ(core_.count(), 1u);

  // The repeat: its own code, empty dates, nothing booked.
  EXPECT_EQ(Body("ACTION=payment&ACCOUNT=1001&PAY_ID=77&PAY_DATE=x&AMOUNT=100"), Pay("8", "Transaction is duplicate"));
  // The duplicate answer made no second core call.
  EXPECT_EQ(core_.count(), 1u);

  // Another protocol's transaction 78 is no duplicate of PAY_ID 78.
  tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, amount, "
             "iso_currency_code, state) VALUES (1, 'SberbankV3', '78', 1001, 5, 643, 1)");
  // The earlier row stores the bare id "78", so the prefixed id "SberbankV3:78" is new and PAY_ID
  // 78 books even with an unparsable PAY_DATE. The offset is the head plus the 10 characters of
  // "<response>", so CODE must open the response.
  EXPECT_EQ(Body("ACTION=payment&ACCOUNT=1001&PAY_ID=78&PAY_DATE=not+a+date&AMOUNT=5").find("<CODE>0</CODE>"),
            kUtf8Head.size() + 10);
  EXPECT_EQ(core_.count(), 2u);
}

}  // namespace
