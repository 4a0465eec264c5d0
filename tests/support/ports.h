#pragma once
// Loopback ports and connections for tests that start servers of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace support {

// A TCP socket bound to a free loopback port, which goes to `port`; -1 when none could be had.
inline int BindLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port nobody listens on at the moment of the call.
inline uint16_t FreePort() {
  uint16_t port = 0;
  if (const int fd = BindLoopback(port); fd >= 0) ::close(fd);
  return port;
}

inline std::string FreePortText() { return std::to_string(FreePort()); }

// A connected socket to 127.0.0.1:`port` whose reads give up after `readTimeoutSeconds`; -1
// when nothing accepts there.
inline int ConnectLoopback(uint16_t port, time_t readTimeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{readTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace support
