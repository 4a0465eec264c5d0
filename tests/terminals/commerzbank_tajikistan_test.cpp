// Commerzbank Tajikistan against the real database and a stand-in core: signatures, the status of
// each order state, the balance form.
#include <gtest/gtest.h>

#include <regex>

#include "common/crypto.h"
#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Tests blank entries by position: Login at index 0, Password at 1, Payment method ID at 5. With a
// fee of 2.5 percent, a pay of 100 books 97.5.
Params CbtjParams() {
  return {{"Login", "bank"},
          {"Password", "pw"},
          {"Authorization type", "Account ID"},
          {"Internal currency ID", "972"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment method ID", "5"},
          {"Payment fees(Percent)", "2.5"}};
}

std::string Md5(const std::string& s) { return common::crypto::Md5Hex(s); }

// Every answer ends with one element whose name depends on the action: rcpt for pay, info for
// balance, errdesc for status. The date is always the "@" mask that Call substitutes.
std::string Record(const std::string& code, const std::string& action, const std::string& message,
                   const std::string& lastName, const std::string& last) {
  return "<response><code>" + code + "</code><action>" + action + "</action><date>@</date><message>" + message +
         "</message><" + lastName + ">" + last + "</" + lastName + "></response>";
}
std::string PayAnswer(const std::string& code, const std::string& message, const std::string& rcpt = "") {
  return Record(code, "New payment", message, "rcpt", rcpt);
}
std::string BalanceAnswer(const std::string& code, const std::string& message, const std::string& info) {
  return Record(code, "Check balance", message, "info", info);
}
std::string StatusAnswer(const std::string& code, const std::string& action, const std::string& message,
                         const std::string& errdesc) {
  return Record(code, action, message, "errdesc", errdesc);
}

class CbtjTest : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("CommerzbankTajikistan", CbtjParams())});
    AddCustomer(1, 1001, "alice");
  }

  // The body with the answer time, checked for its form, replaced by "@"; "" stays "".
  std::string Call(const std::string& query) {
    web::ResponseWriter w;
    web::Request r = Get("/customer_api/callbacks/osmp/commerzbanktajikistan?" + query);
    osmp::CBTJPush(w, r);
    EXPECT_EQ(w.Status(), 200);
    std::string body = w.Body();
    if (body.empty()) return body;
    EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/xml");
    EXPECT_TRUE(body.starts_with(kHead)) << body;
    body = body.substr(kHead.size());
    // Only a date of the form dd.mm.yyyy hh:mm:ss is masked; any other form stays in the body and
    // fails the comparison.
    static const std::regex date(R"(<date>\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d</date>)");
    return std::regex_replace(body, date, "<date>@</date>");
  }
  std::string PayQuery(const std::string& tranid, const std::string& number = "1001",
                       const std::string& amount = "100") {
    // The pay signature is the MD5 of login, tranid, number and password joined:
    // Md5("bankT11001pw") for tranid T1 on account 1001. The amount is not signed.
    return "action=1&number=" + number + "&tranid=" + tranid + "&amount=" + amount +
           "&sign=" + Md5("bank" + tranid + number + "pw");
  }
  std::string IdOf(const std::string& tranid) {
    // Pay stores the tranid itself as transaction_id, with no prefix; "none" means no order
    // exists.
    return tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = '" + tranid + "'").value_or("none");
  }
};

TEST_F(CbtjTest, EntryAnswers) {
  EXPECT_EQ(Call(""), "");
  EXPECT_EQ(Call("action="), "");
  // "01" and "1%20" show that the action must match exactly, not merely parse as a number. These
  // answers put action before code, unlike Record.
  for (const char* a : {"01", "1%20", "12", "3"}) {
    EXPECT_EQ(Call(std::string("action=") + a),
              "<response><action></action><code>10</code><message>Unsupported action</message></response>")
        << a;
  }
}

TEST_F(CbtjTest, PayBooksTheNetAmountOnceAndChecksTheSignatureFirst) {
  const std::string first = Call(PayQuery("T1"));
  EXPECT_EQ(first, PayAnswer("0", "Operation successful", IdOf("T1")));
  // 100 less the 2.5 percent fee is 97.5, booked in state 1 under commerzbank_tajikistan_push
  // rather than the configured system name.
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(payment_system_name, ' ', amount, ' ', state) FROM payment_orders"),
            "commerzbank_tajikistan_push 97.5 1");
  // A repeat gets code 7 with the first order's id as rcpt.
  EXPECT_EQ(Call(PayQuery("T1")), PayAnswer("7", "Payment with transaction_id: T1, already exists", IdOf("T1")));
  // A wrong signature is refused before the duplicate test.
  EXPECT_EQ(Call("action=1&number=1001&tranid=T1&amount=100&sign=" + Md5("x")), PayAnswer("3", "failed sign"));
  // Only the first pay reached the core; neither the duplicate nor the badly signed request was
  // sent.
  EXPECT_EQ(core_.count(), 1u);
}

TEST_F(CbtjTest, Signatures) {
  // Adjacent literals join, so this is Md5("bankT21001pw").
  const std::string good = Md5("bank" "T2" "1001" "pw");
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex, a signature without credentials and one with swapped fields are all refused.
  // The balance signature covers login, password, then number, and one made for 1001 does not
  // cover 1002. An untouched balance shows as 0E+00.
  const std::pair<std::string, std::string> cases[] = {
      {"action=1&number=1001&tranid=T2&amount=100&sign=" + upper, PayAnswer("3", "failed sign")},
      {"action=1&number=1001&tranid=T2&amount=100&sign=" + Md5("T21001"), PayAnswer("3", "failed sign")},
      {"action=1&number=1001&tranid=T2&amount=100&sign=" + Md5("bank1001T2pw"), PayAnswer("3", "failed sign")},
      {"action=5&number=1001&sign=" + Md5("bankpw1001"), BalanceAnswer("0", "Operation successful", "0E+00")},
      {"action=5&number=1001&sign=" + Md5("bank1001pw"), BalanceAnswer("3", "Fail", "failed sign")},
      {"action=5&number=1002&sign=" + Md5("bankpw1001"), BalanceAnswer("3", "Fail", "failed sign")},
  };
  for (const auto& [query, answer] : cases) EXPECT_EQ(Call(query), answer) << query;

  // Credentials not both configured: no signature is accepted, not even one over the empty texts.
  for (int blank : {0, 1}) {
    auto params = CbtjParams();
    params[blank].second = "";
    SetSystems({System("CommerzbankTajikistan", params)});
    // The signatures are built from exactly what is configured, blank included, and are still
    // refused.
    const std::string login = params[0].second, pw = params[1].second;
    EXPECT_EQ(Call("action=1&number=1001&tranid=T3&amount=100&sign=" + Md5(login + "T31001" + pw)),
              PayAnswer("3", "failed sign"));
    EXPECT_EQ(Call("action=5&number=1001&sign=" + Md5(login + pw + "1001")), BalanceAnswer("3", "Fail", "failed sign"));
  }
  // None of the queries above was booked or sent.
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(CbtjTest, PayFailures) {
  // Each row adds one field, so each answer names the first failing check: number, tranid and
  // amount present, then amount a positive number, then sign present. The last two rows are
  // validly signed, so their answers come from the account lookup.
  const std::pair<std::string, std::string> cases[] = {
      {"action=1", PayAnswer("3", "Url Param &#39;number&#39; is missing")},
      {"action=1&number=1001", PayAnswer("3", "Url Param &#39;tranid&#39; is missing")},
      {"action=1&number=1001&tranid=1", PayAnswer("3", "Url Param &#39;amount&#39; is missing")},
      {"action=1&number=1001&tranid=1&amount=abc", PayAnswer("3", "invalid number &#34;abc&#34;")},
      {"action=1&number=1001&tranid=1&amount=-1", PayAnswer("3", "amount &#34;-1&#34; is not above 0")},
      {"action=1&number=1001&tranid=1&amount=5", PayAnswer("3", "Url Param &#39;sign&#39; is missing")},
      {PayQuery("1", "999"), PayAnswer("3", "Account with ID: 999, not found")},
      {PayQuery("1", "x"), PayAnswer("3", "Account ID (number) have invalid format")},
  };
  for (const auto& [query, answer] : cases) EXPECT_EQ(Call(query), answer) << query;
  auto params = CbtjParams();
  // With the payment method ID blank, the system stays enabled, but the booking is answered as an
  // internal error.
  params[5].second = "";
  SetSystems({System("CommerzbankTajikistan", params)});
  EXPECT_EQ(Call(PayQuery("1")), PayAnswer("3", "Internal error"));
  SetSystems({});
  EXPECT_EQ(Call(PayQuery("1")), PayAnswer("3", "Payment system disabled"));
  EXPECT_EQ(Count(), "0");
}

TEST_F(CbtjTest, StatusReportsTheOrdersState) {
  // State 1 gives code 0, 2 gives pending code 2, and 0, 3 or NULL all give failed code 3. errdesc
  // echoes the tranid, "s" followed by the state.
  const std::pair<const char*, std::string> states[] = {
      {"1", StatusAnswer("0", "Check payment status", "Payment successful", "s1")},
      {"2", StatusAnswer("2", "Check payment status", "Payment pending", "s2")},
      {"0", StatusAnswer("3", "Check payment status", "Payment failed", "s0")},
      {"3", StatusAnswer("3", "Check payment status", "Payment failed", "s3")},
      {"NULL", StatusAnswer("3", "Check payment status", "Payment failed", "sNULL")},
  };
  for (const auto& [state, answer] : states) {
    const std::string tranid = std::string("s") + state;
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, amount, "
               "iso_currency_code, state) VALUES (1, 'commerzbank_tajikistan_push', '" + tranid + "', 1001, 5, 972, " +
               state + ")");
    EXPECT_EQ(Call("action=2&tranid=" + tranid), answer) << state;
  }
  EXPECT_EQ(Call("action=2"), StatusAnswer("6", "", "Url Param &#39;tranid&#39; is missing", "Tranid error"));
  const std::string none = Call("action=2&tranid=nope");
  // For an unknown tranid, only the start and end are pinned; the message between them is not
  // compared.
  EXPECT_TRUE(none.starts_with("<response><code>6</code><action></action>")) << none;
  EXPECT_TRUE(none.ends_with("<errdesc>Tranid error</errdesc></response>")) << none;
  SetSystems({});
  EXPECT_EQ(Call("action=2&tranid=s1"),
            StatusAnswer("3", "", "Payment system disabled", "Settings with group_id: 0 not found"));
}

TEST_F(CbtjTest, BalanceForms) {
  const std::pair<const char*, std::string> cases[] = {
      {"150", "1.5E+02"}, {"0", "0E+00"}, {"-12.5", "-1.25E+01"}, {"0.05", "5E-02"}, {"1234.567", "1.234567E+03"},
  };
  const std::string query = "action=5&number=1001&sign=" + Md5("bankpw1001");
  for (const auto& [stored, shown] : cases) {
    tdb().Exec(std::string("UPDATE accounts SET balance = ") + stored + " WHERE id = 1001");
    EXPECT_EQ(Call(query), BalanceAnswer("0", "Operation successful", shown)) << stored;
  }
  // An unknown account is named in the message with an empty info. A missing parameter instead
  // puts Fail in the message and the error in info.
  EXPECT_EQ(Call("action=5&number=999&sign=" + Md5("bankpw999")),
            BalanceAnswer("3", "Account with ID: 999, not found", ""));
  EXPECT_EQ(Call("action=5&sign=x"), BalanceAnswer("3", "Fail", "Url Param &#39;number&#39; is missing"));
  EXPECT_EQ(Call("action=5&number=1001"), BalanceAnswer("3", "Fail", "Url Param &#39;sign&#39; is missing"));
  // With the signed account deleted, the answer is the generic "failed to get balance", not "not
  // found".
  tdb().Exec("DELETE FROM accounts WHERE id = 1001");
  EXPECT_EQ(Call(query), BalanceAnswer("3", "Fail", "failed to get balance"));
}

}  // namespace
