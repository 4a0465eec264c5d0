#include "common/log.h"


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"

namespace common::log {
namespace {

std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +0300
  std::string z(zone);
  if (z == "+0000") return std::string(buf) + "Z";
  return std::string(buf) + z.substr(0, 3) + ":" + z.substr(3);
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

struct Sink {
  std::mutex mu;
  int fd = -1;          // JSON-lines file, or -1 for the console
  bool console = true;  // text lines on standard output
};

Sink& sink() {
  static Sink s;
  return s;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void InitConsole() {
  std::lock_guard lock(sink().mu);
  sink().console = true;
}

bool InitFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::lock_guard lock(sink().mu);
  if (sink().fd >= 0) ::close(sink().fd);
  sink().fd = fd;
  sink().console = false;
  return true;
}

void Write(Level level, std::string_view msg) {
  std::string time = Rfc3339Now();
  std::string line;
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (!s.console && s.fd >= 0) {
    json::Writer w;
    w.BeginObject();
    w.Key("level").String(LevelName(level));
    w.Key("msg").String(msg);
    w.Key("time").String(time);
    w.EndObject();
    line = w.Finish();
    WriteAll(s.fd, line);
  } else {
    line = fmt::format("{} {} {}\n", time, LevelName(level), msg);
    WriteAll(STDOUT_FILENO, line);
  }
}

void WriteStderr(Level level, std::string_view msg) {
  std::string line = fmt::format("{} {} {}\n", Rfc3339Now(), LevelName(level), msg);
  std::lock_guard lock(sink().mu);
  WriteAll(STDERR_FILENO, line);
}

void Flush() {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (!s.console && s.fd >= 0) ::fsync(s.fd);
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
