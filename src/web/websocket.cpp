#include "web/websocket.h"

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/crypto.h"
#include "web/websocket_impl.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kClosedText = "use of closed network connection";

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

const char* StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(tcp::socket s, std::shared_ptr<void> k, std::string r)
      : ws(std::move(s)),
        keep(std::move(k)),
        remote(std::move(r)),
        read_timer(ws.get_executor()),
        write_timer(ws.get_executor()) {}

  bws::stream<tcp::socket> ws;
  std::shared_ptr<void> keep;  // owner of the io_context that runs `ws`
  std::string remote;
  asio::steady_timer read_timer, write_timer;
  beast::flat_buffer rbuf;
  bool closed = false;  // touched on the I/O thread only
  bool read_timed_out = false, write_timed_out = false;
  std::mutex pong_mu;
  std::function<void()> on_pong;

  // Runs `start` on the I/O thread and waits for the value it sets.
  template <class T, class Start>
  T Call(Start start, T if_gone) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::post(ws.get_executor(), [self = shared_from_this(), p, start = std::move(start)]() mutable {
      start(*self, p);
    });
    try {
      return f.get();
    } catch (const std::future_error&) {
      return if_gone;  // the I/O thread dropped the step: the server is gone
    }
  }

  void Shut() {
    if (closed) return;
    closed = true;
    read_timer.cancel();
    write_timer.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  WsReadError ReadError(beast::error_code ec) {
    WsReadError e;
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

  enum class Frame { Text, Ping, Close };
  std::expected<void, std::string> Write(Frame kind, std::string data, Clock::time_point deadline) {
    using R = std::expected<void, std::string>;
    return Call<R>(
        [kind, data = std::move(data), deadline](Impl& self, std::shared_ptr<std::promise<R>> p) mutable {
          if (self.closed) return p->set_value(std::unexpected(kClosedText));
          auto buf = std::make_shared<std::string>(std::move(data));
          auto me = self.shared_from_this();
          self.write_timed_out = false;
          self.write_timer.expires_at(deadline);
          self.write_timer.async_wait([me](beast::error_code ec) {
            if (ec) return;
            me->write_timed_out = true;
            me->Shut();
          });
          auto done = [me, p, buf](beast::error_code ec, auto&&...) {
            me->write_timer.cancel();
            if (ec) return p->set_value(std::unexpected(me->write_timed_out ? "i/o timeout" : ec.message()));
            p->set_value({});
          };
          switch (kind) {
            case Frame::Text:
              self.ws.text(true);
              self.ws.async_write(asio::buffer(*buf), std::move(done));
              return;
            case Frame::Ping:
              self.ws.async_ping(bws::ping_data{}, std::move(done));
              return;
            case Frame::Close:
              self.ws.async_close(bws::close_reason{}, std::move(done));
              return;
          }
        },
        R(std::unexpected(kClosedText)));
  }
};

std::expected<std::string, WsReadError> WebSocket::Read() {
  using R = std::expected<std::string, WsReadError>;
  return impl_->Call<R>(
      [](Impl& self, std::shared_ptr<std::promise<R>> p) {
        if (self.closed) return p->set_value(std::unexpected(WsReadError{false, 0, kClosedText}));
        self.rbuf.clear();
        self.ws.async_read(self.rbuf, [me = self.shared_from_this(), p](beast::error_code ec, size_t) {
          if (ec) return p->set_value(std::unexpected(me->ReadError(ec)));
          p->set_value(beast::buffers_to_string(me->rbuf.data()));
        });
      },
      R(std::unexpected(WsReadError{false, 0, kClosedText})));
}

void WebSocket::SetReadDeadline(Clock::time_point t) {
  asio::post(impl_->ws.get_executor(), [me = impl_, t] {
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

std::expected<void, std::string> WebSocket::WriteText(std::string_view data, Clock::time_point deadline) {
  return impl_->Write(Impl::Frame::Text, std::string(data), deadline);
}
std::expected<void, std::string> WebSocket::WritePing(Clock::time_point deadline) {
  return impl_->Write(Impl::Frame::Ping, {}, deadline);
}
std::expected<void, std::string> WebSocket::WriteClose(Clock::time_point deadline) {
  return impl_->Write(Impl::Frame::Close, {}, deadline);
}

void WebSocket::Close() {
  asio::post(impl_->ws.get_executor(), [me = impl_] { me->Shut(); });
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
    w.Header().Set("Sec-Websocket-Version", "13");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(std::string(StatusText(status)) + "\n");
    return std::unexpected(std::move(why));
  };
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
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
  if (!key || key->size() != 16)
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                  "16-byte in length");
  const auto& hijack = w.GetHijacker();
  if (!hijack) return refuse(500, "websocket: response does not implement http.Hijacker");
  return hijack(r, responseHeader, options);
}

namespace detail {

void AcceptWebSocket(tcp::socket socket, std::shared_ptr<void> keep, std::string remote, const Request& req,
                     const Headers& responseHeader, const WebSocketOptions& options, WebSocketDone done) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(socket), std::move(keep), std::move(remote));
  auto& ws = impl->ws;
  ws.read_message_max(options.read_limit);
  ws.auto_fragment(false);
  bws::stream_base::timeout t{};
  t.handshake_timeout = options.handshake_wait;
  t.idle_timeout = bws::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // Runs inside the handshake on the I/O thread, where nothing may throw: a header Beast cannot
  // carry is left out.
  ws.set_option(bws::stream_base::decorator([responseHeader](bws::response_type& res) {
    res.erase(bhttp::field::server);
    bool protocol = false;
    for (const auto& [name, value] : responseHeader.All()) {
      try {
        if (EqualsIgnoreCase(name, "Sec-Websocket-Protocol")) {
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
  ws.control_callback([weak](bws::frame_type kind, beast::string_view) {
    if (kind != bws::frame_type::pong) return;
    auto me = weak.lock();
    if (!me) return;
    std::function<void()> f;
    {
      std::lock_guard lock(me->pong_mu);
      f = me->on_pong;
    }
    if (f) f();
  });

  auto hreq = std::make_shared<bhttp::request<bhttp::empty_body>>();
  hreq->method_string(req.Method());
  hreq->target(req.RequestURI());
  hreq->version(11);
  for (const auto& [name, value] : req.Header().All()) hreq->insert(name, value);
  ws.async_accept(*hreq, [impl, hreq, done = std::move(done)](beast::error_code ec) {
    if (ec) {
      impl->Shut();
      return done(std::unexpected(ec.message()));
    }
    done(std::make_shared<WebSocket>(impl));
  });
}

void CloseAndWait(WebSocket& ws) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::post(ws.impl().ws.get_executor(), [&p, me = ws.impl().shared_from_this()] {
    me->Shut();
    p.set_value();
  });
  f.wait();
}

}  // namespace detail

}  // namespace web
