#pragma once
// The payment-system list the code under test reads, as the billing core would hand it over.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/internal.h"
#include "core/list_queue.h"

namespace support {

// Settings of one payment system: label and value, in order.
using SystemParams = std::vector<std::pair<std::string, std::string>>;

// One payment system: the "Enabled" record first, then `params` in order.
inline core::PaymentSystem System(const std::string& name, const SystemParams& params, int64_t id = 7,
                                  int64_t group = 0, const std::string& enabled = "yes") {
  core::PaymentSystem ps;
  ps.ID = id;
  ps.GroupID = group;
  ps.Name = name;
  ps.Data.push_back({1, id, enabled, "Enabled", ""});
  for (const auto& [label, value] : params) ps.Data.push_back({0, id, value, label, ""});
  return ps;
}

// Makes `list` the payment systems every reader sees from now on.
inline void SetSystems(std::vector<core::PaymentSystem> list) {
  core::internal::SetPaymentSystems(std::make_shared<const core::PaymentSystemList>(std::move(list)));
}

}  // namespace support
