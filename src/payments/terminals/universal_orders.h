#pragma once
// The universal QIWI and universal Uzpaynet endpoints both store their orders under the partner's
// route name: QIWI with the id "<name>:<txn_id>", Uzpaynet with the partner's transactionId as
// sent. One name space, so each endpoint takes only its own orders from a lookup, told apart by
// what is already stored (nothing stored is renamed):
//  - an order is universal QIWI's when its stored id is its own stored name, a colon and more,
//    and it carries no transaction time: QIWI stores none, Uzpaynet stores the partner's
//    transactionTime, which a real payment never has at the epoch;
//  - universal Uzpaynet takes no new transactionId of QIWI's form under its route name, so from
//    here on no order of one can pass for the other's, and an order of either stored before is
//    still found by its own endpoint.
#include <string_view>

#include "domain/payments.h"

namespace osmp {

bool universalQiwiOrder(const domain::PaymentOrder& order);

// Whether `transactionID`, sent to universal Uzpaynet under route `name`, has the form of a
// universal QIWI id under that name (lookups by id compare bytes).
bool universalQiwiIdForm(std::string_view name, std::string_view transactionID);

enum class UniversalEndpoint { Qiwi, Uzpaynet };

// Whether `order`, found under a route name by `endpoint`, is that endpoint's own; the other's is
// logged, for an operator to see the clash.
bool ownUniversalOrder(UniversalEndpoint endpoint, const domain::PaymentOrder& order);

// The own tests of the two endpoints' duplicate tests (StoredOrders::own). The other endpoint's
// order, booked or not, is never a repeat and never retried: the pay books nothing and is
// answered with the internal error, since storing a second order under the same id would leave
// every later lookup to pick one of the two.
bool universalQiwiOwn(const domain::PaymentOrder& order);
bool universalUzpaynetOwn(const domain::PaymentOrder& order);

}  // namespace osmp
