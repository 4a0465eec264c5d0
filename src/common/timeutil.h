#pragma once
// Times as the wire and the database need them, in the process's local time zone (TZ).
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace common::timeutil {

using Clock = std::chrono::system_clock;

// Unix time now.
int64_t UnixNow();
int64_t UnixMilliNow();

// RFC 3339 in local time, whole seconds, as Go's time.RFC3339:
// "2026-12-14T08:44:38+03:00", "Z" when the local offset is zero.
std::string Rfc3339(Clock::time_point t);
std::string Rfc3339FromUnix(int64_t unix_seconds);
std::string Rfc3339Now();
// Parses RFC 3339 ("2026-12-14T08:44:38+03:00", "...Z", optional fraction of a second after
// the seconds). Returns Unix time in nanoseconds, or nothing when the text does not parse.
std::optional<int64_t> ParseRfc3339Nanos(std::string_view s);

// MySQL DATETIME text in local time: "YYYY-MM-DD HH:MM:SS".
std::string FormatDateTime(int64_t unix_seconds);
std::string FormatDateTime(Clock::time_point t);
// The reverse, in local time; nothing when the text is not exactly that form or names no
// valid date.
std::optional<int64_t> ParseDateTime(std::string_view s);

// Local calendar fields of a Unix time (thread-safe localtime_r).
std::tm LocalTm(int64_t unix_seconds);

// Days from 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace common::timeutil
