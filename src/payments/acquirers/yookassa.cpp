// Payments API v3 (Yandex and YooKassaV3): JSON over HTTPS with Basic authentication, one call
// that creates a payment and answers the confirmation page, one that reads its status.
#include "payments/acquirers/yookassa.h"

#include "payments/acquirers/acquirer.h"

#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

std::string yandexHost = "https://payment.yandex.net";
std::string yooKassaV3Host = "https://api.yookassa.ru";

namespace {

struct Client {
  std::string_view name;          // in log lines
  std::string_view settingsName;  // registry key and settings name
  std::string_view orderName;
  std::string_view currencyLabel;
  std::string_view returnRoute;
  std::string_view basePath;
  bool receipt;
  const std::string& host;
};

const Client kYandex{"yandex", "Yandex", "yandex", "Currency for Yandex", "yandex", "/api/v3/payments", false,
                     yandexHost};
const Client kYooKassaV3{"YooKassaV3",   "YooKassaV3",       "YooKassaV3", "Currency for YooKassa",
                         "yookassav3",   "/v3/payments",     true,         yooKassaV3Host};

void Amount(common::json::Writer& w, const std::string& value, const std::string& currency) {
  w.Key("amount").BeginObject().Key("value").String(value).Key("currency").String(currency).EndObject();
}

std::string CreateBody(const Client& c, const core::PaymentSystem& ps, int64_t orderID, double amount,
                       const std::string& email) {
  const std::string value = common::money::FormatFixed2(amount);
  const std::string currency = core::Find(ps, c.currencyLabel);
  common::json::Writer w;
  w.BeginObject();
  Amount(w, value, currency);
  w.Key("capture").Bool(true);
  w.Key("confirmation").BeginObject().Key("type").String("redirect");
  w.Key("return_url")
      .String(core::Find(ps, "Return URL") + "customer_api/callbacks/" + std::string(c.returnRoute) + "?OrderId=" +
              std::to_string(orderID))
      .EndObject();
  w.Key("description").String("");
  if (c.receipt) {
    w.Key("receipt").BeginObject();
    w.Key("customer").BeginObject().Key("email").String(email).EndObject();
    w.Key("items").BeginArray().BeginObject();
    w.Key("description").String(core::Find(ps, "Receipt description"));
    w.Key("vat_code").String(core::Find(ps, "Receipt vat code"));
    w.Key("quantity").String(core::Find(ps, "Receipt quantity"));
    w.Key("payment_mode").String("full_payment");
    w.Key("payment_subject").String(core::Find(ps, "Receipt payment subject"));
    Amount(w, value, currency);
    w.EndObject().EndArray().EndObject();
  }
  w.EndObject();
  return std::string(w.Text());
}

std::string Auth(const core::PaymentSystem& ps) {
  return basicAuth(core::Find(ps, "Shop Key"), core::Find(ps, "API Key"));
}

void Make(const Client& c, web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, c.settingsName, c.orderName);
  if (!s) return;
  const core::PaymentSystem& ps = s->ps;
  HeaderList headers = {{"Authorization", Auth(ps)},
                        {"Content-Type", "application/json"},
                        {"Idempotence-Key", std::to_string(s->order.ID)}};
  auto answer = doPostWithHeaders(c.name, c.host + std::string(c.basePath), headers,
                                  CreateBody(c, ps, s->order.ID, s->req.Amount, s->user->Email));
  if (!answer) {
    common::log::Error(c.name, " request failed");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error(o.error());
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  std::string id = memberText(*o, "id");
  std::string formUrl;
  if (const auto* conf = common::json::Member(*o, "confirmation"); conf && conf->is_object())
    formUrl = memberText(conf->get_object(), "confirmation_url");
  if (!id.empty() && !storeTransactionID(s->order, id)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  if (formUrl.empty()) {
    // An error reply (bad credentials, too many requests, a failure of theirs) decides nothing;
    // a payment the acquirer created and cancelled at once is closed.
    common::log::Error(c.name, " payment not created, answer without confirmation_url, id: ", id);
    if (!id.empty() && memberText(*o, "status") == "canceled") markRefused(s->order);
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, id, formUrl, ""});
}

int64_t Check(const Client& c, const domain::PaymentOrder& order) {
  // Settings that cannot be found are no word of the acquirer: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;
  std::string url = c.host + std::string(c.basePath) + "/" + pathEscape(order.TransactionID.value);
  auto answer = doGetWithHeaders(c.name, {{"Authorization", Auth(*ps)}}, url);
  if (!answer) {
    common::log::Error(c.name, " request failed");
    return domain::ORDER_STATE_WAIT;
  }
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error(o.error());
    return domain::ORDER_STATE_WAIT;
  }
  // Only "canceled" is the acquirer's final word against the payment; an error reply carries no
  // status at all.
  std::string status = memberText(*o, "status");
  if (status == "succeeded") return creditOrder(*ps, order);
  if (status == "canceled") return domain::ORDER_STATE_ERROR;
  if (status != "pending" && status != "waiting_for_capture")
    common::log::Error(c.name, " answer without a known status for payment order: ", order.ID);
  return domain::ORDER_STATE_WAIT;
}

}  // namespace

void Yandex(web::ResponseWriter& w, web::Request& r, const std::string& body) { Make(kYandex, w, r, body); }
void YooKassaV3(web::ResponseWriter& w, web::Request& r, const std::string& body) { Make(kYooKassaV3, w, r, body); }

int64_t YandexCheckPay(domain::PaymentOrder order) { return Check(kYandex, order); }

// Every caller holds the order's CheckPaymentMutex lock; a lock of all YooKassa orders held over
// the bank call would let one slow answer hold up every other return and check.
int64_t YooKassaV3CheckPay(domain::PaymentOrder order) {
  // The order as stored now: a settled one is never asked about nor booked again.
  auto fresh = services.db->SelectPaymentOrder(std::to_string(order.ID));
  if (!fresh) {
    common::log::Error(fresh.error().message);
    return domain::ORDER_STATE_WAIT;
  }
  int64_t stored = fresh->State.valid ? fresh->State.value : domain::ORDER_STATE_ERROR;
  if (stored != domain::ORDER_STATE_WAIT) {
    common::log::Error("Payment order not in wait state");
    return stored;
  }
  return Check(kYooKassaV3, *fresh);
}

extern const Acquirer kYandexAcquirer{.makeName = "Yandex",
                                       .checkName = "yandex",
                                       .make = Yandex,
                                       .check = YandexCheckPay};

extern const Acquirer kYooKassaV3Acquirer{.makeName = "YooKassaV3",
                                           .checkName = "YooKassaV3",
                                           .make = YooKassaV3,
                                           .check = YooKassaV3CheckPay};

}  // namespace paymentsystems
