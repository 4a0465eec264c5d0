#pragma once
// Server-side WebSocket over a connection taken from the HTTP server. Its face is asynchronous:
// reads, writes and timers run on the server's I/O thread that owns the connection and report
// there, so an open socket costs no thread of its own.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"
#include "web/router.h"

namespace web {

struct WebSocketOptions {
  // Largest incoming message; a larger one ends the connection.
  size_t read_limit = 4096;
  // Deadline of the handshake answer.
  std::chrono::milliseconds handshake_wait = std::chrono::seconds(10);
  // The share of the server's handler workers that RunBlocking of this socket uses; null: the
  // workers of the routes without a limit.
  const WorkerLimit* blocking_workers = nullptr;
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
  using ReadResult = std::expected<std::string, WsReadError>;
  using WriteResult = std::expected<void, std::string>;
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Every call below may come from any thread and returns at once. Callbacks run later on the
  // socket's I/O thread, one at a time, never inside the call that started them; every started
  // read or write reports, a closed socket at once with a failure. At most one read and one
  // write may be waiting at a time.

  // The next data message (text or binary).
  void AsyncRead(std::function<void(ReadResult)> done);
  // Each write fails when not done by `deadline`; the connection is then closed.
  void AsyncWriteText(std::string data, Clock::time_point deadline, std::function<void(WriteResult)> done);
  void AsyncWritePing(Clock::time_point deadline, std::function<void(WriteResult)> done);
  // A close frame with an empty payload.
  void AsyncWriteClose(Clock::time_point deadline, std::function<void(WriteResult)> done);
  // A read still waiting at `t` fails with "i/o timeout" and the connection is closed.
  void SetReadDeadline(Clock::time_point t);
  // Runs on the I/O thread for every pong that arrives during a read; keep it short.
  void SetPongHandler(std::function<void()> f);
  // Runs `f` on the I/O thread at `t`, replacing the timer set before; dropped when the socket
  // closes first.
  void SetTimer(Clock::time_point t, std::function<void()> f);
  // Runs `f` on the I/O thread, whether or not the socket is still open.
  void Post(std::function<void()> f);
  // Blocking `work` (database, outgoing calls) on the server's handler workers, then `done`
  // with true on the I/O thread; `done` with false, `work` not run, when the server takes no
  // more work (stopping, or that share of workers full).
  void RunBlocking(std::function<void()> work, std::function<void(bool ran)> done);

  // For a caller on a thread of its own: waits for the next data message.
  ReadResult Read();

  // Closes the connection; waiting reads and writes fail, timers are dropped. Does not wait.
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
