#include "payments/acquirers/notified.h"

#include "common/log.h"
#include "payments/acquirers/paymentsystems.h"

namespace paymentsystems {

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
