#include "common/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
