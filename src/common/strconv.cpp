/*
 * Writes doubles in Go's FormatFloat layouts: ShortestDigits takes the shortest round-trip digits
 * and the decimal-point position from std::to_chars, then FormatFloat chooses fixed or exponent
 * form and passes them to AppendFixed or AppendExp.
 */
#include "common/strconv.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace common::strconv {
namespace {

// Shortest digits of a finite, non-negative value: value = 0.<digits> x 10^dp.
template <class T>
void ShortestDigits(T a, std::string& digits, int& dp) {
  char buf[64];
  // With no precision, scientific to_chars gives the shortest digits that read back as T.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // d[.ddd]e±XX
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // E.g. 150 prints "1.5e+02": digits "15", exp 2, dp 3.
  dp = exp + 1;
  if (digits == "0") dp = 1;
}

void AppendFixed(std::string& out, const std::string& d, int dp) {
  const int n = static_cast<int>(d.size());
  if (dp <= 0) {
    out += "0.";
    // E.g. 1e-5 has digits "1" and dp -4, giving "0.00001".
    out.append(static_cast<size_t>(-dp), '0');
    out += d;
  } else if (dp >= n) {
    out += d;
    out.append(static_cast<size_t>(dp - n), '0');
  } else {
    out.append(d, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(d, static_cast<size_t>(dp), std::string::npos);
  }
}

void AppendExp(std::string& out, const std::string& d, int dp, char e) {
  out += d[0];
  if (d.size() > 1) {
    out += '.';
    out.append(d, 1, std::string::npos);
  }
  out += e;
  // Zero has exponent 0; the padding below turns 1e-7 into "1e-07".
  int x = d == "0" ? 0 : dp - 1;
  out += x < 0 ? '-' : '+';
  if (x < 0) x = -x;
  if (x < 10) out += '0';
  out += std::to_string(x);
}

}  // namespace

std::string FormatFloat(double v, char fmt, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  std::string d;
  int dp = 0;
  // The float cast rounds first, so 32-bit values get float's shorter digits.
  if (bits == 32) ShortestDigits(std::fabs(static_cast<float>(v)), d, dp);
  else ShortestDigits(std::fabs(v), d, dp);
  switch (fmt) {
    case 'e':
    case 'E':
      AppendExp(out, d, dp, fmt);
      break;
    case 'g':
    case 'G': {
      const int x = d == "0" ? 0 : dp - 1;
      // E.g. 1e6 has x 6 and takes exponent form; 1234.57 has x 3 and stays fixed.
      if (x < -4 || x >= 6) AppendExp(out, d, dp, fmt == 'g' ? 'e' : 'E');
      else AppendFixed(out, d, dp);
      break;
    }
    default:
      AppendFixed(out, d, dp);
  }
  return out;
}

}  // namespace common::strconv
