#pragma once
// A mail server that sends its greeting and then never answers: each message sent to it holds
// its sender for the client's whole time-out, until the test lets the connections go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

class SilentSmtp {
 public:
  SilentSmtp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        constexpr std::string_view kGreeting = "220 silent.example ESMTP\r\n";
        (void)::send(fd, kGreeting.data(), kGreeting.size(), MSG_NOSIGNAL);
        std::lock_guard lock(mu_);
        held_.push_back(fd);
        ++greeted_;
      }
    });
  }
  ~SilentSmtp() {
    thread_.request_stop();
    thread_.join();
    Release();
    ::close(listener_);
  }
  SilentSmtp(const SilentSmtp&) = delete;
  SilentSmtp& operator=(const SilentSmtp&) = delete;

  uint16_t port() const { return port_; }
  // Connections greeted so far.
  int greeted() const { return greeted_.load(); }
  // Closes the connections held now: their senders fail at once. Later ones are held again.
  void Release() {
    std::lock_guard lock(mu_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::atomic<int> greeted_{0};
  std::jthread thread_;
};

}  // namespace support
