/*
 * Tells universal QIWI orders apart from universal Uzpaynet orders stored under the same route
 * name. An order is QIWI's when its valid id has the form "name:more" and its transaction time is
 * zero. ownUniversalOrder compares that verdict with the asking endpoint and logs any mismatch,
 * and the two Own functions fix the endpoint.
 */
#include "payments/terminals/universal_orders.h"

#include "common/log.h"

namespace osmp {

// The id must reach past the colon: for name "acme", "acme:1" passes, while "acme:" fails on
// length.
bool universalQiwiIdForm(std::string_view name, std::string_view transactionID) {
  return transactionID.size() > name.size() + 1 && transactionID.starts_with(name) &&
         transactionID[name.size()] == ':';
}

bool universalQiwiOrder(const domain::PaymentOrder& order) {
  return order.TransactionID.valid && order.TransactionTime == 0 &&
         universalQiwiIdForm(order.PaymentSystemName, order.TransactionID.value);
}

bool ownUniversalOrder(UniversalEndpoint endpoint, const domain::PaymentOrder& order) {
  const bool qiwi = universalQiwiOrder(order);
  if (qiwi == (endpoint == UniversalEndpoint::Qiwi)) return true;
  common::log::Error("Transaction id ", common::log::Quoted(order.TransactionID.value), " under ",
                     order.PaymentSystemName, " is an order of universal ", qiwi ? "qiwi" : "uzpaynet",
                     ", not taken, order id: ", order.ID);
  return false;
}

bool universalQiwiOwn(const domain::PaymentOrder& order) { return ownUniversalOrder(UniversalEndpoint::Qiwi, order); }

bool universalUzpaynetOwn(const domain::PaymentOrder& order) {
  return ownUniversalOrder(UniversalEndpoint::Uzpaynet, order);
}

}  // namespace osmp
