#pragma once
// The HTTP/1.1 server: I/O on a few threads, handlers on a worker pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http.h"
#include "web/tls.h"

namespace web {

// States of a client connection, in the order a connection goes through them.
enum class ConnState { New, Active, Idle, Hijacked, Closed };
// "new", "active", "idle", "hijacked", "closed".
const char* ConnStateName(ConnState s);

// Bounds on what one client may make the server hold. Each is far above anything a partner or a
// browser sends (a reverse proxy in front refuses much less), and each is enforced here, before
// any route sees the request.
// The request line and header fields together; beyond: 431.
inline constexpr size_t kHeadLimit = 64u << 10;
// One header field's name or value; beyond: 431.
inline constexpr size_t kFieldLimit = 32u << 10;
// The request target (path and query); beyond: 414.
inline constexpr size_t kURILimit = 16u << 10;
// What the server holds of one chunk-size line of a chunked body (size and extensions) while
// waiting for its end; beyond: 400. The line must be whole before it can be read, and the body
// bound counts only chunk data.
inline constexpr size_t kChunkLineLimit = 4u << 10;
// The same for the last chunk's line with the trailer section after it; beyond: 400.
inline constexpr size_t kTrailerLimit = 16u << 10;
// How long an answer may go without the client taking any of its bytes before its connection
// is closed: a client that asks and never reads must not hold a connection for ever. A slow
// reader that keeps taking bytes keeps its connection: the bytes the kernel still has to send
// are looked at every second, so a reader is seen to take some even while the kernel has no
// room yet for more of the answer. (The chat's WebSockets keep their own write deadline.)
inline constexpr std::chrono::seconds kWriteStallTimeout{30};
// Bytes of answers the process holds until their readers take them (an answer counts whole
// from when it is built until its last byte went to the kernel). Per owner (a customer with all
// of its hotspot logins, see ResponseWriter::SetOwner): an owner holding this much or more is
// refused new requests by its gate (503 before the handler runs), so it can go past it by the
// answers of the requests already running only.
inline constexpr size_t kUnsentPerOwner = 16u << 20;
// In all, every server of the process together: an answer that takes the process past it has
// the owner holding the most lose its answers with their connections (an answer of nobody's is
// a holder alone, the new one included), until the process is back within it; a reader who
// holds little keeps its answer.
inline constexpr size_t kUnsentTotal = 256u << 20;
// The kernel's send buffer of a client connection (SO_SNDBUF; the kernel doubles it for its own
// overhead): what the kernel holds of an answer past the ledger's count above stays this small,
// so that the count is the memory. Far above an answer of a partner or a page's request, which
// still goes out in one write.
inline constexpr int kSendBuffer = 128 << 10;
// Empty lines (CRLF) skipped before a request line, as some clients send one after a body;
// one more is a bad request.
inline constexpr size_t kEmptyLinesBeforeRequest = 4;
// How long a new connection may stay without sending a byte: far above a client that connects
// to send a request, and short, since such connections count against the bound of client
// connections of the whole process.
inline constexpr std::chrono::seconds kFirstRequestTimeout{10};
// Descriptors the server leaves to the rest of the process (database pools, outgoing calls, log
// files): client connections are held below the process's descriptor limit by this many.
inline constexpr size_t kDescriptorReserve = 256;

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
  // Time allowed for a new connection's first request to begin (a TLS one's from the end of its
  // handshake): a connection that never sends anything is closed then. See kFirstRequestTimeout.
  std::chrono::milliseconds first_request_timeout = kFirstRequestTimeout;
  // Time allowed for a request's body once its header was read; a body not complete by then
  // is dropped with its connection.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // Time an answer may go without progress; see kWriteStallTimeout.
  std::chrono::milliseconds write_timeout = kWriteStallTimeout;
  // Bytes of unsent answers one owner may hold, and the process in all; see kUnsentPerOwner.
  size_t unsent_per_owner = kUnsentPerOwner;
  size_t unsent_total = kUnsentTotal;
  // Client connections of every server of the process together beyond which idle ones of any
  // server are closed to make room (those of the source holding the most first, the longest
  // idle first), and a newcomer is refused when none is idle.
  // 0: the process's descriptor limit less kDescriptorReserve.
  size_t max_connections = 0;
  // Set: every connection speaks TLS (the handshake counts against the header time-out).
  std::shared_ptr<TlsContext> tls;
  // The request URI as the line of a request that was not answered shows it (the request lines'
  // own form, secret values hidden); unset: the path alone.
  std::string (*logged_uri)(std::string_view uri) = nullptr;
};

// The body deadline a setting gives: a whole number of seconds above 0, else the default.
std::chrono::milliseconds BodyTimeoutSetting(std::string_view seconds);

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes everything; waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving. A bind failure is returned, not thrown.
  std::expected<void, std::string> Start();
  // Start in two steps, so that a start-up claims its port before it does anything else: Bind
  // takes the address and listens (clients wait in the kernel's queue, nothing is accepted),
  // Serve accepts and serves.
  std::expected<void, std::string> Bind();
  std::expected<void, std::string> Serve();
  // The port actually bound (useful after port 0).
  uint16_t Port() const;
  // Requests waiting for a handler worker.
  size_t Queued() const;

  // The first step of a graceful stop, without waiting: stops accepting and closes every
  // connection that has no request at a handler (idle ones, ones still sending a request). A
  // connection whose request is running keeps it until its answer is written, then closes.
  void BeginStop();
  // Waits until every connection has closed or `until` passes; true when all have.
  bool WaitAnswered(std::chrono::steady_clock::time_point until);
  // Graceful: BeginStop, lets requests in flight be answered within `bound`, then Close.
  void Stop(std::chrono::milliseconds bound);
  // Closes the listener and every connection at once, without waiting for requests; a request
  // whose answer is lost so is named by a line.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace web
