#include "web/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define PORTAL_ADDRESS_SANITIZER 1
#endif
#endif

#include "common/client_network.h"
#include "common/log.h"
#include "common/numbers.h"
#include "web/connection.h"
#include "web/tls_context.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::Clock;
using detail::ConnBase;
using detail::Connection;
using detail::FormatAddr;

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

// How long the acceptor waits before trying again when accepting fails for want of descriptors
// and no spare one is left: it must not spin on the error.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// Hands the allocator's free pages back to the system.
void ReleaseFreeMemory() {
#ifdef PORTAL_ADDRESS_SANITIZER
  __sanitizer_purge_allocator();  // the checked build's allocator keeps free lists of its own
#else
  malloc_trim(0);
#endif
}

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

}  // namespace

namespace detail {

ConnBase::~ConnBase() { Idle().Remove(this); }

uint64_t SourceOf(const tcp::endpoint& peer) {
  // The coarsest level of the portal's one source hierarchy (an IPv4 /24, an IPv6 /48), as a
  // number: taken once per accepted connection.
  return std::hash<std::string>{}(common::SiteNetwork(peer.address().to_string()));
}

void IdleConnections::Add(ConnBase* c) {
  std::lock_guard lock(mu_);
  if (c->idle_listed) return;
  Source& s = sources_[c->source];
  if (s.count > 0) by_count_.erase({s.count, c->source});
  c->idle_prev = s.tail;
  c->idle_next = nullptr;
  (s.tail ? s.tail->idle_next : s.head) = c;
  s.tail = c;
  by_count_.insert({++s.count, c->source});
  c->idle_listed = true;
}

void IdleConnections::Remove(ConnBase* c) {
  std::lock_guard lock(mu_);
  Unlink(c);
}

void IdleConnections::Unlink(ConnBase* c) {
  if (!c->idle_listed) return;
  auto it = sources_.find(c->source);
  Source& s = it->second;
  (c->idle_prev ? c->idle_prev->idle_next : s.head) = c->idle_next;
  (c->idle_next ? c->idle_next->idle_prev : s.tail) = c->idle_prev;
  c->idle_prev = c->idle_next = nullptr;
  c->idle_listed = false;
  by_count_.erase({s.count, c->source});
  if (--s.count > 0) {
    by_count_.insert({s.count, c->source});
  } else {
    sources_.erase(it);
  }
}

std::vector<std::shared_ptr<ConnBase>> IdleConnections::Take(size_t n) {
  std::vector<std::shared_ptr<ConnBase>> out;
  std::lock_guard lock(mu_);
  while (out.size() < n && !by_count_.empty()) {
    ConnBase* c = sources_.at(std::prev(by_count_.end())->second).head;
    Unlink(c);
    // One whose last owner is letting go of it is closing anyway.
    auto alive = c->self.lock();
    if (!alive || c->shed.exchange(true)) continue;
    ++g_shedding;
    out.push_back(std::move(alive));
  }
  return out;
}

}  // namespace detail

namespace detail {

// A few names; past it the note holds no more of a request that makes very many calls.
constexpr size_t kAboutBound = 4096;
constexpr std::string_view kAboutMore = "; ...";

std::string AboutWith(std::string about, std::string_view more) {
  if (about.empty()) return std::string(more);
  if (more.empty() || about.find(more) != std::string::npos || more.find(about) != std::string_view::npos ||
      about.ends_with(kAboutMore))
    return about;
  if (about.size() + more.size() > kAboutBound) return about.append(kAboutMore);
  return about.append("; ").append(more);
}

}  // namespace detail

void NoteRequestPayment(std::string_view orderName, std::string_view transactionID) {
  if (!detail::t_answering) return;
  detail::t_answering->NoteAnswering("order name: " + common::log::Quoted(orderName) +
                                     ", transaction id: " + common::log::Quoted(transactionID));
}

void NoteRequestCall(std::string_view names) {
  if (detail::t_answering) detail::t_answering->NoteAnswering(std::string(names));
}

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

namespace {

// At most one line a second, with how many newcomers were refused since the last one: a flood of
// connections must not flood the log as well.
void NoteRefused(const std::string& peer) {
  static std::atomic<int64_t> lastSecond{-1};
  static std::atomic<uint64_t> refused{0};
  refused.fetch_add(1);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastSecond.load();
  if (last == now || !lastSecond.compare_exchange_strong(last, now)) return;
  common::log::Warning("Too many connections, refused: ", peer, " (", refused.exchange(0), " refused since the last such line)");
}

}  // namespace

void Server::Impl::OnAccepted(tcp::socket s) {
  // Near the limit the oldest idle connections make room; with none idle the newcomer is
  // told so at once rather than left to wait.
  if (OpenConnections() >= max_connections && ShedIdle(ShedBatch()) == 0) {
    beast::error_code ec;
    auto peer = s.remote_endpoint(ec);
    NoteRefused(ec ? std::string() : FormatAddr(peer));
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

size_t Server::Impl::ShedIdle(size_t n) {
  auto chosen = detail::Idle().Take(n);
  for (auto& c : chosen) c->Post([c] { c->CloseIfIdle(); });
  return chosen.size();
}

// One coarse pass a second instead of a timer per read.
void Server::Impl::Sweep() {
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    auto now = Clock::now();
    self->ForEachConn([&](const std::shared_ptr<ConnBase>& c) { c->Post([c, now] { c->CloseIfLate(now); }); });
    // Large bodies freed since the last pass: their pages go back to the system now, not
    // whenever the allocator would see fit.
    if (detail::TakeFreedBodies()) ReleaseFreeMemory();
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

  // Every lane of the routing table from the start, so that a partner family's floor is kept
  // before its first request.
  if (s.router)
    for (const WorkerLimit* limit : s.router->Limits()) s.workers.AddLane(limit);
  for (auto& ioc : s.iocs) s.work.push_back(asio::make_work_guard(*ioc));
  s.Accept();
  s.Sweep();
  for (auto& ioc : s.iocs) s.io_threads.emplace_back([&ioc = *ioc] { RunIo(ioc); });
  return {};
}

uint16_t Server::Port() const { return impl_->port; }
size_t Server::Queued() const { return impl_->workers.Queued(); }

void Server::BeginStop() {
  Impl& s = *impl_;
  s.stopping = true;
  s.CloseAcceptor();
  s.ForEachConn([](const std::shared_ptr<ConnBase>& c) { c->Post([c] { c->CloseUnlessAnswering(); }); });
  if (!s.io_threads.empty()) s.CloseWebSockets();  // a chat has no request in flight to wait for
}

bool Server::WaitAnswered(std::chrono::steady_clock::time_point until) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  return s.drained.wait_until(lock, until, [&] { return s.conns.empty(); });
}

void Server::Stop(std::chrono::milliseconds bound) {
  BeginStop();
  WaitAnswered(std::chrono::steady_clock::now() + bound);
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
