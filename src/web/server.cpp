#include "web/server.h"

#include <atomic>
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

#include "common/log.h"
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

constexpr size_t kHeaderLimit = 1u << 20;
constexpr size_t kFirstRead = 8192;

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
  virtual void CloseIfHeaderLate(Clock::time_point now) = 0;
  // Runs `f` on the connection's strand.
  virtual void Post(std::function<void()> f) = 0;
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

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        router(RouterOf(opts.handler)),
        iocs(MakeContexts(opts.io_threads)),
        acceptor(*iocs[0]),
        sweep(*iocs[0]),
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
  std::vector<std::weak_ptr<WebSocket>> websockets;

  void Report(const std::string& addr, ConnState s) {
    if (opts.on_state) opts.on_state(addr, s);
  }
  void Register(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }
  void Unregister(ConnBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (conns.empty()) drained.notify_all();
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

  void AddWebSocket(const std::shared_ptr<WebSocket>& ws) {
    std::lock_guard lock(ws_mu);
    std::erase_if(websockets, [](const auto& w) { return w.expired(); });
    websockets.push_back(ws);
  }
  void CloseWebSockets() {
    std::vector<std::shared_ptr<WebSocket>> live;
    {
      std::lock_guard lock(ws_mu);
      for (auto& w : websockets)
        if (auto ws = w.lock()) live.push_back(std::move(ws));
      websockets.clear();
    }
    for (auto& ws : live) detail::CloseAndWait(*ws);
  }

  void Accept();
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

  // Called on the acceptor's thread, before the connection's own context touches it.
  void Run() {
    SetState(ConnState::New);
    srv_->Register(this->shared_from_this());
    asio::post(Executor(), [self = this->shared_from_this()] { self->Start(); });
  }

  void CloseIfIdle() override {
    std::lock_guard lock(hold_mu_);  // a worker sets Idle on a plain connection
    if (state_ == ConnState::New || state_ == ConnState::Idle) CloseLocked();
  }
  void CloseNow() override { Close(); }
  void CloseIfHeaderLate(Clock::time_point now) override {
    auto d = header_deadline_.load();
    if (d != 0 && now.time_since_epoch().count() > d) Close();
  }

  void Post(std::function<void()> f) override { asio::post(Executor(), std::move(f)); }
  auto Executor() { return beast::get_lowest_layer(stream_).get_executor(); }

 private:
  void SetState(ConnState s) {
    state_ = s;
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
      header_deadline_ = (Clock::now() + srv_->opts.header_timeout).time_since_epoch().count();
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        self->header_deadline_ = 0;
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
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(srv_->opts.body_limit);
    header_deadline_ = (Clock::now() + srv_->opts.header_timeout).time_since_epoch().count();
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, size_t) {
                               self->header_deadline_ = 0;
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return Close();
      if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
      return Refuse(400, "400 Bad Request");
    }
    auto& req = parser_->get();
    if (auto len = parser_->content_length(); len && *len > srv_->opts.body_limit)
      return Refuse(413, "413 Request Entity Too Large");
    if (EqualsIgnoreCase(std::string_view(req[bhttp::field::expect]), "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      return bhttp::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();  // no body, or all of it came with the header
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (ec == bhttp::error::body_limit) return self->Refuse(413, "413 Request Entity Too Large");
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return self->Close();
      if (ec) return self->Refuse(400, "400 Bad Request");
      self->Dispatch();
    });
  }

  struct Call;

  // A WebSocket upgrade takes over here: a handler that hijacks gets the stream (and what is
  // left in `buffer_`), the connection reports ConnState::Hijacked and leaves the registry.
  void Dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    Headers headers;
    for (const auto& f : msg) headers.Add(std::string(f.name_string()), std::string(f.value()));
    auto call = std::make_unique<Call>(Request(std::string(msg.method_string()), std::string(msg.target()),
                                               std::move(headers), std::move(msg.body()), remote_));
    call->head = msg.method() == bhttp::verb::head;
    call->keep = msg.keep_alive();
    call->version = msg.version();

    // Requests that reach no route are answered here; everything else may block and goes to
    // the workers.
    const Handler* handler = &srv_->opts.handler;
    const WorkerLimit* limit = nullptr;
    if (srv_->router) {
      bool may_block = true;
      try {
        handler = srv_->router->Resolve(call->w, call->req, may_block, &limit);
      } catch (const std::exception& e) {
        Fail(*call, e);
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
      Refuse(503, "503 Service Unavailable");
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
        self->header_deadline_ = 0;
        beast::error_code ignore;
        beast::get_lowest_layer(self->stream_).non_blocking(false, ignore);
        self->SetState(ConnState::Hijacked);
        self->srv_->Unregister(self.get());
        auto srv = self->srv_;
        detail::AcceptWebSocket(std::move(self->stream_), srv, self->remote_, req, responseHeader, options,
                                [p, srv](R result) {
                                  if (result) srv->AddWebSocket(*result);
                                  p->set_value(std::move(result));
                                });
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
      Fail(c, e);
    }
    if (stopping) c.keep = false;  // read after the handler: a stop may come while it runs
    c.res.keep_alive(c.keep);
  }

  static void Fail(Call& c, const std::exception& e) {
    common::log::Error("handler failed: ", e.what(), ", url: ", c.req.Path());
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
    if (ec || !keep || srv_->stopping) return Close();
    SetState(ConnState::Idle);
    WaitForRequest();
  }

  // Answers a request that never reaches a handler, then closes.
  void Refuse(unsigned status, std::string body) {
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, HttpDate());
    res.body() = std::move(body);
    res.prepare_payload();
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
    header_deadline_ = 0;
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
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;  // the one being written
  // A worker's answer in writing: the I/O thread goes on with what the socket did not take.
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  ConnState state_ = ConnState::New;
  std::atomic<bool> closed_{false};
  // A plain connection's socket belongs to the worker from dispatch until its answer is written
  // or handed back; `hold_mu_` orders that hand-over with a close from the I/O thread.
  std::mutex hold_mu_;
  bool on_worker_ = false;
  std::atomic<Clock::rep> header_deadline_{0};  // read by the sweep; 0: not reading a header
};

}  // namespace

void Server::Impl::Accept() {
  asio::io_context& ioc = *iocs[next_ioc];
  next_ioc = (next_ioc + 1) % iocs.size();
  acceptor.async_accept(ioc, [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      if (self->stopping) {
        beast::error_code ignore;
        s.close(ignore);
        return;
      }
      if (self->opts.tls) {
        using TlsStream = asio::ssl::stream<tcp::socket>;
        std::make_shared<Connection<TlsStream>>(self, TlsStream(std::move(s), self->opts.tls->ctx))->Run();
      } else {
        std::make_shared<Connection<tcp::socket>>(self, std::move(s))->Run();
      }
    }
    self->Accept();
  });
}

// One coarse pass a second instead of a timer per read.
void Server::Impl::Sweep() {
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    auto now = Clock::now();
    self->ForEachConn([&](const std::shared_ptr<ConnBase>& c) { c->Post([c, now] { c->CloseIfHeaderLate(now); }); });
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
    done.set_value();
  });
  done.get_future().wait();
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
}

std::expected<void, std::string> Server::Start() {
  Impl& s = *impl_;
  if (!s.io_threads.empty()) return std::unexpected("server already started");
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

  for (auto& ioc : s.iocs) s.work.push_back(asio::make_work_guard(*ioc));
  s.Accept();
  s.Sweep();
  for (auto& ioc : s.iocs) s.io_threads.emplace_back([&ioc = *ioc] { ioc.run(); });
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
