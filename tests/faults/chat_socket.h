#pragma once
// A chat client of the built portal on a raw socket: the handshake, masked text frames out,
// unmasked frames in.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "support/ports.h"

namespace faults {

class ChatSocket {
 public:
  // `readSeconds`: how long a read waits for the portal's next bytes.
  ChatSocket(uint16_t port, const std::string& cookie, time_t readSeconds = 30)
      : fd_(support::ConnectLoopback(port, readSeconds)) {
    const std::string key = common::crypto::Base64Encode("0123456789abcdef");
    SendBytes("GET /customer_api/auth/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\nCookie: " + cookie + "\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (fd_ < 0 || ::recv(fd_, &c, 1, 0) != 1) return;
      head += c;
    }
    status_ = head.substr(0, head.find("\r\n"));
  }
  ~ChatSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChatSocket(const ChatSocket&) = delete;
  ChatSocket& operator=(const ChatSocket&) = delete;

  const std::string& status() const { return status_; }

  // A masked text frame of a short text (under 126 bytes).
  static std::string TextFrame(std::string_view text) {
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ (1 + i % 4));
    return frame;
  }
  bool SendText(std::string_view text) { return SendBytes(TextFrame(text)); }
  // False once the portal closed the connection.
  bool SendBytes(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  // The payload of the next frame from the portal; "" when none came.
  std::string ReadFrame() {
    std::string head = Read(2);
    if (head.size() < 2) return "";
    size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    if (len == 126) {
      const std::string ext = Read(2);
      if (ext.size() < 2) return "";
      len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    }
    return Read(len);
  }

 private:
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
  }

  int fd_;
  std::string status_;
};

}  // namespace faults
