#pragma once
// A payment system as the billing core configures it: a name, the customer group it applies
// to and its named text parameters. The same shape is the element of the template file.
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct PaymentSystemData {
  int64_t ID = 0;
  int64_t PaymentSystemID = 0;
  std::string Value;
  std::string Name;
  std::string Description;
};

struct PaymentSystem {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Name;
  std::vector<PaymentSystemData> Data;
};

// Lenient reads: a member of the wrong type leaves its field at 0 or empty, and an element
// that is not an object gives an all-empty record.
PaymentSystemData ReadPaymentSystemData(const boost::json::value& v);
PaymentSystem ReadPaymentSystem(const boost::json::value& v);

// A JSON array of payment systems, read leniently. Fails (with the reason) when the text is
// not JSON or the value is not an array; null is not an array here.
std::expected<std::vector<PaymentSystem>, std::string> ParsePaymentSystemList(std::string_view text);

}  // namespace core
