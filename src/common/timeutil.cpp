/*
 * Converts between Unix seconds, system_clock points and two texts, RFC 3339 and MySQL DATETIME.
 * Formatting runs through LocalTm, so the process's TZ sets the fields and the offset, and time
 * points are first floored to whole seconds. ParseRfc3339Nanos checks fixed positions with Digits
 * and ValidDate and builds the instant from DaysFromCivil and the written offset without
 * consulting TZ, while ParseDateTime leaves the local-to-Unix step to mktime.
 */
#include "common/timeutil.h"

#include <ctime>

#include <fmt/format.h>

namespace common::timeutil {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

int64_t UnixMilliNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::tm LocalTm(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

namespace {

int64_t FloorSeconds(Clock::time_point t) {
  // Floor, not a cast: -0.5 s becomes -1, not 0, so a point before 1970 formats as the second it
  // falls in.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string FormatYmdHms(const std::tm& tm, char sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // Only ASCII digits pass; a sign or a blank fails.
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool ValidDate(int y, int mo, int d, int h, int mi, int sec) {
  // Second 60 is refused; February gets 29 days here and loses the 29th below in a non-leap year.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > kDays[mo - 1]) return false;
  // E.g. 2000 is a leap year, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  return true;
}


}  // namespace

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, so the leap day closes a March-based
  // year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // E.g. 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 4 x 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string Rfc3339FromUnix(int64_t unix_seconds) {
  const std::tm tm = LocalTm(unix_seconds);
  std::string s = FormatYmdHms(tm, 'T');
  long off = tm.tm_gmtoff;
  // tm_gmtoff is seconds east of UTC; a zero offset writes "Z", never "+00:00".
  if (off == 0) return s + "Z";
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // E.g. 10800 gives "+03:00"; any seconds of an offset are dropped.
  return s + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

std::string Rfc3339(Clock::time_point t) { return Rfc3339FromUnix(FloorSeconds(t)); }
std::string Rfc3339Now() { return Rfc3339(Clock::now()); }

std::optional<int64_t> ParseRfc3339Nanos(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return std::nullopt;
  if (!ValidDate(y, mo, d, h, mi, sec)) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  // A comma also starts the fraction; digits past the ninth add nothing, since scale has reached
  // zero.
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Each index is checked before it is read, so the offset must be exactly a sign, two digits,
    // ':' and two digits.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // E.g. "+03:00" is 10800, subtracted below to reach UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  // Instants that 64-bit nanoseconds cannot hold (before 1678, after 2262) do not parse.
  int64_t out;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &out) || __builtin_add_overflow(out, nanos, &out))
    return std::nullopt;
  return out;
}

std::string FormatDateTime(int64_t unix_seconds) { return FormatYmdHms(LocalTm(unix_seconds), ' '); }
std::string FormatDateTime(Clock::time_point t) { return FormatDateTime(FloorSeconds(t)); }

std::optional<int64_t> ParseDateTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() != 19 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != ' ' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return std::nullopt;
  if (!ValidDate(y, mo, d, h, mi, sec)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // A value of -1 leaves daylight saving to mktime, so summer and winter dates each take their own
  // local offset.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime also returns -1 for the instant one second before the epoch, so a -1 on 1969-12-31 is
  // taken as that time.
  if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace common::timeutil
