#include "common/money.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "common/strconv.h"

namespace common::money {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63

int64_t Saturate(double v) {  // v already integral (or huge)
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// x*100 with the binary error of the product taken out: a product within about 1e-9 (a few
// units in the last place for large amounts) of a whole number is that number, so 0.29 gives 29
// rather than 28.999999999999996 and 1.1 gives 110 rather than 110.00000000000001.
double HundredthsSnapped(double x) {
  const double p = x * 100;
  const double n = std::round(p);
  const double tolerance = std::fmax(1e-9, std::fabs(p) * 1e-15);
  return std::fabs(p - n) <= tolerance ? n : p;
}

}  // namespace

int64_t ToHundredthsRounded(double x) {
  if (!std::isfinite(x)) return Saturate(x);
  const double a = std::fabs(x);
  if (a >= 1e16) return Saturate(std::round(x * 100));  // beyond exact decimals of a double
  // The shortest decimal text, plain form: "1.005", "0.0000001", "12345".
  const std::string s = strconv::FormatFloat(a, 'f');
  const size_t dot = s.find('.');
  const std::string whole = s.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  int64_t h = std::stoll(whole) * 100;
  if (frac.size() > 0) h += (frac[0] - '0') * 10;
  if (frac.size() > 1) h += frac[1] - '0';
  if (frac.size() > 2 && frac[2] >= '5') h += 1;
  return x < 0 ? -h : h;
}

std::optional<int64_t> ToHundredthsExact(double x) {
  // 1e14 units are 1e16 hundredths, above the bound: the decimal reading is not even tried.
  if (!std::isfinite(x) || std::fabs(x) > 1e14) return std::nullopt;
  const int64_t h = ToHundredthsRounded(x);
  if (h > kMaxExactMinorUnits || h < -kMaxExactMinorUnits) return std::nullopt;
  return h;
}

std::optional<Hundredths> PayableHundredths(double x) {
  const auto hundredths = ToHundredthsExact(x);
  if (!hundredths || *hundredths <= 0) return std::nullopt;
  if (FromHundredths(*hundredths) > kMaxPayAmount) return std::nullopt;
  return Hundredths(*hundredths);
}

std::optional<double> PayableAmount(double x) {
  const auto hundredths = PayableHundredths(x);
  if (!hundredths) return std::nullopt;
  return FromHundredths(*hundredths);
}

Hundredths HundredthsOf(double x) { return Hundredths(ToHundredthsRounded(x)); }

std::optional<Hundredths> ExactHundredths(double x) {
  const auto h = ToHundredthsExact(x);
  if (!h) return std::nullopt;
  return Hundredths(*h);
}

double LessFee(double amount, double feePercent) { return amount - (feePercent / 100) * amount; }

std::optional<Hundredths> LessFeeHundredths(double amount, double feePercent) {
  const auto gross = PayableHundredths(amount);
  if (!gross || !FeeInRange(feePercent)) return std::nullopt;
  // The fee's shortest decimal text as digits / 10^scale ("2.5" is 25 / 10, "1e-07" is 1 / 10^7).
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, feePercent);
  if (ec != std::errc()) return std::nullopt;
  __int128 digits = 0;
  int scale = 0, exponent = 0;
  bool fraction = false;
  for (const char* p = text; p != end; ++p) {
    if (*p == '.') {
      fraction = true;
    } else if (*p == 'e') {
      if (std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent).ec != std::errc()) return std::nullopt;
      break;
    } else {
      digits = digits * 10 + (*p - '0');
      if (fraction) ++scale;
    }
  }
  scale -= exponent;
  for (; scale < 0; ++scale) digits *= 10;
  // A double's shortest text has at most 17 digits and a fee below 100 no large exponent: the
  // products below stay far inside 128 bits.
  if (scale > 24) return std::nullopt;
  __int128 unit = 100;  // 100 % as digits of the fee's scale
  for (int i = 0; i < scale; ++i) unit *= 10;
  const __int128 kept = static_cast<__int128>(gross->Count()) * (unit - digits);
  __int128 net = kept / unit;
  if ((kept % unit) * 2 >= unit) ++net;
  if (net <= 0) return std::nullopt;
  return Hundredths(static_cast<int64_t>(net));
}

std::optional<Hundredths> WholeUnitsToHundredths(int64_t units) {
  if (units > kMaxExactMinorUnits / 100 || units < -kMaxExactMinorUnits / 100) return std::nullopt;
  return Hundredths(units * 100);
}

int64_t ToHundredthsHalfEven(double x) { return Saturate(std::nearbyint(x * 100)); }

int64_t ToHundredthsTruncated(double x) { return Saturate(std::trunc(x * 100)); }

double RoundToHundredths(double x) { return std::round(x * 100) / 100; }
double FloorToHundredths(double x) { return std::floor(HundredthsSnapped(x)) / 100; }
double CeilToHundredths(double x) { return std::ceil(HundredthsSnapped(x)) / 100; }

std::string FormatFixed2(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

std::string FormatSigned2(double x) { return (x >= 0 ? "+" : "") + FormatFixed2(x); }

int64_t ToWholeUnitsTruncated(double x) { return Saturate(std::trunc(x)); }

double FromHundredths(int64_t h) { return static_cast<double>(h) / 100; }
double FromHundredths(Hundredths h) { return FromHundredths(h.Count()); }

std::string FormatHundredths(Hundredths h) {
  const int64_t n = h.Count();
  // In unsigned arithmetic: the magnitude of INT64_MIN has no int64.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  out += std::to_string(magnitude / 100);
  const uint64_t cents = magnitude % 100;
  if (cents != 0) {
    out += '.';
    out += static_cast<char>('0' + cents / 10);
    if (cents % 10 != 0) out += static_cast<char>('0' + cents % 10);
  }
  return out;
}

}  // namespace common::money
