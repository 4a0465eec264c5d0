#pragma once
// A real WebSocket client (Beast) for the chat tests. Every wait has a deadline, so a fault in
// the server fails a test instead of hanging it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace chattest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto kWait = std::chrono::seconds(30);

class WsClient {
 public:
  // Opens "/customer_api/auth/chat". `sid` goes into "Sec-WebSocket-Protocol" when not empty;
  // `headers` are added as given ("Name: value").
  WsClient(uint16_t port, const std::string& sid, const std::vector<std::string>& headers = {})
      : ws_(ioc_) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    ws_.set_option(bws::stream_base::decorator([sid, headers](bws::request_type& req) {
      if (!sid.empty()) req.set(beast::http::field::sec_websocket_protocol, sid);
      for (const auto& h : headers) {
        auto colon = h.find(':');
        req.set(h.substr(0, colon), h.substr(colon + 2));
      }
    }));
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::ping) ++pings_;
    });
    host_ = "127.0.0.1:" + std::to_string(port);
    Run([&](bool& done) {
      ws_.async_handshake(response_, host_, "/customer_api/auth/chat", [&](beast::error_code e) {
        ec = e;
        done = true;
      });
    });
    if (ec) error_ = ec.message();
    open_ = !ec;
  }

  bool open() const { return open_; }
  const std::string& error() const { return error_; }
  // The handshake's answer (the refusal when open() is false).
  const bws::response_type& response() const { return response_; }
  int pings() const { return pings_; }

  bool Send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }

  // The items of the next text frame (split at "\n"); nothing when the connection ended or no
  // frame came within the wait.
  std::optional<std::vector<std::string>> Next() {
    auto frame = ReadFrame();
    if (!frame) return std::nullopt;
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
      size_t nl = frame->find('\n', start);
      items.push_back(frame->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return items;
  }

  // Reads frames until `n` items have come; the items, or fewer when the connection ended.
  std::vector<std::string> Items(size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto next = Next();
      if (!next) break;
      out.insert(out.end(), next->begin(), next->end());
    }
    return out;
  }

  std::optional<std::string> ReadFrame() {
    if (!open_) return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec = asio::error::timed_out;
    Run([&](bool& done) {
      ws_.async_read(buf, [&](beast::error_code e, size_t) {
        ec = e;
        done = true;
      });
    });
    if (ec) {
      last_read_error_ = ec;
      open_ = false;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }

  // Reads the next frame while answering pings; once `n` pings have come, sends `text`. The
  // frame (the echo of `text` unless something else came first), or nothing.
  std::optional<std::string> SendAfterPings(int n, const std::string& text) {
    beast::flat_buffer buf;
    beast::error_code rec = asio::error::timed_out;
    bool read = false, writing = false;
    ws_.async_read(buf, [&](beast::error_code e, size_t) {
      rec = e;
      read = true;
    });
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!read && std::chrono::steady_clock::now() < until) {
      ioc_.restart();
      ioc_.run_for(std::chrono::milliseconds(20));
      if (!writing && pings_ >= n) {
        writing = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(text), [](beast::error_code, size_t) {});
      }
    }
    if (!read) {
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run();
    }
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(0));
    if (rec) {
      open_ = false;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }

  // Reads the raw connection, under the WebSocket layer (so no pong is ever sent), until the
  // server closes it; the bytes seen, or nothing when it stayed open for the whole wait.
  std::optional<std::string> RawUntilClosed() {
    std::string seen;
    for (;;) {
      char tmp[512];
      beast::error_code ec = asio::error::timed_out;
      size_t n = 0;
      Run([&](bool& done) {
        beast::get_lowest_layer(ws_).async_read_some(asio::buffer(tmp), [&](beast::error_code e, size_t k) {
          ec = e;
          n = k;
          done = true;
        });
      });
      seen.append(tmp, n);
      if (ec == asio::error::timed_out) return std::nullopt;
      if (ec) return seen;
    }
  }

  // Waits until the server ends the connection; true when it did within the wait.
  bool WaitClosed() {
    while (open_) ReadFrame();
    return last_read_error_ != asio::error::timed_out && last_read_error_ != asio::error::operation_aborted;
  }

  void Close() {
    beast::error_code ec;
    Run([&](bool& done) {
      ws_.async_close(bws::close_code::normal, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
    });
    open_ = false;
  }

 private:
  // Runs one operation to completion or until the wait is over (then cancels it).
  template <class Start>
  void Run(Start start) {
    bool done = false;
    start(done);
    ioc_.restart();
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!done && std::chrono::steady_clock::now() < until) ioc_.run_for(std::chrono::milliseconds(100));
    if (!done) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).cancel(ec);
      ioc_.restart();
      ioc_.run();
    }
  }

  asio::io_context ioc_;
  bws::stream<tcp::socket> ws_;
  bws::response_type response_;
  std::string host_;
  bool open_ = false;
  std::string error_;
  int pings_ = 0;
  beast::error_code last_read_error_;
};

}  // namespace chattest
