// PSCB online acquiring: the make function hands the customer a signed message for PSCB's
// payment page without calling PSCB; the check asks the merchant API for the payment's state.
#include "payments/acquirers/pscb.h"

#include "common/common.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// Host chooses between these from the production flag; they are not const, so they can be
// reassigned.
std::string pscbProductionHost = "https://oos.pscb.ru";
std::string pscbTestHost = "https://oosdemo.pscb.ru";

namespace {

// kName is the settings name for beginMake and labels the requests in the log. kOrderName prefixes
// the transaction id and is the record's checkName.
constexpr std::string_view kName = "PSCB Acquiring";
constexpr std::string_view kOrderName = "PSCB Acquiring";

std::string Host(const core::PaymentSystem& ps) { return IsProduction(ps) ? pscbProductionHost : pscbTestHost; }

// The prefix is used without checks or padding: prefix "A" and order 42 give "A42". The make and
// the check must both build the same number.
std::string OrderNumber(const core::PaymentSystem& ps, int64_t orderID) {
  return core::Find(ps, "Order number prefix") + std::to_string(orderID);
}

// Trims any trailing newlines that Finish leaves, so the bytes that are signed are exactly the
// bytes that are sent.
std::string Compact(common::json::Writer& w) {
  std::string out = w.Finish();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// The digest covers the text with the secret appended, "text" + "secret", without any separator.
std::string pscbSign(const std::string& text, const std::string& secret) {
  return common::crypto::Sha256Hex(text + secret);
}

std::string pscbPayMessage(const core::PaymentSystem& ps, const domain::PaymentOrder& order) {
  // Success and failure both lead back to the same callback; only the check decides the outcome.
  std::string back = common::GetWebCustomerPortalAPIURL() + "/callbacks/pscb?OrderId=" + std::to_string(order.ID);
  common::json::Writer w;
  w.BeginObject();
  w.Key("amount").Double(order.Amount);
  w.Key("orderId").String(OrderNumber(ps, order.ID));
  w.Key("successUrl").String(back);
  w.Key("failUrl").String(back);
  w.Key("displayLanguage").String(core::Find(ps, "Language"));
  w.Key("details").String("From customer with account: " + std::to_string(order.PersonalAccountID));
  // The fiscal receipt block is added only when the setting is exactly "yes". Its single item has
  // quantity 1, and both price and amount are the full order amount.
  if (core::Find(ps, "Receipt enabled") == "yes") {
    w.Key("data").BeginObject().Key("fdReceipt").BeginObject();
    w.Key("companyEmail").String("");
    w.Key("items").BeginArray().BeginObject();
    w.Key("text").String(core::Find(ps, "Receipt service name"));
    w.Key("quantity").Int(1);
    w.Key("price").Double(order.Amount);
    w.Key("amount").Double(order.Amount);
    w.Key("tax").String(core::Find(ps, "Receipt tax"));
    w.Key("type").String("full_payment");
    w.EndObject().EndArray();
    w.EndObject().EndObject();
  }
  w.EndObject();
  return Compact(w);
}

// The message is Base64-encoded for the form, but the signature is taken over the raw JSON. The
// values are joined as they are.
std::string pscbFormData(const core::PaymentSystem& ps, const std::string& message) {
  return "marketPlace=" + core::Find(ps, "Market place") + "&message=" + common::crypto::Base64Encode(message) +
         "&signature=" + pscbSign(message, core::Find(ps, "Secret key"));
}

// Stores the transaction id and then returns the payment page address together with the signed
// form. PSCB itself is not contacted here.
void PSCB(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, kName, kOrderName);
  if (!s) return;
  // A failure to store the id ends the request before the customer gets a form.
  if (!storeTransactionID(s->order, std::string(kOrderName) + ":" + std::to_string(s->order.ID))) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, std::to_string(s->order.ID), Host(s->ps) + "/pay",
                                           pscbFormData(s->ps, pscbPayMessage(s->ps, s->order))});
}

int64_t PSCBCheckPay(domain::PaymentOrder order) {
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;

  common::json::Writer q;
  q.BeginObject();
  q.Key("orderId").String(OrderNumber(*ps, order.ID));
  q.Key("marketPlace").String(core::Find(*ps, "Market place"));
  q.EndObject();
  // The Signature header is computed from this exact string, which is also the body sent; building
  // the JSON again would break the match.
  std::string query = Compact(q);
  auto answer = doPostWithHeaders(
      kName, Host(*ps) + "/merchantApi/checkPayment",
      {{"Content-Type", "application/json"}, {"Signature", pscbSign(query, core::Find(*ps, "Secret key"))}}, query);
  // The log line leaves out the error text; Send has already logged it.
  if (!answer) {
    common::log::Error("PSCB Acquiring request failed");
    return domain::ORDER_STATE_WAIT;
  }
  auto v = common::json::Parse(*answer);
  if (!v || !v->is_object()) {
    common::log::Error("PSCB Acquiring answer cannot be read: ", v ? "not a JSON object" : v.error());
    return domain::ORDER_STATE_WAIT;
  }
  const auto& o = v->get_object();
  const auto* status = common::json::Member(o, "status");
  const auto* payment = common::json::Member(o, "payment");
  // "state" is looked up inside the "payment" object; when either is missing, state stays null and
  // the order keeps waiting.
  const boost::json::value* state =
      payment && payment->is_object() ? common::json::Member(payment->get_object(), "state") : nullptr;
  // Declines are not final on PSCB's side either: only a finished payment moves the order.
  if (status && status->is_string() && status->get_string() == "STATUS_SUCCESS" && state && state->is_string() &&
      state->get_string() == "end")
    return creditOrder(*ps, order);
  return domain::ORDER_STATE_WAIT;
}

// makeName repeats the text of kName as a literal.
extern const Acquirer kPSCB{
    .makeName = "PSCB Acquiring", .checkName = kOrderName, .make = PSCB, .check = PSCBCheckPay};

}  // namespace paymentsystems
