#pragma once
// A loopback upstream that answers GETs (200, kept alive) and reads every other request whole,
// then closes its connection without an answer byte: the way a partner dies mid-call.
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class DroppingUpstream {
 public:
  DroppingUpstream();
  ~DroppingUpstream();
  DroppingUpstream(const DroppingUpstream&) = delete;
  DroppingUpstream& operator=(const DroppingUpstream&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  // Request lines ("POST /path HTTP/1.1") of the dropped requests, in order of arrival.
  std::vector<std::string> dropped() const;
  // Connections accepted so far.
  size_t connections() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> dropped_;
  std::vector<int> conn_fds_;
  size_t connections_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace support
