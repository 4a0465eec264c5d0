#pragma once
// Payment systems as the billing core hands them over: records for the code under test, and the
// JSON list of the core's settings route for a stand-in core.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/payment_system.h"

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

// The body of the core's GET /settings/payment_systems for `list`.
std::string PaymentSystemsJson(const std::vector<core::PaymentSystem>& list);

}  // namespace support
