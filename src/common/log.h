#pragma once
// The process logger: levels error, warning, info, debug (the level is always debug) and fatal.
// A message is the concatenation of its parts with no separator. One message is one line in
// every form: the text forms escape control characters as the JSON form does, and no line is
// longer than kLineBytes.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace common::log {

// The longest line any form writes, its newline included. Log collectors cut a longer line into
// records of their own (journald after 48 KiB), and a record that began inside outside text
// would read as the portal's own line. A longer message keeps the head that fits, followed by
// "... (line cut, message of N bytes)"; the cut never splits a character or an escape, closes a
// quoted value it falls in, and the JSON form stays one valid object.
inline constexpr size_t kLineBytes = 16 * 1024;

// The most of one quoted value a message carries, counted as Quoted writes it (an escaped byte
// counts two or six), quotes not counted: a longer value keeps its head, followed by
// "... (N bytes)" after the closing quote.
inline constexpr size_t kQuotedBytes = 6 * 1024;

enum class Level { Debug, Info, Warning, Error, Fatal };

// Console: one text line per message on standard output.
void InitConsole();
// JSON lines ("level", "msg", "time") appended to `file`, created with mode 0644.
// Returns false (and changes nothing) when the file cannot be opened.
bool InitFile(const std::string& file);

// Opens the log file again under its name (after a rotation moved it away). True for console
// output; false, keeping the old descriptor, when the file cannot be opened.
bool Reopen();

// While on, with file output, error and fatal lines also go to standard error as text, so that
// a service manager shows why a start failed. On from InitFile until EndStartup. Fatal lines
// always go to standard error as well.
void EndStartup();

void Write(Level level, std::string_view msg);
// One text line on standard error whatever the output is set to: for failures met before the
// log output is set up.
void WriteStderr(Level level, std::string_view msg);
void Flush();

// `text` in double quotes with " and \ escaped and every control character escaped as the JSON
// form writes it, for text that came from outside (a request, a partner, a bank): it then cannot
// end the line or pass for the portal's own words. Cut to kQuotedBytes.
std::string Quoted(std::string_view text);

namespace detail {
template <class... A>
std::string Concat(const A&... parts) {
  fmt::memory_buffer buf;
  (fmt::format_to(std::back_inserter(buf), "{}", parts), ...);
  return fmt::to_string(buf);
}
}  // namespace detail

template <class... A> void Debug(const A&... p) { Write(Level::Debug, detail::Concat(p...)); }
template <class... A> void Info(const A&... p) { Write(Level::Info, detail::Concat(p...)); }
template <class... A> void Warning(const A&... p) { Write(Level::Warning, detail::Concat(p...)); }
template <class... A> void Error(const A&... p) { Write(Level::Error, detail::Concat(p...)); }

}  // namespace common::log

namespace common {
// Logs at fatal level, flushes the log and ends the process with `status`; callable from any thread.
[[noreturn]] void FatalExit(int status, std::string_view msg);
}  // namespace common
