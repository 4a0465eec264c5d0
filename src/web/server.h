#pragma once
// The HTTP/1.1 server: I/O on a few threads, handlers on a worker pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "web/http.h"
#include "web/tls.h"

namespace web {

// States of a client connection, in the order a connection goes through them.
enum class ConnState { New, Active, Idle, Hijacked, Closed };
// "new", "active", "idle", "hijacked", "closed".
const char* ConnStateName(ConnState s);

// Called on the thread that moves the connection on (its I/O thread, or the worker that wrote
// its answer), one call at a time per connection; keep it short. The text is "host:port".
using ConnStateHook = std::function<void(const std::string& remote_addr, ConnState state)>;

struct ServerOptions {
  std::string host;              // "" listens on every interface
  std::string port;              // "" or "0": a free port, see Server::Port()
  Handler handler;
  ConnStateHook on_state;        // optional
  size_t workers = 64;           // handler threads
  // Requests of routes without a WorkerLimit that may wait for a worker beyond those running;
  // more are answered 503 at once.
  size_t queue_limit = 1024;
  size_t io_threads = 0;         // 0: one per core
  size_t body_limit = 8u << 20;  // larger request bodies are answered 413
  // Time allowed for a request's header once its first byte arrived. An idle keep-alive
  // connection has no time limit.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  // Set: every connection speaks TLS (the handshake counts against the header time-out).
  std::shared_ptr<TlsContext> tls;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes everything; waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. A bind failure is returned, not thrown.
  std::expected<void, std::string> Start();
  // The port actually bound (useful after port 0).
  uint16_t Port() const;
  // Requests waiting for a handler worker.
  size_t Queued() const;

  // Graceful: stops accepting, closes idle connections, lets requests in flight finish
  // within `bound`, then closes whatever is left.
  void Stop(std::chrono::milliseconds bound);
  // Closes the listener and every connection at once, without waiting for requests.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace web
