// IntellectMoney: the customer's browser takes unsigned form data to IntellectMoney's page; its
// notifications carry no signature either, so they are admitted by the sender's address
// ("Allowed IPs") and bound to their order by its amount.
#include "payments/acquirers/intellectmoney.h"

#include "common/common.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/allowed_ips.h"
#include "payments/acquirers/notified.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// Read on each make call and joined with "/ru/" to give the address the form is posted to.
std::string intellectMoneyHost = "https://merchant.intellectmoney.ru";

namespace {
constexpr std::string_view kOrderName = "IntellectMoney";
}  // namespace

// Query-string form data posted by the customer's browser. It carries the shop id and currency
// from the settings, the order id, the amount with two decimals, and the customer portal as both
// the success and the back address.
std::string intellectMoneyFormData(const core::PaymentSystem& ps, int64_t orderID, double amount) {
  std::string portal = common::GetWebCustomerPortalURL();
  return "eshopId=" + core::Find(ps, "Eshop Id") + "&orderId=" + std::to_string(orderID) +
         "&recipientAmount=" + common::money::FormatFixed2(amount) +
         "&recipientCurrency=" + core::Find(ps, "Currency name for IntellectMoney") + "&successUrl=" + portal +
         "&backUrl=" + portal;
}

// beginMake opens the order and yields its settings; an empty result ends the handler here with no
// further write. Otherwise the customer gets the page address and the form data to post there.
void IntellectMoney(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, "IntellectMoney", kOrderName);
  if (!s) return;
  answerAcquire(w, {.Amount = s->req.Amount,
                    .OrderID = std::to_string(s->order.ID),
                    .FormURL = intellectMoneyHost + "/ru/",
                    .FormData = intellectMoneyFormData(s->ps, s->order.ID, s->req.Amount)});
}

extern const Acquirer kIntellectMoney{.makeName = "IntellectMoney", .make = IntellectMoney};

}  // namespace paymentsystems

namespace callbacks {

std::map<std::string, std::string> intellectMoneyValues(std::string_view body) {
  std::map<std::string, std::string> values;
  // Takes one '&'-separated pair per pass: the text before '=' is the name and the text after it
  // is the value. Example: "orderId=7&x&paymentStatus=5=1" gives orderId "7" and paymentStatus
  // "5". The pair "x" has no '=' and is skipped, and a value is cut at a second '='.
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // Taking the last pair, or a trailing '&', leaves body empty, which ends the loop.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // no value
    std::string_view value = pair.substr(eq + 1);
    values[std::string(pair.substr(0, eq))] = std::string(value.substr(0, value.find('=')));
  }
  return values;
}

// Works in steps: parse the body, require the three values, answer "OK" at once to any status but
// "5", find the order and its settings, admit the sender by address, then decide under the order's
// lock.
void IntellectMoney(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  auto values = intellectMoneyValues(r.Body());
  // The sender is not admitted yet: of its body only the values this handler reads are logged.
  std::string logged;
  for (const auto& [k, v] : values) {
    if (k == "orderId" || k == "paymentStatus" || k == "recipientAmount")
      logged += (logged.empty() ? "" : " ") + k + ":" + common::log::Quoted(v);
  }
  common::log::Debug("map[", logged, "]");
  // Only presence is checked, so a name with an empty value passes here; the 400 answer names the
  // missing value.
  for (const char* name : {"orderId", "paymentStatus", "recipientAmount"}) {
    if (!values.contains(name)) {
      std::string message = "Url Param '" + std::string(name) + "' is missing";
      common::log::Error(message);
      return common::SendBadRequest(w, message);
    }
  }
  const std::string& status = values["paymentStatus"];
  // Any other status is answered "OK" without reading the order, so nothing stored changes.
  if (status != "5") {
    common::log::Info("paymentStatus: ", common::log::Quoted(status), ", nothing to do");
    w.WriteHeader(200);
    w.Write("OK");
    return;
  }

  auto& db = *paymentsystems::services.db;
  const std::string& orderID = values["orderId"];
  auto found = db.SelectPaymentOrderWithPSType(orderID, "IntellectMoney");
  // An order not found among "IntellectMoney" orders gets 400 before the sender is even admitted.
  if (!found) {
    common::log::Error(found.error().message);
    return common::SendBadRequest(w, "Internal error");
  }
  auto ps = paymentsystems::settingsViaID(found->PaymentSystemType);
  if (!ps) return common::SendBadRequest(w, "Internal error");
  // Admission needs the order's own settings, so it comes after the lookup; a sender outside
  // "Allowed IPs" gets 400 "Access denied".
  if (!paymentsystems::PeerAllowed(*ps, r)) return common::SendBadRequest(w, "Access denied");

  // Serialises handlers for the same order id; decided is false when the lock was not taken and
  // the lambda did not run.
  const bool decided = paymentsystems::CheckPaymentMutex.WithLock(found->ID, [&] {
    // Read again under the lock: of two notifications for one order, the second sees the first's state.
    auto order = db.SelectPaymentOrderWithPSType(orderID, "IntellectMoney");
    if (!order) {
      common::log::Error(order.error().message);
      return common::SendBadRequest(w, "Internal error");
    }
    // An order already closed, for instance one booked by an earlier copy of this notification, is
    // answered "OK", so a repeat books nothing twice.
    if (auto [closed, reason] = order->IsClosed(); closed) {
      common::log::Error(reason);
      w.WriteHeader(200);
      w.Write("OK");
      return;
    }
    const std::string& amountText = values["recipientAmount"];
    auto amount = paymentsystems::ParseDecimal(amountText);
    if (!amount) {
      common::log::Error("recipientAmount is not a float: ", common::log::Quoted(amountText));
      return common::SendBadRequest(w, "recipientAmount is not a float");
    }
    // Compared in hundredths so that "100.0" and "100.00" both match an order of 100. A different
    // amount is refused and nothing is booked.
    if (common::money::ToHundredthsRounded(*amount) != common::money::ToHundredthsRounded(order->Amount)) {
      common::log::Error("Payment order ", order->ID,
                         " refused, recipientAmount differs from the order amount: ", common::log::Quoted(amountText));
      return common::SendBadRequest(w, "Internal error");
    }
    // bookNotified credits the order and stores it as paid. When the core refuses, the order stays
    // open and a later notification can still book it.
    if (!paymentsystems::bookNotified(*ps, *order)) {
      common::log::Info("Send payment to core failed: ", order->ID);
      return common::SendBadRequest(w, "Internal error");
    }
    w.WriteHeader(200);
    w.Write("OK");
  });
  // Busy or stopping (logged): nothing is booked, and the bank repeats a notification not answered "OK".
  if (!decided) common::SendBadRequest(w, "Internal error");
}

}  // namespace callbacks
