#pragma once
// The log's own time form, for a text that names a moment as the log's lines do.
#include <chrono>
#include <string>

namespace common::log {

// `t` as every line's own time is written ("2026-12-16T11:35:32+03:00", "...Z" in UTC): local
// time, to the second.
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace common::log
