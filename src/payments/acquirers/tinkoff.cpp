// Tinkoff internet acquiring. Every request is a JSON POST signed with a token over its plain
// top-level values and the terminal's password (which itself is never sent).
#include "payments/acquirers/tinkoff.h"

#include "payments/acquirers/acquirer.h"

#include <algorithm>

#include "common/common.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

std::string tinkoffProductionHost = "https://securepay.tinkoff.ru";
std::string tinkoffTestHost = "https://rest-api-test.tinkoff.ru";

namespace {

// Requests are labelled and orders named with the same text, "Tinkoff".
constexpr std::string_view kName = "Tinkoff";
constexpr std::string_view kOrderName = "Tinkoff";

// Endpoint(ps, "Init"), for example, gives the chosen host followed by "/v2/Init".
std::string Endpoint(const core::PaymentSystem& ps, std::string_view method) {
  return (IsProduction(ps) ? tinkoffProductionHost : tinkoffTestHost) + "/v2/" + std::string(method);
}

// Notifications go to this base plus "_notification", and both success and failure return to the
// base with "?OrderId=" and our order id.
std::string ReturnBase() { return common::GetWebCustomerPortalAPIURL() + "/callbacks/tinkoff"; }

// What a make function or a charge sends, before the token.
struct InitData {
  std::string terminalKey, orderId, description, language, successURL;
  int64_t amount = 0;
  std::string phone, email;  // DATA
  bool forCustomer = true;   // a customer's payment: Recurrent and CustomerKey are sent
  bool recurrent = false;
  std::string customerKey;
};

// The token fields mirror the body's plain top-level values, with the amount as decimal text; DATA
// and Receipt are objects and stay out of the token, so any plain member added to the body must be
// added here as well.
TokenFields InitFields(const InitData& d) {
  TokenFields f = {{"TerminalKey", d.terminalKey},     {"Amount", std::to_string(d.amount)},
                   {"OrderId", d.orderId},             {"Description", d.description},
                   {"Language", d.language},           {"NotificationURL", ReturnBase() + "_notification"},
                   {"SuccessURL", d.successURL},       {"FailURL", d.successURL}};
  if (d.forCustomer) {
    f.emplace_back("Recurrent", d.recurrent ? "Y" : "N");
    f.emplace_back("CustomerKey", d.customerKey);
  }
  return f;
}

// The Init body: members in the order the bank's documentation lists them, the receipt last.
std::string InitBody(const core::PaymentSystem& ps, const InitData& d, const std::string& rawPhone) {
  // The token is computed from the same InitData as the body below, so the signed values and the
  // sent values come from one source.
  const std::string token = tinkoffToken(InitFields(d), core::Find(ps, "Password"));
  const std::string notificationURL = ReturnBase() + "_notification";
  common::json::Writer w;
  w.BeginObject();
  w.Key("TerminalKey").String(d.terminalKey);
  // For a charge (forCustomer false) DATA follows TerminalKey; for a customer's payment it follows
  // Token.
  auto data = [&] {
    w.Key("DATA").BeginObject().Key("Phone").String(d.phone).Key("Email").String(d.email).EndObject();
  };
  if (!d.forCustomer) data();
  w.Key("Amount").Int(d.amount);
  w.Key("OrderId").String(d.orderId);
  w.Key("Description").String(d.description);
  w.Key("Token").String(token);
  if (d.forCustomer) data();
  w.Key("Language").String(d.language);
  w.Key("NotificationURL").String(notificationURL);
  w.Key("SuccessURL").String(d.successURL);
  w.Key("FailURL").String(d.successURL);
  if (d.forCustomer) {
    w.Key("Recurrent").String(d.recurrent ? "Y" : "N");
    w.Key("CustomerKey").String(d.customerKey);
  }
  // Only the exact text "yes" adds the receipt.
  if (core::Find(ps, "Receipt enabled") == "yes") {
    w.Key("Receipt").BeginObject();
    w.Key("Email").String(d.email);
    // The receipt gets the telephone number as stored, while DATA carries the formatted one.
    if (d.forCustomer) w.Key("Phone").String(rawPhone);
    w.Key("Taxation").String(core::Find(ps, "Receipt taxation"));
    w.Key("Items").BeginArray().BeginObject();
    w.Key("Name").String(core::Find(ps, "Receipt service name"));
    w.Key("Quantity").Int(1);
    w.Key("Amount").Int(d.amount);
    w.Key("Price").Int(d.amount);
    w.Key("Tax").String(core::Find(ps, "Receipt tax"));
    if (d.forCustomer) {
      std::string object = core::Find(ps, "Payment object");
      // An empty "Payment object" setting falls back to "service".
      w.Key("PaymentObject").String(object.empty() ? "service" : object);
    }
    w.EndObject().EndArray();
    w.EndObject();
  }
  w.EndObject();
  return std::string(w.Text());
}

InitData BaseInit(const core::PaymentSystem& ps, int64_t orderID, double amount) {
  InitData d;
  d.terminalKey = core::Find(ps, "Terminal key");
  // The amount is converted to hundredths, so 10.5 becomes 1050, and the same figure is used as
  // the receipt item's Amount and Price.
  d.amount = common::money::ToHundredthsHalfEven(amount);
  d.orderId = core::Find(ps, "Order number prefix") + std::to_string(orderID);
  d.description = core::Find(ps, "Payment description");
  d.language = core::Find(ps, "Language");
  // The return address carries our bare order id, without the prefix that OrderId has.
  d.successURL = ReturnBase() + "?OrderId=" + std::to_string(orderID);
  return d;
}

struct InitAnswer {
  bool success = false;
  std::string paymentURL, paymentId;
};

// Success must be a readable boolean; PaymentURL and PaymentId are taken as text and left to the
// callers to test for emptiness.
std::expected<InitAnswer, std::string> ParseInit(const std::string& body) {
  auto o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  InitAnswer a;
  common::json::ObjectReader r(*o);
  r.Field("Success", a.success);
  if (!r.ok()) return std::unexpected(r.error());
  a.paymentURL = memberText(*o, "PaymentURL");
  a.paymentId = memberText(*o, "PaymentId");
  return a;
}

// The state an answered "Status" stands for: only the bank's final refusals close an order.
int64_t StatusState(const std::string& status) {
  // Every other status, including an empty one, keeps the order waiting.
  static constexpr std::string_view kFinal[] = {"DEADLINE_EXPIRED", "CANCELED", "REJECTED", "REFUNDED"};
  if (std::find(std::begin(kFinal), std::end(kFinal), status) != std::end(kFinal)) return domain::ORDER_STATE_ERROR;
  return domain::ORDER_STATE_WAIT;
}

}  // namespace

// Only '-', ' ', '(' and ')' are removed, so "(12) 3-4" becomes "1234"; a leading "+" and every
// other character stay.
std::string formatPhone(std::string_view phone) {
  std::string out;
  for (char c : phone)
    if (c != '-' && c != ' ' && c != '(' && c != ')') out += c;
  return out;
}

// The password is added as one more field, the fields are sorted by key, and the values are joined
// without separators and hashed to SHA-256 hex. For example, TerminalKey T, PaymentId P and
// Password W sort as Password, PaymentId, TerminalKey and hash "WPT". The stable sort keeps equal
// keys in the order given.
std::string tinkoffToken(TokenFields fields, std::string_view password) {
  fields.emplace_back("Password", std::string(password));
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string joined;
  for (const auto& f : fields) joined += f.second;
  return common::crypto::Sha256Hex(joined);
}

void Tinkoff(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  // The telephone and e-mail come from the customer's record, not from the session's copy.
  domain::User customer;
  // Without a session the customer stays default-constructed, so the phone and e-mail go out
  // empty; a session whose login is unknown ends with a 400 before any order is made.
  if (auto session = r.Value<domain::User>("session")) {
    auto found = services.db->FindUserViaLogin(session->Login);
    if (!found) {
      common::log::Error("User not found");
      w.Header().Set("Content-Type", "application/json");
      common::SendBadRequest(w, "Payment failed");
      return;
    }
    customer = std::move(*found);
  }
  auto s = beginMake(w, r, body, "Tinkoff", kOrderName);
  if (!s) return;
  const core::PaymentSystem& ps = s->ps;

  InitData d = BaseInit(ps, s->order.ID, s->req.Amount);
  d.phone = formatPhone(customer.MobileTelephone);
  d.email = customer.Email;
  // Only the account's owner may bind a card to it: anybody else's payment asks for no binding.
  const bool binding = ownerAsksBinding(*s->user, s->req);
  d.recurrent = binding;
  // CustomerKey is the topped-up account's id, and it is sent whether or not a binding is asked
  // for.
  d.customerKey = std::to_string(s->req.Account);
  auto answer = doPost(kName, Endpoint(ps, "Init"), InitBody(ps, d, customer.MobileTelephone));
  if (!answer) {
    common::log::Error("Tinkoff request failed");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto init = ParseInit(*answer);
  if (!init) {
    common::log::Error(init.error());
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  if (!init->success) {
    common::log::Error("Tinkoff request failed");
    // The bank registered nothing: the order can never be paid.
    markRefused(s->order);
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // A success without a PaymentId leaves the order unmarked, since the check could never ask about
  // it.
  if (init->paymentId.empty()) {
    common::log::Error("Tinkoff answer without PaymentId");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  if (binding) s->order.ExtendedID = kBindingRequestedMark;
  // The check strips the "Tinkoff:" prefix again before it asks the bank.
  if (!storeTransactionID(s->order, "Tinkoff:" + init->paymentId)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  if (binding) storeRecurrentRecord(*s->user, s->req, ps);
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, std::to_string(s->order.ID), init->paymentURL, ""});
}

int64_t TinkoffCheckPay(domain::PaymentOrder order) {
  // Settings that cannot be found are no word of the bank: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;

  // "Tinkoff:123" gives "123", "Tinkoff:123:x" also gives "123", and a value with no colon is used
  // whole.
  std::string paymentId = order.TransactionID.value;
  if (size_t c = paymentId.find(':'); c != std::string::npos) {
    size_t end = paymentId.find(':', c + 1);
    paymentId = paymentId.substr(c + 1, end == std::string::npos ? std::string::npos : end - c - 1);
  }
  const std::string terminalKey = core::Find(*ps, "Terminal key");
  // GetState is signed over TerminalKey and PaymentId only, matching the two plain members of its
  // body.
  const std::string token =
      tinkoffToken({{"TerminalKey", terminalKey}, {"PaymentId", paymentId}}, core::Find(*ps, "Password"));
  common::json::Writer jw;
  jw.BeginObject().Key("TerminalKey").String(terminalKey).Key("PaymentId").String(paymentId);
  jw.Key("Token").String(token).EndObject();

  auto answer = doPost(kName, Endpoint(*ps, "GetState"), std::string(jw.Text()));
  if (!answer) {
    common::log::Error("Tinkoff request failed");
    return domain::ORDER_STATE_WAIT;
  }
  auto o = parseObject(*answer);
  if (!o) {
    common::log::Error(o.error());
    return domain::ORDER_STATE_WAIT;
  }
  std::string status = memberText(*o, "Status");
  // CONFIRMED books the order, and every other status goes through StatusState.
  if (status == "CONFIRMED") return creditOrder(*ps, order);
  return StatusState(status);
}

bool TinkoffRecurrent(domain::CustomerRecurrentPayment rp) {
  common::log::Info("Making tinkoff recurrent payment");
  auto ps = settingsViaID(rp.PaymentSystemType);
  if (!ps) return false;
  // The customer record supplies the phone and e-mail for DATA and the receipt.
  auto customer = services.db->FindUserViaID(rp.CustomerID);
  if (!customer) {
    common::log::Error("User not found");
    return false;
  }
  // "0" counts as no binding, just as an empty key does.
  if (rp.ServiceKey.empty() || rp.ServiceKey == "0") {
    // No card has been bound yet: nothing the bank could charge.
    common::log::Error("No card binding for the recurrent payment of account: ", rp.AccountID);
    return false;
  }
  auto amount = recurrentAmount(*ps, rp);
  if (!amount) return false;
  auto order = storeRecurrentOrder(*ps, rp, *amount, kOrderName);
  if (!order) return false;

  InitData d = BaseInit(*ps, order->ID, *amount);
  // A charge sends no Recurrent or CustomerKey, puts DATA right after TerminalKey, and leaves
  // Phone and PaymentObject out of the receipt.
  d.forCustomer = false;
  d.phone = formatPhone(customer->MobileTelephone);
  d.email = customer->Email;
  auto answer = doPost(kName, Endpoint(*ps, "Init"), InitBody(*ps, d, customer->MobileTelephone));
  if (!answer) {
    common::log::Error("Tinkoff request failed");
    return false;
  }
  auto init = ParseInit(*answer);
  if (!init) {
    common::log::Error(init.error());
    return false;
  }
  // Only an answer with Success false marks the order refused; a success without a PaymentId
  // leaves it as it is.
  if (!init->success || init->paymentId.empty()) {
    common::log::Error("Tinkoff request failed");
    if (!init->success) markRefused(*order);
    return false;
  }
  // Stored before the charge: a charge whose answer is lost is then settled by the checker
  // (and keeps the account from being charged again meanwhile).
  if (!storeTransactionID(*order, "Tinkoff:" + init->paymentId)) return false;

  const std::string terminalKey = core::Find(*ps, "Terminal key");
  // The Charge token covers the three plain members of its body: TerminalKey, PaymentId and
  // RebillId.
  const std::string token = tinkoffToken(
      {{"TerminalKey", terminalKey}, {"PaymentId", init->paymentId}, {"RebillId", rp.ServiceKey}},
      core::Find(*ps, "Password"));
  // The RebillId charges the card again: masked like every binding id in the log.
  common::log::Info("Tinkoff Charge Data: ", init->paymentId, ", ***, ", terminalKey);
  common::json::Writer jw;
  jw.BeginObject().Key("TerminalKey").String(terminalKey).Key("PaymentId").String(init->paymentId);
  jw.Key("RebillId").String(rp.ServiceKey).Key("Token").String(token).EndObject();
  auto charged = doPost(kName, Endpoint(*ps, "Charge"), std::string(jw.Text()));
  if (!charged) {
    common::log::Error("Tinkoff request failed");
    return false;
  }
  auto o = parseObject(*charged);
  if (!o) {
    common::log::Error(o.error());
    return false;
  }
  std::string status = memberText(*o, "Status");
  if (status != "CONFIRMED") {
    // Final refusals mark the order; any other status leaves it with its transaction id for the
    // checker to settle.
    if (StatusState(status) == domain::ORDER_STATE_ERROR) markRefused(*order);
    return false;
  }

  // A refused booking leaves the order waiting: the checker books it later, for the same amount
  // and method. A booked one is stored by the credit step.
  return creditOrder(*ps, *order) == domain::ORDER_STATE_OK;
}

// The make and check names are the same text here, "Tinkoff".
extern const Acquirer kTinkoff{.makeName = "Tinkoff",
                                .checkName = "Tinkoff",
                                .make = Tinkoff,
                                .check = TinkoffCheckPay,
                                .recurrent = TinkoffRecurrent};

}  // namespace paymentsystems
