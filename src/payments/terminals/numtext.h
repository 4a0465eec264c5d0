#pragma once
// Number readers for the protocols that hand the reader's own complaint to the partner: the
// message names the parse, quotes the offending text and says why it failed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace osmp {

// parseInt64 with `invalid integer "x"` or `integer "x" out of range`.
std::expected<int64_t, std::string> parseInt64WithError(std::string_view s);
// parseFloat64 with `invalid number "x"` or `number "x" out of range`.
std::expected<double, std::string> parseFloat64WithError(std::string_view s);

}  // namespace osmp
