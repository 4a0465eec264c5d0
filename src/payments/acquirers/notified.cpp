#include "payments/acquirers/notified.h"

#include <mutex>

#include "common/log.h"
#include "payments/acquirers/paymentsystems.h"

namespace paymentsystems {

namespace {
// Held for one lookup and one write, never across a call to a bank or the core.
std::mutex claimMutex;
}  // namespace

bool transactionHeldElsewhere(const domain::PaymentOrder& order, const std::string& transactionID,
                              std::string_view orderName) {
  auto holder = services.db->SelectPaymentOrderTransactionID(transactionID, std::string(orderName));
  if (holder) {
    if (holder->ID == order.ID) return false;
    common::log::Error("Payment order ", order.ID, " refused, transaction ", transactionID,
                       " belongs to payment order ", holder->ID);
    return true;
  }
  if (holder.error().IsNoRows()) return false;
  common::log::Error("Payment order ", order.ID, " refused, transaction ", transactionID,
                     " not looked up: ", holder.error().message);
  return true;
}

bool claimTransaction(domain::PaymentOrder& order, const std::string& transactionID, std::string_view orderName) {
  std::lock_guard lock(claimMutex);
  if (transactionHeldElsewhere(order, transactionID, orderName)) return false;
  domain::PaymentOrder claimed = order;
  claimed.TransactionID = transactionID;
  auto written = services.db->UpdatePaymentOrders(claimed);
  if (!written) {
    common::log::Error("Payment order ", order.ID, " not updated: ", written.error().message);
    return false;
  }
  order = std::move(claimed);
  return true;
}

bool bookNotified(const core::PaymentSystem& ps, domain::PaymentOrder& order) {
  if (creditOrder(ps, order, false) != domain::ORDER_STATE_OK) return false;
  order.State = domain::ORDER_STATE_OK;
  auto stored = services.db->UpdatePaymentOrders(order);
  // Booked in the core whatever happens to the row: it is logged for reconciliation.
  if (!stored) common::log::Error("Payment order ", order.ID, " booked but not updated: ", stored.error().message);
  common::log::Info("Payment order success: ", order.ID);
  return true;
}

}  // namespace paymentsystems
