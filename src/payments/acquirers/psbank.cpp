// PSB card acquiring: a payment link for the order, the status check with booking, and the
// fiscal receipt after a booked payment. Every call is a signed form POST; the bank knows the
// order only by its order number, rebuilt from the order id whenever needed.
#include "payments/acquirers/psbank.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>

#include "common/common.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "common/timeutil.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// Host picks one of these per call from the production flag of the settings. They are not const,
// so they can be pointed elsewhere at run time.
std::string psbankProductionHost = "https://3ds.payment.ru";
std::string psbankTestHost = "https://test.3ds.payment.ru";

namespace {

// kName names the requests in the log, kSettingsName and kOrderName go to beginMake, and
// kOrderName is also the record's checkName.
constexpr std::string_view kName = "PSBank";
constexpr std::string_view kOrderName = "PSBank";
constexpr std::string_view kSettingsName = "PSBank";
// Counts the prefix as well as the padded id.
constexpr size_t kMaxOrderNumber = 20;

// The list order is the signing order, whatever the order of the form. DESC, EMAIL and NOTIFY_URL
// are sent but are not signed.
const std::vector<std::string_view> kLinkSigned = {"AMOUNT", "CURRENCY", "TERMINAL", "TRTYPE", "BACKREF", "ORDER"};
// The check form has no BACKREF, so that slot always adds "-" to the signed text.
const std::vector<std::string_view> kCheckSigned = {"AMOUNT",   "CURRENCY", "ORDER",     "MERCH_NAME",
                                                    "MERCHANT", "TERMINAL", "EMAIL",     "TRTYPE",
                                                    "TIMESTAMP", "NONCE",   "BACKREF"};
// RECEIPT_INFO and OFD are sent but are not signed.
const std::vector<std::string_view> kReceiptSigned = {"TERMINAL", "TIMESTAMP", "NONCE"};

std::string Host(const core::PaymentSystem& ps) { return IsProduction(ps) ? psbankProductionHost : psbankTestHost; }

// The local time as fourteen digits, from the year down to the second.
std::string Timestamp() {
  std::tm tm = common::timeutil::LocalTm(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Signs and sends the form; the answer's body, or the error that stopped it.
Body SendSigned(const core::PaymentSystem& ps, std::string_view path, PsbForm form,
                const std::vector<std::string_view>& fields, bool acceptAny) {
  // The signature is taken before P_SIGN joins the form, so it never covers itself. A key that is
  // not hex stops the call before anything is sent.
  auto sign = psbankSign(form, fields, core::Find(ps, "Secret key"));
  if (!sign) {
    common::log::Error(sign.error());
    return std::unexpected(sign.error());
  }
  form.emplace_back("P_SIGN", *sign);
  HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // Only the payment-link call passes acceptAny; the check and the receipt send no Accept header.
  if (acceptAny) headers.emplace_back("Accept", "*/*");
  return doPostWithHeaders(kName, Host(ps) + std::string(path), headers, sortedForm(std::move(form)));
}

// A failed send gives nullopt without a log line here, because the callers log that case; an
// answer that is not a JSON object is logged here.
std::optional<boost::json::object> Object(const Body& answer) {
  if (!answer) return std::nullopt;
  auto v = common::json::Parse(*answer);
  if (!v || !v->is_object()) {
    common::log::Error("PSBank answer cannot be read: ", v ? "not a JSON object" : v.error());
    return std::nullopt;
  }
  return v->get_object();
}

// A missing member, or one that is not a string, reads as "". A numeric "result": 0 therefore
// counts as no success.
std::string Text(const boost::json::object& o, std::string_view name) {
  const auto* v = common::json::Member(o, name);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

std::expected<std::string, std::string> psbankOrderNumber(std::string_view prefix, int64_t orderID) {
  // The prefix must parse as a whole number before anything is built.
  if (!ParseWhole(prefix)) return std::unexpected("Order number prefix not a number: " + std::string(prefix));
  std::string id = std::to_string(orderID);
  // With prefix "77" and order 42 the id becomes "000042" and the number "77000042"; an id of six
  // or more digits is used as it is.
  if (id.size() < 6) id.insert(0, 6 - id.size(), '0');
  std::string number = std::string(prefix) + id;
  // The length is checked after padding: a 15-character prefix with order 42 gives 21 characters
  // and is refused.
  if (number.size() > kMaxOrderNumber)
    return std::unexpected("Order number with prefix too long(more then 20): " + number);
  return number;
}

std::expected<std::string, std::string> psbankSign(const PsbForm& form, const std::vector<std::string_view>& fields,
                                                   std::string_view hexKey) {
  std::string text;
  for (std::string_view name : fields) {
    // Each signed field takes the first form entry with that name.
    auto it = std::find_if(form.begin(), form.end(), [&](const auto& f) { return f.first == name; });
    // An absent field and an empty one both add a bare "-".
    if (it == form.end() || it->second.empty()) {
      text += '-';
    } else {
      // The length is counted in bytes, so AMOUNT "10.00" adds "510.00".
      text += std::to_string(it->second.size()) + it->second;
    }
  }
  auto key = common::crypto::HexDecode(hexKey);
  if (!key) return std::unexpected(std::string("PSBank secret key is not hexadecimal"));
  std::string sign = common::crypto::HexEncode(common::crypto::HmacSha256(*key, text));
  // The hex digest is upper-cased in place.
  std::transform(sign.begin(), sign.end(), sign.begin(), [](unsigned char c) { return std::toupper(c); });
  return sign;
}

std::string psbankReceiptInfo(const core::PaymentSystem& ps, double amount, int64_t taxID, int64_t payAttribute,
                              const std::string& email, const std::string& requestID) {
  // Kopecks are rounded: a truncated 19.99 would receipt one kopeck less than was paid.
  int64_t kopecks = common::money::ToHundredthsRounded(amount);
  common::json::Writer w;
  w.BeginObject();
  // One line with quantity 1, whose price is the whole sum in kopecks.
  w.Key("Lines").BeginArray().BeginObject();
  w.Key("Description").String(core::Find(ps, "Receipt service name"));
  w.Key("Price").Int(kopecks);
  w.Key("QtyDecimal").Int(1);
  w.Key("TaxId").Int(taxID);
  w.Key("PayAttribute").Int(payAttribute);
  w.EndObject().EndArray();
  w.Key("PhoneOrEmail").String(email);
  w.Key("RequestId").String(requestID);
  w.Key("Device").String("auto");
  w.Key("DocumentType").Int(0);
  // NonCash repeats Price, so the whole sum is recorded as paid by non-cash means.
  w.Key("NonCash").BeginArray().Int(kopecks).EndArray();
  w.Key("Group").String(core::Find(ps, "Receipt group"));
  w.EndObject();
  // Any trailing newlines that Finish leaves are trimmed, so the record goes into the form without
  // them.
  std::string out = w.Finish();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Builds the signed link request and reads REF from the answer. The transaction id is stored only
// after a link has come back, and the link is returned to the customer.
void PSBank(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, kSettingsName, kOrderName);
  if (!s) return;

  std::string portal = common::GetWebCustomerPortalURL();
  // An empty portal address refuses the payment before the bank is called.
  if (portal.empty()) {
    // Without the portal's address the bank could not send the customer back.
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // The same address serves both as the customer's way back and as the bank's notification target;
  // the order id in it lets the callback find the order.
  std::string backref = portal + "/customer_api/callbacks/psbank?OrderId=" + std::to_string(s->order.ID);
  auto number = psbankOrderNumber(core::Find(s->ps, "Order number prefix"), s->order.ID);
  if (!number) {
    common::log::Error(number.error());
    common::SendBadRequest(w, "Payment failed");
    return;
  }

  // FormatFixed2 writes the amount with two decimals.
  PsbForm form = {{"AMOUNT", common::money::FormatFixed2(s->req.Amount)},
                  {"CURRENCY", core::Find(s->ps, "Currency code")},
                  {"ORDER", *number},
                  {"DESC", core::Find(s->ps, "Payment description")},
                  {"TERMINAL", core::Find(s->ps, "Terminal key")},
                  {"TRTYPE", "1"},
                  {"EMAIL", s->user->Email},
                  {"BACKREF", backref},
                  {"NOTIFY_URL", backref}};
  auto answer = SendSigned(s->ps, "/cgi-bin/payment_ref/generate_payment_ref", std::move(form), kLinkSigned, true);
  // The failure is logged here, and Object then turns it into nullopt, which ends the request with
  // the generic error.
  if (!answer) common::log::Error("Pay request failed: ", answer.error());
  auto o = Object(answer);
  if (!o) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  std::string error = Text(*o, "ERROR");
  std::string ref = Text(*o, "REF");
  // An ERROR text or a missing REF fails the payment before any transaction id is stored.
  if (!error.empty() || ref.empty()) {
    common::log::Error("Bad response from PSBank: ", error);
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // The id has the form "PSBank:<order id>".
  if (!storeTransactionID(s->order, "PSBank:" + std::to_string(s->order.ID))) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // The link goes back as REF, and the last field is left empty.
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, std::to_string(s->order.ID), ref, ""});
}

int64_t PSBankCheckPay(domain::PaymentOrder order) {
  // Missing or malformed settings are no answer of the bank: the order keeps waiting until fixed.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;
  // The holder's email is part of the signed check and is reused for the receipt.
  auto holder = services.db->FindUserViaAccountID(order.PersonalAccountID);
  if (!holder) {
    common::log::Error("Not found user with account id:", order.PersonalAccountID,
                       ", while checking PSBank payment order");
    return domain::ORDER_STATE_WAIT;
  }
  // The number is rebuilt from the prefix and the order id. Changing the prefix after the link was
  // made means the check asks the bank about a different order.
  auto number = psbankOrderNumber(core::Find(*ps, "Order number prefix"), order.ID);
  if (!number) {
    common::log::Error(number.error());
    return domain::ORDER_STATE_WAIT;
  }
  PsbForm form = {{"AMOUNT", common::money::FormatFixed2(order.Amount)},
                  {"CURRENCY", core::Find(*ps, "Currency code")},
                  {"ORDER", *number},
                  {"DESC", core::Find(*ps, "Payment description")},
                  {"TERMINAL", core::Find(*ps, "Terminal key")},
                  {"TRTYPE", "1"},
                  {"EMAIL", holder->Email},
                  {"MERCH_NAME", core::Find(*ps, "Merchant name")},
                  {"MERCHANT", core::Find(*ps, "Merchant code")},
                  {"TIMESTAMP", Timestamp()},
                  {"NONCE", common::RandStringRunes(16)}};
  auto answer = SendSigned(*ps, "/cgi-bin/check_operation/ecomm_check", std::move(form), kCheckSigned, false);
  if (!answer) common::log::Error("Check request failed: ", answer.error());
  auto o = Object(answer);
  if (!o) return domain::ORDER_STATE_WAIT;
  // The bank answers the outcome only for success; anything else may still turn into a payment.
  if (Text(*o, "result") != "0") return domain::ORDER_STATE_WAIT;

  // Only a "result" of "0" reaches creditOrder, and its state is what this function returns.
  int64_t state = creditOrder(*ps, order);
  // A receipt goes out only when the order became OK and the setting is exactly "yes".
  if (state == domain::ORDER_STATE_OK && core::Find(*ps, "Receipt enabled") == "yes") {
    common::log::Info("Receipt enabled, will send");
    // A receipt that fails is only logged; the booked state is returned all the same.
    if (auto sent = PSBankMakeReceipt(*ps, *holder, order); !sent)
      common::log::Error("Failed send receipt: ", sent.error());
  }
  return state;
}

// Both numeric settings must parse before any request is built; the first that does not is
// returned as the error.
std::expected<void, std::string> PSBankMakeReceipt(const core::PaymentSystem& ps, const domain::User& holder,
                                                   const domain::PaymentOrder& order) {
  std::string taxText = core::Find(ps, "Receipt taxation");
  auto tax = Atoi(taxText);
  if (!tax) {
    common::log::Error("Receipt taxation field is not int: ", taxText, "err: ", tax.error());
    return std::unexpected(tax.error());
  }
  std::string attrText = core::Find(ps, "Receipt Pay attribute");
  auto attr = Atoi(attrText);
  if (!attr) {
    common::log::Error("Receipt Pay attribute field is not int: ", attrText, "err: ", attr.error());
    return std::unexpected(attr.error());
  }
  // One random value serves both as the form's NONCE and as the receipt's RequestId.
  std::string requestID = common::RandStringRunes(16);
  PsbForm form = {{"TERMINAL", core::Find(ps, "Terminal key")},
                  {"TIMESTAMP", Timestamp()},
                  {"NONCE", requestID},
                  {"RECEIPT_INFO", psbankReceiptInfo(ps, order.Amount, *tax, *attr, holder.Email, requestID)},
                  {"OFD", core::Find(ps, "Receipt OFD")}};
  auto answer = SendSigned(ps, "/cgi-bin/54fz/send_receipt", std::move(form), kReceiptSigned, false);
  // Only a failed send counts as an error; the body of the answer is not read.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Ties the link handler and the check to the names the registries look up.
extern const Acquirer kPSBank{
    .makeName = "PSBank", .checkName = kOrderName, .make = PSBank, .check = PSBankCheckPay};

}  // namespace paymentsystems
