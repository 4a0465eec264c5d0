#include "common/log.h"
#include "common/log_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/json.h"
#include "common/utf8.h"

namespace common::log {
namespace {

std::string TimeOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +0300
  std::string z(zone);
  return z == "+0000" ? std::string(buf) + "Z" : std::string(buf) + z.substr(0, 3) + ":" + z.substr(3);
}

// The text changes once a second; each thread keeps the last one it made and lends it out.
const std::string& Rfc3339Now() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (t == cachedSecond) return cached;
  cached = TimeOf(t);
  cachedSecond = t;
  return cached;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

// The JSON-lines file, or -1 for console text. Set at start-up before other threads log; each
// line goes out in one call on an O_APPEND descriptor, so writers need no lock.
std::atomic<int> logFd{-1};
std::atomic<bool> startupEcho{false};
// The file's name, for Reopen; written by InitFile and Reopen, which run one at a time.
std::mutex fileMu;
std::string logFile;

// `append`: the descriptor is O_APPEND and shared by every thread. pwrite() still appends there
// (Linux ignores the offset of an O_APPEND file) but skips the file-position lock that write()
// takes, which every logging thread otherwise queued on.
void WriteAll(int fd, const std::string& s, bool append = false) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = append ? ::pwrite(fd, s.data() + off, s.size() - off, 0) : ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// One character of `s` at `i` as the text forms write it: `in` bytes taken, `out` bytes written,
// `escaped` when it is written as an escape (C0 controls, \n \r \t by name; DEL and the C1
// controls, NEL among them, which some readers take for a line end; U+2028 and U+2029; an
// invalid UTF-8 byte as \ufffd; with `quotes`, " and \ as well, so the text can stand between
// quotes).
struct Unit {
  size_t in = 1;
  size_t out = 1;
  bool escaped = false;
  char32_t r = 0;
};

Unit NextUnit(std::string_view s, size_t i, bool quotes) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b >= 0x20 && b < 0x7f && (!quotes || (b != '"' && b != '\\'))) return {1, 1, false, b};
  Unit u;
  u.r = b;
  u.in = b < 0x80 ? 1 : utf8::Decode(s, i, u.r);
  const bool bad = u.r == utf8::kRuneError && u.in == 1;
  if (!bad && u.r > 0x9f && u.r != 0x2028 && u.r != 0x2029) {
    u.out = u.in;
    return u;
  }
  u.escaped = true;
  u.out = u.r == '"' || u.r == '\\' || u.r == '\n' || u.r == '\r' || u.r == '\t' ? 2 : 6;
  return u;
}

// How many leading bytes of `s` AppendEscaped writes in at most `budget` bytes; never ends
// inside a character.
size_t EscapedHead(std::string_view s, size_t budget, bool quotes) {
  size_t i = 0, written = 0;
  while (i < s.size()) {
    const Unit u = NextUnit(s, i, quotes);
    if (written + u.out > budget) break;
    written += u.out;
    i += u.in;
  }
  return i;
}

// Appends `s` with every character that NextUnit marks escaped written as its escape.
void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const Unit u = NextUnit(s, i, quotes);
    if (!u.escaped) {
      i += u.in;
      continue;
    }
    out.append(s, start, i - start);
    switch (u.r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        AppendHexEscape(out, u.r);  // kRuneError for a bad byte
    }
    i += u.in;
    start = i;
  }
  out.append(s, start, s.size() - start);
}

// `cut` moved back to the start of an escape a quoted value wrote (\" \\ \n \uXXXX) that it
// would split: a head never ends in half an escape.
size_t BeforeEscape(std::string_view msg, size_t cut) {
  size_t j = cut;
  while (j > 0 && cut - j < 6 && msg[j - 1] != '\\') --j;
  if (j == 0 || msg[j - 1] != '\\') return cut;
  const size_t last = j - 1;  // the backslash nearest before the cut
  size_t run = 0;
  while (run <= last && msg[last - run] == '\\') ++run;
  if (run % 2 == 0) return cut;  // it ends a "\\" pair
  const size_t length = last + 1 < msg.size() && msg[last + 1] == 'u' ? 6 : 2;
  return last + length > cut ? last : cut;
}

// True when `head` ends inside a quoted value: the cut then closes it, so that what the value's
// sender wrote never stands outside quotes for a reader that pairs them (a backslash inside a
// value takes the next byte with it).
bool EndsInsideQuotes(std::string_view head) {
  bool inside = false;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '"') {
      inside = !inside;
    } else if (inside && head[i] == '\\') {
      ++i;
    }
  }
  return inside;
}

// Room in a line for its time, level and JSON frame, a closing quote and the cut note: the
// message's head gets the rest of kLineBytes.
constexpr size_t kFrameReserve = 160;

std::string CutNote(size_t n) { return "... (line cut, message of " + std::to_string(n) + " bytes)"; }

// The console and standard-error form: "time level message", the message cut to its head when
// the line would pass kLineBytes.
std::string TextLine(std::string_view time, Level level, std::string_view msg) {
  std::string line;
  line.reserve(time.size() + std::min(msg.size(), kLineBytes) + 16);
  line.append(time);
  line += ' ';
  line += LevelName(level);
  line += ' ';
  const size_t budget = kLineBytes - kFrameReserve;
  size_t cut = msg.size();
  // An escaped byte is written in at most six.
  if (msg.size() > budget / 6) cut = EscapedHead(msg, budget, false);
  if (cut < msg.size()) {
    const std::string_view head = msg.substr(0, BeforeEscape(msg, cut));
    AppendEscaped(line, head, false);
    if (EndsInsideQuotes(head)) line += '"';
    line += CutNote(msg.size());
  } else {
    AppendEscaped(line, msg, false);
  }
  line += '\n';
  return line;
}

// The JSON-lines form, bounded as the text form is.
std::string JsonLine(std::string_view time, Level level, std::string_view msg) {
  const size_t budget = kLineBytes - kFrameReserve;
  std::string cutMsg;
  if (msg.size() > budget / 6) {
    if (const size_t cut = json::QuotedHead(msg, budget); cut < msg.size()) {
      cutMsg.assign(msg.substr(0, BeforeEscape(msg, cut)));
      if (EndsInsideQuotes(cutMsg)) cutMsg += '"';
      cutMsg += CutNote(msg.size());
      msg = cutMsg;
    }
  }
  json::Writer w;
  w.BeginObject();
  w.Key("level").String(LevelName(level));
  w.Key("msg").String(msg);
  w.Key("time").String(time);
  w.EndObject();
  return w.Finish();
}

}  // namespace

std::string TimeText(std::chrono::system_clock::time_point t) {
  return TimeOf(std::chrono::system_clock::to_time_t(t));
}

std::string Quoted(std::string_view text) {
  const size_t cut = text.size() > kQuotedBytes / 6 ? EscapedHead(text, kQuotedBytes, true) : text.size();
  std::string out;
  out.reserve(std::min(text.size(), kQuotedBytes) + 2);
  out += '"';
  AppendEscaped(out, text.substr(0, cut), true);
  out += '"';
  if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

void InitConsole() {
  int old = logFd.exchange(-1);
  if (old >= 0) ::close(old);
}

bool InitFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::lock_guard lock(fileMu);
  logFile = file;
  int old = logFd.exchange(fd);
  if (old >= 0) ::close(old);
  startupEcho = true;
  return true;
}

bool Reopen() {
  std::lock_guard lock(fileMu);
  const int current = logFd.load();
  if (current < 0) return true;
  int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The new file takes the old descriptor's number in one step: a writer that has just read
  // the number writes to one file or the other, never to a closed or re-used descriptor.
  const bool moved = ::dup3(fd, current, O_CLOEXEC) >= 0;
  ::close(fd);
  return moved;
}

void EndStartup() { startupEcho = false; }

void Write(Level level, std::string_view msg) {
  const std::string& time = Rfc3339Now();
  const int fd = logFd.load(std::memory_order_acquire);
  if (fd >= 0) {
    WriteAll(fd, JsonLine(time, level, msg), true);
    if (level == Level::Fatal || (level == Level::Error && startupEcho.load(std::memory_order_relaxed)))
      WriteStderr(level, msg);
  } else {
    // Standard output may be a file opened without O_APPEND (or a memory file) where two
    // threads writing at once land on the same offset and one line overwrites the other.
    static std::mutex consoleMu;
    const std::string line = TextLine(time, level, msg);
    std::lock_guard lock(consoleMu);
    WriteAll(STDOUT_FILENO, line);
  }
}

void WriteStderr(Level level, std::string_view msg) { WriteAll(STDERR_FILENO, TextLine(Rfc3339Now(), level, msg)); }

void Flush() {
  const int fd = logFd.load();
  if (fd >= 0) ::fsync(fd);
}

}  // namespace common::log

namespace common {
void FatalExit(int status, std::string_view msg) {
  log::Write(log::Level::Fatal, msg);
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
}  // namespace common
