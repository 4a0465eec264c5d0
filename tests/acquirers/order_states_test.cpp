// What each bank's answer does to an order: the state its check function returns and whether the
// payment is booked in the core; and what the customer is answered when a payment starts. A bank
// adds its rows to these tables.
#include <gtest/gtest.h>

#include "acquirers/fixture.h"

namespace {

using namespace acqtest;
using support::Reply;

// How a bank's orders are stored: order name, settings id and a transaction id as its make
// function would leave it.
struct Bank {
  const char* settingsName;
  const char* orderName;
  int64_t settingsID;
  const char* txid;
};
const Bank kAlfa{"Alfabank", "alfabank", kAlfaID, "alfa-order-1"};
const Bank kTinkoff{"Tinkoff", "Tinkoff", kTinkoffID, "Tinkoff:700"};
const Bank kPayPal{"PayPal", "paypal", kPayPalID, "5O190127TN364715T"};
const Bank kYandex{"Yandex", "yandex", kYandexID, "22d6d597-000f-5000-9000-145f6df21d6f"};
const Bank kYoo{"YooKassaV3", "YooKassaV3", kYooID, "22d6d597-000f-5000-9000-145f6df21d6f"};
const Bank kWm{"Webmoney", "webmoney", kWmID, "wm-token-1"};

Reply Html502() {
  Reply r = Reply::Text("<html><body><h1>502 Bad Gateway</h1></body></html>", 502);
  r.headers.Set("Content-Type", "text/html");
  return r;
}
Reply Xml(const std::string& body) { return Reply::Xml(body); }
std::string WmAnswer(int retval, const std::string& token = "") {
  return "<merchant.response><retval>" + std::to_string(retval) + "</retval><retdesc></retdesc><transtoken>" + token +
         "</transtoken><validityperiodinhours>1</validityperiodinhours></merchant.response>";
}

class OrderStatesTest : public AcqTest {};

TEST_F(OrderStatesTest, CheckOfAWaitingOrder) {
  struct Row {
    const Bank& bank;
    const char* answer;
    std::vector<Reply> replies;  // the bank's, in order
    int64_t state;
    bool booked;
    Reply core = Reply::Json("{}");
  };
  const Reply refusedByCore = Reply::Json(R"({"error":"account locked"})", 500);
  std::vector<Row> rows = {
      {kAlfa, "paid", {Reply::Json(R"({"errorCode":"0","errorMessage":"Success","orderStatus":2})")}, 1, true},
      {kAlfa, "paid, core refuses", {Reply::Json(R"({"errorCode":"0","orderStatus":2})")}, 2, true, refusedByCore},
      {kAlfa, "declined", {Reply::Json(R"({"errorCode":"0","orderStatus":6})")}, 0, false},
      {kAlfa, "registered, not paid", {Reply::Json(R"({"errorCode":"0","orderStatus":0})")}, 2, false},
      {kAlfa, "error reply", {Reply::Json(R"({"errorCode":"6","errorMessage":"Order not found"})")}, 2, false},
      {kAlfa, "html 502", {Html502()}, 2, false},
      {kAlfa, "time-out", {Reply::Never()}, 2, false},

      {kTinkoff, "CONFIRMED", {Reply::Json(R"({"Success":true,"Status":"CONFIRMED","PaymentId":"700"})")}, 1, true},
      {kTinkoff, "CONFIRMED, core refuses", {Reply::Json(R"({"Success":true,"Status":"CONFIRMED"})")}, 2, true,
       refusedByCore},
      {kTinkoff, "REJECTED", {Reply::Json(R"({"Success":true,"Status":"REJECTED"})")}, 0, false},
      {kTinkoff, "DEADLINE_EXPIRED", {Reply::Json(R"({"Success":true,"Status":"DEADLINE_EXPIRED"})")}, 0, false},
      {kTinkoff, "AUTHORIZED", {Reply::Json(R"({"Success":true,"Status":"AUTHORIZED"})")}, 2, false},
      {kTinkoff, "error reply", {Reply::Json(R"({"Success":false,"ErrorCode":"9999","Message":"Internal"})")}, 2,
       false},
      {kTinkoff, "html 502", {Html502()}, 2, false},
      {kTinkoff, "time-out", {Reply::Never()}, 2, false},

      {kPayPal, "COMPLETED", {Reply::Json(R"({"id":"5O190127TN364715T","status":"COMPLETED"})")}, 1, true},
      {kPayPal, "APPROVED, captured, COMPLETED",
       {Reply::Json(R"({"status":"APPROVED"})"), Reply::Json(R"({"status":"COMPLETED"})"),
        Reply::Json(R"({"status":"COMPLETED"})")},
       1, true},
      {kPayPal, "VOIDED", {Reply::Json(R"({"status":"VOIDED"})")}, 0, false},
      {kPayPal, "error reply without status",
       {Reply::Json(R"({"name":"RESOURCE_NOT_FOUND","message":"The specified resource does not exist."})", 404)}, 2,
       false},
      {kPayPal, "html 502", {Html502()}, 2, false},
      {kPayPal, "time-out", {Reply::Never()}, 2, false},

      {kYandex, "succeeded", {Reply::Json(R"({"id":"p","status":"succeeded","paid":true})")}, 1, true},
      {kYandex, "canceled", {Reply::Json(R"({"id":"p","status":"canceled"})")}, 0, false},
      {kYandex, "401", {Reply::Json(R"({"type":"error","code":"invalid_credentials"})", 401)}, 2, false},
      {kYoo, "succeeded", {Reply::Json(R"({"id":"p","status":"succeeded"})")}, 1, true},
      {kYoo, "waiting_for_capture", {Reply::Json(R"({"id":"p","status":"waiting_for_capture"})")}, 2, false},
      {kYoo, "canceled", {Reply::Json(R"({"id":"p","status":"canceled"})")}, 0, false},
      {kYoo, "429", {Reply::Json(R"({"type":"error","code":"too_many_requests"})", 429)}, 2, false},
      {kYoo, "500", {Reply::Json(R"({"type":"error","code":"internal_server_error"})", 500)}, 2, false},
      {kYoo, "html 502", {Html502()}, 2, false},
      {kYoo, "time-out", {Reply::Never()}, 2, false},

      {kWm, "paid", {Xml(WmAnswer(0))}, 1, true},
      {kWm, "not paid", {Xml(WmAnswer(-6))}, 2, false},
      {kWm, "another root", {Xml("<error><retval>0</retval></error>")}, 2, false},
      // Answers have bounds of their own, above those of partner requests.
      {kWm, "paid, in an answer longer than the bound of partner XML",
       {Xml("<merchant.response><retval>0</retval><retdesc>" + std::string(70000, 'x') +
            "</retdesc></merchant.response>")},
       1, true},
      {kWm, "paid, in an answer longer than the bound of a bank's answer",
       {Xml("<merchant.response><retval>0</retval><retdesc>" + std::string(4 << 20, 'x') +
            "</retdesc></merchant.response>")},
       2, false},
      {kWm, "html 502", {Html502()}, 2, false},
      {kWm, "time-out", {Reply::Never()}, 2, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(std::string(row.bank.settingsName) + ": " + row.answer);
    tdb().Truncate({"payment_orders"});
    core_.ClearRequests();
    core_.SetDefault(row.core);
    for (auto& r : row.replies) bank_.Enqueue(r);
    int64_t id = AddOrder(42, 200, row.bank.txid, 2, row.bank.orderName, 60, row.bank.settingsID);
    auto check = payments::mapCheckFunc.at(row.bank.orderName);
    ASSERT_TRUE(check);
    EXPECT_EQ(check(Order(id)), row.state);
    EXPECT_EQ(Bookings(), row.booked ? 1u : 0u);
  }
}

TEST_F(OrderStatesTest, StartOfAPayment) {
  struct Row {
    const Bank& bank;
    const char* answer;
    std::vector<Reply> replies;
    int status;
    std::string body;
    const char* order;  // "state:transaction id" of the stored order; "" when none is stored
  };
  const std::string failed = "{\"error\":\"Payment failed\"}\n";
  const Reply token = Reply::Json(R"({"access_token":"tok-1","token_type":"Bearer","expires_in":32400})");
  auto ok = [](const std::string& orderId, const std::string& formUrl) {
    return "{\"amount\":10,\"orderId\":\"" + orderId + "\",\"formUrl\":\"" + formUrl + "\",\"formData\":\"\"}\n";
  };
  std::vector<Row> rows = {
      {kAlfa, "registered", {Reply::Json(R"({"orderId":"alfa-1","formUrl":"https://alfa.example/pay"})")}, 200,
       ok("41", "https://alfa.example/pay"), "2:alfa-1"},
      {kAlfa, "registered with errorCode 0",
       {Reply::Json(R"({"errorCode":"0","orderId":"alfa-1","formUrl":"https://alfa.example/pay"})")}, 200,
       ok("41", "https://alfa.example/pay"), "2:alfa-1"},
      {kAlfa, "refused", {Reply::Json(R"({"errorCode":"1","errorMessage":"Order number already used"})")}, 400,
       "{\"error\":\"Order number already used\"}\n", "0:NULL"},
      {kAlfa, "html 502", {Html502()}, 400, failed, "2:NULL"},

      {kTinkoff, "registered",
       {Reply::Json(R"({"Success":true,"ErrorCode":"0","PaymentId":"700","PaymentURL":"https://t.example/700"})")},
       200, ok("41", "https://t.example/700"), "2:Tinkoff:700"},
      {kTinkoff, "refused", {Reply::Json(R"({"Success":false,"ErrorCode":"204","Message":"Bad amount"})")}, 400,
       failed, "0:NULL"},
      {kTinkoff, "time-out", {Reply::Never()}, 400, failed, "2:NULL"},

      {kPayPal, "created",
       {token, Reply::Json(R"({"id":"PP-1","status":"CREATED","links":[{"href":"https://pp.example/self","rel":"self",)"
                           R"("method":"GET"},{"href":"https://pp.example/approve","rel":"approve","method":"GET"}]})")},
       200, ok("PP-1", "https://pp.example/approve"), "2:PP-1"},
      {kPayPal, "error reply without order id",
       {token, Reply::Json(R"({"name":"UNPROCESSABLE_ENTITY","message":"The requested action could not be performed"})",
                           422)},
       400, failed, ""},
      {kPayPal, "html 502", {token, Html502()}, 400, failed, ""},

      {kYoo, "created",
       {Reply::Json(R"({"id":"p-1","status":"pending","confirmation":{"type":"redirect",)"
                    R"("confirmation_url":"https://yoo.example/c"}})")},
       200, ok("p-1", "https://yoo.example/c"), "2:p-1"},
      {kYoo, "401", {Reply::Json(R"({"type":"error","code":"invalid_credentials"})", 401)}, 400, failed, "2:NULL"},
      {kYoo, "created and canceled", {Reply::Json(R"({"id":"p-2","status":"canceled"})")}, 400, failed, "0:p-2"},
      {kYandex, "pending without confirmation", {Reply::Json(R"({"id":"p-3","status":"pending"})")}, 400, failed,
       "2:p-3"},

      {kWm, "registered", {Xml(WmAnswer(0, "tok-wm"))}, 200, ok("41", "https://pay.wm.example/lmi/payment.asp?gid=tok-wm"),
       "2:tok-wm"},
      {kWm, "refused", {Xml(WmAnswer(1))}, 400, failed, "0:NULL"},
      {kWm, "not XML", {Html502()}, 400, failed, "2:NULL"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(std::string(row.bank.settingsName) + ": " + row.answer);
    tdb().Truncate({"payment_orders"});
    NextOrderID(41);
    paymentsystems::internal::ResetPayPalTokens();
    for (auto& r : row.replies) bank_.Enqueue(r);
    auto w = Pay(row.bank.settingsName, 10);
    EXPECT_EQ(w.Status(), row.status);
    EXPECT_EQ(w.Body(), row.body);
    auto orders = tdb().Query("SELECT CONCAT(state, ':', IFNULL(transaction_id, 'NULL')) FROM payment_orders");
    if (std::string(row.order).empty()) {
      EXPECT_TRUE(orders.empty());
    } else {
      ASSERT_EQ(orders.size(), 1u);
      EXPECT_EQ(orders[0][0], row.order);
    }
  }
}

}  // namespace
