#pragma once
// The customer's payment request and the answer of every payment start.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"

namespace domain {

struct AcquireRequest {
  double Amount = 0;
  int64_t Account = 0;
  std::string PaymentSystemID;  // the payment system's name
  bool IsRecurrent = false;
};

struct AcquireResponse {
  double Amount = 0;
  std::string OrderID;
  std::string FormURL;
  std::string FormData;
};

// Members "amount", "account", "payment_system", "is_recurrent"; unknown members ignored, a
// member of the wrong type or a body that is not a JSON object fails with the reason.
std::expected<AcquireRequest, std::string> ParseAcquireRequest(std::string_view body);

// Members "amount", "orderId", "formUrl", "formData", all always written.
void WriteJson(common::json::Writer& w, const AcquireResponse& r);

}  // namespace domain
