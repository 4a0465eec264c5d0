#include "common/log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"

namespace common::log {
namespace {

// The text changes once a second; each thread keeps the last one it made and lends it out.
const std::string& Rfc3339Now() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (t == cachedSecond) return cached;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +0300
  std::string z(zone);
  cached = z == "+0000" ? std::string(buf) + "Z" : std::string(buf) + z.substr(0, 3) + ":" + z.substr(3);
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

}  // namespace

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
    json::Writer w;
    w.BeginObject();
    w.Key("level").String(LevelName(level));
    w.Key("msg").String(msg);
    w.Key("time").String(time);
    w.EndObject();
    WriteAll(fd, w.Finish(), true);
    if (level == Level::Fatal || (level == Level::Error && startupEcho.load(std::memory_order_relaxed)))
      WriteStderr(level, msg);
  } else {
    // Standard output may be a file opened without O_APPEND (or a memory file) where two
    // threads writing at once land on the same offset and one line overwrites the other.
    static std::mutex consoleMu;
    const std::string line = fmt::format("{} {} {}\n", time, LevelName(level), msg);
    std::lock_guard lock(consoleMu);
    WriteAll(STDOUT_FILENO, line);
  }
}

void WriteStderr(Level level, std::string_view msg) {
  WriteAll(STDERR_FILENO, fmt::format("{} {} {}\n", Rfc3339Now(), LevelName(level), msg));
}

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
