// The number readers of outside input: any text is a number or a typed error, never a fault;
// an integer prints back to a text that reads the same; a decimal is the correctly rounded
// value of its text (strtod agrees); an amount with at most two decimals comes out in
// hundredths and in "%.2f" exactly as written, never a hundredth off.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "check.h"
#include "common/money.h"
#include "common/numbers.h"

namespace {

// "-123.4" -> -12340 when the text is an amount of up to 13 whole digits and 2 decimals.
std::optional<int64_t> ExactHundredths(std::string_view s, std::string& canonical) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  if (whole.empty() || whole.size() > 13 || frac.size() > 2 || (dot != std::string_view::npos && frac.empty()))
    return std::nullopt;
  for (std::string_view part : {whole, frac})
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
  int64_t h = 0;
  for (char c : whole) h = h * 10 + (c - '0');
  std::string cents(frac);
  cents.resize(2, '0');
  h = h * 100 + (cents[0] - '0') * 10 + (cents[1] - '0');
  const int64_t units = h / 100;
  canonical = (neg && h != 0 ? "-" : "") + std::to_string(units) + "." + cents;
  if (neg && h == 0) canonical = "-0.00";  // "%.2f" keeps the sign of a negative zero
  return neg ? -h : h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(fuzz::Bytes(data, size));

  auto i = common::ParseInt64(s);
  if (i) {
    FUZZ_CHECK(common::ParseInt64(std::to_string(*i)) == *i);
    FUZZ_CHECK(!s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos);
  } else {
    FUZZ_CHECK(!common::GoSyntaxText("ParseInt", s, i.error()).empty());
  }

  auto d = common::ParseDecimal(s);
  if (d) {
    FUZZ_CHECK(std::isfinite(*d));
    FUZZ_CHECK(s.find_first_not_of("+-0123456789.eE") == std::string::npos);
    errno = 0;
    char* end = nullptr;
    const double ref = std::strtod(s.c_str(), &end);
    FUZZ_CHECK(end == s.c_str() + s.size());
    FUZZ_CHECK(ref == *d);
    // An integer that reads is also a decimal of the same value, within a double's precision.
    if (i) FUZZ_CHECK(static_cast<double>(*i) == *d);
    std::string canonical;
    if (auto h = ExactHundredths(s, canonical)) {
      FUZZ_CHECK(common::money::ToHundredthsRounded(*d) == *h);
      FUZZ_CHECK(common::money::FormatFixed2(*d) == canonical);
    }
  } else if (i) {
    FUZZ_CHECK(false);  // every integer text is a decimal text
  }
  return 0;
}
