// The old YooKassa shop protocol: form posts "checkOrder" and "paymentAviso" signed with MD5
// over a shared shop password, answered with one XML element whose attributes carry the result.
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/log.h"
#include "common/money.h"
#include "common/timeutil.h"
#include "common/xml.h"
#include "core/settings.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/numtext.h"
#include "payments/terminals/pay_step.h"

namespace osmp {
namespace {

// Name under which both the signature check and each later step look up the shop password, shop
// ID, fee and booking parameters.
constexpr std::string_view kSettingsName = "YooKassaOld";
// Order name stamped on every booking made from a paymentAviso.
constexpr std::string_view kOrderName = "yookassaold";

// The one lock handed to pay for every paymentAviso booking of this protocol.
PayLock yooKassaOldPayMutex;

// One answer element; empty attributes are left out.
struct yooKassaOldResponse {
  std::string_view element;  // "checkOrderResponse" or "paymentAvisoResponse"
  std::string PerformedDatetime, Code, InvoiceId, ShopId, Message, TechMessage;
};

constexpr std::string_view kCheck = "checkOrderResponse";
constexpr std::string_view kPayment = "paymentAvisoResponse";

// Attributes are emitted in the fixed order of fields. With an empty time, performedDatetime is
// left out too.
void write(web::ResponseWriter& w, const yooKassaOldResponse& a) {
  std::vector<common::xml::Attr> attrs;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"performedDatetime", &a.PerformedDatetime}, {"code", &a.Code},       {"invoiceId", &a.InvoiceId},
      {"shopId", &a.ShopId},                       {"message", &a.Message}, {"techMessage", &a.TechMessage}};
  for (const auto& [name, value] : fields)
    if (!value->empty()) attrs.push_back({name, *value});
  common::xml::Writer x;
  x.Start(a.element, attrs).End();
  w.Write(x.Finish());
}

// Goes through unsigned char because std::tolower on a negative char value is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The body fields a verified notice carries.
struct Notice {
  // Filled by YooKassaOldCheckMd5 from the form pieces. md5 holds the digest as received; the
  // other fields feed both the digest and the later steps.
  std::string action, amount, currency, bankPaycash, shopId, invoiceId, customerNumber, md5;
};

// The settings as every step reads them again; an answer in `element` when they no longer
// allow serving.
std::optional<core::PaymentSystem> settingsStill(web::ResponseWriter& w, std::string_view element,
                                                 const std::string& time, const Notice& n) {
  // Settings are read again rather than reused from the signature check, so a system disabled or
  // changed since then is refused. An empty result counts as disabled.
  auto ps = loadSettings(kSettingsName);
  auto refuse = [&](std::string text) {
    write(w, {element, time, "200", "", "", std::move(text), ""});
    return std::nullopt;
  };
  if (!ps) return refuse("Payment system disabled");
  if (core::Find(*ps, "Shop Password").empty()) {
    common::log::Error("shopPassword not set");
    return refuse("Payment system not configured");
  }
  if (core::Find(*ps, "Shop Id").empty()) {
    common::log::Error("shopId not set");
    return refuse("Payment system not configured");
  }
  // Every refusal here answers code 200 with neither invoice nor shop ID.
  if (n.shopId != core::Find(*ps, "Shop Id")) {
    common::log::Warning("shopId not match");
    return refuse("Invalid shopId");
  }
  return std::move(*ps);
}

// Verifies the notice; on false its answer, if any, has been written.
bool YooKassaOldCheckMd5(web::ResponseWriter& w, const std::vector<std::string>& pieces, Notice& n) {
  // A missing password or shop ID returns false with nothing written, so the caller sends no
  // element at all.
  const std::string time = common::timeutil::Rfc3339Now();
  const core::PaymentSystem ps = core::GetPaymentSystem(kSettingsName, {});
  const std::string password = core::Find(ps, "Shop Password");
  const std::string shopID = core::Find(ps, "Shop Id");
  if (password.empty()) {
    common::log::Warning("shopPassword not set");
    return false;
  }
  if (shopID.empty()) {
    common::log::Warning("shopId not set");
    return false;
  }
  auto refuse = [&](std::string code, std::string text) {
    write(w, {kCheck, time, std::move(code), "", "", std::move(text), ""});
    return false;
  };
  // shopId is read and compared first, so a notice for another shop is refused before the other
  // fields are required.
  auto shop = findParamInStringWithLog(pieces, "shopId");
  if (!shop) return refuse("200", shop.error());
  n.shopId = *shop;
  if (n.shopId != shopID) {
    common::log::Warning("shopId not match");
    return refuse("200", "shoId not match");
  }
  // A missing field stops the loop with code 200 and the lookup's error text as message. Fields
  // found before it stay in n.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"action", &n.action},           {"orderSumAmount", &n.amount},  {"orderSumCurrencyPaycash", &n.currency},
      {"orderSumBankPaycash", &n.bankPaycash}, {"invoiceId", &n.invoiceId}, {"customerNumber", &n.customerNumber},
      {"md5", &n.md5}};
  for (const auto& [name, out] : fields) {
    auto v = findParamInStringWithLog(pieces, name);
    if (!v) return refuse("200", v.error());
    *out = std::move(*v);
  }
  // The digest covers the received strings verbatim, joined by semicolons, with the configured
  // shop ID and password in place of sent ones. For example, action "checkOrder", amount "10.00",
  // currencies "A" and "B", shop "S", invoice "I", customer "C" and password "P" hash
  // "checkOrder;10.00;A;B;S;I;C;P".
  const std::string expected = common::crypto::Md5Hex(n.action + ";" + n.amount + ";" + n.currency + ";" +
                                                      n.bankPaycash + ";" + shopID + ";" + n.invoiceId + ";" +
                                                      n.customerNumber + ";" + password);
  // Only the received digest is lowercased, so an uppercase one matches only if Md5Hex yields
  // lowercase hex. A mismatch answers code 1 in a checkOrderResponse, even for a paymentAviso.
  if (common::crypto::ConstantTimeEquals(lower(n.md5), expected)) return true;
  common::log::Warning(lower(n.md5));
  common::log::Warning("md5 check failed");
  return refuse("1", "md5 check failed");
}

// The subscriber of the notice; its answer written when there is none.
std::optional<int64_t> subscriber(web::ResponseWriter& w, const core::PaymentSystem& ps, const Notice& n,
                                  std::string_view element, const std::string& time) {
  // The customer number is resolved by the configured authorization type. On NO_ERROR nothing is
  // written and the account ID is returned.
  const std::string authType = authorizationType(ps);
  const UserLookup u = findUserViaAuthType(authType, n.customerNumber);
  auto refuse = [&](std::string code, std::string text, bool withInvoice) {
    write(w, {element, time, std::move(code), withInvoice ? n.invoiceId : "", "", std::move(text), ""});
    return std::nullopt;
  };
  switch (u.code) {
    case NO_ERROR: return u.accountID;
    case USER_NOT_FOUND:
      common::log::Error("Account with ID: ", common::log::Quoted(n.customerNumber), ", not found");
      // An unknown subscriber gets code 100 when checking but 200 on a payment notice. Both
      // answers echo the invoice ID.
      return refuse(element == kCheck ? "100" : "200", "User not found", true);
    case PARAM_NOT_NUMBER:
      common::log::Error("Account ID have invalid format");
      return refuse("200", "Account ID have invalid format", true);
    case AUTH_TYPE_NOT_SUPPORTED: common::log::Error("Auth type not supported"); break;
    default: break;  // the database failed: logged by the lookup
  }
  // Unsupported auth types and failed lookups share this answer, which has no invoice ID.
  return refuse("200", "Internal error", false);
}

// Answers code 0 with invoice and shop ID once the settings still hold and the subscriber
// resolves. No booking is made.
void yooKassaOldCheck(web::ResponseWriter& w, const Notice& n) {
  const std::string time = common::timeutil::Rfc3339Now();
  auto ps = settingsStill(w, kCheck, time, n);
  if (!ps) return;
  if (!subscriber(w, *ps, n, kCheck, time)) return;
  common::log::Info("Success YooKassaOld request");
  write(w, {kCheck, time, "0", n.invoiceId, core::Find(*ps, "Shop Id"), "", ""});
}

void yooKassaOldPay(web::ResponseWriter& w, const Notice& n) {
  const std::string time = common::timeutil::Rfc3339Now();
  auto ps = settingsStill(w, kPayment, time, n);
  if (!ps) return;
  auto accountID = subscriber(w, *ps, n, kPayment, time);
  if (!accountID) return;
  auto refuse = [&](std::string text) { write(w, {kPayment, time, "200", "", "", std::move(text), ""}); };
  // Fee, inet switch and payment method are checked before the amount, so a misconfigured system
  // answers every notice "Internal error", whatever its body.
  const std::string feeText = core::Find(*ps, "Payment fees(Percent)");
  const double fee = paymentFee(feeText);
  // Outside 0-100 % the net amount would exceed what was paid, or vanish.
  if (!common::money::FeeInRange(fee)) {
    common::log::Error("Param 'Payment fees(Percent)' is out of range: ", feeText);
    return refuse("Internal error");
  }
  auto turnOn = parseInt64(core::Find(*ps, "Turn on inet after payment(1,0)"));
  if (!turnOn) {
    common::log::Error("Param 'Turn on inet after payment(1,0)' is inccorect");
    return refuse("Internal error");
  }
  auto method = parseInt64(core::Find(*ps, "Payment method ID"));
  if (!method) {
    common::log::Error("Param 'Payment method ID' is inccorect");
    return refuse("Internal error");
  }
  // Read as a decimal and kept to the hundredth: 100.10 books 100.10.
  auto amount = parseFloat64WithError(n.amount);
  if (!amount) {
    common::log::Error(amount.error());
    return refuse(amount.error());
  }
  // The parsed amount is rounded to hundredths and converted back, so gross is both the value
  // isPayableAmount judges and the value that is booked.
  const double gross = common::money::FromHundredths(common::money::ToHundredthsRounded(*amount));
  if (!isPayableAmount(gross)) {
    common::log::Error("Param 'orderSumAmount' is not a payable amount: ", common::log::Quoted(n.amount));
    return refuse("amount \"" + n.amount + "\" is not a payable amount");
  }
  // The currency must be an integer. Its parse error text becomes the answer's message.
  auto currency = parseInt64WithError(n.currency);
  if (!currency) {
    common::log::Error(currency.error());
    return refuse(currency.error());
  }
  // amount is the net left by netAmount after the fee, with gross kept beside it. The invoice ID
  // is the transaction ID that a repeated notice is reported against.
  const Booking booking{.orderName = std::string(kOrderName),
                        .transactionID = n.invoiceId,
                        .accountID = *accountID,
                        .amount = netAmount(gross, fee),
                        .gross = gross,
                        .settings = {.currencyID = *currency, .paymentMethodID = *method, .turnOnInet = *turnOn},
                        .adminComment = true};
  // The callback writes exactly one answer per outcome. Only Paid is logged, with the net amount
  // to two decimals.
  pay(yooKassaOldPayMutex, booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(n.invoiceId),
                        ", to account: ", *accountID, ", amount: ", common::money::FormatFixed2(booking.amount));
    }
    switch (out.answer) {
      case PayAnswer::Paid: return write(w, {kPayment, time, "0", n.invoiceId, core::Find(*ps, "Shop Id"), "", ""});
      case PayAnswer::Repeat: {
        std::string text = "Payment with transaction_id: " + n.invoiceId + ", already exists";
        common::log::Info("Payment with transaction_id: ", common::log::Quoted(n.invoiceId), ", already exists");
        // A repeated invoice answers code 100 with no invoice ID.
        return write(w, {kPayment, time, "100", "", "", std::move(text), ""});
      }
      // The notice names another account or sum than the booked one: not that payment's duplicate.
      case PayAnswer::RepeatDiffers:
      // Not booked now, nor before: never success.
      case PayAnswer::BadAmount:
      case PayAnswer::InternalError: return write(w, {kPayment, time, "200", n.invoiceId, "", "Internal error", ""});
    }
  });
}

}  // namespace

void YooKassaOldPush(web::ResponseWriter& w, web::Request& r) {
  // A body that fails form decoding becomes empty, leaving no pieces, and so ends at the
  // missing-action answer.
  const std::string decoded = formDecode(r.Body()).value_or("");
  const std::vector<std::string> pieces = splitPieces(decoded);
  common::log::Info("Got YooKassaOld request:", common::log::Quoted(piecesForLog(pieces, "md5")));
  startAnswer(w);
  auto action = findParamInStringWithLog(pieces, "action");
  if (!action) {
    common::log::Error(action.error());
    // Answered as a checkOrderResponse with an empty time, so performedDatetime is omitted.
    return write(w, {kCheck, "", "200", "", "", "Param 'action' is missing", "Param 'action' is missing"});
  }
  Notice n;
  // The signature is checked before dispatch, and action is part of the signed string. An unknown
  // action therefore reaches the final answer only when it is correctly signed.
  if (!YooKassaOldCheckMd5(w, pieces, n)) return;
  if (*action == "checkOrder") return yooKassaOldCheck(w, n);
  if (*action == "paymentAviso") return yooKassaOldPay(w, n);
  write(w, {kCheck, "", "200", "", "", "'action' is invalid", "'action' is invalid"});
}

}  // namespace osmp
