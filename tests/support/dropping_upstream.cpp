/*
 * Runs a loopback HTTP server that answers GET requests and drops all other requests. The
 * constructor binds a port chosen by the kernel and starts an accept thread, and each accepted
 * connection gets a thread running Serve. Serve reads whole requests with ReadRequest, answers
 * each GET with an empty 200 and records the request line of any other request before shutting the
 * connection down. mu_ guards the recorded lines, the connection counter and the descriptor list
 * that these threads share with the destructor.
 */
#include "support/dropping_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

namespace {

// The head and Content-Length body of one request from `buf`, read from `fd` as needed; false
// when the peer closed first.
bool ReadRequest(int fd, std::string& buf, std::string& request_line) {
  // Appends one recv's worth of data to buf; it returns false on close or error.
  auto fill = [&] {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  std::string head = buf.substr(0, head_end);
  request_line = head.substr(0, head.find("\r\n"));
  size_t len = 0;
  // Scans the header lines after the request line for Content-Length, ignoring case. The loop
  // below then waits for the whole body.
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    std::string line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) len = std::stoul(line.substr(15));
  }
  while (buf.size() < head_end + 4 + len)
    if (!fill()) return false;
  // Only this request is removed from buf, so any bytes of a following request stay there for the
  // next call.
  buf.erase(0, head_end + 4 + len);
  return true;
}

}  // namespace

DroppingUpstream::DroppingUpstream() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("dropping upstream: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DroppingUpstream::~DroppingUpstream() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting down the listening socket makes the blocked accept fail, so AcceptLoop returns.
  // stopping_, set first under the lock, turns away a connection accepted in the meantime.
  acceptor_.join();
  ::close(listen_fd_);
  // The Serve threads end because their sockets were shut down above.
  for (auto& t : threads_) t.join();
  for (int fd : conn_fds_) ::close(fd);
}

std::string DroppingUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> DroppingUpstream::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t DroppingUpstream::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void DroppingUpstream::AcceptLoop() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void DroppingUpstream::Serve(int fd) {
  std::string buf, line;
  while (ReadRequest(fd, buf, line)) {
    if (line.starts_with("GET ")) {
      static constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. After a successful send the
      // connection stays open for the next request.
      if (::send(fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL) < 0) break;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      dropped_.push_back(line);
    }
    break;
  }
  // The descriptor stays open (shut down) until the destructor, so its number is not reused
  // while the destructor may still shut it down.
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace support
