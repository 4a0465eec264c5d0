// The exact requests of Alfabank, WebMoney and the payments API v3.
#include <gtest/gtest.h>

#include "acquirers/fixture.h"
#include "common/json.h"

namespace {

using namespace acqtest;
using support::Reply;

class BankRequestsTest : public AcqTest {};

TEST_F(BankRequestsTest, AlfabankAsksByOrderNumber) {
  NextOrderID(17);
  bank_.Enqueue(Reply::Json(R"({"orderId":"alfa-1","formUrl":"https://alfa.example/pay"})"));
  ASSERT_EQ(Pay("Alfabank", 100.5).Status(), 200);
  auto reg = bank_.last();
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.path, "/ab/rest/register.do");
  EXPECT_EQ(reg.body, "");
  EXPECT_EQ(reg.query,
            "userName=alfa-user&password=alfa+pass%261&orderNumber=ab-17&amount=10050"
            "&returnUrl=https%3A%2F%2Fportal.example%2Fcustomer_api%2Fcallbacks%2Falfabank%3FOrderId%3D17"
            "&pageView=DESKTOP"
            "&failUrl=https%3A%2F%2Fportal.example%2Fcustomer_api%2Fcallbacks%2Falfabank%3FOrderId%3D17"
            "&currency=643&language=ru&description=Internet+%26+TV");

  bank_.Enqueue(Reply::Json(R"({"errorCode":"0","orderStatus":1})"));
  EXPECT_EQ(paymentsystems::AlfabankCheckPay(Order(17)), 2);
  EXPECT_EQ(bank_.last().path, "/ab/rest/getOrderStatusExtended.do");
  EXPECT_EQ(bank_.last().query, "userName=alfa-user&password=alfa+pass%261&orderNumber=ab-17");

  struct Case {
    Params settings;
    const char* path;
  };
  for (const Case& c : {Case{{{"Test mode(yes,no)", "no"}}, "/production/payment/rest/getOrderStatusExtended.do"},
                        Case{{{"Test mode(yes,no)", "no"}, {"API URL", bank_.url() + "/api-url"}},
                             "/api-url/payment/rest/getOrderStatusExtended.do"},
                        Case{{{"API URL", bank_.url() + "/api-url"}}, "/ab/rest/getOrderStatusExtended.do"}}) {
    Systems("Alfabank", c.settings);
    bank_.Enqueue(Reply::Json(R"({"errorCode":"0","orderStatus":1})"));
    paymentsystems::AlfabankCheckPay(Order(17));
    EXPECT_EQ(bank_.last().path, c.path);
  }
}

TEST_F(BankRequestsTest, WebmoneySignedDocuments) {
  core::PaymentSystem ps = System("Webmoney", WmParams(), kWmID);
  const std::string back = "https://portal.example/customer_api/callbacks/webmoney?OrderId=7";
  EXPECT_EQ(paymentsystems::webmoneyRegistration(ps, 7, 150),
            "<merchant.request><signtags><wmid>WM123</wmid><validityperiodinhours>1</validityperiodinhours>"
            "<sha256>7cb6858f504900cc33de360ccacfb48a01a7348271d369ac405ac44094dad389</sha256><lang></lang>"
            "</signtags><paymenttags><LMI_PAYMENT_AMOUNT>150.00</LMI_PAYMENT_AMOUNT><LMI_PAYMENT_NO>7</LMI_PAYMENT_NO>"
            "<LMI_PAYEE_PURSE>Z111</LMI_PAYEE_PURSE><LMI_PAYMENT_DESC>Internet</LMI_PAYMENT_DESC>"
            "<LMI_RESULT_URL>" + back + "</LMI_RESULT_URL><LMI_SUCCESS_URL>" + back + "</LMI_SUCCESS_URL>"
            "<LMI_FAIL_URL>" + back + "</LMI_FAIL_URL><LMI_SUCCESS_METHOD>0</LMI_SUCCESS_METHOD>"
            "<LMI_FAIL_METHOD>0</LMI_FAIL_METHOD><LMI_HIDE_DISABLED>0</LMI_HIDE_DISABLED><LMI_SIM_MODE>0</LMI_SIM_MODE>"
            "</paymenttags></merchant.request>");
  EXPECT_EQ(paymentsystems::webmoneyStatusQuery(ps, 7),
            "<merchant.request><wmid>WM123</wmid><lmi_payee_purse>Z111</lmi_payee_purse>"
            "<lmi_payment_no>7</lmi_payment_no>"
            "<sha256>8fc7ff4d96d0352f201758d85743bf0ed4ee596a7c242885efbf01f3009ef6cc</sha256></merchant.request>");

  NextOrderID(7);
  bank_.Enqueue(Reply::Xml("<merchant.response><retval>0</retval><transtoken>T</transtoken></merchant.response>"));
  ASSERT_EQ(Pay("Webmoney", 150).Status(), 200);
  EXPECT_EQ(bank_.last().path, "/conf/xml/XMLTransSave.asp");
  EXPECT_EQ(bank_.last().headers.Get("Content-Type"), "application/xml");
  EXPECT_EQ(bank_.last().body, paymentsystems::webmoneyRegistration(ps, 7, 150));
}

TEST_F(BankRequestsTest, PaymentsV3CreateRequest) {
  NextOrderID(42);
  bank_.Enqueue(Reply::Json(R"({"id":"p-1","confirmation":{"type":"redirect","confirmation_url":"https://y/c"}})"));
  ASSERT_EQ(Pay("YooKassaV3", 99.999).Status(), 200);
  auto rec = bank_.last();
  EXPECT_EQ(rec.path, "/v3/payments");
  EXPECT_EQ(rec.headers.Get("Idempotence-Key"), "42");
  EXPECT_EQ(rec.headers.Get("Authorization"), "Basic c2hvcC0xOmFwaS1rZXktMQ==");  // shop-1:api-key-1
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body,
            R"({"amount":{"value":"100.00","currency":"RUB"},"capture":true,"confirmation":{"type":"redirect",)"
            R"("return_url":"https://portal.example/customer_api/callbacks/yookassav3?OrderId=42"},"description":"",)"
            R"("receipt":{"customer":{"email":"c10@example.com"},"items":[{"description":"Internet","vat_code":"1",)"
            R"("quantity":"1.00","payment_mode":"full_payment","payment_subject":"service",)"
            R"("amount":{"value":"100.00","currency":"RUB"}}]}})");

  bank_.Enqueue(Reply::Json(R"({"id":"p-2","confirmation":{"type":"redirect","confirmation_url":"https://y/c"}})"));
  ASSERT_EQ(Pay("Yandex", 100).Status(), 200);
  EXPECT_EQ(bank_.last().path, "/api/v3/payments");
  EXPECT_EQ(bank_.last().body,
            R"({"amount":{"value":"100.00","currency":"RUB"},"capture":true,"confirmation":{"type":"redirect",)"
            R"("return_url":"https://portal.example/customer_api/callbacks/yandex?OrderId=43"},"description":""})");

  // The status is read by the payment id; a settled order is not asked about again.
  bank_.Enqueue(Reply::Json(R"({"status":"pending"})"));
  EXPECT_EQ(paymentsystems::YandexCheckPay(Order(43)), 2);
  EXPECT_EQ(bank_.last().method, "GET");
  EXPECT_EQ(bank_.last().path, "/api/v3/payments/p-2");
  bank_.ClearRequests();
  auto stale = Order(42);
  tdb().Exec("UPDATE payment_orders SET state = 1 WHERE id = 42");
  EXPECT_EQ(paymentsystems::YooKassaV3CheckPay(stale), 1);
  EXPECT_EQ(bank_.count(), 0u);
}

}  // namespace
