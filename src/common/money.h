#pragma once
// Every conversion of an amount (a double in the account's currency) to a wire form, one named
// function each, used everywhere. The "in double precision" ones keep the binary error of the
// product on purpose: partners and stored data rely on those exact results.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace common::money {

// Hundredths, half away from zero, of the amount as its shortest decimal text reads: robust to
// binary error (1.005 -> 101, 0.29 -> 29, -1.005 -> -101, 0.125 -> 13).
int64_t ToHundredthsRounded(double x);
// The most minor units an amount may have and still be carried exactly by a double (2^53):
// beyond it neighbouring hundredths share one binary value.
inline constexpr int64_t kMaxExactMinorUnits = int64_t{1} << 53;
// An amount as a whole number of hundredths of the currency unit: what a call to the core carries
// and its order names. Made from an amount only by the named conversions below, so that a call's
// amount is rounded once, where it is computed, and its body and its name come from one value.
class Hundredths {
 public:
  constexpr Hundredths() = default;
  constexpr explicit Hundredths(int64_t count) : count_(count) {}
  constexpr int64_t Count() const { return count_; }
  // A reversal carries its booking's amount below 0.
  constexpr Hundredths operator-() const { return Hundredths(count_ == INT64_MIN ? INT64_MAX : -count_); }
  friend constexpr bool operator==(Hundredths, Hundredths) = default;
  friend constexpr auto operator<=>(Hundredths, Hundredths) = default;

 private:
  int64_t count_ = 0;
};

// ToHundredthsRounded of an amount that a double carries exactly to the hundredth; nothing for
// NaN, infinities and amounts of more than kMaxExactMinorUnits hundredths either way.
std::optional<int64_t> ToHundredthsExact(double x);
// The most one payment may be, in the account's currency: a billion units is far above any
// subscriber's payment in every currency served, and far below what a double carries to the
// hundredth. A bound of the code, not of a tariff or partner.
inline constexpr double kMaxPayAmount = 1e9;
// The amount of a payment as it is stored, sent and booked: rounded to hundredths once, from its
// decimal value (1.005 -> 1.01, 0.005 -> 0.01). Nothing when it may not be paid: not a finite
// number, 0 or below once rounded (0.004), more hundredths than a double carries exactly, or
// above kMaxPayAmount.
std::optional<double> PayableAmount(double x);
// PayableAmount as a count of hundredths.
std::optional<Hundredths> PayableHundredths(double x);
// ToHundredthsRounded as a count of hundredths: an amount already rounded (a stored order's) as
// the core is sent it.
Hundredths HundredthsOf(double x);
// ToHundredthsExact as a count of hundredths.
std::optional<Hundredths> ExactHundredths(double x);
// An amount less a fee in percent, in double precision: rounded afterwards, once, by the caller
// (81 less 2.5 % is 78.975, sent as 78.98).
double LessFee(double amount, double feePercent);
// Whole units as hundredths; nothing beyond kMaxExactMinorUnits hundredths either way.
std::optional<Hundredths> WholeUnitsToHundredths(int64_t units);
// A payable amount less a fee in percent (FeeInRange), in exact decimal arithmetic on the
// amount's hundredths and the fee as its shortest decimal text reads, rounded once, half away
// from zero: 8.20 less 2.5 % is 7.995, so 8.00, where the product in double precision
// (7.994999...) would give 7.99. Nothing when the amount is not payable (PayableHundredths) or
// nothing is left.
std::optional<Hundredths> LessFeeHundredths(double amount, double feePercent);
// "%.0f" of x*100: the product in double precision rounded to the nearest whole number, an exact
// half to the even neighbour (the acquirers' "amount times 100 with no decimals":
// 10.5 -> 1050, 0.125 -> 12, 0.375 -> 38).
int64_t ToHundredthsHalfEven(double x);
// int64(x*100): the product in double precision cut toward zero, not rounded (0.29 -> 28,
// 1.15 -> 114, -0.29 -> -28).
int64_t ToHundredthsTruncated(double x);

// math.Round(x*100)/100 in double precision: half away from zero of the binary product
// (balances: 1234.567 -> 1234.57).
double RoundToHundredths(double x);
// Hundredths down / up, from the product x*100 with its binary error taken out (a product
// within about 1e-9 of a whole number counts as that number): display sums floor (-10.005 ->
// -10.01, 10.009 -> 10, 0.29 -> 0.29), the required payment ceils (150.001 -> 150.01, 1.1 -> 1.1).
double FloorToHundredths(double x);
double CeilToHundredths(double x);

// "%.2f": two decimals of the exact binary value, an exact half to even, a minus sign for
// negative values (also "-0.00"); NaN and infinities as Go prints them ("NaN", "+Inf", "-Inf").
std::string FormatFixed2(double x);

// The signed amount of a report line: "%.2f" with "+" in front when x is zero or more
// (150 -> "+150.00", -30.5 -> "-30.50", -0.004 -> "-0.00").
std::string FormatSigned2(double x);

// Whole units: the whole part cut toward zero (int64(x)): 10.99 -> 10, -2.5 -> -2.
int64_t ToWholeUnitsTruncated(double x);

// Hundredths back to an amount: h / 100.
double FromHundredths(int64_t h);
double FromHundredths(Hundredths h);

// The exact decimal text of a count of hundredths, in the shortest form a double of that value
// is written in JSON, so a whole amount reads as before: 7898 -> "78.98", 7890 -> "78.9",
// 8100 -> "81", 5 -> "0.05", 0 -> "0", -7898 -> "-78.98". What a call to the core carries.
std::string FormatHundredths(Hundredths h);

// Out-of-range results saturate to the int64 limits; NaN gives 0.

// A fee percentage that may be taken off a payment: 0 <= fee < 100. Anything else would book
// nothing, a debit, or more than was paid.
inline bool FeeInRange(double feePercent) { return feePercent >= 0 && feePercent < 100; }

}  // namespace common::money
