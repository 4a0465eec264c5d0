// RFI payment links. The bank's transaction id is unknown until its return call names it, so an
// order is polled only from then on; the return call carries no proof of its sender, so the
// check books only a transaction whose details name this order and its amount.
#include "payments/acquirers/rfi.h"

#include <optional>

#include "common/common.h"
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

std::string rfiHost = "https://partner.rficb.ru";

namespace {

constexpr std::string_view kName = "RFI";
constexpr std::string_view kOrderName = "RFI";
// The bank requires an address; the customer's own is not handed over.
constexpr std::string_view kPlaceholderEmail = "payments@customer-portal.invalid";

std::optional<boost::json::object> Object(const Body& answer) {
  if (!answer) {
    common::log::Error("RFI request failed");
    return std::nullopt;
  }
  auto v = common::json::Parse(*answer);
  if (!v || !v->is_object()) {
    common::log::Error("RFI answer cannot be read: ", v ? "not a JSON object" : v.error());
    return std::nullopt;
  }
  return v->get_object();
}

// A member as text: strings as they are, numbers in decimal; nullopt when absent or of another type.
std::optional<std::string> Text(const boost::json::object& o, std::string_view name) {
  const auto* v = common::json::Member(o, name);
  if (!v) return std::nullopt;
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) return common::json::FormatDouble(v->get_double());
  return std::nullopt;
}

// Whether the transaction's details name this order and its amount.
bool BoundToOrder(const boost::json::object& details, const domain::PaymentOrder& order) {
  auto orderID = Text(details, "order_id");
  auto cost = Text(details, "cost");
  if (!cost) cost = Text(details, "amount");
  if (!orderID || *orderID != std::to_string(order.ID)) {
    common::log::Error("RFI transaction ", common::log::Quoted(order.TransactionID.value), " names order ",
                       orderID.value_or("(none)"), ", not order ", order.ID);
    return false;
  }
  auto paid = cost ? ParseDecimal(*cost) : std::nullopt;
  if (!paid || common::money::ToHundredthsRounded(*paid) != common::money::ToHundredthsRounded(order.Amount)) {
    common::log::Error("RFI transaction ", common::log::Quoted(order.TransactionID.value), " amount ",
                       cost.value_or("(none)"), " differs from the amount of order ", order.ID);
    return false;
  }
  return true;
}

void Redirect(web::ResponseWriter& w) {
  w.Header().Set("Location", paymentsystems::settings.portalURL);
  w.WriteHeader(303);
}

}  // namespace

void RFI(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, kName, kOrderName);
  if (!s) return;
  std::string url = rfiHost + "/alba/build_link/input_short/?name=test&cost=" +
                    common::money::FormatFixed2(s->req.Amount) + "&key=" +
                    web::QueryEscape(core::Find(s->ps, "Key")) + "&email=" + std::string(kPlaceholderEmail) +
                    "&order_id=" + std::to_string(s->order.ID);
  auto o = Object(doGet(kName, url));
  if (!o) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto status = Text(*o, "status");
  auto link = Text(*o, "url");
  if (status != "ok" || !link || link->empty()) {
    common::log::Error("RFI request failed");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, std::to_string(s->order.ID), *link, ""});
}

namespace {

struct Verdict {
  int64_t state = domain::ORDER_STATE_WAIT;
  bool foreign = false;  // the details name another order or amount
};

Verdict Assess(const domain::PaymentOrder& order) {
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return {};
  // The transaction id came from outside: escaped, it cannot add parameters to the query.
  std::string url = rfiHost + "/alba/details?api_key=" + web::QueryEscape(core::Find(*ps, "Api-Key")) +
                    "&tid=" + web::QueryEscape(order.TransactionID.value);
  auto o = Object(doGet(kName, url));
  if (!o) return {};
  std::string status = Text(*o, "transaction_status").value_or("");
  if (status == "success") {
    if (!BoundToOrder(*o, order)) return {.foreign = true};
    return {.state = creditOrder(*ps, order)};
  }
  if (auto named = Text(*o, "order_id"); named && *named != std::to_string(order.ID)) return {.foreign = true};
  // Only the bank's explicit failure is final; anything unknown may still turn into a payment.
  if (status == "error") return {.state = domain::ORDER_STATE_ERROR};
  return {};
}

}  // namespace

int64_t RFICheckPay(domain::PaymentOrder order) { return Assess(order).state; }

void RFICallback(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(logURI(r.RequestURI())));
  std::string orderText = r.QueryValue("order_id");
  std::string tid = r.QueryValue("tid");
  if (orderText.empty()) {
    common::log::Error("Url Param 'order_id' is missing");
    return Redirect(w);
  }
  if (tid.empty()) {
    common::log::Error("Url Param 'tid' is missing");
    return Redirect(w);
  }
  auto id = ParseWhole(orderText);
  if (!id) {
    common::log::Error("RFI return call for an order id that is no number: ", common::log::Quoted(orderText));
    return Redirect(w);
  }
  // Busy or stopping (logged): nothing is stored; a repeated return call can still bind the tid.
  (void)CheckPaymentMutex.WithLock(*id, [&] {
    auto order = services.db->SelectPaymentOrderWithPSType(orderText, std::string(kOrderName));
    if (!order) {
      common::log::Error(order.error().message);
      return;
    }
    if (order->State != domain::ORDER_STATE_WAIT) {
      common::log::Error("Payment order in Error or OK state");
      return;
    }
    // One bank transaction pays one order: a transaction already bound elsewhere is refused.
    if (transactionHeldElsewhere(*order, tid, kOrderName)) return;
    domain::PaymentOrder candidate = *order;
    candidate.TransactionID = tid;
    Verdict verdict = Assess(candidate);
    if (verdict.foreign) {
      // Not stored: a foreign transaction must not block the order it really pays.
      common::log::Error("RFI transaction ", common::log::Quoted(tid), " refused for payment order ", order->ID);
      return;
    }
    int64_t state = verdict.state;
    candidate.State = state;
    // A booked order was stored, with the tid, by the credit step itself.
    if (state != domain::ORDER_STATE_OK) {
      if (auto res = services.db->UpdatePaymentOrderFrom(candidate, db::OrderStanding::Of(*order));
          db::Wrote(res) != db::OrderWrite::Done)
        common::log::Error("Payment order ", order->ID, " not updated: ", res.error().message);
    }
    if (state == domain::ORDER_STATE_OK) common::log::Info("Payment order success: ", order->ID);
    else if (state == domain::ORDER_STATE_WAIT) common::log::Info("Payment order wait: ", order->ID);
    else common::log::Info("Payment order error: ", order->ID);
  });
  Redirect(w);
}

extern const Acquirer kRFI{.makeName = "RFI", .checkName = kOrderName, .make = RFI, .check = RFICheckPay};

}  // namespace paymentsystems
