#pragma once
// Server-side WebSocket over a connection taken from the HTTP server, with a blocking face:
// one reader thread and one writer thread may use a socket at the same time, while the frames
// themselves move on the server's I/O threads.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"

namespace web {

struct WebSocketOptions {
  // Largest incoming message; a larger one ends the connection.
  size_t read_limit = 4096;
  // Deadline of the handshake answer.
  std::chrono::milliseconds handshake_wait = std::chrono::seconds(10);
};

// Why a read ended.
struct WsReadError {
  bool close_frame = false;  // the peer sent a close frame
  int code = 0;              // its status code (1005 when it carried none)
  std::string text;          // "websocket: close 1000 (normal)", "i/o timeout", ...
};

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next data message (text or binary).
  std::expected<std::string, WsReadError> Read();
  // A read still waiting at `t` fails with "i/o timeout" and the connection is closed.
  void SetReadDeadline(Clock::time_point t);
  // Runs on the I/O thread for every pong that arrives; keep it short.
  void SetPongHandler(std::function<void()> f);

  // Each write fails when not done by `deadline`; the connection is then closed.
  std::expected<void, std::string> WriteText(std::string_view data, Clock::time_point deadline);
  std::expected<void, std::string> WritePing(Clock::time_point deadline);
  // A close frame with an empty payload.
  std::expected<void, std::string> WriteClose(Clock::time_point deadline);

  // Closes the connection at once; pending reads and writes fail. Does not wait.
  void Close();
  // "host:port" of the peer.
  const std::string& RemoteAddr() const;

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Answers the request's WebSocket handshake and takes its connection over. Before taking it
// over the request is checked as a handshake (status 400/405 otherwise) and its "Origin",
// when present, must name the request's own host (403 otherwise); a refusal is written to
// `w` and its cause returned. `responseHeader` goes into the handshake answer ("Sec-Websocket-
// Protocol" once, with its first value).
std::expected<std::shared_ptr<WebSocket>, std::string> Upgrade(ResponseWriter& w, const Request& r,
                                                                const Headers& responseHeader,
                                                                const WebSocketOptions& options = {});

// True when `origin` is absent or names `host` (ASCII letters compared case-blind).
bool SameOrigin(std::string_view origin, std::string_view host);

}  // namespace web
