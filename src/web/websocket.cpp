/*
 * Runs a server WebSocket on a Beast stream over a socket taken from the HTTP server. Upgrade
 * checks the handshake headers and origin, writes any refusal itself and hands the rest to the
 * response writer's hijacker. AcceptWebSocket builds the shared Impl, configures the stream and
 * answers the handshake. Every public call posts its work to the stream's executor, so the stream,
 * its timers and `closed` are touched from that one thread. Deadline timers call Shut, which
 * closes the socket so pending operations fail and report "i/o timeout".
 */
#include "web/websocket.h"

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/crypto.h"
#include "common/log.h"
#include "web/websocket_impl.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kClosedText = "use of closed network connection";

// Code 1000 with reason "bye" gives "websocket: close 1000 (normal): bye"; an unlisted code such
// as 4000 with no reason gives just "websocket: close 4000".
std::string CloseText(int code, std::string_view reason) {
  const char* name = nullptr;
  switch (code) {
    case 1000: name = "normal"; break;
    case 1001: name = "going away"; break;
    case 1002: name = "protocol error"; break;
    case 1003: name = "unsupported data"; break;
    case 1005: name = "no status"; break;
    case 1006: name = "abnormal closure"; break;
    case 1007: name = "invalid payload data"; break;
    case 1008: name = "policy violation"; break;
    case 1009: name = "message too big"; break;
    case 1010: name = "mandatory extension missing"; break;
    case 1011: name = "internal server error"; break;
    case 1015: name = "TLS handshake error"; break;
  }
  std::string out = "websocket: close " + std::to_string(code);
  if (name) out += std::string(" (") + name + ")";
  if (!reason.empty()) out += ": " + std::string(reason);
  return out;
}

// Comma-separated tokens of every value of `name`; true when one equals `token` case-blind.
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  // For example, the value "keep-alive, Upgrade" holds the token "upgrade"; blanks and tabs around
  // each item are trimmed.
  for (const auto& value : h.Values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualsIgnoreCase(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Body text of a refusal; any status not listed, 500 included, reads as Internal Server Error.
const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

}  // namespace

// Shared by the WebSocket and by every pending callback, so it stays alive while an operation on
// the stream can still complete.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(tcp::socket s, std::shared_ptr<void> k, std::string r)
      : ws(std::move(s)),
        keep(std::move(k)),
        remote(std::move(r)),
        read_timer(ws.get_executor()),
        write_timer(ws.get_executor()),
        user_timer(ws.get_executor()) {}

  bws::stream<tcp::socket> ws;
  std::shared_ptr<void> keep;  // owner of the io_context that runs `ws`
  detail::Offload offload;
  std::string remote;
  asio::steady_timer read_timer, write_timer, user_timer;
  uint64_t user_timer_set = 0;  // a timer's callback runs only while it is the latest one set
  beast::flat_buffer rbuf;
  // Touched on the I/O thread only.
  bool closed = false;
  // Set when a deadline timer closed the socket, so the failure it causes reads as "i/o timeout"
  // rather than as the socket error.
  bool read_timed_out = false, write_timed_out = false;
  // The pong handler is set from any thread but read on the I/O thread, hence its own lock.
  std::mutex pong_mu;
  std::function<void()> on_pong;

  template <class F>
  void Post(F f) {
    asio::post(ws.get_executor(), std::move(f));
  }

  // Cancelled waits report at once and let go of what their callbacks hold, so a closed
  // socket keeps nothing alive.
  void Shut() {
    // A second call does nothing.
    if (closed) return;
    closed = true;
    read_timer.cancel();
    write_timer.cancel();
    user_timer.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws);
    // Errors are ignored; closing makes pending reads and writes complete with an error.
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    // The handler is swapped out under the lock and destroyed after it, when this function
    // returns.
    std::function<void()> pong;
    {
      std::lock_guard lock(pong_mu);
      pong.swap(on_pong);
    }
  }

  WsReadError ReadError(beast::error_code ec) {
    WsReadError e;
    // A close frame is reported first, with 1005 when it carried no code; a timeout goes before
    // any other error.
    if (ec == bws::error::closed) {
      e.close_frame = true;
      e.code = ws.reason().code == bws::close_code::none ? 1005 : static_cast<int>(ws.reason().code);
      e.text = CloseText(e.code, std::string_view(ws.reason().reason.data(), ws.reason().reason.size()));
    } else if (read_timed_out) {
      e.text = "i/o timeout";
    } else if (ec == bws::error::message_too_big) {
      e.text = "websocket: read limit exceeded";
    } else {
      e.text = ec.message();
    }
    return e;
  }

  // On the I/O thread.
  void StartRead(std::function<void(ReadResult)> done) {
    // Reports through a new post rather than calling `done` here.
    if (closed) return Post([done = std::move(done)] { done(std::unexpected(WsReadError{false, 0, kClosedText})); });
    // One buffer serves every read, so only one read may wait at a time.
    rbuf.clear();
    ws.async_read(rbuf, [me = shared_from_this(), done = std::move(done)](beast::error_code ec, size_t) {
      if (ec) return done(std::unexpected(me->ReadError(ec)));
      done(beast::buffers_to_string(me->rbuf.data()));
    });
  }

  enum class Frame { Text, Ping, Close };
  // On the I/O thread.
  void StartWrite(Frame kind, std::string data, Clock::time_point deadline, std::function<void(WriteResult)> done) {
    if (closed) return Post([done = std::move(done)] { done(std::unexpected(kClosedText)); });
    // The data lives on the heap, held by `finish`, until the write completes.
    auto buf = std::make_shared<std::string>(std::move(data));
    auto me = shared_from_this();
    write_timed_out = false;
    // Setting the expiry cancels any wait still pending on this timer; that wait then sees an
    // error and returns.
    write_timer.expires_at(deadline);
    write_timer.async_wait([me](beast::error_code ec) {
      if (ec) return;
      me->write_timed_out = true;
      me->Shut();
    });
    auto finish = [me, buf, done = std::move(done)](beast::error_code ec, auto&&...) {
      // If the deadline fired first, the socket is already closed and the error is reported as a
      // timeout.
      me->write_timer.cancel();
      if (ec) return done(std::unexpected(me->write_timed_out ? "i/o timeout" : ec.message()));
      done({});
    };
    switch (kind) {
      case Frame::Text:
        // The text flag stays on the stream, so it is set again for every text write.
        ws.text(true);
        ws.async_write(asio::buffer(*buf), std::move(finish));
        return;
      case Frame::Ping:
        ws.async_ping(bws::ping_data{}, std::move(finish));
        return;
      case Frame::Close:
        // An empty close_reason sends a close frame without a status code.
        ws.async_close(bws::close_reason{}, std::move(finish));
        return;
    }
  }
  void Write(Frame kind, std::string data, Clock::time_point deadline, std::function<void(WriteResult)> done) {
    Post([me = shared_from_this(), kind, data = std::move(data), deadline, done = std::move(done)]() mutable {
      me->StartWrite(kind, std::move(data), deadline, std::move(done));
    });
  }
};

void WebSocket::AsyncRead(std::function<void(ReadResult)> done) {
  impl_->Post([me = impl_, done = std::move(done)]() mutable { me->StartRead(std::move(done)); });
}

// Blocks the caller until the posted read reports; called on the socket's own I/O thread, it would
// wait for itself.
WebSocket::ReadResult WebSocket::Read() {
  auto p = std::make_shared<std::promise<ReadResult>>();
  auto f = p->get_future();
  AsyncRead([p](ReadResult r) { p->set_value(std::move(r)); });
  try {
    return f.get();
  } catch (const std::future_error&) {
    return std::unexpected(WsReadError{false, 0, kClosedText});  // the I/O thread dropped the read: the server is gone
  }
}

void WebSocket::AsyncWriteText(std::string data, Clock::time_point deadline, std::function<void(WriteResult)> done) {
  impl_->Write(Impl::Frame::Text, std::move(data), deadline, std::move(done));
}
void WebSocket::AsyncWritePing(Clock::time_point deadline, std::function<void(WriteResult)> done) {
  impl_->Write(Impl::Frame::Ping, {}, deadline, std::move(done));
}
void WebSocket::AsyncWriteClose(Clock::time_point deadline, std::function<void(WriteResult)> done) {
  impl_->Write(Impl::Frame::Close, {}, deadline, std::move(done));
}

// A later call replaces the deadline: the new expiry cancels the earlier wait, which returns on
// its error.
void WebSocket::SetReadDeadline(Clock::time_point t) {
  impl_->Post([me = impl_, t] {
    if (me->closed) return;
    me->read_timer.expires_at(t);
    me->read_timer.async_wait([me](beast::error_code ec) {
      if (ec) return;  // moved or cancelled
      me->read_timed_out = true;
      me->Shut();
    });
  });
}

void WebSocket::SetPongHandler(std::function<void()> f) {
  std::lock_guard lock(impl_->pong_mu);
  impl_->on_pong = std::move(f);
}

void WebSocket::SetTimer(Clock::time_point t, std::function<void()> f) {
  impl_->Post([me = impl_, t, f = std::move(f)]() mutable {
    if (me->closed) return;
    // A wait that already completed before being replaced cannot be cancelled, so the count lets
    // only the latest one run `f`.
    const uint64_t mine = ++me->user_timer_set;
    me->user_timer.expires_at(t);
    me->user_timer.async_wait([me, mine, f = std::move(f)](beast::error_code ec) {
      if (ec || me->closed || mine != me->user_timer_set) return;
      f();
    });
  });
}

void WebSocket::Post(std::function<void()> f) { impl_->Post(std::move(f)); }

// Wraps `work` so an exception is logged instead of escaping the worker, then posts done(true) to
// the I/O thread. When there is no offload, or it refuses the task or throws, done(false) is
// posted and `work` never runs.
void WebSocket::RunBlocking(std::function<void()> work, std::function<void(bool ran)> done) {
  auto me = impl_;
  detail::BlockingTask task = [me, work = std::move(work), done]() mutable {
    try {
      work();
    } catch (const std::exception& e) {
      common::log::Error("WebSocket work failed: ", e.what());
    } catch (...) {
      common::log::Error("WebSocket work failed");
    }
    // Let go of what the work held here, not on the I/O thread.
    work = nullptr;
    me->Post([done = std::move(done)] { done(true); });
  };
  bool taken = false;
  try {
    taken = me->offload && me->offload(task);
  } catch (const std::exception& e) {
    common::log::Error("WebSocket work not queued: ", e.what());
  }
  if (!taken) me->Post([done = std::move(done)] { done(false); });
}

// Posts Shut only: no close frame is sent.
void WebSocket::Close() {
  impl_->Post([me = impl_] { me->Shut(); });
}

const std::string& WebSocket::RemoteAddr() const { return impl_->remote; }

bool SameOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return EqualsIgnoreCase(authority, host);
}

std::expected<std::shared_ptr<WebSocket>, std::string> Upgrade(ResponseWriter& w, const Request& r,
                                                                const Headers& responseHeader,
                                                                const WebSocketOptions& options) {
  auto refuse = [&](int status, std::string why) -> std::expected<std::shared_ptr<WebSocket>, std::string> {
    // Headers are set before WriteHeader sends them.
    w.Header().Set("Sec-Websocket-Version", "13");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(std::string(StatusText(status)) + "\n");
    return std::unexpected(std::move(why));
  };
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  // The checks run in this order, so a request failing several gets the first failure's message.
  if (!HasToken(r.Header(), "Connection", "upgrade"))
    return refuse(400, notWs + "'upgrade' token not found in 'Connection' header");
  if (!HasToken(r.Header(), "Upgrade", "websocket"))
    return refuse(400, notWs + "'websocket' token not found in 'Upgrade' header");
  if (r.Method() != "GET") return refuse(405, notWs + "request method is not GET");
  if (!HasToken(r.Header(), "Sec-Websocket-Version", "13"))
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (!SameOrigin(r.Header().Get("Origin"), r.Host()))
    return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  auto key = common::crypto::Base64Decode(r.Header().Get("Sec-Websocket-Key"));
  // The key must be Base64 that decodes to exactly 16 bytes.
  if (!key || key->size() != 16)
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                  "16-byte in length");
  const auto& hijack = w.GetHijacker();
  if (!hijack) return refuse(500, "websocket: response does not implement http.Hijacker");
  return hijack(r, responseHeader, options);
}

namespace detail {

// Returns only a weak pointer: until the handshake ends the Impl is owned by the accept handler,
// then by the WebSocket passed to `done`.
std::weak_ptr<WebSocket::Impl> AcceptWebSocket(tcp::socket socket, std::shared_ptr<void> keep, std::string remote,
                                               const Request& req, const Headers& responseHeader,
                                               const WebSocketOptions& options, WebSocketDone done, Offload offload) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(socket), std::move(keep), std::move(remote));
  impl->offload = std::move(offload);
  auto& ws = impl->ws;
  // A larger message fails the read with message_too_big.
  ws.read_message_max(options.read_limit);
  // Each write goes out as one frame.
  ws.auto_fragment(false);
  bws::stream_base::timeout t{};
  t.handshake_timeout = options.handshake_wait;
  // Beast's idle timeout and keep-alive pings are off; read and write deadlines come from this
  // file's timers.
  t.idle_timeout = bws::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // Runs inside the handshake on the I/O thread, where nothing may throw: a header Beast cannot
  // carry is left out.
  ws.set_option(bws::stream_base::decorator([responseHeader](bws::response_type& res) {
    // Beast's own Server header is removed from the answer.
    res.erase(bhttp::field::server);
    bool protocol = false;
    for (const auto& [name, value] : responseHeader.All()) {
      try {
        if (EqualsIgnoreCase(name, "Sec-Websocket-Protocol")) {
          // Only the first Sec-Websocket-Protocol value is used.
          if (protocol) continue;
          protocol = true;
          res.set(bhttp::field::sec_websocket_protocol, value);
          continue;
        }
        res.insert(name, value);
      } catch (const std::exception&) {
      }
    }
  }));
  std::weak_ptr<WebSocket::Impl> weak = impl;
  // Captures a weak pointer: the stream inside Impl holds this callback, so a strong one would
  // keep Impl alive for good.
  ws.control_callback([weak](bws::frame_type kind, beast::string_view) {
    if (kind != bws::frame_type::pong) return;
    auto me = weak.lock();
    if (!me) return;
    std::function<void()> f;
    {
      std::lock_guard lock(me->pong_mu);
      // Copied under the lock and called outside it.
      f = me->on_pong;
    }
    if (f) f();
  });

  // Beast takes its own request type, rebuilt here from the parsed request; the handler captures
  // it, so it lives until the accept completes.
  auto hreq = std::make_shared<bhttp::request<bhttp::empty_body>>();
  hreq->method_string(req.Method());
  hreq->target(req.RequestURI());
  hreq->version(11);
  for (const auto& [name, value] : req.Header().All()) hreq->insert(name, value);
  ws.async_accept(*hreq, [impl, hreq, done = std::move(done)](beast::error_code ec) {
    if (ec) {
      // A failed handshake closes the socket before it is reported.
      impl->Shut();
      return done(std::unexpected(ec.message()));
    }
    done(std::make_shared<WebSocket>(impl));
  });
  return impl;
}

void Shut(WebSocket::Impl& ws) { ws.Shut(); }

// Posts Shut and blocks until it has run; `p` may be captured by reference because this waits for
// it. Not for use on the I/O thread itself.
void CloseAndWait(WebSocket::Impl& ws) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::post(ws.ws.get_executor(), [&p, me = ws.shared_from_this()] {
    me->Shut();
    p.set_value();
  });
  f.wait();
}

}  // namespace detail

}  // namespace web
