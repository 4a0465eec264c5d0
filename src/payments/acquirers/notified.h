#pragma once
// The steps of every acquirer notification that books money.
#include <string>
#include <string_view>

#include "core/payment_system.h"
#include "domain/payments.h"

namespace paymentsystems {

// Whether the bank's transaction id belongs to an order other than `order` (among the orders of
// `orderName`), or cannot be told because the lookup failed; logged either way. One bank
// transaction pays one order.
bool transactionHeldElsewhere(const domain::PaymentOrder& order, const std::string& transactionID,
                              std::string_view orderName);

// Binds the bank's transaction id to `order` before anything is decided on it, in one
// conditional write of that id alone: false (logged) when another order of `orderName` holds
// it, or when it cannot be stored; otherwise the id is stored in the order (an order that holds
// it already keeps it). Two notifications naming one transaction for two orders never both
// pass, and a claim waits for no other order's notification.
bool claimTransaction(domain::PaymentOrder& order, const std::string& transactionID, std::string_view orderName);

// Books the open `order` in the core for its own amount (the credit step: these banks' orders
// are booked whole) and, once accepted, stores it
// in state 1. False when the core did not accept it: the order is left waiting for a repeat.
bool bookNotified(const core::PaymentSystem& ps, domain::PaymentOrder& order);

}  // namespace paymentsystems
