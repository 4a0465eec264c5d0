/*
 * Helpers for acquirer notifications that bind a bank transaction id to a single order and book
 * that order's money. transactionHeldElsewhere and claimTransaction both work on the transaction
 * ids stored for orders of one name. A handler claims the id first and only then books with
 * bookNotified, which credits through creditOrder and then marks the order paid in memory.
 */
#include "payments/acquirers/notified.h"

#include "common/log.h"
#include "payments/acquirers/paymentsystems.h"

namespace paymentsystems {

bool transactionHeldElsewhere(const domain::PaymentOrder& order, const std::string& transactionID,
                              std::string_view orderName) {
  auto holder = services.db->SelectPaymentOrderTransactionID(transactionID, std::string(orderName));
  if (holder) {
    // The order's own id is no conflict, so repeated notifications for one order pass.
    if (holder->ID == order.ID) return false;
    common::log::Error("Payment order ", order.ID, " refused, transaction ", common::log::Quoted(transactionID),
                       " belongs to payment order ", holder->ID);
    return true;
  }
  // No row means no order holds the id. Any other failure refuses, because the holder cannot be
  // told.
  if (holder.error().IsNoRows()) return false;
  common::log::Error("Payment order ", order.ID, " refused, transaction ", transactionID,
                     " not looked up: ", holder.error().message);
  return true;
}

bool claimTransaction(domain::PaymentOrder& order, const std::string& transactionID, std::string_view orderName) {
  auto claimed = services.db->ClaimPaymentOrderTransactionID(order.ID, transactionID, std::string(orderName));
  if (!claimed) {
    common::log::Error("Payment order ", order.ID, " refused, transaction ", transactionID,
                       " not stored: ", claimed.error().message);
    return false;
  }
  if (!*claimed) {
    // Names the holder for the operator; the refusal itself was decided by the claim.
    auto holder = services.db->SelectPaymentOrderTransactionID(transactionID, std::string(orderName));
    common::log::Error("Payment order ", order.ID, " refused, transaction ", common::log::Quoted(transactionID),
                       " belongs to payment order ", holder ? std::to_string(holder->ID) : std::string("(unknown)"));
    return false;
  }
  // Set in memory only after the store succeeded, so later writes of this order keep the id.
  order.TransactionID = transactionID;
  return true;
}

bool bookNotified(const core::PaymentSystem& ps, domain::PaymentOrder& order) {
  // The credit step stores the booked state (the bank is told it is paid and will not repeat it).
  if (creditOrder(ps, order) != domain::ORDER_STATE_OK) return false;
  order.State = domain::ORDER_STATE_OK;
  common::log::Info("Payment order success: ", order.ID);
  return true;
}

}  // namespace paymentsystems
