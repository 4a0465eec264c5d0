// PayPal: OAuth2 client credentials and checkout orders v2. Access tokens are kept per client id
// and mode until PayPal refuses one; the lock guards only their reading and replacing, never a
// call to PayPal.
#include "payments/acquirers/paypal.h"

#include "payments/acquirers/acquirer.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// The live base URL, used by Host when the settings select production; it is a plain variable, so
// it can be reassigned at run time.
std::string payPalProductionHost = "https://api-m.paypal.com";
std::string payPalTestHost = "https://api-m.sandbox.paypal.com";

namespace {

constexpr std::string_view kName = "paypal";

using TokenKey = std::pair<std::string, bool>;  // client id, production
// Guards only the reading and replacing of tokens, never an HTTP call, so two callers may both
// fetch a new token and the later write wins.
std::mutex tokenMu;
// One access token per client id and mode, so a sandbox and a live system with the same id keep
// separate tokens; written only by PayPalInit and emptied only by ResetPayPalTokens.
std::map<TokenKey, std::string> tokens;

TokenKey KeyOf(const core::PaymentSystem& ps) { return {core::Find(ps, "Client ID"), IsProduction(ps)}; }

// Returns a copy of the stored token taken under the lock, or "" when none has been fetched for
// this key yet.
std::string Token(const core::PaymentSystem& ps) {
  std::lock_guard lock(tokenMu);
  auto it = tokens.find(KeyOf(ps));
  return it == tokens.end() ? "" : it->second;
}

std::string Host(const core::PaymentSystem& ps) { return IsProduction(ps) ? payPalProductionHost : payPalTestHost; }

HeaderList Bearer(const std::string& token) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
}

// True when PayPal's error name says the token was refused; the checker also counts
// AUTHENTICATION_FAILURE, while the create call counts only invalid_token.
bool Refused(const boost::json::object& o, bool authFailureToo) {
  std::string name = memberText(o, "name");
  return name == "invalid_token" || (authFailureToo && name == "AUTHENTICATION_FAILURE");
}

// One purchase unit to capture, in the "Currency for PayPal" currency; the amount is sent as
// FormatFixed2 text, not as a JSON number.
std::string CreateBody(const core::PaymentSystem& ps, double amount) {
  common::json::Writer w;
  w.BeginObject().Key("intent").String("CAPTURE").Key("purchase_units").BeginArray().BeginObject();
  w.Key("amount").BeginObject();
  w.Key("currency_code").String(core::Find(ps, "Currency for PayPal"));
  w.Key("value").String(common::money::FormatFixed2(amount));
  w.EndObject().EndObject().EndArray().EndObject();
  return std::string(w.Text());
}

// The create call, once more with a new token when PayPal refuses the stored one.
std::optional<boost::json::object> Create(const core::PaymentSystem& ps, const std::string& body) {
  const std::string url = Host(ps) + "/v2/checkout/orders";
  // At most two calls: the first with the stored token (possibly "" in theory), the second only
  // after PayPalInit has replaced a refused one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = doPostWithHeaders(kName, url, Bearer(Token(ps)), body);
    if (!answer) {
      common::log::Error(answer.error());
      return std::nullopt;
    }
    auto o = parseObject(*answer);
    if (!o) {
      common::log::Error(o.error());
      return std::nullopt;
    }
    // Any reply that is not a token refusal is handed back, PayPal error replies included; the
    // caller decides by whether the reply has an "id".
    if (!Refused(*o, false)) return std::move(*o);
    if (attempt > 0) break;
    common::log::Info("PayPal token invalid, requesting new token");
    if (!PayPalInit(ps)) return std::nullopt;
  }
  return std::nullopt;
}

// The href of the "approve" link, where the customer approves the order; the last one wins when
// several appear, and "" is returned when there is no links array or no such link.
std::string ApproveLink(const boost::json::object& o) {
  std::string href;
  const auto* links = common::json::Member(o, "links");
  if (!links || !links->is_array()) return href;
  for (const auto& l : links->get_array())
    if (l.is_object() && memberText(l.get_object(), "rel") == "approve") href = memberText(l.get_object(), "href");
  return href;
}

}  // namespace

// Asks for a client-credentials token with basic auth of "Client ID" and "Secret", and stores it
// under their key, replacing any earlier token for that key.
bool PayPalInit(const core::PaymentSystem& ps) {
  const std::string id = core::Find(ps, "Client ID");
  const std::string secret = core::Find(ps, "Secret");
  if (id.empty() || secret.empty()) {
    common::log::Info("PayPal settings not found");
    return false;
  }
  common::log::Info("Init PayPal");
  HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                        {"Accept-Language", "en_US"},
                        {"Authorization", basicAuth(id, secret)}};
  // The answer carries the token: it is not logged.
  auto answer = doRequestQuiet(kName, "POST", Host(ps) + "/v1/oauth2/token", headers, "grant_type=client_credentials");
  if (!answer) return false;
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error(o.error());
    return false;
  }
  std::string token;
  common::json::ObjectReader r(*o);
  r.Field("access_token", token);
  if (!r.ok()) {
    common::log::Error(r.error());
    return false;
  }
  // On every failure above, the stored token is left as it was.
  std::lock_guard lock(tokenMu);
  tokens[KeyOf(ps)] = std::move(token);
  return true;
}

void PayPal(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  auto user = r.Value<domain::User>("session");
  if (!user) {
    common::log::Error("Payment request without a session customer");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  core::PaymentSystem ps = core::GetPaymentSystem("PayPal", user->Groups);
  auto req = domain::ParseAcquireRequest(body);
  if (!req) {
    common::log::Error(req.error());
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // A token is fetched here only when none is stored; a stale one is renewed inside Create when
  // PayPal refuses it.
  if (Token(ps).empty() && !PayPalInit(ps)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto created = Create(ps, CreateBody(ps, req->Amount));
  std::string id = created ? memberText(*created, "id") : "";
  if (id.empty()) {
    // Nothing exists at PayPal that an order of ours could follow.
    if (created) common::log::Error("PayPal order not created: ", common::log::Quoted(memberText(*created, "name")));
    common::SendBadRequest(w, "Payment failed");
    return;
  }

  domain::PaymentOrder o;
  o.PaymentSystemType = ps.ID;
  o.PaymentSystemName = "paypal";
  o.PersonalAccountID = req->Account;
  o.Amount = req->Amount;
  o.IsoCurrencyCode = SettingInt(ps, "Internal currency ID");
  o.State = domain::ORDER_STATE_WAIT;
  // The order is stored already waiting, with PayPal's order id, because PayPal has created its
  // order before ours exists.
  o.TransactionID = id;
  int64_t orderID = services.db->InsertPaymentOrders(o);
  // A non-positive id means no row was stored; the PayPal order then exists with nothing of ours
  // following it, so its id is logged.
  if (orderID <= 0) {
    common::log::Error("Payment order not stored for account: ", o.PersonalAccountID, ", PayPal order: ", id);
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // The answer's order id is PayPal's order id, and its form URL is the approve link, which can be
  // "".
  answerAcquire(w, domain::AcquireResponse{req->Amount, id, ApproveLink(*created), ""});
}

int64_t PayPalCheckPay(domain::PaymentOrder order) {
  if (!order.TransactionID.valid) return domain::ORDER_STATE_WAIT;
  // Settings that cannot be found are no word of PayPal: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;
  const std::string url = Host(*ps) + "/v2/checkout/orders/" + pathEscape(order.TransactionID.value);
  // Each flag allows one repeat, so one check makes at most three GET calls: for example a refused
  // token, then APPROVED and captured, then COMPLETED.
  bool renewed = false, captured = false;
  for (;;) {
    auto answer = doGetWithHeaders(kName, Bearer(Token(*ps)), url);
    if (!answer) {
      common::log::Error(answer.error());
      return domain::ORDER_STATE_WAIT;
    }
    auto o = parseObject(*answer);
    if (!o) {
      common::log::Error(o.error());
      return domain::ORDER_STATE_WAIT;
    }
    if (Refused(*o, true)) {
      if (renewed) return domain::ORDER_STATE_WAIT;
      renewed = true;
      common::log::Info("PayPal token invalid, requesting new token");
      if (!PayPalInit(*ps)) return domain::ORDER_STATE_WAIT;
      continue;
    }
    std::string status = memberText(*o, "status");
    // A completed order is booked through the credit step, whose result is returned as the new
    // state.
    if (status == "COMPLETED") return creditOrder(*ps, order);
    if (status == "APPROVED" || status == "SAVED") {
      // One capture per check; the next pass captures again if it did not take.
      if (captured) return domain::ORDER_STATE_WAIT;
      captured = true;
      HeaderList headers = Bearer(Token(*ps));
      // The request id is our order id, so every capture of the same order carries the same id to
      // PayPal.
      headers.emplace_back("PayPal-Request-Id", std::to_string(order.ID));
      auto capture = doPostWithHeaders(kName, url + "/capture", headers, "");
      if (!capture) {
        common::log::Error(capture.error());
        return domain::ORDER_STATE_WAIT;
      }
      // The capture reply is not read; the order is read again to see whether it is now COMPLETED.
      continue;
    }
    // Only a voided order is PayPal's final word against the payment; an error reply (no status)
    // and the states on the way decide nothing.
    if (status == "VOIDED") return domain::ORDER_STATE_ERROR;
    return domain::ORDER_STATE_WAIT;
  }
}

namespace internal {
// Clears all tokens under the lock, so the next payment or check fetches a new one.
void ResetPayPalTokens() {
  std::lock_guard lock(tokenMu);
  tokens.clear();
}
}  // namespace internal

// The checker matches "paypal" against the PaymentSystemName written on these orders.
extern const Acquirer kPayPal{.makeName = "PayPal",
                               .checkName = "paypal",
                               .make = PayPal,
                               .check = PayPalCheckPay};

}  // namespace paymentsystems
