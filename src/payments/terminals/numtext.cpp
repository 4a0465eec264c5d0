#include "payments/terminals/numtext.h"

#include <cmath>
#include <cstdlib>

#include "payments/terminals/common.h"

namespace osmp {

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool allDigitsWithSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A well-formed decimal whose value does not fit a double.
bool decimalBeyondRange(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    if (!ok) return false;
  }
  std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && std::isinf(v);
}

}  // namespace

std::expected<int64_t, std::string> parseInt64WithError(std::string_view s) {
  if (auto v = parseInt64(s)) return *v;
  if (allDigitsWithSign(s)) return std::unexpected("integer " + quoted(s) + " out of range");
  return std::unexpected("invalid integer " + quoted(s));
}

std::expected<double, std::string> parseFloat64WithError(std::string_view s) {
  if (auto v = parseFloat64(s)) return *v;
  if (decimalBeyondRange(s)) return std::unexpected("number " + quoted(s) + " out of range");
  return std::unexpected("invalid number " + quoted(s));
}

}  // namespace osmp
