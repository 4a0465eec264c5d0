#include "payments/terminals/universal_orders.h"

#include "common/log.h"
#include "payments/terminals/common.h"
#include "payments/terminals/pay_step.h"

namespace osmp {

bool universalQiwiOrder(const domain::PaymentOrder& order) {
  if (!order.TransactionID.valid || order.TransactionTime != 0) return false;
  const std::string_view id = order.TransactionID.value;
  const std::string_view name = order.PaymentSystemName;
  return id.size() > name.size() + 1 && id.starts_with(name) && id[name.size()] == ':';
}

bool universalQiwiIdForm(std::string_view name, std::string_view transactionID) {
  return transactionID.size() > name.size() && transactionID[name.size()] == ':' &&
         equalsIgnoringCase(name, transactionID.substr(0, name.size()));
}

bool ownUniversalOrder(UniversalEndpoint endpoint, const domain::PaymentOrder& order) {
  const bool qiwi = universalQiwiOrder(order);
  if (qiwi == (endpoint == UniversalEndpoint::Qiwi)) return true;
  common::log::Error("Transaction id ", order.TransactionID.value, " under ", order.PaymentSystemName,
                     " is an order of universal ", qiwi ? "qiwi" : "uzpaynet", ", not taken, order id: ", order.ID);
  return false;
}

bool universalQiwiBooked(const domain::PaymentOrder& order) {
  return ownUniversalOrder(UniversalEndpoint::Qiwi, order) && bookedOrCancelled(order);
}

bool universalUzpaynetBooked(const domain::PaymentOrder& order) {
  return ownUniversalOrder(UniversalEndpoint::Uzpaynet, order) && bookedOrCancelled(order);
}

}  // namespace osmp
