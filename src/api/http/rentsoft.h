#pragma once
// Rentsoft: the customer's signed frame address and the partner's server calls.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace http {

// GET "/auth/rentsoft_is_enabled": "1" when the setting exists and is not "0"; "0" when it is "0"
// or cannot be read, so a disabled integration is not announced to the customer.
void GetRentsoftIsEnabled(web::ResponseWriter& w, web::Request& r);
// GET "/auth/rentsoft_url": the partner's frame page address, signed for the customer.
void GetRentsoftURL(web::ResponseWriter& w, web::Request& r);
// POST "/integrations/rentsoft": getUserInfo, canCharge, charge and uncharge.
void Rentsoft(web::ResponseWriter& w, web::Request& r);

// The body's "name=value" pairs joined by "&", as sent: no percent-decoding, each byte of a
// value widened to the character of that code.
struct RentsoftBody {
  std::vector<std::pair<std::string, std::string>> pairs;
  // The value of the pair named exactly `name`; "" when there is none.
  std::string Value(std::string_view name) const;
  // The number of items: pairs named "uuid" followed by an index.
  size_t Items() const;
};
RentsoftBody ParseRentsoftBody(std::string_view body);

namespace internal {
// Replace the frame address's random number and clock; nullptr restores the real ones.
void SetRentsoftRandom(std::function<int64_t()> f);
void SetRentsoftClock(std::function<int64_t()> f);
}  // namespace internal

}  // namespace http
