#pragma once
// Runs code in a child process whose name lookups are never answered: the child gets a mount
// namespace of its own in which /etc/resolv.conf names only a loopback UDP socket that takes
// queries and answers none. The host's own files are left as they are. Needs the right to make
// a mount namespace (root, as the tests run); without it the run fails with its reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace support {

class SilentLookup {
 public:
  // A UDP socket bound to port 53 of a loopback address of its own (127.53.x.y), and a
  // resolv.conf that names it with a lookup time-out of `lookupSeconds`.
  explicit SilentLookup(int lookupSeconds = 4) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = std::string("socket: ") + std::strerror(errno);
      return;
    }
    const unsigned seed = static_cast<unsigned>(::getpid());
    for (unsigned i = 0; i < 200 && address_.empty(); ++i) {
      const std::string a = "127.53." + std::to_string((seed + i) / 250 % 250 + 1) + "." +
                            std::to_string((seed + i) % 250 + 1);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      ::inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) address_ = a;
    }
    if (address_.empty()) {
      error_ = std::string("bind to port 53 of 127.53.0.0/16: ") + std::strerror(errno);
      return;
    }
    char path[] = "/tmp/portal-resolv.XXXXXX";
    const int f = ::mkstemp(path);
    if (f < 0) {
      error_ = std::string("mkstemp: ") + std::strerror(errno);
      return;
    }
    conf_ = path;
    const std::string text =
        "nameserver " + address_ + "\noptions timeout:" + std::to_string(lookupSeconds) + " attempts:1\n";
    const bool written = ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(f);
    if (!written) error_ = "cannot write " + conf_;
  }
  ~SilentLookup() {
    if (!conf_.empty()) ::unlink(conf_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  SilentLookup(const SilentLookup&) = delete;
  SilentLookup& operator=(const SilentLookup&) = delete;

  // Runs `body` in a child whose lookups go to the silent socket and returns what it wrote, or
  // an empty text with `error` set when the child could not be set up or did not end within
  // `limit`.
  std::string Run(const std::function<std::string()>& body, std::string& error,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    error.clear();
    if (!error_.empty()) {
      error = error_;
      return {};
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      return {};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      error = std::string("fork: ") + std::strerror(errno);
      ::close(out[0]);
      ::close(out[1]);
      return {};
    }
    if (pid == 0) {
      ::close(out[0]);
      std::string text;
      int status = 0;
      // Private first, so that the bind below stays in this namespace.
      if (::unshare(CLONE_NEWNS) != 0) {
        text = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        status = 2;
      } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        text = std::string("mount --make-rprivate /: ") + std::strerror(errno);
        status = 2;
      } else if (::mount(conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        text = std::string("bind mount over /etc/resolv.conf: ") + std::strerror(errno);
        status = 2;
      } else {
        text = body();
      }
      for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::_exit(status);  // no test teardown in the child
    }
    ::close(out[1]);
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timedOut) {
      error = "the child did not end within its limit";
      return {};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = "the child failed: " + got;
      return {};
    }
    return got;
  }

 private:
  int fd_ = -1;
  std::string address_;
  std::string conf_;
  std::string error_;
};

}  // namespace support
