#include "web/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define PORTAL_ADDRESS_SANITIZER 1
#endif
#endif

#include "common/log.h"
#include "common/numbers.h"
#include "web/router.h"
#include "web/websocket_impl.h"
#include "web/tls_context.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const char* ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::New: return "new";
    case ConnState::Active: return "active";
    case ConnState::Idle: return "idle";
    case ConnState::Hijacked: return "hijacked";
    case ConnState::Closed: return "closed";
  }
  return "";
}

namespace {

constexpr size_t kFirstRead = 8192;
// One read of a body. The read buffer never holds more than a head, or than what the parser
// waits to see whole (a chunk-size line, the trailer section), plus one read.
constexpr size_t kBodyRead = 64u << 10;
constexpr size_t kReadBufferLimit = kHeadLimit + kBodyRead;
static_assert(kChunkLineLimit <= kHeadLimit && kTrailerLimit <= kHeadLimit);
// Request bodies of at least this size, once freed, make the next sweep hand free memory back
// to the system: a burst of large bodies must not leave the process at its peak size.
constexpr size_t kTrimAfterBytes = 1u << 20;
// How long the acceptor waits before trying again when accepting fails for want of descriptors
// and no spare one is left: it must not spin on the error.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// After a refusal the rest of what the client sends is read and dropped, up to these bounds,
// before the close: closing on unread bytes resets the connection, and the reset can reach the
// client before it has read the answer.
constexpr size_t kLingerBytes = 1u << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

// Client connections of every server of the process; the bound of each server counts them all,
// since they all draw on the one descriptor table.
std::atomic<size_t> g_open{0};
// Of those, the ones chosen for closing whose close has not yet run.
std::atomic<size_t> g_shedding{0};
// Bytes of request bodies freed since the last sweep.
std::atomic<size_t> g_freed_body_bytes{0};

void NoteFreedBody(size_t capacity) {
  if (capacity >= kTrimAfterBytes / 8) g_freed_body_bytes += capacity;
}

// Hands the allocator's free pages back to the system.
void ReleaseFreeMemory() {
#ifdef PORTAL_ADDRESS_SANITIZER
  __sanitizer_purge_allocator();  // the checked build's allocator keeps free lists of its own
#else
  malloc_trim(0);
#endif
}

// The request parser. Fields go straight into the plain Headers that handlers see, and every
// bound of a head is checked here and reported as a refusal for the connection to answer:
// Beast's own field container throws on a field of 64 KiB, and an exception here would leave
// the I/O thread. The body grows with the bytes that arrive, never with the length announced.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(size_t body_limit) {
    header_limit(kHeadLimit);
    this->body_limit(body_limit);
  }
  ~RequestParser() override { NoteFreedBody(body.capacity()); }

  // Set when the head broke a bound or its framing is refused: the status that answers it.
  unsigned refusal = 0;
  std::string method, target;
  unsigned version = 11;
  bool head_method = false;
  Headers headers;
  std::string body;

 private:
  static beast::string_view TrimBlanks(beast::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }
  void Refuse(unsigned status, beast::error_code& ec) {
    refusal = status;
    ec = bhttp::error::header_limit;
  }
  // A framing the server will not read (or a chunked body's line or trailers over their
  // bound): answered with `status`, and the connection closed.
  void RefuseFraming(unsigned status, beast::error_code& ec) {
    refusal = status;
    ec = bhttp::error::bad_transfer_encoding;
  }
  // Any failure to store is the request's refusal, never an exception out of the parse.
  template <class F>
  void Guard(beast::error_code& ec, F f) {
    try {
      f();
    } catch (const std::exception&) {
      ec = bhttp::error::bad_alloc;
    }
  }
  // A body of announced length gets its room in one piece once its first bytes are here (no
  // trail of outgrown buffers); a chunked one grows as it comes.
  void Append(beast::string_view data, beast::error_code& ec) {
    Guard(ec, [&] {
      if (body.empty() && declared_ > body.capacity()) body.reserve(declared_);
      body.append(data.data(), data.size());
    });
  }

  void on_request_impl(bhttp::verb verb, beast::string_view method_text, beast::string_view tgt, int ver,
                       beast::error_code& ec) override {
    head_method = verb == bhttp::verb::head;
    Guard(ec, [&] { method.assign(method_text.data(), method_text.size()); });
    if (tgt.size() > kURILimit) return Refuse(414, ec);
    Guard(ec, [&] { target.assign(tgt.data(), tgt.size()); });
    version = static_cast<unsigned>(ver);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // Trailer fields are bounded and dropped: a field sent after the body must not pass for
    // one of the head.
    if (is_header_done()) {
      trailer_bytes_ += name.size() + value.size() + 4;
      if (trailer_bytes_ > kTrailerLimit) RefuseFraming(400, ec);
      return;
    }
    if (name.size() > kFieldLimit || value.size() > kFieldLimit) return Refuse(431, ec);
    value = TrimBlanks(value);
    if (f == bhttp::field::content_length) has_length_ = true;
    if (f == bhttp::field::transfer_encoding) {
      // Several fields make one list.
      Guard(ec, [&] {
        if (codings_) codings_->append(",");
        else codings_.emplace();
        codings_->append(value.data(), value.size());
      });
    }
    Guard(ec, [&] { headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size())); });
  }
  // A body is read only as chunked, the one transfer coding the server decodes, and only where
  // no one could read its end elsewhere: a request whose codings do not end in chunked, that
  // also gives a length, or that comes as HTTP/1.0 (which has no transfer codings) is refused
  // (400), as is one with a coding the server does not decode (501). Taken as bodiless, or by
  // its length, its body would be read as the next request.
  void on_header_impl(beast::error_code& ec) override {
    if (!codings_) return;
    if (version < 11 || has_length_) return RefuseFraming(400, ec);
    std::vector<std::string_view> list;
    for (std::string_view rest = *codings_;;) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) list.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (list.empty() || !EqualsIgnoreCase(list.back(), "chunked") || !chunked()) return RefuseFraming(400, ec);
    for (size_t i = 0; i + 1 < list.size(); ++i)
      if (EqualsIgnoreCase(list[i], "chunked")) return RefuseFraming(400, ec);  // chunked twice
    if (list.size() > 1) RefuseFraming(501, ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // An announced length reserves nothing by itself: see Append.
    if (length) declared_ = static_cast<size_t>(std::min<std::uint64_t>(*length, SIZE_MAX));
  }
  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    Append(data, ec);
    return data.size();
  }
  // A line that came whole in one read is held to the bound here; one still coming is held to
  // it by the connection.
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) override {
    if (extensions.size() >= kChunkLineLimit) return RefuseFraming(400, ec);
    // The last chunk's line and the section's closing line end count with the trailers.
    if (size == 0) trailer_bytes_ = extensions.size() + 5;
  }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) override {
    Append(data, ec);
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t declared_ = 0;
  std::optional<std::string> codings_;  // the Transfer-Encoding fields, joined
  bool has_length_ = false;
  size_t trailer_bytes_ = 0;
};

// Answers a client the server will not serve, on a socket it never reads from, and closes it.
void RefuseAtOnce(tcp::socket& s) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";
  beast::error_code ec;
  s.non_blocking(true, ec);
  s.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  s.close(ec);
}

std::string FormatAddr(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  return a.is_v6() ? "[" + host + "]:" + std::to_string(ep.port()) : host + ":" + std::to_string(ep.port());
}

// Formatted once a second per thread, not per response.
const std::string& HttpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = t;
  }
  return text;
}

// What the server keeps of every connection, whatever its stream.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Each runs on the connection's strand.
  virtual void CloseIfIdle() = 0;
  virtual void CloseNow() = 0;
  virtual void CloseIfReadLate(Clock::time_point now) = 0;
  // Runs `f` on the connection's strand.
  virtual void Post(std::function<void()> f) = 0;

  // When the connection last turned idle (waiting for a request without a deadline), 0 while
  // it is not idle. Read by the acceptor to choose whom to close.
  std::atomic<Clock::rep> idle_since{0};
  // Chosen for closing; counted in g_shedding until its close runs.
  std::atomic<bool> shed{false};
};

// The handlers' threads. A worker with nothing to do sleeps at once: a short spin before
// sleeping saved few wake-ups under load and cost the spinning cores more than it saved.
//
// Requests wait in lanes: one for the routes without a WorkerLimit, one per limited route group.
// A lane runs at most its share of workers and holds at most its bound of waiting requests, so
// handlers that block on one slow upstream leave the other workers to everything else, and an
// overload is refused at once instead of queueing without end.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t n, size_t queue_limit) : default_lane_{WorkerLimit{n, queue_limit}} {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() { Join(); }

  // Queues `t` in the lane of `limit` (null: the default lane). False, `t` left as it was, when
  // that lane is full.
  bool Post(const WorkerLimit* limit, Task&& t) {
    {
      std::lock_guard lock(mu_);
      Lane& lane = LaneOf(limit);
      // Counted with the running ones: requests posted faster than workers take them up are
      // not refused while a worker of their lane is free.
      if (lane.queue.size() + lane.running >= lane.limit.running + lane.limit.queued) return false;
      lane.queue.push_back({next_seq_++, std::move(t)});
      ++queued_total_;
    }
    ready_.notify_one();
    return true;
  }

  // Requests waiting for a worker, over all lanes.
  size_t Queued() {
    std::lock_guard lock(mu_);
    return queued_total_;
  }

  // Runs what is queued, then ends the threads.
  void Join() {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  struct Job {
    uint64_t seq;
    Task task;
  };
  struct Lane {
    WorkerLimit limit;
    size_t running = 0;
    std::deque<Job> queue;
    bool Ready() const { return !queue.empty() && running < limit.running; }
  };

  Lane& LaneOf(const WorkerLimit* limit) {
    if (!limit) return default_lane_;
    auto [it, added] = lanes_.try_emplace(limit);
    if (added) it->second.limit = WorkerLimit{std::max<size_t>(limit->running, 1), limit->queued};
    return it->second;
  }

  // The lane whose oldest request may start now and came first; null when none may.
  Lane* Pick() {
    Lane* best = default_lane_.Ready() ? &default_lane_ : nullptr;
    for (auto& [key, lane] : lanes_)
      if (lane.Ready() && (!best || lane.queue.front().seq < best->queue.front().seq)) best = &lane;
    return best;
  }

  void Work() {
    for (;;) {
      Task t;
      Lane* lane = nullptr;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return (lane = Pick()) != nullptr || stop_; });
        // A stop leaves what waits in a full lane to the workers still running that lane.
        if (!lane) return;
        t = std::move(lane->queue.front().task);
        lane->queue.pop_front();
        --queued_total_;
        ++lane->running;
      }
      t();
      std::lock_guard lock(mu_);
      --lane->running;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  Lane default_lane_;
  std::unordered_map<const WorkerLimit*, Lane> lanes_;
  uint64_t next_seq_ = 0;
  size_t queued_total_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// An I/O thread. Every step is written not to throw; should one throw all the same, the
// connection it served is lost (its destructor closes it) and the thread serves on.
static void RunIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      common::log::Error("I/O step failed: ", e.what());
    } catch (...) {
      common::log::Error("I/O step failed");
    }
  }
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        router(RouterOf(opts.handler)),
        iocs(MakeContexts(opts.io_threads)),
        acceptor(*iocs[0]),
        sweep(*iocs[0]),
        accept_retry(*iocs[0]),
        workers(opts.workers ? opts.workers : 1, opts.queue_limit) {}

  // One context per I/O thread, each run by its thread alone: a connection lives on one
  // context, so its steps need no strand and a thread rarely wakes another.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(size_t n) {
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  // A router's handler lets the server route on the I/O thread and hand only blocking
  // handlers to the workers.
  static const Router* RouterOf(const Handler& h) {
    auto* rh = h.target<RouterHandler>();
    return rh ? &rh->router() : nullptr;
  }

  ServerOptions opts;
  const Router* router;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  asio::steady_timer sweep;
  asio::steady_timer accept_retry;
  // Connections of the whole process beyond which idle ones are closed (see ServerOptions).
  size_t max_connections = SIZE_MAX;
  // Held open so that, with the descriptor table full, one pending client can still be
  // accepted and answered. Touched on the acceptor's thread only.
  int spare_fd = -1;
  WorkerPool workers;
  std::vector<std::thread> io_threads;
  uint16_t port = 0;
  size_t next_ioc = 0;  // the acceptor's round robin; touched by its handler only

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable drained;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  // Connections taken over as WebSockets: they leave `conns` and end with the server.
  std::mutex ws_mu;
  std::vector<std::weak_ptr<WebSocket::Impl>> websockets;
  bool websockets_closed = false;  // under ws_mu: a socket taken over from now on is closed at once

  // A failing hook costs its report, never the connection or the I/O thread.
  void Report(const std::string& addr, ConnState s) {
    if (!opts.on_state) return;
    try {
      opts.on_state(addr, s);
    } catch (const std::exception& e) {
      common::log::Error("connection state hook failed: ", e.what());
    } catch (...) {
      common::log::Error("connection state hook failed");
    }
  }
  void Register(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
    ++g_open;
  }
  void Unregister(ConnBase* c) {
    std::lock_guard lock(mu);
    if (conns.erase(c) == 0) return;
    --g_open;
    if (c->shed.exchange(false)) --g_shedding;
    if (conns.empty()) drained.notify_all();
  }
  // Connections open in the process, less those already on their way out.
  static size_t OpenConnections() {
    size_t open = g_open, leaving = g_shedding;
    return open > leaving ? open - leaving : 0;
  }
  template <class F>
  void ForEachConn(F f) {
    std::vector<std::shared_ptr<ConnBase>> live;
    {
      std::lock_guard lock(mu);
      for (auto& [p, w] : conns)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) f(c);
  }

  // On the socket's I/O thread, right after its handshake started. A pending read or handshake
  // holds its socket and the socket the server: every one must be closed when the server closes,
  // or neither is ever freed.
  void AddWebSocket(const std::weak_ptr<WebSocket::Impl>& weak) {
    std::unique_lock lock(ws_mu);
    if (websockets_closed) {
      lock.unlock();
      if (auto ws = weak.lock()) detail::Shut(*ws);
      return;
    }
    std::erase_if(websockets, [](const auto& w) { return w.expired(); });
    websockets.push_back(weak);
  }
  void CloseWebSockets() {
    std::vector<std::shared_ptr<WebSocket::Impl>> live;
    {
      std::lock_guard lock(ws_mu);
      websockets_closed = true;
      for (auto& w : websockets)
        if (auto ws = w.lock()) live.push_back(std::move(ws));
      websockets.clear();
    }
    for (auto& ws : live) detail::CloseAndWait(*ws);
  }

  void Accept();
  void OnAccepted(tcp::socket s);
  void OutOfDescriptors();
  size_t ShedIdle(size_t n);
  // How many idle connections one pass closes: a small share of the bound, so that a flood of
  // newcomers does not cost a scan of every connection each.
  size_t ShedBatch() const { return std::clamp<size_t>(max_connections / 32, 1, 256); }
  void Sweep();
  void CloseAcceptor();
};

namespace {

// One client connection. `Stream` is the plain socket today; a TLS stream adds a handshake
// before the first read and nothing else changes.
template <class Stream>
class Connection : public ConnBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(std::shared_ptr<Server::Impl> srv, Stream stream)
      : srv_(std::move(srv)), stream_(std::move(stream)) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).remote_endpoint(ec);
    remote_ = ec ? std::string() : FormatAddr(ep);
  }
  // Only reached without a close when a step on the I/O thread failed by an exception: the
  // registry and the state hook still learn of the end.
  ~Connection() override {
    if (closed_.exchange(true)) return;
    SetState(ConnState::Closed);
    srv_->Unregister(this);
  }

  // Called on the acceptor's thread, before the connection's own context touches it.
  void Run() {
    SetState(ConnState::New);
    srv_->Register(this->shared_from_this());
    asio::post(Executor(), [self = this->shared_from_this()] { self->Start(); });
  }

  void CloseIfIdle() override {
    std::lock_guard lock(hold_mu_);  // a worker sets Idle on a plain connection
    if (state_ == ConnState::New || state_ == ConnState::Idle) return CloseLocked();
    // Chosen while idle, busy again by now: it stays.
    if (shed.exchange(false)) --g_shedding;
  }
  void CloseNow() override { Close(); }
  void CloseIfReadLate(Clock::time_point now) override {
    auto d = read_deadline_.load();
    if (d != 0 && now.time_since_epoch().count() > d) Close();
  }

  void Post(std::function<void()> f) override { asio::post(Executor(), std::move(f)); }
  auto Executor() { return beast::get_lowest_layer(stream_).get_executor(); }

 private:
  void SetState(ConnState s) {
    state_ = s;
    idle_since = s == ConnState::New || s == ConnState::Idle ? Clock::now().time_since_epoch().count() : 0;
    srv_->Report(remote_, s);
  }

  // A TLS connection shakes hands first, within the header time-out.
  void Start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      beast::error_code ec;
      stream_.non_blocking(true, ec);  // a worker's write must never wait for a slow reader
      if (ec) return Close();
      WaitForRequest();
    } else {
      read_deadline_ = (Clock::now() + srv_->opts.header_timeout).time_since_epoch().count();
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        self->read_deadline_ = 0;
        if (ec || self->closed_) {
          if (!ec) return;
          common::log::Debug("TLS handshake failed, ip: ", self->remote_, ": ", ec.message());
          return self->Close();
        }
        self->WaitForRequest();
      });
    }
  }

  // Waits for the first bytes of the next request without a deadline: an idle keep-alive
  // connection may stay as long as the client likes. A plain connection waits for readability
  // with no buffer, so an idle one holds no read buffer or parsed request (thousands of idle
  // keep-alive connections cost little); a TLS stream may hold decrypted bytes already and
  // reads at once.
  void WaitForRequest() {
    if (closed_) return;
    if (buffer_.size() > 0) return ReadHeader();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      buffer_.shrink_to_fit();
      stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return self->Close();
        self->ReadFirstBytes();
      });
      return;
    }
    ReadFirstBytes();
  }

  void ReadFirstBytes() {
    stream_.async_read_some(
        buffer_.prepare(kFirstRead), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
          // Nothing to read: the peer closed without sending a request.
          if (ec || n == 0 || self->closed_) return self->Close();
          self->buffer_.commit(n);
          self->ReadHeader();
        });
  }

  void ReadHeader() {
    SetState(ConnState::Active);
    parser_.emplace(srv_->opts.body_limit);
    read_deadline_ = (Clock::now() + srv_->opts.header_timeout).time_since_epoch().count();
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               self->read_deadline_ = 0;
                               self->OnHeader(ec);
                             });
  }

  // The answer to a head over its bounds: a request line that alone passes them is a target too
  // long, anything else fields too large.
  void RefuseHead() {
    unsigned status = parser_->refusal;
    if (status == 0) status = parser_->method.empty() ? 414 : 431;
    if (status == 414) return Refuse(414, "414 URI Too Long");
    Refuse(431, "431 Request Header Fields Too Large");
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return Close();
      if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
      if (ec == bhttp::error::header_limit) return RefuseHead();
      if (parser_->refusal == 501) return Refuse(501, "501 Not Implemented");
      return Refuse(400, "400 Bad Request");
    }
    if (auto len = parser_->content_length(); len && *len > srv_->opts.body_limit)
      return Refuse(413, "413 Request Entity Too Large");
    // A body has its own deadline, as a head has: one that never ends is dropped with all it
    // has made the server hold.
    read_deadline_ = (Clock::now() + srv_->opts.body_timeout).time_since_epoch().count();
    if (EqualsIgnoreCase(parser_->headers.Get("Expect"), "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, parser_->version);
      return bhttp::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  // Parses what the buffer holds and reads on until the body is whole. What the parser leaves
  // in the buffer is what it must see whole before going on (a chunk-size line, the last
  // chunk's line with the trailers); that is held to its bound, so a line that never ends costs
  // no more than the bound.
  void ReadBody() {
    beast::error_code ec;
    parser_->eager(true);
    while (!parser_->is_done() && buffer_.size() > 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec) break;
    }
    if (parser_->is_done()) return Dispatch();
    if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
    if (ec && ec != bhttp::error::need_more) return Refuse(400, "400 Bad Request");
    if (Pending().size() > PendingLimit()) return Refuse(400, "400 Bad Request");
    const size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return Refuse(400, "400 Bad Request");
    stream_.async_read_some(buffer_.prepare(std::min(room, kBodyRead)),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->closed_) return self->parser_.reset();
                              self->buffer_.commit(n);
                              // The client ended its side with the body unfinished.
                              if (ec == asio::error::eof) return self->Refuse(400, "400 Bad Request");
                              if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
                                return self->Close();
                              if (ec) return self->Refuse(400, "400 Bad Request");
                              self->ReadBody();
                            });
  }

  // What the parser waits to see whole, without the end of the chunk before it and the
  // first half of the line end after it.
  std::string_view Pending() const {
    std::string_view s(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (s.starts_with("\r\n")) s.remove_prefix(2);
    if (s.ends_with('\r')) s.remove_suffix(1);
    return s;
  }
  // The last chunk (a size of zeros, ended) is followed by the trailer section.
  size_t PendingLimit() const {
    std::string_view s = Pending();
    const size_t zeros = s.find_first_not_of('0');
    const bool last = zeros != 0 && zeros != std::string_view::npos && !std::isxdigit(static_cast<unsigned char>(s[zeros]));
    return last ? kTrailerLimit : kChunkLineLimit;
  }

  struct Call;

  // A WebSocket upgrade takes over here: a handler that hijacks gets the stream (and what is
  // left in `buffer_`), the connection reports ConnState::Hijacked and leaves the registry.
  void Dispatch() {
    read_deadline_ = 0;
    RequestParser& p = *parser_;
    auto call = std::make_unique<Call>(
        Request(std::move(p.method), std::move(p.target), std::move(p.headers), std::move(p.body), remote_));
    call->head = p.head_method;
    call->keep = p.keep_alive();
    call->version = p.version;
    parser_.reset();
    // Counted, not parsed: a request with more pairs than any route reads is refused before a
    // handler could build them.
    if (call->req.TooManyParams()) {
      common::log::Debug("Too many parameters, request refused: ", call->req.Path());
      return Refuse(400, "400 Bad Request", call->head);
    }

    // Requests that reach no route are answered here; everything else may block and goes to
    // the workers.
    const Handler* handler = &srv_->opts.handler;
    const WorkerLimit* limit = nullptr;
    if (srv_->router) {
      bool may_block = true;
      try {
        handler = srv_->router->Resolve(call->w, call->req, may_block, &limit);
      } catch (const std::exception& e) {
        Fail(*call, e.what());
        return WriteResponse(std::move(call->res), call->keep);
      }
      if (!may_block) {
        Answer(handler, *call, srv_->stopping);
        return WriteResponse(std::move(call->res), call->keep);
      }
    }
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      call->w.SetHijacker(Hijacker());
      std::lock_guard lock(hold_mu_);
      on_worker_ = true;
    }
    const Call* waiting = call.get();
    WorkerPool::Task task = [self = this->shared_from_this(), call = std::move(call), handler]() mutable {
      Answer(handler, *call, self->srv_->stopping);
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        self->FinishOnWorker(*call);
      } else {
        asio::post(self->Executor(), [self, call = std::move(call)]() mutable {
          self->WriteResponse(std::move(call->res), call->keep);
        });
      }
    };
    if (!srv_->workers.Post(limit, std::move(task))) {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        std::lock_guard lock(hold_mu_);
        on_worker_ = false;
      }
      common::log::Warning("Server busy, request refused: ", waiting->req.Path());
      Refuse(503, "503 Service Unavailable", waiting->head);
    }
  }

  // Runs on the worker that answered a plain connection: writes the answer as far as the
  // socket takes it without waiting and, when all of it went, waits for the next request from
  // here, so a matched request costs the I/O thread no second wake-up. The rest of an answer
  // the socket does not take at once goes back to the I/O thread, since a slow reader must not
  // hold a worker. A close that came while the handler ran only shut the socket down (the
  // worker held it); the descriptor is closed here.
  void FinishOnWorker(Call& call) {
    std::lock_guard lock(hold_mu_);
    on_worker_ = false;
    auto& sock = beast::get_lowest_layer(stream_);
    if (closed_) {
      beast::error_code ignore;
      sock.close(ignore);  // a no-op when the stream went to a WebSocket
      return;
    }
    res_ = std::move(call.res);
    serializer_.emplace(res_);
    beast::error_code ec;
    while (!ec && !serializer_->is_done()) bhttp::write_some(stream_, *serializer_, ec);
    if (ec == asio::error::would_block) {
      asio::post(Executor(), [self = this->shared_from_this(), keep = call.keep] { self->WriteRest(keep); });
      return;
    }
    serializer_.reset();
    res_ = {};
    if (ec || !call.keep || srv_->stopping) return CloseLocked();
    SetState(ConnState::Idle);
    // Bytes of a next request read with this one are parsed on the I/O thread.
    if (buffer_.size() > 0) {
      asio::post(Executor(), [self = this->shared_from_this()] { self->WaitForRequest(); });
    } else {
      WaitForRequest();
    }
  }

  // The rest of an answer a worker began, on the I/O thread.
  void WriteRest(bool keep) {
    if (closed_) return;
    bhttp::async_write(stream_, *serializer_, [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
      self->serializer_.reset();
      self->Written(ec, keep);
    });
  }

  // Runs on a worker: hands the connection to a WebSocket on its I/O thread and waits for the
  // handshake answer. The response the worker then hands back finds the connection closed.
  ResponseWriter::Hijacker Hijacker() {
    return [weak = this->weak_from_this()](const Request& req, const Headers& responseHeader,
                                           const WebSocketOptions& options)
               -> std::expected<std::shared_ptr<WebSocket>, std::string> {
      auto self = weak.lock();
      if (!self) return std::unexpected("connection closed");
      using R = std::expected<std::shared_ptr<WebSocket>, std::string>;
      auto p = std::make_shared<std::promise<R>>();
      auto f = p->get_future();
      asio::post(self->Executor(), [self, p, &req, &responseHeader, &options] {
        if (self->closed_) return p->set_value(std::unexpected("connection closed"));
        self->closed_ = true;
        self->read_deadline_ = 0;
        beast::error_code ignore;
        beast::get_lowest_layer(self->stream_).non_blocking(false, ignore);
        self->SetState(ConnState::Hijacked);
        self->srv_->Unregister(self.get());
        auto srv = self->srv_;
        // The socket's blocking work goes to the workers, and no longer once the server stops.
        detail::Offload offload = [weak = std::weak_ptr(srv), lane = options.blocking_workers](auto& task) {
          auto s = weak.lock();
          return s && !s->stopping && s->workers.Post(lane, std::move(task));
        };
        try {
          srv->AddWebSocket(detail::AcceptWebSocket(std::move(self->stream_), srv, self->remote_, req,
                                                    responseHeader, options,
                                                    [p](R result) { p->set_value(std::move(result)); },
                                                    std::move(offload)));
        } catch (const std::exception& e) {
          // The stream went with the failed take-over and is closed; the worker hears of it.
          try {
            p->set_value(std::unexpected(std::string("websocket: ") + e.what()));
          } catch (const std::future_error&) {
          }
        }
      });
      try {
        return f.get();
      } catch (const std::future_error&) {
        return std::unexpected("connection closed");
      }
    };
  }

  // One request on its way through a handler.
  struct Call {
    explicit Call(Request r) : req(std::move(r)) {}
    ~Call() { NoteFreedBody(req.Body().capacity()); }
    Request req;
    ResponseWriter w;
    bhttp::response<bhttp::string_body> res;
    bool head = false;
    bool keep = true;
    unsigned version = 11;
  };

  // Runs `handler` (null: the answer is already in the writer) and builds the response.
  static void Answer(const Handler* handler, Call& c, const std::atomic<bool>& stopping) {
    c.res.version(c.version);
    try {
      if (handler) (*handler)(c.w, c.req);
      Build(c.res, c.w, c.head);
      if (EqualsIgnoreCase(std::string_view(c.res[bhttp::field::connection]), "close")) c.keep = false;
    } catch (const std::exception& e) {
      Fail(c, e.what());
    } catch (...) {
      Fail(c, "unknown exception");
    }
    if (stopping) c.keep = false;  // read after the handler: a stop may come while it runs
    c.res.keep_alive(c.keep);
  }

  static void Fail(Call& c, std::string_view what) {
    common::log::Error("handler failed: ", what, ", url: ", c.req.Path());
    c.res = {};
    c.res.version(c.version);
    c.res.result(500);
    c.res.set(bhttp::field::date, HttpDate());
    c.res.content_length(0);
    c.keep = false;
    c.res.keep_alive(false);
  }

  static void Build(bhttp::response<bhttp::string_body>& res, const ResponseWriter& w, bool head) {
    int status = w.Status();
    res.result(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u);
    Headers final_headers = w.FinalHeaders();
    for (const auto& [name, value] : final_headers.All()) {
      if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
      res.insert(name, value);
    }
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());
    res.content_length(w.Body().size());
    if (!head) res.body() = w.Body();
  }

  void WriteResponse(bhttp::response<bhttp::string_body>&& res, bool keep) {
    if (closed_) return;
    res_ = std::move(res);
    bhttp::async_write(stream_, res_, [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
      self->Written(ec, keep);
    });
  }

  // After an answer went out on the I/O thread: the next request, or the close.
  void Written(beast::error_code ec, bool keep) {
    res_ = {};  // an idle connection keeps no answer
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (!ec && refused_) return Linger();
    }
    if (ec || !keep || srv_->stopping) return Close();
    SetState(ConnState::Idle);
    WaitForRequest();
  }

  void Linger() {
    beast::error_code ignore;
    stream_.shutdown(tcp::socket::shutdown_send, ignore);
    read_deadline_ = (Clock::now() + kLingerTime).time_since_epoch().count();
    buffer_.clear();
    Drain(0);
  }
  void Drain(size_t dropped) {
    if (closed_) return;
    stream_.async_read_some(buffer_.prepare(16384), [self = this->shared_from_this(), dropped](beast::error_code ec, size_t n) {
      if (ec || self->closed_ || dropped + n > kLingerBytes) return self->Close();
      self->Drain(dropped + n);
    });
  }

  // Answers a request that never reaches a handler, then closes. The answer to HEAD has the
  // length of its text but not the text.
  void Refuse(unsigned status, std::string body) { Refuse(status, std::move(body), parser_ && parser_->head_method); }
  void Refuse(unsigned status, std::string body, bool head) {
    refused_ = true;
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, HttpDate());
    res.content_length(body.size());
    if (!head) res.body() = std::move(body);
    res.keep_alive(false);
    WriteResponse(std::move(res), false);
  }

  // The single exit of every connection.
  void Close() {
    std::lock_guard lock(hold_mu_);
    CloseLocked();
  }

  // With `hold_mu_` held. While a worker holds the socket it is only shut
  // down: the peer sees the close at once, and the worker closes the descriptor when its handler
  // returns, so the descriptor is never closed under its write.
  void CloseLocked() {
    if (closed_) return;
    closed_ = true;
    read_deadline_ = 0;
    auto& sock = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    if (!on_worker_) sock.close(ec);
    SetState(ConnState::Closed);
    srv_->Unregister(this);
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<RequestParser> parser_;
  bhttp::response<bhttp::string_body> res_;  // the one being written
  // A worker's answer in writing: the I/O thread goes on with what the socket did not take.
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  ConnState state_ = ConnState::New;
  bool refused_ = false;  // the answer being written is a refusal
  std::atomic<bool> closed_{false};
  // A plain connection's socket belongs to the worker from dispatch until its answer is written
  // or handed back; `hold_mu_` orders that hand-over with a close from the I/O thread.
  std::mutex hold_mu_;
  bool on_worker_ = false;
  // Read by the sweep; 0: not reading a head or a body.
  std::atomic<Clock::rep> read_deadline_{0};
};

}  // namespace

void Server::Impl::Accept() {
  asio::io_context& ioc = *iocs[next_ioc];
  next_ioc = (next_ioc + 1) % iocs.size();
  acceptor.async_accept(ioc, [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
      return self->OutOfDescriptors();
    if (!ec) {
      if (self->stopping) {
        beast::error_code ignore;
        s.close(ignore);
        return;
      }
      // A newcomer that cannot be set up is lost alone; the listener goes on accepting.
      try {
        self->OnAccepted(std::move(s));
      } catch (const std::exception& e) {
        common::log::Error("connection not set up: ", e.what());
      }
    }
    self->Accept();
  });
}

void Server::Impl::OnAccepted(tcp::socket s) {
  // Near the limit the oldest idle connections make room; with none idle the newcomer is
  // told so at once rather than left to wait.
  if (OpenConnections() >= max_connections && ShedIdle(ShedBatch()) == 0) {
    beast::error_code ec;
    auto peer = s.remote_endpoint(ec);
    common::log::Warning("Too many connections, refused: ", ec ? std::string() : FormatAddr(peer));
    if (opts.tls) {
      beast::error_code ignore;
      s.close(ignore);
    } else {
      RefuseAtOnce(s);
    }
    return;
  }
  if (opts.tls) {
    using TlsStream = asio::ssl::stream<tcp::socket>;
    std::make_shared<Connection<TlsStream>>(shared_from_this(), TlsStream(std::move(s), opts.tls->ctx))->Run();
  } else {
    std::make_shared<Connection<tcp::socket>>(shared_from_this(), std::move(s))->Run();
  }
}

// The descriptor table is full: idle connections make room, and the spare descriptor lets the
// waiting client in to be answered instead of hanging in the backlog.
void Server::Impl::OutOfDescriptors() {
  const size_t shed = ShedIdle(ShedBatch());
  common::log::Warning("Out of file descriptors; closing ", shed, " idle connections");
  if (spare_fd < 0) {
    // Nothing to answer with: try again once the closes had their moment.
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Accept();
    });
    return;
  }
  ::close(spare_fd);
  spare_fd = -1;
  tcp::socket s(*iocs[0]);
  beast::error_code ec;
  acceptor.accept(s, ec);
  if (!ec) RefuseAtOnce(s);
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Accept();
}

// Chooses up to `n` of the longest idle connections of this server and closes them on their
// own threads; returns how many were chosen.
size_t Server::Impl::ShedIdle(size_t n) {
  std::vector<std::pair<Clock::rep, std::shared_ptr<ConnBase>>> idle;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : conns) {
      if (p->idle_since == 0 || p->shed) continue;
      if (auto c = w.lock()) idle.emplace_back(c->idle_since.load(), std::move(c));
    }
  }
  n = std::min(n, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t chosen = 0;
  for (size_t i = 0; i < n; ++i) {
    auto& c = idle[i].second;
    if (c->shed.exchange(true)) continue;
    ++g_shedding;
    ++chosen;
    c->Post([c] { c->CloseIfIdle(); });
  }
  return chosen;
}

// One coarse pass a second instead of a timer per read.
void Server::Impl::Sweep() {
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    auto now = Clock::now();
    self->ForEachConn([&](const std::shared_ptr<ConnBase>& c) { c->Post([c, now] { c->CloseIfReadLate(now); }); });
    // Large bodies freed since the last pass: their pages go back to the system now, not
    // whenever the allocator would see fit.
    if (g_freed_body_bytes.load() >= kTrimAfterBytes) {
      g_freed_body_bytes = 0;
      ReleaseFreeMemory();
    }
    if (self->spare_fd < 0) self->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    self->Sweep();
  });
}

void Server::Impl::CloseAcceptor() {
  if (io_threads.empty()) {
    beast::error_code ec;
    acceptor.close(ec);
    return;
  }
  std::promise<void> done;
  asio::post(acceptor.get_executor(), [&] {
    beast::error_code ec;
    acceptor.close(ec);
    sweep.cancel();
    accept_retry.cancel();
    done.set_value();
  });
  done.get_future().wait();
}

std::chrono::milliseconds BodyTimeoutSetting(std::string_view seconds) {
  auto n = common::ParseInt64(seconds);
  // A day is far past any body worth waiting for, and keeps the deadline's arithmetic small.
  if (!n || *n <= 0 || *n > 86400) return ServerOptions{}.body_timeout;
  return std::chrono::seconds(*n);
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() {
  Close();
  impl_->workers.Join();
  impl_->work.clear();
  for (auto& ioc : impl_->iocs) ioc->stop();
  for (auto& t : impl_->io_threads) t.join();
  // What the stop left queued (the aborted waits of the connections just closed, the aborted
  // accept) holds its connection, and the connection the server: run it out, or the server and
  // its contexts keep each other alive.
  for (auto& ioc : impl_->iocs) {
    ioc->restart();
    ioc->poll();
  }
  if (impl_->spare_fd >= 0) ::close(impl_->spare_fd);
}

std::expected<void, std::string> Server::Start() {
  if (auto bound = Bind(); !bound) return bound;
  return Serve();
}

std::expected<void, std::string> Server::Bind() {
  Impl& s = *impl_;
  if (!s.io_threads.empty() || s.acceptor.is_open()) return std::unexpected("server already started");
  std::string port = s.opts.port.empty() ? "0" : s.opts.port;
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (s.opts.host.empty()) {
    endpoints = {tcp::endpoint(tcp::v6(), 0), tcp::endpoint(tcp::v4(), 0)};
    tcp::resolver resolver(*s.iocs[0]);
    auto found = resolver.resolve("0.0.0.0", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || found.empty()) return std::unexpected("listen tcp :" + s.opts.port + ": " + (ec ? ec.message() : "no address"));
    for (auto& e : endpoints) e.port(found.begin()->endpoint().port());
  } else {
    tcp::resolver resolver(*s.iocs[0]);
    auto found = resolver.resolve(s.opts.host, port, tcp::resolver::passive, ec);
    if (ec) return std::unexpected("listen tcp " + s.opts.host + ":" + s.opts.port + ": " + ec.message());
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  std::string last_error = "no address";
  for (const auto& ep : endpoints) {
    beast::error_code err;
    s.acceptor.open(ep.protocol(), err);
    if (!err && ep.address().is_v6() && s.opts.host.empty()) s.acceptor.set_option(asio::ip::v6_only(false), err);
    if (!err) s.acceptor.set_option(asio::socket_base::reuse_address(true), err);
    if (!err) s.acceptor.bind(ep, err);
    if (!err) s.acceptor.listen(asio::socket_base::max_listen_connections, err);
    if (!err) {
      s.port = s.acceptor.local_endpoint().port();
      last_error.clear();
      break;
    }
    last_error = err.message();
    beast::error_code ignore;
    s.acceptor.close(ignore);
  }
  if (!last_error.empty())
    return std::unexpected("listen tcp " + s.opts.host + ":" + s.opts.port + ": " + last_error);
  return {};
}

std::expected<void, std::string> Server::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open() || !s.io_threads.empty()) return std::unexpected("server not bound");
  s.max_connections = s.opts.max_connections;
  if (s.max_connections == 0) {
    rlimit lim{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
    const size_t fds = known ? static_cast<size_t>(lim.rlim_cur) : SIZE_MAX;
    // A table too small for the reserve still leaves half of it to clients.
    s.max_connections = fds == SIZE_MAX ? SIZE_MAX : fds > 2 * kDescriptorReserve ? fds - kDescriptorReserve : fds / 2;
  }
  beast::error_code ignore;
  s.acceptor.non_blocking(true, ignore);  // the spare descriptor's accept must never wait
  s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  for (auto& ioc : s.iocs) s.work.push_back(asio::make_work_guard(*ioc));
  s.Accept();
  s.Sweep();
  for (auto& ioc : s.iocs) s.io_threads.emplace_back([&ioc = *ioc] { RunIo(ioc); });
  return {};
}

uint16_t Server::Port() const { return impl_->port; }
size_t Server::Queued() const { return impl_->workers.Queued(); }

void Server::Stop(std::chrono::milliseconds bound) {
  Impl& s = *impl_;
  s.stopping = true;
  s.CloseAcceptor();
  s.ForEachConn([](const std::shared_ptr<ConnBase>& c) { c->Post([c] { c->CloseIfIdle(); }); });
  if (!s.io_threads.empty()) s.CloseWebSockets();  // a chat has no request in flight to wait for
  {
    std::unique_lock lock(s.mu);
    s.drained.wait_for(lock, bound, [&] { return s.conns.empty(); });
  }
  Close();
}

void Server::Close() {
  Impl& s = *impl_;
  s.stopping = true;
  s.CloseAcceptor();
  if (!s.io_threads.empty()) s.CloseWebSockets();
  s.ForEachConn([](const std::shared_ptr<ConnBase>& c) { c->Post([c] { c->CloseNow(); }); });
  if (s.io_threads.empty()) return;
  // The strands run only short I/O steps, so the closes land at once.
  std::unique_lock lock(s.mu);
  s.drained.wait_for(lock, std::chrono::seconds(5), [&] { return s.conns.empty(); });
}

}  // namespace web
