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

// Binds the bank's transaction id to `order` before anything is decided on it: false (logged)
// when transactionHeldElsewhere, or when the id cannot be stored; otherwise the id is stored in
// the order. Test and write are one step for every order of the process: a notification holds
// only its own order's lock, and two of them naming one transaction for two orders must not
// both pass.
bool claimTransaction(domain::PaymentOrder& order, const std::string& transactionID, std::string_view orderName);

// Books the open `order` in the core for its own amount (no fee) and, once accepted, stores it
// in state 1. False when the core did not accept it: the order is left waiting for a repeat.
bool bookNotified(const core::PaymentSystem& ps, domain::PaymentOrder& order);

}  // namespace paymentsystems
