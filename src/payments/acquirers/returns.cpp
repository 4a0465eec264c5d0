// One return handler for every acquirer that sends the customer back with its order in the
// query; each acquirer is one row of the table below.
#include "payments/acquirers/returns.h"

#include "common/common.h"
#include "common/log.h"
#include "payments/acquirers/requests.h"
#include "payments/payments.h"
#include "web/request_helpers.h"

namespace callbacks {

namespace {

struct ReturnRoute {
  std::string_view param;      // query parameter naming the order
  std::string_view orderName;  // payment_system_name of the acquirer's orders
  // Non-empty: the parameter is the acquirer's reference, stored as this prefix and the
  // reference; empty: it is our order id.
  std::string_view txidPrefix;
  bool storeUnchanged = false;       // store a final result even when it equals the stored state
  bool missingLoggedAsInfo = false;  // level of the missing-parameter line
};

constexpr ReturnRoute kAlfabank{"OrderId", "alfabank", "", false, false};
constexpr ReturnRoute kBSPB{"OrderId", "BSPB", "", false, false};
constexpr ReturnRoute kPSBank{"OrderId", "PSBank", "", false, false};
constexpr ReturnRoute kPSCB{"OrderId", "PSCB Acquiring", "", false, false};
constexpr ReturnRoute kTinkoff{"OrderId", "Tinkoff", "", false, false};
constexpr ReturnRoute kWebmoney{"OrderId", "webmoney", "", false, true};
constexpr ReturnRoute kYandex{"OrderId", "yandex", "", false, false};
constexpr ReturnRoute kYouKassaV3{"OrderId", "YooKassaV3", "", true, false};
constexpr ReturnRoute kPaystack{"reference", "Paystack", "Paystack:", false, false};

db::Result<domain::PaymentOrder> FindOrder(const ReturnRoute& route, const std::string& value) {
  if (route.txidPrefix.empty())
    return payments::services.db->SelectPaymentOrderWithPSType(value, std::string(route.orderName));
  return payments::services.db->SelectPaymentOrderTransactionID(std::string(route.txidPrefix) + value,
                                                                std::string(route.orderName));
}

void Settle(const ReturnRoute& route, const std::string& value) {
  // The order's own lock, then a fresh read: the decision is made on the row as it is now.
  auto first = FindOrder(route, value);
  if (!first) {
    if (route.txidPrefix.empty()) common::log::Error(first.error().message);
    else
      common::log::Error("Not found payment order with reference: ", common::log::Quoted(value));
    if (first.error().IsSharedTransaction()) common::log::Error(first.error().message);
    return;
  }
  // Busy or stopping (logged): the customer is sent on, and the checker settles the order later.
  (void)paymentsystems::CheckPaymentMutex.WithLock(first->ID, [&] {
    auto order = FindOrder(route, value);
    if (!order) {
      if (route.txidPrefix.empty()) common::log::Error(order.error().message);
      else
        common::log::Error("Not found payment order with reference: ", common::log::Quoted(value));
      if (order.error().IsSharedTransaction()) common::log::Error(order.error().message);
      return;
    }
    int64_t stored = order->State.valid ? order->State.value : domain::ORDER_STATE_ERROR;
    if (stored == domain::ORDER_STATE_ERROR || stored == domain::ORDER_STATE_OK) {
      common::log::Error("Payment order in Error or OK state");
      return;
    }
    auto check = payments::mapCheckFunc.find(order->PaymentSystemName);
    if (check == payments::mapCheckFunc.end() || !check->second) {
      common::log::Error("No check function for payment order: ", order->ID);
      return;
    }
    int64_t result = check->second(*order);
    bool store = route.storeUnchanged ? result != domain::ORDER_STATE_WAIT : result != stored;
    // A booked order was stored by the credit step itself.
    if (store && result != domain::ORDER_STATE_OK) {
      const db::OrderStanding found = db::OrderStanding::Of(*order);
      order->State = result;
      if (auto res = payments::services.db->UpdatePaymentOrderFrom(*order, found);
          db::Wrote(res) != db::OrderWrite::Done)
        common::log::Error("Payment order ", order->ID, " not updated: ", res.error().message);
    }
    if (result == domain::ORDER_STATE_OK) common::log::Info("Payment order success: ", order->ID);
    else if (result == domain::ORDER_STATE_WAIT) common::log::Info("Payment order wait: ", order->ID);
    else if (result == domain::ORDER_STATE_ERROR) common::log::Info("Payment order error: ", order->ID);
  });
}

void Return(const ReturnRoute& route, web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  const std::string& portal = paymentsystems::settings.portalURL;
  // Only the URL's query counts, also on POST.
  std::string value = r.QueryValue(route.param);
  if (value.empty()) {
    std::string line = "Url Param '" + std::string(route.param) + "' is missing";
    if (route.missingLoggedAsInfo) common::log::Info(line);
    else common::log::Error(line);
  } else {
    Settle(route, value);
  }
  w.Header().Set("Location", portal);
  w.WriteHeader(303);
}

}  // namespace

void Alfabank(web::ResponseWriter& w, web::Request& r) { Return(kAlfabank, w, r); }
void BSPB(web::ResponseWriter& w, web::Request& r) { Return(kBSPB, w, r); }
void PSBank(web::ResponseWriter& w, web::Request& r) { Return(kPSBank, w, r); }
void PSCB(web::ResponseWriter& w, web::Request& r) { Return(kPSCB, w, r); }
void Tinkoff(web::ResponseWriter& w, web::Request& r) { Return(kTinkoff, w, r); }
void Webmoney(web::ResponseWriter& w, web::Request& r) { Return(kWebmoney, w, r); }
void Yandex(web::ResponseWriter& w, web::Request& r) { Return(kYandex, w, r); }
void YouKassaV3(web::ResponseWriter& w, web::Request& r) { Return(kYouKassaV3, w, r); }
void Paystack(web::ResponseWriter& w, web::Request& r) { Return(kPaystack, w, r); }

}  // namespace callbacks
