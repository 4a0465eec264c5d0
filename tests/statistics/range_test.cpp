// The report range rules of the statistics endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http/statistics.h"

namespace {

using ::testing::HasSubstr;

// N is a fixed "now" passed to ParseReportRange, so the expected bounds can be written exactly.
constexpr int64_t N = 1800000000;
constexpr int64_t Y = 31557600;
// M is a twelfth of Y, and D is the number of seconds in a day.
constexpr int64_t M = 2629800;
constexpr int64_t D = 86400;

std::string S(int64_t v) { return std::to_string(v); }

// range values 1, 3, 6 and 12 give [N - k*M, N], with 12 giving [N - Y, N], and the text equals
// the value. A range beats the dates. Any other range value is refused, "01" and "+1" included,
// while an empty range falls back to the dates. Accepted dates get the text "42". A start exactly
// at N - Y is accepted; one second older is refused, and so is any start that is not a number.
TEST(ReportRangeTest, RangeOrDatesWithTheirLimitsAndCorrections) {
  const std::string unsupported = "Url Param 'range' has unsupported, value in [1,3,6,12] allowed";
  const std::string missing = "Url Param 'start_date' or 'end_date' is missing";
  const std::string startOld = "startDate less than year ago. Max report timerange is year";
  const std::string endOld = "endDate less than year ago. Max report timerange is year";
  struct Case {
    std::string query;
    int64_t start, end;
    std::string text;   // range text when accepted
    std::string error;  // refusal otherwise
    // The log is checked only for the correction cases, which set it.
    std::string log = "";
  } cases[] = {
      {"range=1", N - M, N, "1", ""},
      {"range=3", N - 3 * M, N, "3", ""},
      {"range=6", N - 6 * M, N, "6", ""},
      {"range=12", N - Y, N, "12", ""},
      {"range=12&start_date=x&end_date=", N - Y, N, "12", ""},  // range wins
      {"range=2", 0, 0, "", unsupported},
      {"range=24", 0, 0, "", unsupported},
      {"range=01", 0, 0, "", unsupported},
      {"range=+1", 0, 0, "", unsupported},
      {"range=", 0, 0, "", missing},
      {"", 0, 0, "", missing},
      {"start_date=" + S(N - 10), 0, 0, "", missing},
      {"end_date=" + S(N - 10), 0, 0, "", missing},
      {"start_date=&end_date=", 0, 0, "", missing},
      {"range=&start_date=" + S(N - 10) + "&end_date=" + S(N), N - 10, N, "42", ""},
      {"start_date=" + S(N - Y) + "&end_date=" + S(N), N - Y, N, "42", ""},
      {"start_date=" + S(N - Y - 1) + "&end_date=" + S(N), 0, 0, "", startOld},
      {"start_date=" + S(N - 100) + "&end_date=" + S(N - Y - 1), 0, 0, "", endOld},
      {"start_date=abc&end_date=" + S(N), 0, 0, "", startOld},
      {"start_date=&end_date=" + S(N), 0, 0, "", startOld},
      {"start_date=-99999999999999999999&end_date=" + S(N), 0, 0, "", startOld},
      {"start_date=" + S(N + 3600) + "&end_date=" + S(N + 7200), N - D, N + 7200, "42", "",
       "startDate > now , set startDate = (Current Unixtimestamp - seconds of the day)"},
      {"start_date=99999999999999999999&end_date=" + S(N), N - D, N, "42", "",
       "startDate > now , set startDate = (Current Unixtimestamp - seconds of the day)"},
      {"start_date=" + S(N - M) + "&end_date=" + S(N - 2 * M), N - M, N - M + D, "42", "",
       "endData < startDate , set EndDate = (Current Unixtimestamp + seconds of the day)"},
  };
  for (const auto& c : cases) {
    web::Request r("GET", "/customer_api/auth/full_statistics?" + c.query, {}, "", "127.0.0.1:1");
    testing::internal::CaptureStdout();
    // ParseReportRange returns either the range with its text or the refusal message.
    auto got = http::ParseReportRange(r, N);
    std::string log = testing::internal::GetCapturedStdout();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.query;
      EXPECT_EQ(got.error(), c.error) << c.query;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error();
    EXPECT_EQ(got->range.StartDate, c.start) << c.query;
    EXPECT_EQ(got->range.EndDate, c.end) << c.query;
    EXPECT_EQ(got->text, c.text) << c.query;
    if (!c.log.empty()) EXPECT_THAT(log, HasSubstr(c.log)) << c.query;
  }
}

}  // namespace
