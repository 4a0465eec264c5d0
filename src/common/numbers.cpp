/*
 * Parses signed integers and decimal numbers from text under a strict grammar, reporting Syntax or
 * Range through NumError, and words those errors in Go strconv's form. ParseInt64 accumulates
 * digits in unsigned arithmetic against a limit that depends on the sign. ParseDecimal checks the
 * grammar itself before from_chars converts the text. IsPortNumber builds on ParseInt64 after
 * refusing any sign.
 */
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <limits>

namespace common {

std::expected<int64_t, NumError> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(NumError::Syntax);
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(NumError::Syntax);
    // After an overflow the remaining characters are still checked, so 99999999999999999999x
    // reports Syntax rather than Range.
    if (overflow) continue;
    const uint64_t d = uint64_t(c - '0');
    // value*10+d must not pass limit: with limit 9223372036854775807, value 922337203685477580 and
    // d 8, (limit-8)/10 is 922337203685477579, so this overflows, while the negative limit accepts
    // it.
    if (value > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + d;
  }
  if (overflow) return std::unexpected(NumError::Range);
  // Negating in unsigned arithmetic lets 2^63 become INT64_MIN without signed overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::expected<double, NumError> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The grammar is checked here; from_chars alone would also take "inf", "nan" and hex forms.
  size_t i = 0, mantissaDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissaDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return std::unexpected(NumError::Syntax);
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return std::unexpected(NumError::Syntax);
  }
  if (i != s.size()) return std::unexpected(NumError::Syntax);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // An underflowing text such as 1e-400 becomes zero; strtod tells it apart from an overflow like
  // 1e400, which stays a Range error.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as other readers give it; only overflow is out of range.
    const double approx = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isinf(approx)) return std::unexpected(NumError::Range);
    v = 0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(NumError::Syntax);
  }
  if (!std::isfinite(v)) return std::unexpected(NumError::Range);
  return negative ? -v : v;
}

bool IsPortNumber(std::string_view s) {
  // Signs are refused here because ParseInt64 accepts a leading + or -.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto v = ParseInt64(s);
  return v && *v >= 1 && *v <= 65535;
}

std::string GoSyntaxText(std::string_view fn, std::string_view s, NumError e) {
  return "strconv." + std::string(fn) + ": parsing \"" + std::string(s) + "\": " +
         (e == NumError::Range ? "value out of range" : "invalid syntax");
}

}  // namespace common
