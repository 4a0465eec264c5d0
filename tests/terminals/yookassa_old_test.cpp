// The old YooKassa shop protocol against the real database and a stand-in core.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <regex>

#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"
#include "terminals/gateway_requests.h"

namespace {

using namespace osmptest;

Params YooParams() {
  return {{"Shop Id", "55"},
          {"Shop Password", "shoppass"},
          {"Authorization type", "Account ID"},
          {"Payment method ID", "8"},
          {"Turn on inet after payment(1,0)", "1"}};
}

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class YooKassaOldTest : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("YooKassaOld", YooParams())});
    AddCustomer(1, 1001, "alice");
  }

  // The answer with its time replaced by T, after checking the time's form.
  std::string Call(const std::string& body) {
    web::Request r = Post("/customer_api/callbacks/osmp/yookassaold", body);
    web::ResponseWriter w;
    osmp::YooKassaOldPush(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/xml");
    static const std::regex time(R"re(performedDatetime="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");
    return std::regex_replace(w.Body(), time, "performedDatetime=\"T\"");
  }
};

TEST_F(YooKassaOldTest, Answers) {
  const std::string sign = YooKassaNotice("checkOrder", "10.00", "77", "1001");
  const std::string upper = [&] {
    std::string s = YooKassaNotice("checkOrder", "10.00", "77", "1001");
    const size_t at = s.find("md5=") + 4;
    for (size_t i = at; i < s.size(); ++i) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    return s;
  }();
  struct Case {
    const char* name;
    std::string body, answer;
  } cases[] = {
      {"malformed escape", "action=checkOrder&x=%zz",
       R"(<checkOrderResponse code="200" message="Param &#39;action&#39; is missing" techMessage="Param &#39;action&#39; is missing"></checkOrderResponse>)"},
      {"other shop", "action=checkOrder&shopId=56",
       R"(<checkOrderResponse performedDatetime="T" code="200" message="shoId not match"></checkOrderResponse>)"},
      {"no md5", "action=checkOrder&shopId=55&orderSumAmount=1&orderSumCurrencyPaycash=643&orderSumBankPaycash=1"
                 "&invoiceId=1&customerNumber=1001",
       R"(<checkOrderResponse performedDatetime="T" code="200" message="the &#39;md5&#39; parameter was not found"></checkOrderResponse>)"},
      {"wrong signature", YooKassaNotice("paymentAviso", "10.00", "77", "1001", "other"),
       R"(<checkOrderResponse performedDatetime="T" code="1" message="md5 check failed"></checkOrderResponse>)"},
      {"check", sign,
       R"(<checkOrderResponse performedDatetime="T" code="0" invoiceId="77" shopId="55"></checkOrderResponse>)"},
      {"check, upper-case signature", upper,
       R"(<checkOrderResponse performedDatetime="T" code="0" invoiceId="77" shopId="55"></checkOrderResponse>)"},
      {"check, unknown subscriber", YooKassaNotice("checkOrder", "10.00", "77", "999"),
       R"(<checkOrderResponse performedDatetime="T" code="100" invoiceId="77" message="User not found"></checkOrderResponse>)"},
      {"aviso, unknown subscriber", YooKassaNotice("paymentAviso", "10.00", "77", "999"),
       R"(<paymentAvisoResponse performedDatetime="T" code="200" invoiceId="77" message="User not found"></paymentAvisoResponse>)"},
      {"aviso, zero amount", YooKassaNotice("paymentAviso", "0.00", "77", "1001"),
       R"(<paymentAvisoResponse performedDatetime="T" code="200" message="amount &#34;0.00&#34; is not a payable amount"></paymentAvisoResponse>)"},
      {"aviso, amount not a number", YooKassaNotice("paymentAviso", "1,5", "77", "1001"),
       R"(<paymentAvisoResponse performedDatetime="T" code="200" message="invalid number &#34;1,5&#34;"></paymentAvisoResponse>)"},
      {"another action", YooKassaNotice("cancelOrder", "10.00", "77", "1001"),
       R"(<checkOrderResponse code="200" message="&#39;action&#39; is invalid" techMessage="&#39;action&#39; is invalid"></checkOrderResponse>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.body), kHead + c.answer) << c.name;
  EXPECT_EQ(Count(), "0");

  // No shop password: the declaration alone.
  auto params = YooParams();
  params[1].second = "";
  SetSystems({System("YooKassaOld", params)});
  EXPECT_EQ(Call(sign), kHead);
}

TEST_F(YooKassaOldTest, AvisoBooksTheDecimalAmountOnce) {
  EXPECT_EQ(Call(YooKassaNotice("paymentAviso", "100.10", "900", "1001")),
            kHead + R"(<paymentAvisoResponse performedDatetime="T" code="0" invoiceId="900" shopId="55"></paymentAvisoResponse>)");
  auto rows = tdb().Query("SELECT transaction_id, amount, iso_currency_code, state FROM payment_orders "
                          "WHERE payment_system_name = 'yookassaold'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "900");
  EXPECT_EQ(*rows[0][1], "100.1");
  EXPECT_EQ(*rows[0][2], "643");
  EXPECT_EQ(*rows[0][3], "1");
  ASSERT_EQ(core_.count(), 1u);
  auto json = boost::json::parse(core_.last().body);
  EXPECT_EQ(json.at("payment_incurrency").as_double(), 100.10);
  EXPECT_EQ(json.at("currency_id").as_int64(), 643);

  EXPECT_EQ(Call(YooKassaNotice("paymentAviso", "100.10", "900", "1001")),
            kHead + R"(<paymentAvisoResponse performedDatetime="T" code="100" message="Payment with transaction_id: 900, already exists"></paymentAvisoResponse>)");
  EXPECT_EQ(core_.count(), 1u);
}

// A fee outside 0-100 % would book more than was paid (or nothing of it): refused, nothing booked.
TEST_F(YooKassaOldTest, FeeOutsideItsRangeBooksNothing) {
  struct Case {
    const char* fee;
    std::optional<double> booked;  // the amount the core gets; nullopt: refused
  };
  const Case cases[] = {{"-10", std::nullopt}, {"100", std::nullopt}, {"150", std::nullopt},
                        {"2.5", 97.5},         {"0", 100.0}};
  int invoice = 950;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee);
    auto params = YooParams();
    params.push_back({"Payment fees(Percent)", c.fee});
    SetSystems({System("YooKassaOld", params)});
    core_.ClearRequests();
    const std::string id = std::to_string(invoice++);
    const std::string answer = Call(YooKassaNotice("paymentAviso", "100.00", id, "1001"));
    if (!c.booked) {
      EXPECT_EQ(answer, kHead + R"(<paymentAvisoResponse performedDatetime="T" code="200" message="Internal error"></paymentAvisoResponse>)");
      EXPECT_EQ(core_.count(), 0u);
      EXPECT_EQ(Count("transaction_id = '" + id + "'"), "0");
      continue;
    }
    EXPECT_EQ(answer, kHead + R"(<paymentAvisoResponse performedDatetime="T" code="0" invoiceId=")" + id +
                          R"(" shopId="55"></paymentAvisoResponse>)");
    ASSERT_EQ(core_.count(), 1u);
    EXPECT_EQ(boost::json::parse(core_.last().body).at("payment_incurrency").to_number<double>(), *c.booked);
  }
}

}  // namespace
