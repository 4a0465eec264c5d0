/*
 * Tests the time helpers against fixed instants under chosen zones: RFC 3339 and "YYYY-MM-DD
 * HH:MM:SS" text in the local zone, parsing both back, and reading the clock. Local results follow
 * the TZ variable. TzGuard sets TZ for one scope and puts back the earlier value when destroyed.
 * It calls tzset after each change so the C library rereads the zone.
 */
#include "common/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ct = common::timeutil;

namespace {
// Sets TZ for the duration of a test.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The text is copied because the pointer from getenv may not survive the setenv that follows.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    // A TZ that was absent before is removed again rather than set to some value.
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};
}  // namespace

TEST(TimeUtil, Rfc3339) {
  {
    // In POSIX TZ syntax the sign is inverted, so "MSK-3" is three hours east of UTC.
    TzGuard tz("MSK-3");
    EXPECT_EQ(ct::Rfc3339FromUnix(1797227078), "2026-12-14T08:44:38+03:00");
    // The 999 ms are dropped, not rounded up: the text carries whole seconds only.
    EXPECT_EQ(ct::Rfc3339(ct::Clock::from_time_t(1797227078) + std::chrono::milliseconds(999)),
              "2026-12-14T08:44:38+03:00");
  }
  {
    TzGuard tz("UTC0");
    // A zero offset is written as Z, not +00:00.
    EXPECT_EQ(ct::Rfc3339FromUnix(0), "1970-01-01T00:00:00Z");
  }
  {
    // A minutes part in the offset must appear in the text: here five and a half hours west,
    // written -05:30.
    TzGuard tz("XXX+5:30");
    EXPECT_EQ(ct::Rfc3339FromUnix(0), "1969-12-31T18:30:00-05:30");
  }
}

TEST(TimeUtil, ParseRfc3339) {
  // The same instant written with an offset or with Z parses to the same count.
  EXPECT_EQ(ct::ParseRfc3339Nanos("2026-12-14T08:44:38+03:00"), 1797227078LL * 1000000000);
  EXPECT_EQ(ct::ParseRfc3339Nanos("2026-12-14T05:44:38Z"), 1797227078LL * 1000000000);
  EXPECT_EQ(ct::ParseRfc3339Nanos("1970-01-01T00:00:00.5Z"), 500000000);
  EXPECT_EQ(ct::ParseRfc3339Nanos("1969-12-31T18:30:00-05:30"), 0);
  EXPECT_FALSE(ct::ParseRfc3339Nanos("2026-12-14 08:44:38Z"));
  EXPECT_FALSE(ct::ParseRfc3339Nanos("2026-12-14T08:44:38"));
  // The day is checked against its month, not only against 31.
  EXPECT_FALSE(ct::ParseRfc3339Nanos("2026-02-30T08:44:38Z"));
  EXPECT_FALSE(ct::ParseRfc3339Nanos("2026-12-14T08:44:38+0300"));
  EXPECT_FALSE(ct::ParseRfc3339Nanos("2026-12-14T08:44:38Zx"));
  // The ends of what 64-bit nanoseconds hold; one second further does not parse.
  EXPECT_EQ(ct::ParseRfc3339Nanos("2262-04-11T23:47:16.854775807Z"), INT64_MAX);
  EXPECT_FALSE(ct::ParseRfc3339Nanos("2262-04-11T23:47:17Z"));
  EXPECT_EQ(ct::ParseRfc3339Nanos("1677-09-21T00:12:44Z"), -9223372036000000000LL);
  EXPECT_FALSE(ct::ParseRfc3339Nanos("1677-09-21T00:12:43Z"));
  EXPECT_FALSE(ct::ParseRfc3339Nanos("0001-01-01T00:00:00Z"));
  EXPECT_FALSE(ct::ParseRfc3339Nanos("9999-12-31T23:59:59Z"));
}

TEST(TimeUtil, DateTime) {
  TzGuard tz("MSK-3");
  EXPECT_EQ(ct::FormatDateTime(1797227078), "2026-12-14 08:44:38");
  EXPECT_EQ(ct::FormatDateTime(ct::Clock::from_time_t(0)), "1970-01-01 03:00:00");
  EXPECT_EQ(ct::ParseDateTime("2026-12-14 08:44:38"), 1797227078);
  // The leap day is accepted in a leap year and refused in 2023, the row below.
  EXPECT_EQ(ct::ParseDateTime("2024-02-29 00:00:00"), 1709154000);
  EXPECT_FALSE(ct::ParseDateTime("2023-02-29 00:00:00"));
  EXPECT_FALSE(ct::ParseDateTime("2026-12-14T08:44:38"));
  EXPECT_FALSE(ct::ParseDateTime("2026-12-14 08:44"));
  EXPECT_FALSE(ct::ParseDateTime("2026-13-14 08:44:38"));
  EXPECT_FALSE(ct::ParseDateTime("2026-12-14 24:00:00"));
  EXPECT_FALSE(ct::ParseDateTime(""));
}

TEST(TimeUtil, Now) {
  const int64_t s = ct::UnixNow();
  const int64_t ms = ct::UnixMilliNow();
  EXPECT_GT(s, 1700000000);
  // The two reads come from the same clock in order, so the milliseconds are at least the seconds
  // times 1000. The 5000 ms slack covers time spent between the calls.
  EXPECT_LE(s * 1000, ms);
  EXPECT_LT(ms - s * 1000, 5000);
  EXPECT_EQ(ct::Rfc3339Now().size(), ct::Rfc3339FromUnix(s).size());
}
