// Paystack: the make function initialises a transaction and hands over its checkout page; the
// verification call decides the order, reached by the checker, the customer's return and the
// signed webhook.
#include "payments/acquirers/paystack.h"

#include <cctype>

#include "common/common.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// The base URL for initialising and verifying transactions; it is a plain variable, so it can be
// reassigned at run time.
std::string paystackHost = "https://api.paystack.co";

namespace {

constexpr std::string_view kName = "Paystack";

// Every call authenticates with the "Secret Key" setting as a bearer token.
HeaderList Headers(const core::PaymentSystem& ps) {
  return {{"Authorization", "Bearer " + core::Find(ps, "Secret Key")}, {"Content-Type", "application/json"}};
}

// The members of `data` in a reply, or why it cannot be read.
std::expected<std::pair<bool, boost::json::object>, std::string> Reply(const std::string& body) {
  auto v = common::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected("json: cannot unmarshal non-object into Paystack reply");
  const auto& o = v->get_object();
  bool status = false;
  std::string message;
  common::json::ObjectReader r(o);
  r.Field("status", status).Field("message", message);
  if (!r.ok()) return std::unexpected(r.error());
  const auto* data = common::json::Member(o, "data");
  boost::json::object out;
  if (data && data->is_object()) out = data->get_object();
  else if (data && !data->is_null()) return std::unexpected("json: cannot unmarshal data of Paystack reply");
  if (!status) out["message"] = message;
  return std::pair{status, std::move(out)};
}

}  // namespace

// The amount goes in hundredths as text, for example 150.25 gives "15025". The reference is "Order
// number prefix" followed by our order id, so "PS-" and 42 give "PS-42". The account and order ids
// travel as strings in metadata.
std::string paystackInitializeBody(const core::PaymentSystem& ps, int64_t orderID, int64_t accountID, double amount,
                                   const std::string& email) {
  common::json::Writer jw;
  jw.BeginObject();
  jw.Key("amount").String(std::to_string(common::money::ToHundredthsRounded(amount)));
  jw.Key("email").String(email);
  jw.Key("reference").String(core::Find(ps, "Order number prefix") + std::to_string(orderID));
  jw.Key("currency").String(core::Find(ps, "Currency code"));
  // After paying, the customer is sent back to the portal API's paystack callback.
  jw.Key("callback_url").String(common::GetWebCustomerPortalAPIURL() + "/callbacks/paystack");
  jw.Key("metadata").BeginObject();
  jw.Key("account_id").String(std::to_string(accountID));
  jw.Key("order_id").String(std::to_string(orderID));
  jw.EndObject();
  jw.EndObject();
  std::string out = jw.Finish();
  // A trailing newline from Finish is dropped, so the body ends with the closing brace.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Looks up the session customer's e-mail by login, lets beginMake store the order, then
// initialises the transaction and answers with its checkout URL.
void Paystack(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  auto session = r.Value<domain::User>("session");
  // Without a session customer no lookup is made and the same "User not found" answer is given.
  auto user = session ? services.db->FindUserViaLogin(session->Login)
                      : db::Result<domain::User>(std::unexpected(db::NoRows()));
  if (!user) {
    common::log::Error("User not found");
    return common::SendBadRequest(w, "Payment failed");
  }
  auto s = beginMake(w, r, body, "Paystack", kName);
  // beginMake has already answered 400 on failure, so nothing more is written here.
  if (!s) return;
  auto answer = doPostWithHeaders(kName, paystackHost + "/transaction/initialize", Headers(s->ps),
                                  paystackInitializeBody(s->ps, s->order.ID, s->req.Account, s->req.Amount,
                                                         user->Email));
  if (!answer) {
    common::log::Error("Paystack request failed:", answer.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  auto reply = Reply(*answer);
  if (!reply) {
    common::log::Error(reply.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  auto& [ok, data] = *reply;
  // An envelope status of false: Reply put Paystack's message into data, and that message is
  // logged here.
  if (!ok) {
    const auto* m = data.if_contains("message");
    common::log::Error("Paystack request failed:", m && m->is_string() ? std::string(m->get_string()) : "");
    return common::SendBadRequest(w, "Payment failed");
  }
  std::string reference, url;
  common::json::ObjectReader dr(data);
  dr.Field("reference", reference).Field("authorization_url", url);
  // Without a reference, neither the checker nor the webhook could find the order again, so the
  // payment stops here.
  if (!dr.ok() || reference.empty()) {
    common::log::Error("Paystack reply without a reference: ", dr.ok() ? "" : dr.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  // No binding is stored for is_recurrent: nothing charges a Paystack binding, and storing one
  // would replace the account's working binding of another acquirer.
  if (s->req.IsRecurrent) common::log::Info("Paystack keeps no recurrent payment for account: ", s->req.Account);
  // The stored transaction id is "Paystack:" plus the reference; the checker cuts the reference
  // back out of it, and the webhook looks orders up by the same text.
  if (!storeTransactionID(s->order, "Paystack:" + reference)) return common::SendBadRequest(w, "Payment failed");
  // The order id returned is our stored order's id.
  answerAcquire(w, {.Amount = s->req.Amount, .OrderID = std::to_string(s->order.ID), .FormURL = url, .FormData = ""});
}

// Verifies the transaction by its reference and maps Paystack's reported status to an order state.
int64_t PaystackCheckPay(domain::PaymentOrder order) {
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;
  std::string txid = order.TransactionID.valid ? order.TransactionID.value : "";
  auto first = txid.find(':');
  // A transaction id without a colon, including a missing one (read as ""), yields no reference,
  // so the order is closed as an error instead of waiting.
  if (first == std::string::npos) {
    common::log::Error("Invalid transaction ID format");
    return domain::ORDER_STATE_ERROR;
  }
  // Takes the text between the first colon and the next colon or the end: "Paystack:T123" and
  // "Paystack:T123:x" both give "T123", since substr clamps a count that runs past the end.
  std::string reference = txid.substr(first + 1, txid.find(':', first + 1) - first - 1);
  HeaderList headers = Headers(*ps);
  // The reference is query-escaped before it is put into the path.
  auto answer = doGetWithHeaders(kName, headers, paystackHost + "/transaction/verify/" + web::QueryEscape(reference));
  if (!answer) {
    common::log::Error("Paystack request failed:", answer.error());
    return domain::ORDER_STATE_WAIT;
  }
  auto reply = Reply(*answer);
  if (!reply) {
    common::log::Error(reply.error());
    return domain::ORDER_STATE_WAIT;
  }
  auto& [ok, data] = *reply;
  std::string status;
  int64_t amount = 0;
  common::json::ObjectReader dr(data);
  dr.Field("status", status).Field("amount", amount);
  if (!dr.ok()) {
    common::log::Error(dr.error());
    return domain::ORDER_STATE_WAIT;
  }
  // Failed and abandoned are final, so the order is closed as an error even when the envelope's
  // status is false.
  if (status == "failed" || status == "abandoned") return domain::ORDER_STATE_ERROR;
  // Any other status, or a false envelope status, leaves the order waiting for a later check.
  if (!ok || status != "success") return domain::ORDER_STATE_WAIT;
  // What Paystack took must be what the order asks: another sum is left for reconciliation.
  if (amount != common::money::ToHundredthsRounded(order.Amount)) {
    common::log::Error("Payment order ", order.ID, " not booked: Paystack reports amount ", amount);
    return domain::ORDER_STATE_WAIT;
  }
  return creditOrder(*ps, order);
}

extern const Acquirer kPaystack{
    .makeName = "Paystack", .checkName = kName, .make = Paystack, .check = PaystackCheckPay};

}  // namespace paymentsystems

namespace callbacks {

namespace {

// Every webhook outcome, refused or not, gets 200 "OK"; whatever went wrong is only logged.
void AnswerOK(web::ResponseWriter& w) {
  w.WriteHeader(200);
  w.Write("OK");
}

// The secret key of a Paystack payment system that signed `body` with `signature`; "" when none.
std::string SigningKey(const std::string& body, const std::string& signature) {
  if (signature.empty()) return "";
  std::string given = signature;
  // The header is lowercased before it is compared with each computed hex digest.
  for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto systems = core::GetAllPaymentSystems();
  for (const auto& ps : *systems) {
    if (ps.Name != "Paystack") continue;
    std::string key = core::Find(ps, "Secret Key");
    if (!key.empty() && common::crypto::ConstantTimeEquals(given, common::crypto::HmacSha512Hex(key, body)))
      return key;
  }
  return "";
}

}  // namespace

// Acts only on signed charge.success events. It decides the order under that order's lock with the
// same verify call the checker uses, never from the webhook's own data.
void PaystackWebhook(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  w.Header().Set("Content-Type", "application/json");
  const std::string& body = r.Body();
  // The signature comes first: an unsigned body is neither read nor lets anything be read.
  std::string key = SigningKey(body, r.Header().Get("X-Paystack-Signature"));
  if (key.empty()) {
    common::log::Error("Paystack webhook refused: missing or wrong X-Paystack-Signature");
    return AnswerOK(w);
  }
  auto v = common::json::Parse(body);
  std::string event, reference;
  if (v && v->is_object()) {
    common::json::ObjectReader reader(v->get_object());
    reader.Field("event", event);
    const auto* data = common::json::Member(v->get_object(), "data");
    if (reader.ok() && data && data->is_object()) {
      common::json::ObjectReader dr(data->get_object());
      dr.Field("reference", reference);
      // A reference of the wrong type turns the whole parse into a failure, which is logged below.
      // Missing data leaves the reference "".
      if (!dr.ok()) v = std::unexpected(dr.error());
    } else if (!reader.ok()) {
      v = std::unexpected(reader.error());
    }
  }
  if (!v || !v->is_object()) {
    common::log::Error("Failed to decode webhook data:", v ? "not an object" : v.error());
    return AnswerOK(w);
  }
  common::log::Debug("Webhook data received:", paymentsystems::redactAnswer(body));
  if (event != "charge.success") {
    common::log::Debug("Ignoring webhook event:", common::log::Quoted(event));
    return AnswerOK(w);
  }

  auto& db = *paymentsystems::services.db;
  // This first lookup only finds the order's id so that its lock can be taken.
  auto found = db.SelectPaymentOrderTransactionID("Paystack:" + reference, "Paystack");
  if (!found) {
    common::log::Error("Not found payment order with reference: ", common::log::Quoted(reference));
    if (found.error().IsSharedTransaction()) common::log::Error(found.error().message);
    return AnswerOK(w);
  }
  // Busy or stopping (logged): nothing is applied, and the checker verifies the order later.
  (void)paymentsystems::CheckPaymentMutex.WithLock(found->ID, [&] {
    // Read again under the lock, so the decision rests on the state stored now, not on the one
    // read before waiting.
    auto order = db.SelectPaymentOrderTransactionID("Paystack:" + reference, "Paystack");
    if (!order) {
      common::log::Error("Not found payment order with reference: ", common::log::Quoted(reference));
      if (order.error().IsSharedTransaction()) common::log::Error(order.error().message);
      return;
    }
    // Signed by the key of this order's own payment system, not by another Paystack merchant.
    auto ps = paymentsystems::settingsViaID(order->PaymentSystemType);
    // A body signed with another Paystack system's key is refused here, even though that key
    // passed SigningKey.
    if (!ps || !common::crypto::ConstantTimeEquals(core::Find(*ps, "Secret Key"), key)) {
      common::log::Error("Paystack webhook refused: signed with another key than payment order ", order->ID, "'s");
      return;
    }
    // An order already in the OK or ERROR state is left alone, and Paystack is not asked.
    if (order->IsClosed().first) {
      common::log::Error("Payment order in Error or OK state");
      return;
    }
    int64_t state = paymentsystems::PaystackCheckPay(*order);
    // A booked order was stored by the credit step itself.
    if (order->State.valid && order->State.value != state && state != domain::ORDER_STATE_OK) {
      // The new state is written against the standing read under the lock; any result other than
      // Done is logged and not retried.
      const db::OrderStanding found = db::OrderStanding::Of(*order);
      order->State = state;
      auto stored = db.UpdatePaymentOrderFrom(*order, found);
      if (db::Wrote(stored) != db::OrderWrite::Done)
        common::log::Error("Payment order ", order->ID, " not updated: ", stored.error().message);
    }
    if (state == domain::ORDER_STATE_OK) common::log::Info("Payment order success: ", order->ID);
    else if (state == domain::ORDER_STATE_WAIT) common::log::Info("Payment order wait: ", order->ID);
    else common::log::Info("Payment order error: ", order->ID);
  });
  AnswerOK(w);
}

}  // namespace callbacks
