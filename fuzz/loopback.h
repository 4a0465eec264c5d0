#pragma once
// Blocking loopback sockets for the harnesses that drive a real connection. libFuzzer's timer
// signal can interrupt a blocking call (Asio waits in poll, which no restart flag resumes); such
// a call is tried again.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include "check.h"

namespace fuzz {

// An interrupted connect goes on in the kernel: the same socket is waited on until it is done.
// A second socket would leave the first one's connection queued at the listener, where the next
// accept would take it in place of the one the harness talks on.
inline boost::asio::ip::tcp::socket Connect(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& to) {
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(to, ec);
  while (ec == boost::asio::error::interrupted) {
    pollfd p{s.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    FUZZ_CHECK(::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0);
    ec = boost::system::error_code(err, boost::system::system_category());
  }
  FUZZ_CHECK(!ec);
  return s;
}

inline void Accept(boost::asio::ip::tcp::acceptor& a, boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  do a.accept(s, ec);
  while (ec == boost::asio::error::interrupted);
  FUZZ_CHECK(!ec);
}

// Writes all of `data`; false when the peer is gone (it may close early, on a refusal).
inline bool WriteAll(boost::asio::ip::tcp::socket& s, std::string_view data) {
  while (!data.empty()) {
    boost::system::error_code ec;
    const size_t n = boost::asio::write(s, boost::asio::buffer(data.data(), data.size()), ec);
    data.remove_prefix(n);
    if (ec && ec != boost::asio::error::interrupted) return false;
  }
  return true;
}

// Reads until `delim` has arrived; false when the stream ends or fails first.
inline bool ReadUntil(boost::asio::ip::tcp::socket& s, boost::asio::streambuf& buf, std::string_view delim) {
  for (;;) {
    boost::system::error_code ec;
    boost::asio::read_until(s, buf, delim, ec);
    if (!ec) return true;
    if (ec != boost::asio::error::interrupted) return false;
  }
}

}  // namespace fuzz
