/*
 * Checks that FormatFloat writes numbers as Go's strconv does. 'e' and 'E' give a signed exponent
 * of at least two digits, 'f' never turns to exponent form, and 'g' and 'G' switch at 1e6. NaN and
 * the infinities print as NaN, +Inf and -Inf.
 */
#include "common/strconv.h"

#include <gtest/gtest.h>

#include <cmath>

using common::strconv::FormatFloat;

TEST(Strconv, FormatFloatLikeGo) {
  EXPECT_EQ(FormatFloat(150, 'E'), "1.5E+02");
  EXPECT_EQ(FormatFloat(0, 'E'), "0E+00");
  EXPECT_EQ(FormatFloat(-12.5, 'E'), "-1.25E+01");
  EXPECT_EQ(FormatFloat(0.05, 'E'), "5E-02");
  EXPECT_EQ(FormatFloat(1e-7, 'e'), "1e-07");
  EXPECT_EQ(FormatFloat(1e21, 'e'), "1e+21");
  EXPECT_EQ(FormatFloat(1e100, 'e'), "1e+100");
  EXPECT_EQ(FormatFloat(1e21, 'f'), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(1e-7, 'f'), "0.0000001");
  // With 32 as the third argument the text is still the shortest one, 0.1, not 32 fractional
  // digits.
  EXPECT_EQ(FormatFloat(0.1, 'f', 32), "0.1");
  EXPECT_EQ(FormatFloat(1e6, 'g'), "1e+06");
  EXPECT_EQ(FormatFloat(123456, 'g'), "123456");
  EXPECT_EQ(FormatFloat(1e6, 'G'), "1E+06");
  EXPECT_EQ(FormatFloat(std::nan(""), 'f'), "NaN");
  EXPECT_EQ(FormatFloat(INFINITY, 'f'), "+Inf");
  EXPECT_EQ(FormatFloat(-INFINITY, 'g'), "-Inf");
}
