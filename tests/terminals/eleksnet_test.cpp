// The Eleksnet protocol against the real database and a stand-in core.
#include <gtest/gtest.h>

#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"
#include "terminals/gateway_requests.h"

namespace {

using namespace osmptest;

// The defaults are credentials ek/Pw; index [3] is the payment method, which the Settings test
// clears.
Params EleksnetParams(const std::string& login = "ek", const std::string& password = "Pw") {
  return {{"Login", login},
          {"Password", password},
          {"Internal currency ID", "643"},
          {"Payment method ID", "6"},
          {"Turn on inet after payment(1,0)", "0"},
          {"Payment fees(Percent)", "2"}};
}

class EleksnetTest : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("Eleksnet v3.5", EleksnetParams())});
    AddCustomer(1, 1001, "alice");
  }

  // Every answer uses status 200; the content type is reported only when the caller asks for it.
  std::string Call(const std::string& body, std::string* contentType = nullptr) {
    web::Request r = Post("/customer_api/callbacks/osmp/eleksnet", body);
    web::ResponseWriter w;
    osmp::EleksnetPush(w, r);
    EXPECT_EQ(w.Status(), 200);
    if (contentType) *contentType = w.Header().Get("Content-Type");
    return w.Body();
  }
};

// These credentials match the default settings and are put in front of request bodies.
const std::string kAuth = "username=ek&password=Pw&";
const std::string kPaid = "ans_code=00&message=Платёж разрешён/успешная операция";

TEST_F(EleksnetTest, Answers) {
  // Checks run in order: body, username, password, the credential pair, type, then reqid. The
  // subscriber is looked up before type is validated, so an unknown reqid answers 48 even when the
  // type is invalid.
  struct Case {
    const char* name;
    std::string body, answer;
  } cases[] = {
      {"empty body", "", "ans_code=49&message=Пустое тело запроса"},
      {"no username", "type=1&reqid=1001", "ans_code=49&message=Param 'username' not found"},
      {"no password", "username=ek&type=1&reqid=1001", "ans_code=49&message=Param 'password' not found"},
      {"wrong password", "username=ek&password=pw&type=1&reqid=1001", "ans_code=49&message=Неверная связка login, password"},
      {"no type", kAuth + "reqid=1001", "ans_code=49&message=Параметр 'type' не найден"},
      {"no reqid", kAuth + "type=1", "ans_code=49&message=Параметр 'reqid' не найден"},
      {"reqid not a number", kAuth + "type=1&reqid=abc", "ans_code=49&message=Параметр 'reqid' не число"},
      {"unknown subscriber before type", kAuth + "type=5&reqid=999", "ans_code=48&message=Пользователь не найден"},
      {"invalid type", kAuth + "type=5&reqid=1001", "ans_code=49&message=Недопустимое значение параметра type"},
      {"check", kAuth + "type=1&reqid=1001", "ans_code=00&nsid=1001&message=Успешно"},
      {"no termid", kAuth + "TYPE=11&reqid=1001&reqno=2&reqdt=3&summa=500",
       "ans_code=49&message=Параметр 'termid' не найден"},
      {"no reqdt", kAuth + "type=11&reqid=1001&termid=1&reqno=2&summa=500",
       "ans_code=49&message=Параметр 'reqdt' не найден"},
      {"no summa", kAuth + "type=11&reqid=1001&termid=1&reqno=2&reqdt=3", "ans_code=49&message=Параметр 'summa' не найден"},
      {"summa with a point", kAuth + "type=11&reqid=1001&termid=1&reqno=2&reqdt=3&summa=5.00",
       "ans_code=49&message=Параметр 'summa' не число"},
      {"summa signed", kAuth + "type=11&reqid=1001&termid=1&reqno=2&reqdt=3&summa=+500",
       "ans_code=49&message=Параметр 'summa' не число"},
      {"summa zero", kAuth + "type=11&reqid=1001&termid=1&reqno=2&reqdt=3&summa=0",
       "ans_code=49&message=Параметр 'summa' не число"},
  };
  for (const auto& c : cases) {
    std::string type;
    EXPECT_EQ(Call(c.body, &type), c.answer) << c.name;
    // Every answer is form-style text sent with content type "plain/text".
    EXPECT_EQ(type, "plain/text") << c.name;
  }
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(EleksnetTest, PayBooksOnceLessTheFee) {
  const std::string pay = kAuth + "type=11&reqid=1001&termid=T1&reqno=42&reqdt=2024-03-01 12:00:00&summa=500";
  EXPECT_EQ(Call(pay), kPaid);
  auto rows = tdb().Query("SELECT id, transaction_id, amount, state FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  // The transaction id joins termid, reqno and reqdt: "T1" + "42" + "2024-03-01 12:00:00".
  EXPECT_EQ(*rows[0][1], "T1422024-03-01 12:00:00");
  // A summa of 500 is stored as 4.9, that is 5.00 less the 2% fee, so summa is counted in
  // hundredths.
  EXPECT_EQ(*rows[0][2], "4.9");
  EXPECT_EQ(*rows[0][3], "1");
  // The repeat names the first order and books nothing; one with another sum is not told it was
  // paid. The duplicate test comes before the sum is read, so a sum that does not read, or that
  // no payment may carry, gets the duplicate answer.
  const std::string duplicate = "ans_code=00&ansid=" + *rows[0][0] + "&message=Платёж разрешён/успешная операция";
  EXPECT_EQ(Call(pay), duplicate);
  // The same transaction with another sum answers 45 instead of claiming it was paid.
  EXPECT_EQ(Call(kAuth + "type=11&reqid=1001&termid=T1&reqno=42&reqdt=2024-03-01 12:00:00&summa=900"),
            "ans_code=45&message=Internal error");
  for (const std::string summa : {"&summa=5.00", "&summa=abc", "&summa=999999999999999", ""}) {
    EXPECT_EQ(Call(kAuth + "type=11&reqid=1001&termid=T1&reqno=42&reqdt=2024-03-01 12:00:00" + summa), duplicate)
        << summa;
  }
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(core_.count(), 1u);
}

// A repeat of a paid transaction for another subscriber is refused whatever its summa: without a
// summa that reads, only the subscriber can be compared, and it differs.
TEST_F(EleksnetTest, RepeatForAnotherSubscriberIsRefusedWhateverItsSumma) {
  AddCustomer(2, 1002, "bob");
  // Both subscribers share termid, reqno and reqdt, so they share one transaction id and only
  // reqid differs.
  const std::string head = kAuth + "type=11&termid=T3&reqno=9&reqdt=d";
  EXPECT_EQ(Call(head + "&reqid=1001&summa=500"), kPaid);
  for (const std::string summa : {"", "&summa=0", "&summa=abc", "&summa=500", "&summa=99999999999999"}) {
    EXPECT_EQ(Call(head + "&reqid=1002" + summa), "ans_code=45&message=Internal error") << summa;
  }
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(core_.count(), 1u);
}

// A repeat of a payment the core refused is no duplicate: a bad sum does not turn it into one.
TEST_F(EleksnetTest, RepeatOfARefusedPaymentWithABadSummaIsNoDuplicate) {
  core_.SetDefault(support::Reply::Json(R"({"error":"no"})", 400));
  const std::string head = kAuth + "type=11&reqid=1001&termid=T2&reqno=7&reqdt=d";
  EXPECT_EQ(Call(head + "&summa=500"), "ans_code=45&message=Internal error");
  // The refused order is not a duplicate, and the repeat with an unreadable summa adds no row and
  // sends nothing to the core.
  EXPECT_EQ(Call(head + "&summa=abc"), "ans_code=45&message=Internal error");
  EXPECT_EQ(Count(), "1");
  EXPECT_EQ(core_.count(), 1u);
}

TEST_F(EleksnetTest, Settings) {
  SetSystems({});
  std::string type = "?";
  // With the system off, the answer still has status 200 but the content type is left empty.
  EXPECT_EQ(Call(kAuth + "type=1&reqid=1001", &type), "ans_code=45&message=Платежная система отключена");
  EXPECT_EQ(type, "");
  auto bad = EleksnetParams();
  // Clearing the payment method makes the settings invalid for every request.
  bad[3].second = "";
  SetSystems({System("Eleksnet v3.5", bad)});
  EXPECT_EQ(Call(kAuth + "type=1&reqid=1001"), "ans_code=45&message=Недопустимые настройки платежной системы");
  // Both credentials empty: open; one of them: every request refused.
  SetSystems({System("Eleksnet v3.5", EleksnetParams("", ""))});
  // With both credentials empty, the request needs no username or password.
  EXPECT_EQ(Call("type=1&reqid=1001"), "ans_code=00&nsid=1001&message=Успешно");
  SetSystems({System("Eleksnet v3.5", EleksnetParams("ek", ""))});
  // With a login set and the password empty, a request sending that same empty password is still
  // refused.
  EXPECT_EQ(Call("username=ek&password=&type=1&reqid=1001"), "ans_code=49&message=Неверная связка login, password");
}

}  // namespace
