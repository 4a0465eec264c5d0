#include "web/server.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log.h"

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

std::string FormatAddr(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  return a.is_v6() ? "[" + host + "]:" + std::to_string(ep.port()) : host + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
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

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)), acceptor(ioc), sweep(ioc), workers(opts.workers ? opts.workers : 1) {}

  ServerOptions opts;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  asio::steady_timer sweep;
  asio::thread_pool workers;
  std::vector<std::thread> io_threads;
  uint16_t port = 0;

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable drained;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;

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

  void Run() {
    srv_->Register(this->shared_from_this());
    SetState(ConnState::New);
    asio::dispatch(Executor(), [self = this->shared_from_this()] { self->WaitForRequest(); });
  }

  void CloseIfIdle() override {
    if (state_ == ConnState::New || state_ == ConnState::Idle) Close();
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

  // Waits for the first byte of the next request without a deadline: an idle keep-alive
  // connection may stay as long as the client likes.
  void WaitForRequest() {
    if (closed_) return;
    if (buffer_.size() > 0) return ReadHeader();
    beast::get_lowest_layer(stream_).async_wait(
        tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
          if (ec || self->closed_) return self->Close();
          beast::error_code aec;
          // Readable with nothing to read: the peer closed without sending a request.
          if (beast::get_lowest_layer(self->stream_).available(aec) == 0 || aec) return self->Close();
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

  // A WebSocket upgrade takes over here: a handler that hijacks gets the stream (and what is
  // left in `buffer_`), the connection reports ConnState::Hijacked and leaves the registry.
  void Dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    Headers headers;
    for (const auto& f : msg) headers.Add(std::string(f.name_string()), std::string(f.value()));
    auto req = std::make_shared<Request>(std::string(msg.method_string()), std::string(msg.target()),
                                         std::move(headers), std::move(msg.body()), remote_);
    bool head = msg.method() == bhttp::verb::head;
    keep_alive_ = msg.keep_alive();
    unsigned version = msg.version();
    asio::post(srv_->workers, [self = this->shared_from_this(), req, head, version] {
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
      res->version(version);
      bool keep = self->keep_alive_;
      ResponseWriter w;
      try {
        self->srv_->opts.handler(w, *req);
        Build(*res, w, head);
        if (EqualsIgnoreCase(std::string_view((*res)[bhttp::field::connection]), "close")) keep = false;
      } catch (const std::exception& e) {
        common::log::Error("handler failed: ", e.what(), ", url: ", req->Path());
        *res = {};
        res->version(version);
        res->result(500);
        res->set(bhttp::field::date, HttpDate());
        res->content_length(0);
        keep = false;
      }
      if (self->srv_->stopping) keep = false;
      res->keep_alive(keep);
      asio::dispatch(self->Executor(), [self, res, keep] { self->WriteResponse(res, keep); });
    });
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

  void WriteResponse(std::shared_ptr<bhttp::response<bhttp::string_body>> res, bool keep) {
    if (closed_) return;
    bhttp::async_write(stream_, *res, [self = this->shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec || !keep || self->srv_->stopping) return self->Close();
      self->SetState(ConnState::Idle);
      self->WaitForRequest();
    });
  }

  // Answers a request that never reaches a handler, then closes.
  void Refuse(unsigned status, std::string body) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::date, HttpDate());
    res->body() = std::move(body);
    res->prepare_payload();
    res->keep_alive(false);
    WriteResponse(res, false);
  }

  // The single exit of every connection.
  void Close() {
    if (closed_) return;
    closed_ = true;
    header_deadline_ = 0;
    auto& sock = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    SetState(ConnState::Closed);
    srv_->Unregister(this);
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  ConnState state_ = ConnState::New;
  bool closed_ = false;
  bool keep_alive_ = true;
  std::atomic<Clock::rep> header_deadline_{0};  // read by the sweep; 0: not reading a header
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      if (self->stopping) {
        beast::error_code ignore;
        s.close(ignore);
        return;
      }
      std::make_shared<Connection<tcp::socket>>(self, std::move(s))->Run();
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
  impl_->workers.join();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) t.join();
}

std::expected<void, std::string> Server::Start() {
  Impl& s = *impl_;
  if (!s.io_threads.empty()) return std::unexpected("server already started");
  std::string port = s.opts.port.empty() ? "0" : s.opts.port;
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (s.opts.host.empty()) {
    endpoints = {tcp::endpoint(tcp::v6(), 0), tcp::endpoint(tcp::v4(), 0)};
    tcp::resolver resolver(s.ioc);
    auto found = resolver.resolve("0.0.0.0", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || found.empty()) return std::unexpected("listen tcp :" + s.opts.port + ": " + (ec ? ec.message() : "no address"));
    for (auto& e : endpoints) e.port(found.begin()->endpoint().port());
  } else {
    tcp::resolver resolver(s.ioc);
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

  s.work.emplace(s.ioc.get_executor());
  s.Accept();
  s.Sweep();
  size_t n = s.opts.io_threads ? s.opts.io_threads : std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < n; ++i) s.io_threads.emplace_back([&ioc = s.ioc] { ioc.run(); });
  return {};
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Stop(std::chrono::milliseconds bound) {
  Impl& s = *impl_;
  s.stopping = true;
  s.CloseAcceptor();
  s.ForEachConn([](const std::shared_ptr<ConnBase>& c) { c->Post([c] { c->CloseIfIdle(); }); });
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
  s.ForEachConn([](const std::shared_ptr<ConnBase>& c) { c->Post([c] { c->CloseNow(); }); });
  if (s.io_threads.empty()) return;
  // The strands run only short I/O steps, so the closes land at once.
  std::unique_lock lock(s.mu);
  s.drained.wait_for(lock, std::chrono::seconds(5), [&] { return s.conns.empty(); });
}

}  // namespace web
