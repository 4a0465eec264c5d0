#pragma once
// Taking back a payment the core booked: a negative booking of the stored amount, with the order
// marked cancelled before the core is asked, so that no repeat and no failed write can ever
// reverse it twice.
#include <string_view>

#include "domain/payments.h"

namespace osmp {

enum class CancelFirstOutcome {
  Reversed,    // the core took the money back; the order is ORDER_STATE_CANCELED
  NotBooked,   // the order was no longer in ORDER_STATE_OK: nothing sent
  MarkFailed,  // the database failed while marking: nothing sent, the order unchanged
  Refused,     // the core refused: the order is back in ORDER_STATE_OK, so the partner may repeat
  Unknown,     // no answer from the core: the order stays cancelled, logged for reconciliation
};

// Under the protocol's lock: moves `order` from ORDER_STATE_OK to ORDER_STATE_CANCELED, then books
// minus its amount to its account in its currency (method 3, burn time 0, no Internet switch,
// comment "Canceled payment from <partner>").
CancelFirstOutcome reverseBookedPayment(const domain::PaymentOrder& order, std::string_view partner);

}  // namespace osmp
