// Gazprombank: the bank asks whether an order may be paid (payment-avail), then registers the
// result (register-payment). Neither request is signed, so both are admitted by the sender's
// address ("Allowed IPs"); the bank's transaction id, recorded by the first, binds the order.
#include "payments/acquirers/gazprombank.h"

#include <optional>

#include "common/common.h"
#include "common/log.h"
#include "common/money.h"
#include "common/xml.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/allowed_ips.h"
#include "payments/acquirers/notified.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

namespace {
constexpr std::string_view kOrderName = "Gazprombank";
}  // namespace

std::string gazprombankPageURL(const core::PaymentSystem& ps, int64_t orderID) {
  std::string portal = common::GetWebCustomerPortalURL();
  return core::Find(ps, "Payment URL") + "?lang_code=" + core::Find(ps, "Language") +
         "&merch_id=" + core::Find(ps, "Merchant code") + "&back_url_s=" + portal + "&back_url_f=" + portal +
         "&o.order_id=" + std::to_string(orderID);
}

void Gazprombank(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, "Gazprombank", kOrderName);
  if (!s) return;
  answerAcquire(w, {.Amount = s->req.Amount,
                    .OrderID = std::to_string(s->order.ID),
                    .FormURL = gazprombankPageURL(s->ps, s->order.ID),
                    .FormData = ""});
}

extern const Acquirer kGazprombank{.makeName = "Gazprombank", .make = Gazprombank};

}  // namespace paymentsystems

namespace callbacks {

namespace {

void AvailRefused(web::ResponseWriter& w) {
  common::xml::Writer x;
  x.Start("payment-avail-response").Start("result").Element("code", "2");
  w.WriteHeader(200);
  w.Write(x.Finish());
}

void Registered(web::ResponseWriter& w, int code, std::string_view desc) {
  common::xml::Writer x;
  x.Start("register-payment-response").Start("result").Element("code", std::to_string(code)).Element("desc", desc);
  w.WriteHeader(200);
  w.Write(x.Finish());
}

// The order named by "o.order_id" with its settings, once the sender is admitted; logged when not.
struct Named {
  domain::PaymentOrder order;
  core::PaymentSystem ps;
};
enum class Miss { Order, Settings, Sender };

std::expected<Named, Miss> Find(const web::Request& r, const std::string& orderID) {
  auto order = paymentsystems::services.db->SelectPaymentOrderWithPSType(orderID, "Gazprombank");
  if (!order) {
    common::log::Error("Not found payment order with id: ", orderID, ", err:", order.error().message);
    return std::unexpected(Miss::Order);
  }
  auto ps = paymentsystems::settingsViaID(order->PaymentSystemType);
  if (!ps) return std::unexpected(Miss::Settings);
  if (!paymentsystems::PeerAllowed(*ps, r)) return std::unexpected(Miss::Sender);
  return Named{std::move(*order), std::move(*ps)};
}

// From the standing it was read in, and only from there.
void Store(domain::PaymentOrder& order, const db::OrderStanding& found) {
  auto stored = paymentsystems::services.db->UpdatePaymentOrderFrom(order, found);
  if (db::Wrote(stored) != db::OrderWrite::Done)
    common::log::Error("Payment order ", order.ID, " not updated: ", stored.error().message);
}

}  // namespace

void GazprombankCheckPay(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  for (const char* name : {"o.order_id", "merch_id", "trx_id"}) {
    if (r.QueryValue(name).empty()) {
      common::log::Error("Url Param '", name, "' is missing");
      return AvailRefused(w);
    }
  }
  const std::string orderID = r.QueryValue("o.order_id"), merchID = r.QueryValue("merch_id"),
                    trxID = r.QueryValue("trx_id");
  auto first = Find(r, orderID);
  if (!first) return AvailRefused(w);
  const bool decided = paymentsystems::CheckPaymentMutex.WithLock(first->order.ID, [&] {
    auto named = Find(r, orderID);  // again under the lock
    if (!named) return AvailRefused(w);
    auto& [order, ps] = *named;
    if (order.IsClosed().first) {
      common::log::Error("Payment order in Error or OK state");
      return AvailRefused(w);
    }
    std::string merchant = core::Find(ps, "Merchant code");
    if (merchID != merchant) {
      common::log::Error("Merchant code is not equal, their: ", common::log::Quoted(merchID), ", ours: ", merchant);
      return AvailRefused(w);
    }
    std::string stored = order.TransactionID.valid ? order.TransactionID.value : "";
    if (!stored.empty() && stored != trxID) {
      common::log::Error("TransactionID is not equal, their: ", common::log::Quoted(trxID),
                         ", ours: ", common::log::Quoted(stored));
      return AvailRefused(w);
    }
    // Held by another order, it names another payment; unrecorded, it could not bind the
    // registration: either way the bank may ask again.
    if (!paymentsystems::claimTransaction(order, trxID, "Gazprombank")) return AvailRefused(w);

    common::xml::Writer x;
    x.Start("payment-avail-response");
    x.Start("result").Element("code", "1").End();
    x.Element("merchant-trx", std::to_string(order.ID));
    x.Start("purchase").Element("longDesc", core::Find(ps, "Service name"));
    x.Start("account-amount")
        .Element("amount", std::to_string(common::money::ToHundredthsHalfEven(order.Amount)))
        .Element("currency", core::Find(ps, "Currency code"))
        .Element("exponent", core::Find(ps, "Currency exponent(ISO 4217)"));
    w.WriteHeader(200);
    w.Write(x.Finish());
  });
  // Busy or stopping (logged): the payment is not allowed now; the bank may ask again.
  if (!decided) AvailRefused(w);
}

void GazprombankRegisterPay(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  const std::string orderID = r.QueryValue("o.order_id"), merchID = r.QueryValue("merch_id"),
                    resultCode = r.QueryValue("result_code"), authCode = r.QueryValue("p.authcode");
  if (orderID.empty()) {
    common::log::Error("Url Param 'o.order_id' is missing");
    return Registered(w, 2, "Url Param 'o.order_id' is missing");
  }
  if (merchID.empty()) {
    common::log::Error("Url Param 'merch_id' is missing");
    return Registered(w, 2, "Url Param 'o.merch_id' is missing");
  }
  if (resultCode.empty()) {
    common::log::Error("Url Param 'result_code' is missing");
    return Registered(w, 2, "Url Param 'o.result_code' is missing");
  }
  if (authCode.empty()) common::log::Debug("Url Param 'p.authcode' is missing");

  auto first = Find(r, orderID);
  if (!first) {
    if (first.error() == Miss::Order) return Registered(w, 2, "Payment order not found");
    return Registered(w, 2, "Internal error");
  }
  const bool decided = paymentsystems::CheckPaymentMutex.WithLock(first->order.ID, [&] {
    auto named = Find(r, orderID);
    if (!named) return Registered(w, 2, named.error() == Miss::Order ? "Payment order not found" : "Internal error");
    auto& [order, ps] = *named;
    if (order.IsClosed().first) {
      common::log::Error("Payment order in Error or OK state");
      return Registered(w, 1, "Payment already registered");
    }
    std::string merchant = core::Find(ps, "Merchant code");
    if (merchID != merchant) {
      common::log::Error("Merchant code is not equal, their: ", common::log::Quoted(merchID), ", ours: ", merchant);
      return Registered(w, 2, "Internal error");
    }
    // The bank repeats its transaction id here; one that is not the order's, or that another
    // order holds, names another payment. A registration without a payment-avail before it binds
    // the id here, so that no other order can be registered with it.
    std::string trxID = r.QueryValue("trx_id");
    std::string stored = order.TransactionID.valid ? order.TransactionID.value : "";
    if (!trxID.empty() && !stored.empty() && trxID != stored) {
      common::log::Error("TransactionID is not equal, their: ", common::log::Quoted(trxID),
                         ", ours: ", common::log::Quoted(stored));
      return Registered(w, 2, "Internal error");
    }
    if (!trxID.empty() && !paymentsystems::claimTransaction(order, trxID, "Gazprombank"))
      return Registered(w, 2, "Internal error");

    if (resultCode == "1" && !authCode.empty()) {
      if (!paymentsystems::bookNotified(ps, order)) {
        common::log::Error("Can't send payment to core");
        return Registered(w, 2, "Can't send payment to core");
      }
      return Registered(w, 1, "OK");
    }
    if (resultCode == "1") {
      common::log::Info("p.authcode is empty but o.result_code is 1, await next requests");
      return Registered(w, 1, "OK");
    }
    const db::OrderStanding found = db::OrderStanding::Of(order);
    order.State = domain::ORDER_STATE_ERROR;
    Store(order, found);
    common::log::Info("Result code is not 1 for payment order: ", order.ID);
    Registered(w, 1, "OK");
  });
  // Busy or stopping (logged): not registered, so the bank repeats the registration.
  if (!decided) Registered(w, 2, "Internal error");
}

}  // namespace callbacks
