/*
 * Runs a program as a child process for the tests and lets them watch it. The constructor forks
 * and execs the program with its output and errors going to in-memory files. Wait polls the child
 * without blocking and keeps the first status it gets, so later calls and the destructor see that
 * the child has been reaped. Stdout and Stderr read those files from the start on every call, so
 * they work while the child runs and after it ends. The destructor kills and reaps a child whose
 * status was never collected.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace support {
namespace {

// Output goes to anonymous in-memory files: no pipe to drain while the child runs.
// O_APPEND: the child's threads share one file offset, and without it two lines written at
// once can land on the same offset (memory files take no position lock).
int MemFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd >= 0) ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

// pread from an offset of its own leaves the file's shared offset alone, so each call returns
// everything from byte 0 and reading never interferes with the child's appends; EINTR retries the
// same offset.
std::string ReadAll(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[8192];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// The map keeps one value per name and sorts the result by name. Removals come before the explicit
// entries, so a name in both ends up set: inheriting PATH=/bin, removing PATH and setting PATH=/x
// gives PATH=/x. Inherited entries without '=' are dropped.
std::vector<std::string> ChildEnvironment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  if (o.inheritEnv) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& name : o.unsetEnv) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// On a failed memfd_create or fork, pid_ stays below 1, so Signal and Wait treat the object as a
// process that never ran.
Process::Process(const std::string& binary, const ProcessOptions& options) {
  outFd_ = MemFile("stdout");
  errFd_ = MemFile("stderr");
  if (outFd_ < 0 || errFd_ < 0) {
    ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
    return;
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argStore{binary};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The char pointers point into argStore and envStore, which stay alive until execve in the
  // child.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = ChildEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    if (devNull >= 0) ::close(devNull);
    return;
  }
  if (pid_ == 0) {
    // The child starts with default signal handling and nothing blocked, whatever the test
    // process has set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD}) ::signal(s, SIG_DFL);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(outFd_, STDOUT_FILENO);
    ::dup2(errFd_, STDERR_FILENO);
    // Nothing else of the test process: an inherited listening socket of a stand-in would keep
    // its port taken (and connections to it queued) after the stand-in stopped.
    ::close_range(3, ~0U, 0);
    // A failed setrlimit or chdir exits with 127, the same status as a failed execve, so the
    // parent sees it through Wait.
    if (options.umask) ::umask(*options.umask);
    if (options.maxFiles) {
      const rlimit lim{static_cast<rlim_t>(*options.maxFiles), static_cast<rlim_t>(*options.maxFiles)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
    }
    if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(127);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent has no use for /dev/null; only the child's copy, now its standard input, is needed.
  if (devNull >= 0) ::close(devNull);
}

Process::~Process() {
  // status_ is set only once Wait has reaped the child, so a child that is already reaped is never
  // signalled here; EINTR restarts waitpid so the child is always reaped.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Process::Signal(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

// Polls every 5 ms. A normal exit gives its code, such as 3, and death by SIGKILL gives -9. An
// error other than EINTR, or passing the deadline, returns nothing and leaves status_ unset.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Process::Stdout() const { return ReadAll(outFd_); }
std::string Process::Stderr() const { return ReadAll(errFd_); }

ProcessResult RunProcess(const std::string& binary, const ProcessOptions& options,
                         std::chrono::milliseconds timeout) {
  // When the wait times out, the output is read before p goes out of scope, so the partial output
  // is returned and the destructor then kills the child.
  Process p(binary, options);
  ProcessResult r;
  r.status = p.Wait(timeout);
  if (!r.status) ADD_FAILURE() << binary << " still running after " << timeout.count() << " ms";
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// The condition is checked before the deadline, so even a zero timeout evaluates it once.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that is missing or unreadable gives "", just as an empty file does.
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string PortalBinary() {
  // An empty PORTAL_BINARY counts as unset; otherwise the binary is looked for in the directory of
  // the running test executable.
  if (const char* p = std::getenv("PORTAL_BINARY"); p && *p) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "customer_portal";
  return (self.parent_path() / "customer_portal").string();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "portal-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer, which is why tmpl is copied into path_ afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace support
