/*
 * Turns failures of the common integer and decimal parsers into text for the partner, quoting the
 * input and telling an out-of-range value apart from a malformed one.
 */
#include "payments/terminals/numtext.h"

#include "common/numbers.h"

namespace osmp {

namespace {
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
}  // namespace

std::expected<int64_t, std::string> parseInt64WithError(std::string_view s) {
  auto v = common::ParseInt64(s);
  if (v) return *v;
  // Only NumError::Range gets the range wording; any other error code falls through to the
  // "invalid" wording below.
  if (v.error() == common::NumError::Range) return std::unexpected("integer " + quoted(s) + " out of range");
  return std::unexpected("invalid integer " + quoted(s));
}

std::expected<double, std::string> parseFloat64WithError(std::string_view s) {
  auto v = common::ParseDecimal(s);
  if (v) return *v;
  if (v.error() == common::NumError::Range) return std::unexpected("number " + quoted(s) + " out of range");
  return std::unexpected("invalid number " + quoted(s));
}

}  // namespace osmp
