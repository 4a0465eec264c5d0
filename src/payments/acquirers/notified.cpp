#include "payments/acquirers/notified.h"

#include <chrono>

#include "common/drain.h"
#include "common/log.h"
#include "core/core.h"
#include "payments/acquirers/paymentsystems.h"

namespace paymentsystems {

bool transactionHeldElsewhere(const domain::PaymentOrder& order, const std::string& transactionID,
                              std::string_view orderName) {
  auto holder = services.db->SelectPaymentOrderTransactionID(transactionID, std::string(orderName));
  if (holder) {
    if (holder->ID == order.ID) return false;
    common::log::Error("Payment order ", order.ID, " refused, transaction ", common::log::Quoted(transactionID),
                       " belongs to payment order ", holder->ID);
    return true;
  }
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
  order.TransactionID = transactionID;
  return true;
}

bool bookNotified(const core::PaymentSystem& ps, domain::PaymentOrder& order) {
  if (creditOrder(ps, order, false) != domain::ORDER_STATE_OK) return false;
  order.State = domain::ORDER_STATE_OK;
  // Booked in the core whatever happens to the row. The bank is told it is paid and will not
  // repeat it: the write keeps trying within the stop's bound, and a stop that cuts it names it.
  core::OrderBooking named(order.ID, order.PaymentSystemName, order.TransactionID.value);
  const std::string settle = "set state = 1 and extended_id to the text after " + std::string(kBookingPendingMark);
  named.Accepted(settle);
  auto stored = services.db->StoreAcceptedPaymentOrder(order, std::chrono::steady_clock::now() + common::kDrainBound);
  if (!stored) {
    common::log::Error("Payment order ", order.ID, " booked but not updated, ", named.Names(), ": ",
                       core::AcceptedNotStoredWords(stored.error().message, settle));
  }
  common::log::Info("Payment order success: ", order.ID);
  return true;
}

}  // namespace paymentsystems
