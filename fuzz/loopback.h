#pragma once
// Blocking loopback sockets for the harnesses that drive a real connection. libFuzzer's timer
// signal can interrupt a blocking call; such a call is tried again.
#include <boost/asio.hpp>

#include "check.h"

namespace fuzz {

inline boost::asio::ip::tcp::socket Connect(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& to) {
  for (;;) {
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(to, ec);
    if (!ec) return s;
    FUZZ_CHECK(ec == boost::asio::error::interrupted);
  }
}

inline void Accept(boost::asio::ip::tcp::acceptor& a, boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  do a.accept(s, ec);
  while (ec == boost::asio::error::interrupted);
  FUZZ_CHECK(!ec);
}

}  // namespace fuzz
