#pragma once
// The last step of every acquirer notification that books money.
#include "core/payment_system.h"
#include "domain/payments.h"

namespace paymentsystems {

// Books the open `order` in the core for its own amount (no fee) and, once accepted, stores it
// in state 1. False when the core did not accept it: the order is left waiting for a repeat.
bool bookNotified(const core::PaymentSystem& ps, domain::PaymentOrder& order);

}  // namespace paymentsystems
