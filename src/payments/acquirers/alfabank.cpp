// Alfabank card acquiring. Both requests are POSTs with an empty body and every parameter in the
// query; the bank is always asked by our order number, never by its own order id.
#include "payments/acquirers/alfabank.h"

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

// Not const, so the host can be replaced at run time. Endpoint uses it only for a production
// system whose "API URL" setting is empty, and it must not end in "/" because the path is appended
// directly.
std::string alfabankProductionHost = "https://payment.alfabank.ru";
std::string alfabankTestHost = "https://web.rbsuat.com";

namespace {

constexpr std::string_view kName = "Alfabank";

// Test systems always use the test host with "/ab/rest/", and production uses "/payment/rest/".
// For example, a test system asking for "register.do" gets alfabankTestHost +
// "/ab/rest/register.do".
std::string Endpoint(const core::PaymentSystem& ps, std::string_view method) {
  if (!IsProduction(ps)) return alfabankTestHost + "/ab/rest/" + std::string(method);
  std::string base = core::Find(ps, "API URL");
  if (base.empty()) base = alfabankProductionHost;
  return base + "/payment/rest/" + std::string(method);
}

// Both registration and the status check send this number, so the bank finds the order by it. With
// prefix "shop-" and order 42 it is "shop-42". Changing the prefix later makes older orders
// unfindable.
std::string OrderNumber(const core::PaymentSystem& ps, int64_t orderID) {
  return core::Find(ps, "Order number prefix") + std::to_string(orderID);
}

// Starts the query with "?", so it must come right after Endpoint and every later parameter must
// begin with "&". It puts the password into the URL, which is why URLs are logged only through
// redactURL.
std::string Credentials(const core::PaymentSystem& ps) {
  return "?userName=" + web::QueryEscape(core::Find(ps, "Username")) +
         "&password=" + web::QueryEscape(core::Find(ps, "Password"));
}

// "0" (or nothing) is the bank's "no error"; any other code is an error reply.
bool IsError(const std::string& errorCode) { return !errorCode.empty() && errorCode != "0"; }

}  // namespace

// When beginMake yields nothing, the handler ends at once. Otherwise it supplies the settings, the
// stored order and the customer's request that the rest of the handler reads.
void Alfabank(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, "Alfabank", "alfabank");
  if (!s) return;
  const core::PaymentSystem& ps = s->ps;
  // The "Return URL" setting must end in "/" because the callback path is appended as is. The same
  // URL serves as both returnUrl and failUrl, and it carries our order id, not the bank's.
  std::string back = core::Find(ps, "Return URL") + "customer_api/callbacks/alfabank?OrderId=" +
                     std::to_string(s->order.ID);
  // The amount goes in hundredths with half-even rounding, so 99.99 becomes 9999. Every setting is
  // query-escaped, because any of them may hold "&" or "=".
  std::string url = Endpoint(ps, "register.do") + Credentials(ps) +
                    "&orderNumber=" + web::QueryEscape(OrderNumber(ps, s->order.ID)) +
                    "&amount=" + std::to_string(common::money::ToHundredthsHalfEven(s->req.Amount)) +
                    "&returnUrl=" + web::QueryEscape(back) + "&pageView=" + web::QueryEscape(core::Find(ps, "Page view")) +
                    "&failUrl=" + web::QueryEscape(back) +
                    "&currency=" + web::QueryEscape(core::Find(ps, "Currency code for alfabank")) +
                    "&language=" + web::QueryEscape(core::Find(ps, "Language")) +
                    "&description=" + web::QueryEscape(core::Find(ps, "Payment description"));
  common::log::Info("Alfabank URL: ", redactURL(url));

  auto answer = doPost(kName, url, "");
  if (!answer) {
    common::log::Error("Alfabank request failed");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error(o.error());
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  std::string code = memberText(*o, "errorCode");
  // A non-zero errorCode means the bank registered nothing. The bank's own errorMessage is passed
  // to the client as the reply text.
  if (IsError(code)) {
    common::log::Error("Alfabank request failed");
    // The bank registered nothing: the order can never be paid.
    markRefused(s->order);
    common::SendBadRequest(w, memberText(*o, "errorMessage"));
    return;
  }
  // Both are required: orderId becomes the stored transaction id, and formUrl is the page the
  // customer is sent to.
  std::string orderId = memberText(*o, "orderId");
  std::string formUrl = memberText(*o, "formUrl");
  if (orderId.empty() || formUrl.empty()) {
    common::log::Error("Alfabank registration answer without orderId or formUrl");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  if (!storeTransactionID(s->order, orderId)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // Replies with the requested amount, our order id as text, the bank's form URL, and no form
  // data.
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, std::to_string(s->order.ID), formUrl, ""});
}

// Any failure to learn the payment's state returns ORDER_STATE_WAIT, so only a definite status
// from the bank ends the order. Status 2 returns whatever creditOrder returns.
int64_t AlfabankCheckPay(domain::PaymentOrder order) {
  // Settings that cannot be found are no word of the bank: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;
  // The status is asked by our prefixed order number, so the orderId stored at registration is not
  // read here.
  std::string url = Endpoint(*ps, "getOrderStatusExtended.do") + Credentials(*ps) +
                    "&orderNumber=" + web::QueryEscape(OrderNumber(*ps, order.ID));
  common::log::Info("Alfabank URL: ", redactURL(url));
  auto answer = doPost(kName, url, "");
  if (!answer) {
    common::log::Error("Alfabank request failed");
    return domain::ORDER_STATE_WAIT;
  }
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error(o.error());
    return domain::ORDER_STATE_WAIT;
  }
  std::string code = memberText(*o, "errorCode");
  // orderStatus must be a JSON integer. A text such as "2" counts as an unknown status and leaves
  // the order waiting.
  const auto* status = common::json::Member(*o, "orderStatus");
  // An error reply (unknown order, access denied, system error) says nothing of the payment.
  if (IsError(code) || !status || !status->is_int64()) {
    common::log::Error("Alfabank status unknown, errorCode: ", code,
                       ", errorMessage: ", common::log::Quoted(memberText(*o, "errorMessage")));
    return domain::ORDER_STATE_WAIT;
  }
  // Only 2 credits the order, and only 3, 4 and 6 end it as an error. Every other value, including
  // ones the bank may add, keeps the order waiting.
  switch (status->get_int64()) {
    case 2: return creditOrder(*ps, order);
    case 3:
    case 4:
    case 6: return domain::ORDER_STATE_ERROR;
    default: return domain::ORDER_STATE_WAIT;
  }
}

// The extern const record gives the object external linkage, so the registry can list it. The
// makeName "Alfabank" and checkName "alfabank" differ in case. No recurrent function is set.
extern const Acquirer kAlfabank{.makeName = "Alfabank",
                                 .checkName = "alfabank",
                                 .make = Alfabank,
                                 .check = AlfabankCheckPay};

}  // namespace paymentsystems
