#pragma once
// Runs a program as a child process for tests: its own environment, working directory and
// umask, standard output and error captured, signals, and waits with a time-out.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct ProcessOptions {
  std::vector<std::string> args;             // after the program name
  std::map<std::string, std::string> env;    // set in the child
  std::vector<std::string> unsetEnv;         // removed from the inherited environment
  bool inheritEnv = false;                   // start from this process's environment
  std::string workDir;                       // empty: this process's
  std::optional<mode_t> umask;               // empty: this process's
  std::optional<uint64_t> maxFiles;          // the child's descriptor limit (RLIMIT_NOFILE); empty: this process's
};

class Process {
 public:
  // Starts `binary`; fails the calling test (and returns a process that is not running) when
  // it cannot be started.
  Process(const std::string& binary, const ProcessOptions& options);
  ~Process();  // kills and reaps a child that is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Signal(int sig);
  // The exit status, -N when ended by signal N, or nothing when still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written so far.
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::optional<int> status_;
};

struct ProcessResult {
  std::optional<int> status;  // nothing: timed out (the process was killed)
  std::string out;
  std::string err;
};

// Starts `binary`, waits up to `timeout` for it to end, and returns what it wrote.
ProcessResult RunProcess(const std::string& binary, const ProcessOptions& options,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls `condition` every few milliseconds; true as soon as it holds, false after `timeout`.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// The portal binary: $PORTAL_BINARY, else "customer_portal" beside the test binary.
std::string PortalBinary();

// A fresh directory under the temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace support
