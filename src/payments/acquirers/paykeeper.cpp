// PayKeeper: the make function takes a form token, creates an invoice for the order and hands
// the customer the invoice's page; the check reads the invoice's status. Every call carries
// Basic credentials; "Payment URL" names the server, test or not.
#include "payments/acquirers/paykeeper.h"

#include "common/common.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

namespace {

constexpr std::string_view kName = "PayKeeper";
constexpr std::string_view kOrderName = "PayKeeper";

std::string Base(const core::PaymentSystem& ps) { return core::Find(ps, "Payment URL"); }

std::string Auth(const core::PaymentSystem& ps) {
  return basicAuth(core::Find(ps, "Username"), core::Find(ps, "Password"));
}

std::string WithAccount(const core::PaymentSystem& ps, std::string_view label, int64_t accountID) {
  std::string text = core::Find(ps, label);
  replaceAll(text, "{{AccountID}}", std::to_string(accountID));
  return text;
}

}  // namespace

std::expected<std::string, std::string> getPayKeeperToken(const std::string& base, std::string_view user,
                                                          std::string_view password) {
  const std::string url = base + "info/settings/token/";
  common::log::Debug("PayKeeper token request: ", redactURL(url));
  // The answer is the token itself: it is not logged.
  auto answer = doRequestQuiet(kName, "GET", url, {{"Authorization", basicAuth(user, password)}}, "");
  if (!answer) {
    common::log::Error("Get token request failed: ", answer.error());
    return std::unexpected("get token request failed");
  }
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error("Decode request data failed: ", o.error());
    return std::unexpected("decode request data failed");
  }
  return memberText(*o, "token");
}

std::string payKeeperServiceName(const core::PaymentSystem& ps, double amount, int64_t accountID) {
  std::string service = WithAccount(ps, "Service name", accountID);
  if (core::Find(ps, "Receipt enabled") != "yes") return service;
  common::log::Info("Receipt enabled");
  const std::string sum = common::money::FormatFixed2(amount);
  // Laid out as PayKeeper's fiscal module expects it, spaces included; values go in as JSON
  // strings, so a quote in a setting cannot break the receipt or add members to it.
  return R"({ "cart" : [{ "name" : )" + jsonQuoted(WithAccount(ps, "Receipt service name", accountID)) +
         R"(,   "price" : )" + sum + R"(,  "quantity" : 1,  "sum" : )" + sum + R"(,  "tax" : )" +
         jsonQuoted(core::Find(ps, "Receipt tax")) + R"(,  "item_type" : )" +
         jsonQuoted(core::Find(ps, "Receipt payment object")) + R"(,  "payment_type" : )" +
         jsonQuoted(core::Find(ps, "Receipt payment type")) + R"( }], "service_name" : )" + jsonQuoted(service) +
         "}";
}

void PayKeeper(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  // The customer front end expects this content type from PayKeeper payments, JSON body or not.
  auto s = beginRequest(w, r, body, kName, "multipart/form-data");
  if (!s) return;
  const std::string base = Base(s->ps);
  auto token = getPayKeeperToken(base, core::Find(s->ps, "Username"), core::Find(s->ps, "Password"));
  if (!token || token->empty()) {
    // No order yet: nothing at PayKeeper could ever settle one.
    common::log::Error("PayKeeper token not received: ", token ? "empty token" : token.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  if (!storeMakeOrder(w, *s, kOrderName)) return;

  std::vector<std::pair<std::string, std::string>> form = {
      {"pay_amount", common::money::FormatFixed2(s->req.Amount)},
      {"clientid", std::to_string(s->req.Account)},
      {"order_id", std::to_string(s->order.ID)},
      {"service_name", payKeeperServiceName(s->ps, s->req.Amount, s->req.Account)},
      {"client_email", s->user->Email},
  };
  common::log::Info("Making PayKeeper change/invoice/preview request");
  common::log::Info("Data: ", sortedForm(form));
  form.emplace_back("token", *token);
  auto answer = doRequestQuiet(
      kName, "POST", base + "change/invoice/preview",
      {{"Authorization", Auth(s->ps)}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
      sortedForm(std::move(form)));
  if (!answer) {
    common::log::Error("Pay request failed: ", answer.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  common::log::Info("PayKeeper response: ", redactAnswer(*answer));
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error(o.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  const std::string invoiceID = memberText(*o, "invoice_id");
  if (invoiceID.empty()) {
    // Without the invoice id the order could never be checked.
    common::log::Error("PayKeeper answer carries no invoice id");
    return common::SendBadRequest(w, "Payment failed");
  }
  if (!storeTransactionID(s->order, invoiceID)) return common::SendBadRequest(w, "Payment failed");
  answerAcquire(w, {.Amount = s->req.Amount, .OrderID = std::to_string(s->order.ID),
                    .FormURL = memberText(*o, "invoice_url"), .FormData = ""});
}

int64_t PayKeeperCheckPay(domain::PaymentOrder order) {
  // Settings that cannot be found are no word of PayKeeper: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;
  const std::string txid = order.TransactionID.valid ? order.TransactionID.value : "";
  auto answer = doGetWithHeaders(kName, {{"Authorization", Auth(*ps)}},
                                 Base(*ps) + "info/invoice/byid?id=" + web::QueryEscape(txid));
  if (!answer) {
    common::log::Error("CheckPay request failed: ", answer.error());
    return domain::ORDER_STATE_WAIT;
  }
  // A proxy's error page or any other unreadable answer says nothing about the payment.
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error("CheckPay failed, can't parse response: ", o.error());
    return domain::ORDER_STATE_WAIT;
  }
  const std::string status = memberText(*o, "status");
  if (status == "paid") return creditOrder(*ps, order);
  // Only "created" and "sent" are known to wait; no status is known to refuse for good, so an
  // unknown one waits too rather than closing an invoice that may yet be paid.
  if (status != "created" && status != "sent")
    common::log::Error("PayKeeper invoice of payment order ", order.ID,
                       " in unknown status: ", common::log::Quoted(status));
  return domain::ORDER_STATE_WAIT;
}

extern const Acquirer kPayKeeper{
    .makeName = "PayKeeper", .checkName = kOrderName, .make = PayKeeper, .check = PayKeeperCheckPay};

}  // namespace paymentsystems
