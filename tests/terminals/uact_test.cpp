// The uact protocol (KassiraNet, Unikassa, PSCB, PSCB EC) against the real database and a
// stand-in core.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;

// Builds the settings in a fixed order; SettingsRefusals edits index 4, the "Payment method ID"
// entry, so reordering would break that test. The defaults match kAuth, and the PSCB systems get
// empty credentials so they need no duser or dpass.
Params UactParams(const std::string& login = "term", const std::string& password = "Secret") {
  return {{"Login", login},
          {"Password", password},
          {"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "5"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "3"}};
}

struct Answer {
  std::string body, contentType;
};

// Runs the handler directly on a GET request. Every reply, refusals included, must come back as
// HTTP 200, because the outcome is carried in the body's status code.
Answer Call(web::Handler h, const std::string& query) {
  web::Request r = Get("/customer_api/callbacks/osmp/x?" + query);
  web::ResponseWriter w;
  h(w, r);
  EXPECT_EQ(w.Status(), 200);
  return {w.Body(), w.Header().Get("Content-Type")};
}

class UactTest : public OsmpTest {
 protected:
  // KassiraNet, PSCB and PSCB EC are set up here, but Unikassa is not, so SettingsRefusals starts
  // with Unikassa disabled. Customer 1001 is the cid used by every test.
  void SetUp() override {
    OsmpTest::SetUp();
    // If the base setup failed fatally, stop here so the systems and the customer are not written
    // on top of it.
    if (HasFatalFailure()) return;
    SetSystems({System("KassiraNet", UactParams()), System("PSCB", UactParams("", "")),
                System("PSCB EC", UactParams("", ""))});
    AddCustomer(1, 1001, "alice");
  }
};

constexpr const char* kAuth = "&duser=term&dpass=Secret";

// The table shows the order of checks: uact, cid, duser and dpass must be present; then the
// password is matched case-sensitively; then the subscriber is looked up before the uact value or
// the cid format is judged. For payments, sum is checked before trans and term, and only a
// positive, dot-decimal sum is accepted.
TEST_F(UactTest, Answers) {
  struct Case {
    const char* name;
    std::string query, body;
  } cases[] = {
      {"no uact", "cid=1001", "status=-3&message=Параметр 'uact' не найден"},
      {"no cid", "uact=get_info", "status=-3&message=Параметр 'cid' не найден"},
      {"no duser", "uact=get_info&cid=1001", "status=-3&message=Параметр 'duser' не найден"},
      {"no dpass", "uact=get_info&cid=1001&duser=term", "status=-3&message=Параметр 'dpass' не найден"},
      {"password in another case", "uact=get_info&cid=1001&duser=term&dpass=secret",
       "status=-3&message=Логин или пароль не верны"},
      {"unknown subscriber, any uact", std::string("uact=nothing&cid=999") + kAuth,
       "status=-1&message=Пользователь не найден"},
      {"cid not a number", std::string("uact=get_info&cid=abc") + kAuth, "status=-3&message=Параметр 'cid' не число"},
      {"uact in capitals", std::string("uact=GET_INFO&cid=1001") + kAuth,
       "status=-4&message=Недопустимое значение параметра uact"},
      {"get_info", std::string("uact=get_info&cid=1001") + kAuth, "status=0"},
      {"no sum", std::string("uact=payment&cid=1001&trans=1&term=2") + kAuth, "status=-5&message=Параметр 'sum' не найден"},
      {"decimal comma", std::string("uact=payment&cid=1001&sum=150,50&trans=1&term=2") + kAuth,
       "status=-5&message=Параметр 'sum' не число"},
      {"zero sum", std::string("uact=payment&cid=1001&sum=0&trans=1&term=2") + kAuth,
       "status=-5&message=Параметр 'sum' не число"},
      {"negative sum", std::string("uact=payment&cid=1001&sum=-5&trans=1&term=2") + kAuth,
       "status=-5&message=Параметр 'sum' не число"},
      {"no trans", std::string("uact=payment&cid=1001&sum=5&term=2") + kAuth,
       "status=-3&message=Параметр 'trans' не найден"},
      {"no term", std::string("uact=payment&cid=1001&sum=5&trans=1") + kAuth,
       "status=-3&message=Параметр 'term' не найден"},
  };
  // The case name is streamed into each expectation so a failure names its row. The content type
  // is expected exactly as "plain/text".
  for (const auto& c : cases) {
    const Answer a = Call(osmp::KassiraNetPush, c.query);
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.contentType, "plain/text") << c.name;
  }
  // No refusal may book a payment order or reach the core.
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(UactTest, PaymentBooksOnceUnderItsPrefix) {
  // summa echoes the sum as sent. The stored id is the prefix plus trans and term joined together,
  // here "12" and "345", and the amount is net of the 3% fee: 150.5 × 0.97 = 145.985.
  EXPECT_EQ(Call(osmp::KassiraNetPush, std::string("uact=payment&cid=1001&sum=150.5&trans=12&term=345") + kAuth).body,
            "status=0&summa=150.5");
  auto rows = tdb().Query("SELECT transaction_id, amount, iso_currency_code, state FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "KassiraNet:12345");
  EXPECT_EQ(*rows[0][1], "145.99");  // 145.985 to the hundredth
  EXPECT_EQ(*rows[0][2], "643");
  EXPECT_EQ(*rows[0][3], "1");
  ASSERT_EQ(core_.count(), 1u);
  // The core receives the method taken from the "Payment method ID" setting.
  EXPECT_EQ(boost::json::parse(core_.last().body).at("method").as_int64(), 5);

  // The same joined id from other numbers with another sum: another payment, refused, nothing
  // booked.
  EXPECT_EQ(Call(osmp::KassiraNetPush, std::string("uact=payment&cid=1001&sum=1&trans=123&term=45") + kAuth).body,
            "status=-3&message=Параметры 'trans' и 'term' принадлежат другому платежу");
  // trans 123 with term 45 joins to the same 12345 as the first payment, so the different sum is
  // refused and the core is not called again.
  EXPECT_EQ(core_.count(), 1u);

  // PSCB and PSCB EC store no prefix, each under its own name; neither asks for credentials.
  EXPECT_EQ(Call(osmp::PSCBPush, "uact=payment&cid=1001&sum=200&trans=7&term=8").body, "status=0&summa=200");
  EXPECT_EQ(Call(osmp::PSCBECPush, "uact=payment&cid=1001&sum=200&trans=7&term=8").body, "status=0&summa=200");
  // 200 × 0.97 = 194. Both rows share id 78 and coexist because each is stored under its own
  // system name.
  EXPECT_EQ(Count("transaction_id = '78' AND amount = 194"), "2");
}

TEST_F(UactTest, SettingsRefusals) {
  // Unikassa has no settings; they carry no content type of their own.
  const Answer disabled = Call(osmp::UnikassaPush, "uact=get_info&cid=1001");
  EXPECT_EQ(disabled.body, "status=-100&message=Платежная система отключена");
  EXPECT_EQ(disabled.contentType, "");

  // A non-numeric payment method makes the whole settings set invalid.
  auto bad = UactParams();
  bad[4].second = "five";
  SetSystems({System("Unikassa", bad)});
  EXPECT_EQ(Call(osmp::UnikassaPush, "uact=get_info&cid=1001").body,
            "status=-100&message=Недопустимые настройки платежной системы");

  // Half a credential pair refuses every request, whatever it carries.
  SetSystems({System("Unikassa", UactParams("term", ""))});
  EXPECT_EQ(Call(osmp::UnikassaPush, "uact=payment&cid=1001&sum=1&trans=1&term=1&duser=term&dpass=").body,
            "status=-3&message=Логин или пароль не верны");
  EXPECT_EQ(Count(), "0");
}

}  // namespace
