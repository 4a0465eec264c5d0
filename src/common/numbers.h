#pragma once
// The one integer and one decimal reader for every number that comes from outside (partners,
// browsers, settings, the core): an optional single sign, no blanks, no hex, no NaN or Inf,
// range-checked. The error says only what went wrong; each caller words it as its protocol
// or log line needs (GoSyntaxText gives the parser texts the settings log lines carry).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace common {

enum class NumError { Syntax, Range };

// Decimal digits with an optional leading '+' or '-'.
std::expected<int64_t, NumError> ParseInt64(std::string_view s);
// Digits with an optional fraction and exponent ("12", "12.50", ".5", "5.", "1e3") and an
// optional leading sign; a value beyond a double's range is Range.
std::expected<double, NumError> ParseDecimal(std::string_view s);

// A TCP port as written in a setting: digits only (no sign), 1 to 65535.
bool IsPortNumber(std::string_view s);

// `strconv.<fn>: parsing "<s>": invalid syntax` / `... value out of range`.
std::string GoSyntaxText(std::string_view fn, std::string_view s, NumError e);

}  // namespace common
