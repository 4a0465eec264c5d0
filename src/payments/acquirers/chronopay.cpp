// ChronoPay: the customer's browser posts form data signed here to ChronoPay's page; ChronoPay's
// server then sends a signed purchase notification, the only way such an order is booked.
#include "payments/acquirers/chronopay.h"

#include <cctype>
#include <cstdlib>

#include "common/common.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/notified.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// The hosted form is posted to this host with a trailing "/" appended (see the ChronoPay handler
// below).
std::string chronoPayHost = "https://payments.chronopay.com";

namespace {

// Stored as the order's PaymentSystemName. bookedLessFee lists "ChronoPay", so these orders are
// booked whole, with no fee taken off.
constexpr std::string_view kOrderName = "ChronoPay";

// Builds a one-item receipt: quantity 1, the order amount as price, the given tax and the service
// name.
std::string Receipt(double amount, int64_t tax, const std::string& text) {
  common::json::Writer jw;
  jw.BeginObject();
  jw.Key("items").BeginArray();
  jw.BeginObject();
  jw.Key("quantity").Int(1);
  jw.Key("price").Double(amount);
  jw.Key("tax").Int(tax);
  jw.Key("text").String(text);
  jw.EndObject();
  jw.EndArray();
  jw.EndObject();
  std::string out = jw.Finish();
  // Drops a trailing newline so the receipt text placed in the form data is exactly the text that
  // gets signed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> chronoPayFormData(const core::PaymentSystem& ps, int64_t orderID, double amount) {
  const std::string& portalURL = settings.portalURL;
  std::string product = core::Find(ps, "Product ID");
  std::string price = common::money::FormatFixed2(amount);
  std::string id = std::to_string(orderID);
  // Values are joined into the string as they are, with no encoding. The portal URL serves as both
  // the success and the decline address, and the order id is what the notification later sends
  // back as order_id.
  std::string data = "product_id=" + product + "&product_price=" + price + "&cb_url=" +
                     common::GetWebCustomerPortalAPIURL() + "/callbacks/chronopay&cb_type=G&success_url=" + portalURL +
                     "&decline_url=" + portalURL + "&order_id=" + id + "&";
  // The signed text is product-price-id-, then receipt- when enabled, then the secret. For
  // example, product "7" and order 42 give "7-<price>-42-<secret>", using the same price text as
  // product_price.
  std::string signing = product + "-" + price + "-" + id + "-";
  if (core::Find(ps, "Receipt enabled") == "yes") {
    // Any whole number passes here. A non-integer ends the form with nothing, and the caller then
    // answers "Internal error".
    auto tax = ParseWhole(core::Find(ps, "Receipt tax"));
    if (!tax) {
      common::log::Error("Receipt tax field must be integer from 1 to 6");
      return std::nullopt;
    }
    std::string receipt = Receipt(amount, *tax, core::Find(ps, "Receipt service name"));
    data += "receipt=" + receipt + "&";
    signing += receipt + "-";
  }
  signing += core::Find(ps, "Secret key");
  // data already ends in "&", so sign is the last field.
  return data + "sign=" + common::crypto::Md5Hex(signing);
}

void ChronoPay(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  // beginMake has already stored a waiting order. If the form fails below, that order stays in the
  // wait state.
  auto s = beginMake(w, r, body, "ChronoPay", kOrderName);
  if (!s) return;
  auto form = chronoPayFormData(s->ps, s->order.ID, s->req.Amount);
  if (!form) {
    common::SendBadRequest(w, "Internal error");
    return;
  }
  answerAcquire(w, {.Amount = s->req.Amount,
                    .OrderID = std::to_string(s->order.ID),
                    .FormURL = chronoPayHost + "/",
                    .FormData = *form});
}

extern const Acquirer kChronoPay{.makeName = "ChronoPay", .make = ChronoPay};

}  // namespace paymentsystems

namespace callbacks {

namespace {

// The first missing parameter's message, "" when all are there.
std::string Missing(const web::Request& r) {
  // Checked in this order, and an empty value counts as missing. transaction_type must also be
  // exactly "Purchase".
  for (std::string_view name : {"order_id", "transaction_type", "transaction_id", "total", "customer_id", "sign"}) {
    if (r.QueryValue(name).empty()) return "Url Param '" + std::string(name) + "' is missing";
    if (name == "transaction_type" && r.QueryValue(name) != "Purchase")
      return "TransactionType doesnt support: " + r.QueryValue(name);
  }
  return "";
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The same text is logged and sent back as the bad-request body.
void Refuse(web::ResponseWriter& w, const std::string& message) {
  common::log::Error(message);
  common::SendBadRequest(w, message);
}

}  // namespace

void ChronoPay(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  if (std::string missing = Missing(r); !missing.empty()) return Refuse(w, missing);
  const std::string orderID = r.QueryValue("order_id"), type = r.QueryValue("transaction_type"),
                    transactionID = r.QueryValue("transaction_id"), total = r.QueryValue("total"),
                    customerID = r.QueryValue("customer_id"), sign = r.QueryValue("sign");

  auto& db = *paymentsystems::services.db;
  // This read only finds the order's ID to lock on. The state that decides the outcome is read
  // again inside the lock.
  auto found = db.SelectPaymentOrderWithPSType(orderID, "ChronoPay");
  if (!found) {
    common::log::Error(found.error().message);
    return common::SendBadRequest(w, "Internal error");
  }
  const bool decided = paymentsystems::CheckPaymentMutex.WithLock(found->ID, [&] {
    // Read again under the lock: of two notifications for one order, the second sees the first's state.
    auto order = db.SelectPaymentOrderWithPSType(orderID, "ChronoPay");
    if (!order) {
      common::log::Error(order.error().message);
      return common::SendBadRequest(w, "Internal error");
    }
    // Settings come from the order's own payment system type, not from any customer session.
    auto ps = paymentsystems::settingsViaID(order->PaymentSystemType);
    if (!ps) return common::SendBadRequest(w, "Internal error");

    std::string secret = core::Find(*ps, "Secret key");
    // The digest covers secret, customer, transaction, type and total, concatenated with no
    // separators. An empty secret is refused because the sign could then be computed from the
    // query alone.
    std::string ourSign = common::crypto::Md5Hex(secret + customerID + transactionID + type + total);
    if (secret.empty() || !common::crypto::ConstantTimeEquals(Lower(sign), ourSign)) return Refuse(w, "Sign ivanlid");

    // An order already in OK or Error state is never booked again.
    if (order->IsClosed().first) {
      common::log::Error("Payment order in Error or OK state");
      return common::SendBadRequest(w, "Internal error");
    }
    auto paid = paymentsystems::ParseDecimal(total);
    if (!paid) {
      common::log::Error("Total is not a float: ", common::log::Quoted(total));
      return common::SendBadRequest(w, "Total is not a float");
    }
    // The signature does not name the order: a genuine notification is bound to its order by the
    // order's amount and by a transaction id that no other order holds.
    if (common::money::ToHundredthsRounded(*paid) != common::money::ToHundredthsRounded(order->Amount)) {
      // Both sides are compared in rounded hundredths, so total "100.00" matches an amount of 100,
      // while "99.99" is refused.
      common::log::Error("Payment order ", order->ID,
                         " refused, total differs from the order amount: ", common::log::Quoted(total));
      return common::SendBadRequest(w, "Internal error");
    }
    // The transaction id is claimed before booking, and a refused claim books nothing.
    if (!paymentsystems::claimTransaction(*order, transactionID, "ChronoPay"))
      return common::SendBadRequest(w, "Internal error");

    if (!paymentsystems::bookNotified(*ps, *order)) return common::SendBadRequest(w, "Internal error");
    // This is the only path that answers 200 "OK". Every other outcome gets a bad request.
    w.WriteHeader(200);
    w.Write("OK");
  });
  // Busy or stopping (logged): nothing is booked, and ChronoPay repeats a notification not answered "OK".
  if (!decided) common::SendBadRequest(w, "Internal error");
}

}  // namespace callbacks
