#pragma once
// The payment-system list the code under test reads, as the billing core would hand it over.
#include <memory>
#include <utility>
#include <vector>

#include "core/internal.h"
#include "core/list_queue.h"
#include "standin/payment_systems.h"

namespace support {

// Makes `list` the payment systems every reader sees from now on.
inline void SetSystems(std::vector<core::PaymentSystem> list) {
  core::internal::SetPaymentSystems(std::make_shared<const core::PaymentSystemList>(std::move(list)));
}

}  // namespace support
