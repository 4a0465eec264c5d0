#include "common/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "common/json.h"

namespace m = common::money;

TEST(Money, Table) {
  struct Case {
    double in;
    int64_t rounded, half_even, truncated;
    const char* fixed2;
    int64_t whole;
  } cases[] = {
      // in      rounded  half-even trunc  "%.2f"     whole
      {0, 0, 0, 0, "0.00", 0},
      {1.005, 101, 100, 100, "1.00", 1},  // 1.005 is 1.00499999999999989... in binary
      {0.29, 29, 29, 28, "0.29", 0},      // 0.29*100 = 28.999999999999996
      {1.15, 115, 115, 114, "1.15", 1},   // 1.15*100 = 114.99999999999999
      {19.99, 1999, 1999, 1998, "19.99", 19},  // 19.99*100 = 1998.9999999999998
      {10.5, 1050, 1050, 1050, "10.50", 10},
      {0.125, 13, 12, 12, "0.12", 0},     // exact half: half-even gives 12, "%.2f" too
      {0.375, 38, 38, 37, "0.38", 0},
      {150, 15000, 15000, 15000, "150.00", 150},
      {-1.005, -101, -100, -100, "-1.00", -1},
      {-0.29, -29, -29, -28, "-0.29", 0},
      {-19.99, -1999, -1999, -1998, "-19.99", -19},
      {-2.5, -250, -250, -250, "-2.50", -2},
      {-0.001, 0, 0, 0, "-0.00", 0},
      {1234.565, 123457, 123456, 123456, "1234.57", 1234},  // x*100 is exactly 123456.5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(m::ToHundredthsRounded(c.in), c.rounded);
    EXPECT_EQ(m::ToHundredthsHalfEven(c.in), c.half_even);
    EXPECT_EQ(m::ToHundredthsTruncated(c.in), c.truncated);
    EXPECT_EQ(m::FormatFixed2(c.in), c.fixed2);
    EXPECT_EQ(m::ToWholeUnitsTruncated(c.in), c.whole);
  }
}

TEST(Money, HundredthsInDoublePrecision) {
  EXPECT_EQ(m::RoundToHundredths(1234.567), 1234.57);
  EXPECT_EQ(m::RoundToHundredths(10.5), 10.5);
  EXPECT_EQ(m::RoundToHundredths(-0.125), -0.13);  // half away from zero
  EXPECT_EQ(m::RoundToHundredths(1.005), 1.0);     // the binary product is below the half
  EXPECT_EQ(m::FloorToHundredths(-10.005), -10.01);
  EXPECT_EQ(m::FloorToHundredths(10.009), 10.0);
  EXPECT_EQ(m::CeilToHundredths(10.001), 10.01);
  EXPECT_EQ(m::CeilToHundredths(-10.009), -10.0);
  EXPECT_EQ(m::FromHundredths(1999), 19.99);
  EXPECT_EQ(m::FromHundredths(-5), -0.05);
}

// Display floors and ceilings keep their direction but do not fall for the binary error of x*100.
TEST(Money, DisplayFloorAndCeilStartFromTheDecimalValue) {
  struct Case {
    double in, floor, ceil;
  };
  const Case cases[] = {
      {0.29, 0.29, 0.29},        // 0.29*100 is 28.999999999999996
      {1.1, 1.1, 1.1},           // 1.1*100 is 110.00000000000001
      {0.1 + 0.2, 0.3, 0.3},     // a sum with binary noise
      {-0.29, -0.29, -0.29},
      {-10.005, -10.01, -10.0},  // a true third decimal still moves the value
      {150.001, 150.0, 150.01},
      {19.99, 19.99, 19.99},
      {123456789.29, 123456789.29, 123456789.29},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m::FloorToHundredths(c.in), c.floor) << c.in;
    EXPECT_EQ(m::CeilToHundredths(c.in), c.ceil) << c.in;
  }
}

// Hundredths only as far as a double tells neighbouring hundredths apart (2^53 of them).
TEST(Money, HundredthsExactStopAtTwoToThe53) {
  EXPECT_EQ(m::ToHundredthsExact(1.005), 101);
  EXPECT_EQ(m::ToHundredthsExact(-0.29), -29);
  EXPECT_EQ(m::ToHundredthsExact(90071992547409.92), m::kMaxExactMinorUnits);
  EXPECT_EQ(m::ToHundredthsExact(90071992547409.94), std::nullopt);
  EXPECT_EQ(m::ToHundredthsExact(-1e15), std::nullopt);
  EXPECT_EQ(m::ToHundredthsExact(std::nan("")), std::nullopt);
  EXPECT_EQ(m::ToHundredthsExact(INFINITY), std::nullopt);
}

TEST(Money, OddInputs) {
  EXPECT_EQ(m::ToHundredthsTruncated(std::nan("")), 0);
  EXPECT_EQ(m::ToHundredthsRounded(std::nan("")), 0);
  EXPECT_EQ(m::ToHundredthsTruncated(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m::ToHundredthsRounded(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m::ToHundredthsRounded(1e15), 100000000000000000);
  EXPECT_EQ(m::ToHundredthsRounded(1e-7), 0);
  EXPECT_EQ(m::ToHundredthsRounded(0.005), 1);
  EXPECT_EQ(m::FormatFixed2(std::nan("")), "NaN");
  EXPECT_EQ(m::FormatFixed2(-INFINITY), "-Inf");
  EXPECT_EQ(m::FormatFixed2(1e21), "1000000000000000000000.00");
}

// What a call to the core carries: the exact decimal text of its hundredths, byte for byte what
// the body held when it carried a double of that value (a whole amount "81", not "81.00").
TEST(Money, HundredthsAsTheCoreIsSentThem) {
  struct Case {
    int64_t hundredths;
    const char* text;
  } cases[] = {
      {7898, "78.98"}, {8100, "81"},     {7890, "78.9"},     {5, "0.05"},
      {0, "0"},        {-7898, "-78.98"}, {-50, "-0.5"},     {100000000000, "1000000000"},
      {std::numeric_limits<int64_t>::max(), "92233720368547758.07"},
      {std::numeric_limits<int64_t>::min(), "-92233720368547758.08"},
  };
  for (const auto& c : cases) EXPECT_EQ(m::FormatHundredths(m::Hundredths(c.hundredths)), c.text) << c.hundredths;
  for (int64_t h = -200000; h <= 200000; ++h)
    ASSERT_EQ(m::FormatHundredths(m::Hundredths(h)), common::json::FormatDouble(m::FromHundredths(h))) << h;
  for (int64_t h : {int64_t{123456789012}, int64_t{99999999999999}, m::kMaxExactMinorUnits / 7, m::kMaxExactMinorUnits})
    EXPECT_EQ(m::FormatHundredths(m::Hundredths(h)), common::json::FormatDouble(m::FromHundredths(h))) << h;
}

// A fee is taken off first, then the result is rounded once, half away from zero from its decimal
// value: nets on a half cent go up, whichever side of the half their double lies.
TEST(Money, AnAmountLessAFeeIsRoundedOnce) {
  struct Case {
    double amount, fee;
    std::optional<int64_t> hundredths;
  } cases[] = {
      {15, 2.5, 1463},   // 14.625, exact in binary
      {81, 2.5, 7898},   // 78.975 is 78.97499999999999431... in binary
      {100.5, 3, 9749},  // 97.485
      {1.5, 1, 149},     // 1.485
      {80, 2.5, 7800},
      {200, 0, 20000},
      {0.01, 50, 1},     // half a cent
      {0.01, 60, std::nullopt},  // less than half a cent: nothing to book
      {std::nan(""), 2.5, std::nullopt},
      {INFINITY, 0, std::nullopt},
      {2e9, 0, std::nullopt},  // above kMaxPayAmount
      {8.2, 2.5, 800},         // 7.995, which the product in double precision puts below the half
      {10.1, 2.5, 985},        // 9.8475
      {100, 2.123456789, 9788},
      {100, 1e-07, 10000},
      {100, 100, std::nullopt},
      {100, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amount << " less " << c.fee << " %");
    const auto got = m::LessFeeHundredths(c.amount, c.fee);
    EXPECT_EQ(got ? std::optional(got->Count()) : std::nullopt, c.hundredths);
  }
}

TEST(Money, WholeUnitsAndExactHundredths) {
  EXPECT_EQ(m::WholeUnitsToHundredths(15), m::Hundredths(1500));
  EXPECT_EQ(m::WholeUnitsToHundredths(0), m::Hundredths(0));
  EXPECT_EQ(m::WholeUnitsToHundredths(m::kMaxExactMinorUnits / 100), m::Hundredths(m::kMaxExactMinorUnits / 100 * 100));
  EXPECT_EQ(m::WholeUnitsToHundredths(m::kMaxExactMinorUnits / 100 + 1), std::nullopt);
  EXPECT_EQ(m::WholeUnitsToHundredths(std::numeric_limits<int64_t>::max()), std::nullopt);
  EXPECT_EQ(m::ExactHundredths(10.005), m::Hundredths(1001));
  EXPECT_EQ(m::ExactHundredths(-0.29), m::Hundredths(-29));
  EXPECT_EQ(m::ExactHundredths(1e300), std::nullopt);
  EXPECT_EQ(m::ExactHundredths(std::nan("")), std::nullopt);
  EXPECT_EQ(m::HundredthsOf(97.49), m::Hundredths(9749));
  EXPECT_EQ(-m::Hundredths(std::numeric_limits<int64_t>::min()), m::Hundredths(std::numeric_limits<int64_t>::max()));
}
