#pragma once
// A relay on the database link. Every connection passes byte for byte, except that, once armed,
// it holds the first statement whose text holds a given piece (with whatever its connection sends
// after it) until released, keeping the server's end of that connection open meanwhile; and it
// keeps every KILL from the server (the connection that sends one is closed). So a write whose
// answer the portal gave up on, and could not end on the server, reaches the server late: as over
// a link that lost one connection's packets for a while and then delivered them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

namespace faults {

class HeldLink {
 public:
  explicit HeldLink(uint16_t upstreamPort) : upstream_(upstreamPort) {
    listen_ = support::BindLoopback(port_);
    if (listen_ >= 0 && ::listen(listen_, 64) == 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~HeldLink() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  HeldLink(const HeldLink&) = delete;
  HeldLink& operator=(const HeldLink&) = delete;

  uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

  // Holds the next statement whose bytes hold `piece`.
  void Arm(std::string piece) {
    std::lock_guard lock(mu_);
    piece_ = std::move(piece);
  }
  // Whether a statement is held (or was), within `timeout`.
  bool WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return !held_.empty() || released_; });
  }
  // The held statement's bytes, as sent.
  std::string Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Sends the held statement on to the server.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  // Whether the server has answered the released statement (it ran), within `timeout`.
  bool WaitLanded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return landed_; });
  }
  // KILL statements kept from the server.
  int KillsKept() {
    std::lock_guard lock(mu_);
    return kills_;
  }

 private:
  void Accept() {
    while (!stopping_) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int server = support::ConnectLoopback(upstream_, 0);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  static bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  void Relay(int client, int server) {
    bool holding = false, forwarded = false;
    std::string held;
    char buf[65536];
    while (!stopping_) {
      if (holding) {
        std::lock_guard lock(mu_);
        if (released_) {
          holding = false;
          forwarded = true;
          if (!SendAll(server, held.data(), held.size())) break;
        }
      }
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      // The client's end is left alone while its bytes are held: its close must not reach the server.
      const int n = ::poll(fds, 2, 50);
      if (n < 0) break;
      if (client >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = ::recv(client, buf, sizeof buf, 0);
        if (got <= 0) {
          ::close(client);
          client = -1;
          if (!holding) break;  // the portal closed it: so does the server's end, as it would
        } else {
          const std::string chunk(buf, static_cast<size_t>(got));
          bool hold = false;
          {
            std::lock_guard lock(mu_);
            if (chunk.find("KILL ") != std::string::npos) {
              ++kills_;
              break;
            }
            if (!holding && !piece_.empty() && chunk.find(piece_) != std::string::npos) {
              piece_.clear();
              held_ = chunk;
              hold = true;
              cv_.notify_all();
            }
          }
          if (hold || holding) {
            holding = true;
            held += chunk;
          } else if (!SendAll(server, chunk.data(), chunk.size())) {
            break;
          }
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(server, buf, sizeof buf, 0);
        if (got <= 0) break;
        if (forwarded) {
          std::lock_guard lock(mu_);
          landed_ = true;
          cv_.notify_all();
        }
        if (client >= 0) (void)SendAll(client, buf, static_cast<size_t>(got));
        else if (forwarded) break;  // answered to nobody: the statement ran, the session ends
      }
    }
    if (client >= 0) ::close(client);
    ::close(server);
  }

  uint16_t upstream_;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::string piece_, held_;
  bool released_ = false, landed_ = false;
  int kills_ = 0;
};

}  // namespace faults
