#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

namespace faults {

// A TCP relay between the portal and its database that loses the server's answer to the first
// statement holding `marker` (by default the insert into payment_orders): the bytes after it, on
// that connection, never reach the portal, whose read bound then gives up on them. Whatever the
// server did (ran the statement, refused it, or still waits) stays as it is there; every other
// connection and statement passes.
class AnswerLosingRelay {
 public:
  explicit AnswerLosingRelay(uint16_t target, std::string marker = "INSERT INTO payment_orders")
      : target_(target), marker_(std::move(marker)) {
    listen_ = support::BindLoopback(port_);
    EXPECT_GE(listen_, 0);
    EXPECT_EQ(::listen(listen_, 64), 0);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~AnswerLosingRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  uint16_t port() const { return port_; }
  // Statements holding the marker seen (the first one's answer lost).
  int caught() const { return lost_; }
  // From the first such statement on, the server answers nothing on any connection, new ones
  // included (a stalled server, as the portal sees it), until Speak.
  void SilentAfterCatch() { silentAfterCatch_ = true; }
  void Speak() { silent_ = false; }
  // The first such statement, and every byte after it on its connection, never reaches the server.
  void HoldStatement() { hold_ = true; }

 private:
  void Accept() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(client);
        ::close(server);
        return;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      auto swallow = std::make_shared<std::atomic<bool>>(false);
      pumps_.emplace_back([this, client, server, swallow] { Pump(client, server, swallow, true); });
      pumps_.emplace_back([this, client, server, swallow] { Pump(server, client, swallow, false); });
    }
  }
  // Copies `from` to `to`; towards the server it watches for the marker, and from then on the
  // server's bytes are dropped (with HoldStatement, the portal's too). Either end closing closes
  // both.
  void Pump(int from, int to, const std::shared_ptr<std::atomic<bool>>& swallow, bool towardsServer) {
    char buf[16384];
    std::string tail;  // the statement's text may straddle two reads
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (towardsServer && !*swallow) {
        tail.append(buf, static_cast<size_t>(n));
        if (tail.find(marker_) != std::string::npos) {
          // Before the statement leaves, so that its answer cannot slip through.
          if (lost_.fetch_add(1) == 0) {
            *swallow = true;
            if (silentAfterCatch_) silent_ = true;
          }
          tail.clear();
        }
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      }
      if (!towardsServer && (*swallow || silent_)) continue;
      if (towardsServer && *swallow && hold_) continue;
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  uint16_t target_;
  std::string marker_;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
  std::atomic<int> lost_{0};
  std::atomic<bool> silentAfterCatch_{false}, silent_{false}, hold_{false};
};

}  // namespace faults
