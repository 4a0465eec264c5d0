// Sberbank card acquiring: order registration, status check with booking, and charges of a
// stored card binding. Every request is a GET with its parameters in the query.
#include <string>

#include "common/log.h"
#include "common/money.h"
#include "common/common.h"
#include "common/json.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/sberbank.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// Both hosts are plain globals rather than constants, and Host picks one of them per settings
// through IsProduction.
std::string sberbankProductionHost = "https://securepayments.sberbank.ru";
std::string sberbankTestHost = "https://3dsec.sberbank.ru";

namespace {

// kName labels the requests given to doGet, kOrderName is the name stored on this acquirer's
// orders and matched by checkName, and kSettingsName goes to beginMake and to the
// recurrent-payment lookup.
constexpr std::string_view kName = "Sberbank";
constexpr std::string_view kOrderName = "sberbank";
constexpr std::string_view kSettingsName = "Sberbank";

// Every request in this file (registration, status and the binding charge) builds on this host, so
// one settings flag moves all three of them between the two hosts.
std::string Host(const core::PaymentSystem& ps) {
  return IsProduction(ps) ? sberbankProductionHost : sberbankTestHost;
}

// "token=...&" when a token is configured, else "userName=...&password=...&".
std::string AuthParams(const core::PaymentSystem& ps) {
  // A non-empty "Token" setting wins outright and the user name and password are then not sent at
  // all; each value is query-escaped, and the trailing "&" lets the caller append the next
  // parameter directly.
  std::string token = core::Find(ps, "Token");
  if (!token.empty()) return "token=" + web::QueryEscape(token) + "&";
  return "userName=" + web::QueryEscape(core::Find(ps, "Username")) + "&password=" +
         web::QueryEscape(core::Find(ps, "Password")) + "&";
}

}  // namespace

// The receipt of one line for the whole amount, as the bank's "orderBundle" parameter.
std::string sberbankOrderBundle(const core::PaymentSystem& ps, double amount, int64_t accountID) {
  // Spaces become underscores before the placeholder is filled, so a name "Top up {{AccountID}}"
  // for account 42 becomes "Top_up_42".
  std::string name = core::Find(ps, "Receipt service name");
  replaceAll(name, " ", "_");
  replaceAll(name, "{{AccountID}}", std::to_string(accountID));
  std::string measure = core::Find(ps, "Receipt measure");
  if (measure.empty()) measure = "pieces";
  // The amount in hundredths, so 10.5 becomes 1050, quoted as a JSON string; the same text serves
  // as both itemAmount and itemPrice because the quantity is always 1.
  std::string itemAmount = jsonQuoted(std::to_string(common::money::ToHundredthsHalfEven(amount)));
  return std::string(R"({"cartItems":{"items":[{"positionId":"1","name":)") + jsonQuoted(name) +
         R"(,"quantity":{"value":1,"measure":)" + jsonQuoted(measure) + R"(},"itemAmount":)" + itemAmount +
         R"(,"itemCode":"1","tax":{"taxType":)" + jsonQuoted(core::Find(ps, "Receipt tax")) + R"(},"itemPrice":)" +
         itemAmount + "}]}}";
}

// register.do for the order; `client` is the customer's basic account (or the charged account).
std::string sberbankRegisterURL(const core::PaymentSystem& ps, int64_t orderID, double amount, int64_t client,
                                int64_t accountID) {
  // The authentication parameters come first and end with "&", so "amount=" follows them without a
  // separator of its own.
  std::string url = Host(ps) + "/payment/rest/register.do?" + AuthParams(ps);
  url += "amount=" + std::to_string(common::money::ToHundredthsHalfEven(amount));
  url += "&currency=" + web::QueryEscape(core::Find(ps, "Currency code for sberbank"));
  url += "&language=" + web::QueryEscape(core::Find(ps, "Language"));
  url += "&orderNumber=" + std::to_string(orderID);
  // The "Return URL" setting is joined directly to the path, so it must end with "/" for the
  // customer to land on the checkpayment callback.
  url += "&returnUrl=" + web::QueryEscape(core::Find(ps, "Return URL") + "customer_api/callbacks/checkpayment");
  url += "&pageView=" + web::QueryEscape(core::Find(ps, "Page view"));
  // `client` is the basic account on the make path and the charged account on the recurrent path;
  // the receipt name uses `accountID` instead.
  url += "&clientId=" + std::to_string(client);
  url += "&description=" + std::to_string(client);
  // Only the exact text "yes" adds the receipt; any other value, including an empty one, sends
  // neither orderBundle nor taxSystem.
  if (core::Find(ps, "Receipt enabled") == "yes") {
    url += "&orderBundle=" + web::QueryEscape(sberbankOrderBundle(ps, amount, accountID));
    url += "&taxSystem=" + web::QueryEscape(core::Find(ps, "Receipt taxation"));
  }
  return url;
}

namespace {

// The bank's error code, a text or a number; empty when absent.
std::string ErrorCode(const boost::json::object& o) {
  // The bank may send errorCode as text or as a number, and each form becomes text here so that
  // Refused can compare it: 5 and "5" both give "5".
  const auto* v = common::json::Member(o, "errorCode");
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  // A double is formatted by FormatDouble, and a member of any other type is formatted from 0.
  return common::json::FormatDouble(v->is_double() ? v->get_double() : 0);
}

std::string ErrorMessage(const boost::json::object& o) {
  const auto* v = common::json::Member(o, "errorMessage");
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// Empty and "0" both mean success: "0" is not refused, while "5" is.
bool Refused(const std::string& errorCode) { return !errorCode.empty() && errorCode != "0"; }

struct Registration {
  std::string orderId, formUrl, errorCode, errorMessage;
};

// orderId and formUrl go through the reader, but the error members are read separately because
// errorCode may be either text or a number.
std::expected<Registration, std::string> ParseRegistration(const std::string& body) {
  auto v = common::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected("json: cannot unmarshal non-object into registration answer");
  Registration reg;
  common::json::ObjectReader r(v->get_object());
  r.Field("orderId", reg.orderId).Field("formUrl", reg.formUrl);
  if (!r.ok()) return std::unexpected(r.error());
  reg.errorCode = ErrorCode(v->get_object());
  reg.errorMessage = ErrorMessage(v->get_object());
  return reg;
}

struct Status {
  int64_t orderStatus = 0;
  std::string errorCode, errorMessage, orderNumber, pan, ip;
  int64_t amount = 0;
  std::string bindingId;
};

std::expected<Status, std::string> ParseStatus(const std::string& body) {
  auto v = common::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected("json: cannot unmarshal non-object into status answer");
  Status s;
  common::json::ObjectReader r(v->get_object());
  r.Field("orderStatus", s.orderStatus)
      .Field("errorCode", s.errorCode)
      .Field("errorMessage", s.errorMessage)
      .Field("orderNumber", s.orderNumber)
      .Field("pan", s.pan)
      .Field("ip", s.ip)
      .Field("amount", s.amount)
      .Field("bindingId", s.bindingId);
  if (!r.ok()) return std::unexpected(r.error());
  return s;
}

// The card binding of a paid order becomes the account's stored binding key, when the account's
// owner asked for it with this order: a card of somebody who paid for the account must not be
// charged for its top-ups. An empty binding id keeps the stored one.
void UpdateBinding(const domain::PaymentOrder& order, const std::string& bindingId) {
  // Nothing changes without a binding id, or when this order did not carry the binding request; no
  // row is created when the account has no recurrent payment under these settings.
  if (bindingId.empty() || !bindingRequested(order)) return;
  auto rp = services.db->SelectCustomerRecurrentPayment(order.PersonalAccountID, std::string(kSettingsName));
  if (!rp) return;
  common::log::Info("Update customer recurrent payment for sberbank, set BindingID");
  rp->ServiceKey = bindingId;
  services.db->UpdateCustomerRecurrentPayments(*rp);
}

}  // namespace

void Sberbank(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, kSettingsName, kOrderName);
  if (!s) return;

  // The bank registers the order under our order id and amount.
  auto answer = doGet(kName, sberbankRegisterURL(s->ps, s->order.ID, s->req.Amount, s->user->BasicAccount,
                                                 s->req.Account));
  if (!answer) {
    common::log::Error("Sberbank request failed");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto reg = ParseRegistration(*answer);
  if (!reg) {
    common::log::Error(reg.error());
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // An answer is usable only with no error code and with both an order id and a form address. Only
  // a real error code marks the order refused; an answer that is merely empty leaves the order as
  // it is.
  if (Refused(reg->errorCode) || reg->orderId.empty() || reg->formUrl.empty()) {
    common::log::Error("Sberbank registration refused, errorCode: ", reg->errorCode,
                       ", errorMessage: ", common::log::Quoted(reg->errorMessage));
    if (Refused(reg->errorCode)) markRefused(s->order);
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  const bool binding = ownerAsksBinding(*s->user, s->req);
  // The binding mark is put on the order before storeTransactionID receives it. The recurrent
  // record is written only after that store succeeds, so a failed registration leaves no recurrent
  // record behind.
  if (binding) s->order.ExtendedID = kBindingRequestedMark;
  // Only an order that can be found by the bank's id may be paid.
  if (!storeTransactionID(s->order, reg->orderId)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  if (binding) storeRecurrentRecord(*s->user, s->req, s->ps);
  // The customer is sent to the bank's formUrl, and the bank's orderId is returned as the payment
  // id.
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, reg->orderId, reg->formUrl, ""});
}

int64_t SberbankCheckPay(domain::PaymentOrder order) {
  // Settings that cannot be found are no answer of the bank: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;

  // The status is asked for by the bank's order id kept in TransactionID, not by our order number.
  std::string url = Host(*ps) + "/payment/rest/getOrderStatusExtended.do?" + AuthParams(*ps) +
                    "orderId=" + web::QueryEscape(order.TransactionID.value);
  auto answer = doGet(kName, url);
  if (!answer) {
    common::log::Error("Sberbank request failed");
    return domain::ORDER_STATE_WAIT;
  }
  auto status = ParseStatus(*answer);
  if (!status) {
    common::log::Error(status.error());
    return domain::ORDER_STATE_WAIT;
  }

  const int64_t st = status->orderStatus;
  // Only status 2 books the order. The binding is updated before crediting, so the stored card
  // follows a paid order.
  if (st == 2) {
    UpdateBinding(order, status->bindingId);
    return creditOrder(*ps, order);
  }
  // Statuses 0, 1 and 5, and any negative value, keep the order waiting; every other value, for
  // example 3, closes the order as an error.
  if (st == 0 || st == 1 || st == 5 || st < 0) return domain::ORDER_STATE_WAIT;
  return domain::ORDER_STATE_ERROR;
}

bool SberbankRecurrent(domain::CustomerRecurrentPayment rp) {
  common::log::Info("Making sberbank recurrent payment");
  auto ps = settingsViaID(rp.PaymentSystemType);
  if (!ps) return false;
  if (rp.ServiceKey.empty()) {
    // No card has been bound yet: nothing the bank could charge.
    common::log::Error("No card binding for the recurrent payment of account: ", rp.AccountID);
    return false;
  }
  auto amount = recurrentAmount(*ps, rp);
  if (!amount) return false;

  // The order is stored before registration, so that its id can be sent as the bank's orderNumber.
  auto order = storeRecurrentOrder(*ps, rp, *amount, kOrderName);
  if (!order) return false;
  // Here both client and accountID are the charged account.
  auto answer = doGet(kName, sberbankRegisterURL(*ps, order->ID, *amount, rp.AccountID, rp.AccountID));
  if (!answer) {
    common::log::Error("Sberbank request failed");
    return false;
  }
  auto reg = ParseRegistration(*answer);
  if (!reg) {
    common::log::Error(reg.error());
    return false;
  }
  // Unlike the make path, an empty formUrl is accepted, because no customer is sent to a page.
  if (Refused(reg->errorCode) || reg->orderId.empty()) {
    common::log::Error("Sberbank registration refused, errorCode: ", reg->errorCode,
                       ", errorMessage: ", common::log::Quoted(reg->errorMessage));
    if (Refused(reg->errorCode)) markRefused(*order);
    return false;
  }
  if (!storeTransactionID(*order, reg->orderId)) return false;

  // The stored card binding pays the bank order that was just registered, which is passed as
  // mdOrder.
  std::string url = Host(*ps) + "/payment/rest/paymentOrderBinding.do?" + AuthParams(*ps) +
                    "bindingId=" + web::QueryEscape(rp.ServiceKey) + "&mdOrder=" + web::QueryEscape(reg->orderId);
  auto bound = doGet(kName, url);
  if (!bound) {
    common::log::Error("Sberbank order binding request failed: ", bound.error());
    return false;
  }
  // The order has the bank's id: whatever happened, the checker learns its outcome from the bank.
  auto v = common::json::Parse(*bound);
  if (!v || !v->is_object()) {
    common::log::Error("Sberbank order binding answer cannot be read: ", v ? "not an object" : v.error());
    return false;
  }
  std::string code = ErrorCode(v->get_object());
  if (Refused(code)) {
    common::log::Error("Sberbank order binding refused, errorCode: ", code,
                       ", errorMessage: ", common::log::Quoted(ErrorMessage(v->get_object())));
    markRefused(*order);
    return false;
  }
  // Nothing is booked here; SberbankCheckPay books the order once the bank reports status 2 for
  // it.
  return true;
}

// makeName is "Sberbank", while checkName is the lower-case kOrderName stored on the orders.
extern const Acquirer kSberbank{.makeName = "Sberbank",
                                .checkName = kOrderName,
                                .make = Sberbank,
                                .check = SberbankCheckPay,
                                .recurrent = SberbankRecurrent};

}  // namespace paymentsystems
