#pragma once
// The process's copy of the payment-system list: loaded from the core at start and on a fixed
// period, handed to the listeners that want every new list, and looked up on every payment.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/list_queue.h"
#include "core/payment_system.h"

namespace core {

// Reads of one record; they take no lock.

// The Value of the first parameter whose Name is exactly `label` (case matters); "" when none.
std::string Find(const PaymentSystem& ps, std::string_view label);
// "Enabled" is exactly "yes".
bool FindIsEnabled(const PaymentSystem& ps);
// "Is recurrent available" is exactly "yes".
bool FindIsRecurrentAvailable(const PaymentSystem& ps);
// "Payment fees(Percent)" as a percentage (2.5 means 2.5 per cent) at 32-bit precision; the
// parser's error for a value that is not a number, "Payment fee is not specified" when absent.
std::expected<float, std::string> GetPaymentFee(const PaymentSystem& ps);

// Lookups on the held list.

// The first enabled record of `name` for one of `groups`, else the first enabled one of group 0,
// else the empty record (which reads as disabled).
PaymentSystem GetPaymentSystem(std::string_view name, const std::vector<int64_t>& groups);
// The same choice made on a list the caller already holds.
PaymentSystem GetPaymentSystem(const PaymentSystemList& list, std::string_view name,
                               const std::vector<int64_t>& groups);
// The first record with that id, enabled or not; "Payment system with id: <id> not found".
std::expected<PaymentSystem, std::string> GetPaymentSystemViaID(int64_t id);
// Whether a list has been loaded since start: until then the empty held list says nothing about
// which payment systems exist.
bool PaymentSystemsLoaded();
// The held list itself, every record of every group, in the core's order; never null.
PaymentSystemListPtr GetAllPaymentSystems();

}  // namespace core
