#pragma once
// A loopback reverse proxy that passes requests on as nginx's proxy_pass does by default: each
// request on an upstream connection of its own (HTTP/1.0, "Connection: close", the client's
// address in X-Real-IP), the answer relayed back; a client that closes its connection before the
// answer makes it close the upstream connection at once (nginx's 499, with
// proxy_ignore_client_abort off).
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class LeavingProxy {
 public:
  explicit LeavingProxy(uint16_t upstreamPort);
  ~LeavingProxy();
  LeavingProxy(const LeavingProxy&) = delete;
  LeavingProxy& operator=(const LeavingProxy&) = delete;

  uint16_t port() const { return port_; }
  // Requests whose client left before the answer, their upstream connection closed.
  size_t left() const;
  bool WaitLeft(size_t n, int seconds) const;

 private:
  void AcceptLoop();
  void Serve(int client);

  uint16_t upstream_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  size_t left_ = 0;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace support
