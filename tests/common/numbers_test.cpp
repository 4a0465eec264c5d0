/*
 * Table-driven tests for the common number readers. ParseInt64 and ParseDecimal give back either
 * the number or a NumError that tells bad syntax from a value out of range. IsPortNumber accepts
 * only plain decimal text from 1 to 65535. GoSyntaxText words a failure in the form Go's strconv
 * package uses. Each row holds the input, the wanted value or nullopt, and the wanted error.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using common::NumError;

TEST(Numbers, Int64Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> value;
    // Defaults to Syntax, so only the rows that overflow have to name Range.
    NumError err = NumError::Syntax;
  } cases[] = {
      {"0", 0}, {"+17", 17}, {"-17", -17}, {"0012", 12},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt, NumError::Range},
      {"-9223372036854775809", std::nullopt, NumError::Range},
      {"99999999999999999999999x", std::nullopt, NumError::Syntax},
      {"", std::nullopt}, {"+", std::nullopt}, {"+-5", std::nullopt}, {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"0x10", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    // The "99999...x" row expects Syntax, not Range: a bad character anywhere wins over overflow
    // of the digits before it. Only a run of pure digits past the int64 ends is Range.
    auto r = common::ParseInt64(c.in);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*c.value, *r) << c.in;
    } else {
      // ASSERT leaves the test before error() is read from a result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(c.err, r.error()) << c.in;
    }
  }
}

TEST(Numbers, DecimalTable) {
  struct Case {
    const char* in;
    std::optional<double> value;
    NumError err = NumError::Syntax;
  } cases[] = {
      {"12", 12}, {"12.50", 12.5}, {".5", 0.5}, {"5.", 5}, {"-0.29", -0.29}, {"+1e3", 1000},
      {"1E-2", 0.01}, {"1e-400", 0}, {"1e400", std::nullopt, NumError::Range},
      {"", std::nullopt}, {".", std::nullopt}, {"+-2.5", std::nullopt}, {"inf", std::nullopt},
      {"NaN", std::nullopt}, {"0x1p3", std::nullopt}, {"1e", std::nullopt}, {"1,5", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Underflow is not an error: "1e-400" reads as 0, while "1e400" is Range.
    auto r = common::ParseDecimal(c.in);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.in;
      // EXPECT_DOUBLE_EQ allows a few units in the last place, so a row like "-0.29" need not
      // match the literal bit for bit.
      EXPECT_DOUBLE_EQ(*c.value, *r) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(c.err, r.error()) << c.in;
    }
  }
}

// Every setting that names a port (the API's, the database's, the extra listeners') reads it so.
TEST(Numbers, PortNumberTable) {
  const struct {
    const char* in;
    bool port;
  } cases[] = {{"1", true},      {"8080", true},  {"65535", true}, {"0", false},     {"65536", false},
               {"70000", false}, {"-1", false},   {"+80", false},  {"", false},      {"abc", false},
               {"80 ", false},   {" 80", false},  {"0x50", false}, {"99999999999999999999", false}};
  // Digits alone are not enough. A sign, spaces or hex are refused, and a 20-digit value is
  // refused rather than wrapped into range.
  for (const auto& c : cases) EXPECT_EQ(common::IsPortNumber(c.in), c.port) << '"' << c.in << '"';
}

TEST(Numbers, GoSyntaxTextWordsBothKinds) {
  // The first argument is the bare function name: "strconv." is added in front and the input is
  // quoted. The error kind picks "invalid syntax" or "value out of range".
  EXPECT_EQ("strconv.Atoi: parsing \"x\": invalid syntax", common::GoSyntaxText("Atoi", "x", NumError::Syntax));
  EXPECT_EQ("strconv.ParseFloat: parsing \"1e400\": value out of range",
            common::GoSyntaxText("ParseFloat", "1e400", NumError::Range));
}

}  // namespace
