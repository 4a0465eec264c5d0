#pragma once
// What the server and its connections share; for src/web only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.h"
#include "web/router.h"
#include "web/server.h"
#include "web/websocket_impl.h"
#include "web/worker_pool.h"

namespace web {

namespace detail {

using Clock = std::chrono::steady_clock;

// Client connections of every server of the process; the bound of each server counts them all,
// since they all draw on the one descriptor table.
inline std::atomic<size_t> g_open{0};
// Of those, the ones chosen for closing whose close has not yet run.
inline std::atomic<size_t> g_shedding{0};

// What the server keeps of every connection, whatever its stream.
class ConnBase {
 public:
  virtual ~ConnBase();
  // Each runs on the connection's strand.
  virtual void CloseIfIdle() = 0;
  // Closes it unless a request of it has reached a handler and is not yet answered.
  virtual void CloseUnlessAnswering() = 0;
  virtual void CloseNow() = 0;
  // Closes a connection whose read or write deadline has passed.
  virtual void CloseIfLate(Clock::time_point now) = 0;
  // Runs `f` on the connection's strand.
  virtual void Post(std::function<void()> f) = 0;
  // Adds to what the request in its handler is about, for the line of a lost answer
  // (NoteRequestPayment, NoteRequestCall; see AboutWith).
  virtual void NoteAnswering(std::string about) = 0;

  // When the connection last turned idle (waiting for a request), 0 while it is not idle.
  std::atomic<Clock::rep> idle_since{0};
  // Chosen for closing; counted in g_shedding until its close runs.
  std::atomic<bool> shed{false};

  // Kept by IdleConnections, under its lock.
  std::weak_ptr<ConnBase> self;
  uint64_t source = 0;  // the peer's network, see SourceOf
  ConnBase* idle_prev = nullptr;
  ConnBase* idle_next = nullptr;
  bool idle_listed = false;
};

// What a request is about, `about`, with `more` that it is also about: each named once (a naming
// that holds another, or is held in it, adds nothing), the rest after "; ", up to a bound past
// which "; ..." stands for the rest.
std::string AboutWith(std::string about, std::string_view more);

// The connection whose request runs its handler on this thread.
inline thread_local ConnBase* t_answering = nullptr;
struct AnsweringScope {
  explicit AnsweringScope(ConnBase* c) { t_answering = c; }
  ~AnsweringScope() { t_answering = nullptr; }
  AnsweringScope(const AnsweringScope&) = delete;
  AnsweringScope& operator=(const AnsweringScope&) = delete;
};

// The network a peer holds cheaply, the coarsest level of common::SourceLevels: an IPv4 /24 or
// an IPv6 /48 (an IPv4-mapped address is IPv4).
uint64_t SourceOf(const boost::asio::ip::tcp::endpoint& peer);

// The idle connections of every server of the process (waiting for a first or a next request),
// by source, each source's longest idle first. A newcomer on any listener makes room from them:
// one listener's idle connections never shut out another listener's clients.
class IdleConnections {
 public:
  // `c` turned idle: it goes last in its source's list. Nothing when it is listed already.
  void Add(ConnBase* c);
  // `c` is busy or closed; nothing when it is not listed.
  void Remove(ConnBase* c);
  // Chooses up to `n` to close, each marked shed and counted in g_shedding: from the source that
  // holds the most idle connections first (one party's many before another's few), its longest
  // idle first. The caller closes them.
  std::vector<std::shared_ptr<ConnBase>> Take(size_t n);

 private:
  struct Source {
    ConnBase* head = nullptr;  // the longest idle
    ConnBase* tail = nullptr;
    size_t count = 0;
  };
  void Unlink(ConnBase* c);

  std::mutex mu_;
  std::unordered_map<uint64_t, Source> sources_;
  std::set<std::pair<size_t, uint64_t>> by_count_;  // (count, source), the largest last
};

inline IdleConnections& Idle() {
  static IdleConnections* idle = new IdleConnections;  // connections may outlive static destruction
  return *idle;
}

}  // namespace detail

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
  static std::vector<std::unique_ptr<boost::asio::io_context>> MakeContexts(size_t n) {
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<boost::asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<boost::asio::io_context>(1));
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
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer sweep;
  boost::asio::steady_timer accept_retry;
  // Connections of the whole process beyond which idle ones are closed (see ServerOptions).
  size_t max_connections = SIZE_MAX;
  // Held open so that, with the descriptor table full, one pending client can still be
  // accepted and answered. Touched on the acceptor's thread only.
  int spare_fd = -1;
  detail::WorkerPool workers;
  std::vector<std::thread> io_threads;
  uint16_t port = 0;
  size_t next_ioc = 0;  // the acceptor's round robin; touched by its handler only

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable drained;
  std::unordered_map<detail::ConnBase*, std::weak_ptr<detail::ConnBase>> conns;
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
  void Register(const std::shared_ptr<detail::ConnBase>& c) {
    c->self = c;
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
    ++detail::g_open;
  }
  void Unregister(detail::ConnBase* c) {
    std::lock_guard lock(mu);
    if (conns.erase(c) == 0) return;
    --detail::g_open;
    if (c->shed.exchange(false)) --detail::g_shedding;
    if (conns.empty()) drained.notify_all();
  }
  // Connections open in the process, less those already on their way out.
  static size_t OpenConnections() {
    size_t open = detail::g_open, leaving = detail::g_shedding;
    return open > leaving ? open - leaving : 0;
  }
  template <class F>
  void ForEachConn(F f) {
    std::vector<std::shared_ptr<detail::ConnBase>> live;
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
  void OnAccepted(boost::asio::ip::tcp::socket s);
  void OutOfDescriptors();
  // Closes up to `n` idle connections of any server of the process; returns how many were chosen.
  size_t ShedIdle(size_t n);
  // How many idle connections one pass closes: a small share of the bound, so that a flood of
  // newcomers does not cost a scan of every connection each.
  size_t ShedBatch() const { return std::clamp<size_t>(max_connections / 32, 1, 256); }
  void Sweep();
  void CloseAcceptor();
};

}  // namespace web
