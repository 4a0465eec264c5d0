#pragma once
// What the customer API tests share: a raw HTTP/1.1 client over a real socket, a server that
// serves a routing table the way the portal does, and a reader of the log file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/http/http.h"
#include "support/handles.h"
#include "support/ports.h"
#include "common/log.h"
#include "web/http.h"
#include "web/router.h"
#include "web/server.h"

namespace apitest {

struct Response {
  int status = 0;
  web::Headers headers;
  std::string body;
};

// One client connection; requests are written as given, byte for byte.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(support::ConnectLoopback(port, 5)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  // "127.0.0.1:PORT" of this end, as the server sees it.
  std::string LocalAddr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  void Send(const std::string& raw) {
    size_t off = 0;
    while (off < raw.size()) {
      ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(n);
    }
  }

  // Reads one answer; `head` for the answer to a HEAD request (no body follows).
  Response Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    Response res;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    res.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      res.headers.Add(line.substr(0, colon), value);
      pos = e + 2;
    }
    size_t len = head ? 0 : std::stoul(res.headers.Has("Content-Length") ? res.headers.Get("Content-Length") : "0");
    while (buf_.size() < len) Fill();
    res.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return res;
  }

  Response Do(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
              const std::string& body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    Send(raw);
    return Read(method == "HEAD");
  }

 private:
  void Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw std::runtime_error("connection closed or timed out");
    buf_.append(tmp, static_cast<size_t>(n));
  }

  int fd_ = -1;
  std::string buf_;
};

// The log file every test of this binary writes to; set up on first use.
inline const std::string& LogPath() {
  static const std::string path = [] {
    std::string p = "/tmp/api_tests_" + std::to_string(::getpid()) + ".log";
    if (!common::log::InitFile(p)) throw std::runtime_error("cannot open " + p);
    return p;
  }();
  return path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stands in for handlers that are not built: answers "<handler name>|<PaymentSystemName>|<login>".
inline web::Handler Probe(std::string name) {
  return [name](web::ResponseWriter& w, web::Request& r) {
    auto user = http::SessionUser(r);
    w.Write(name + "|" + r.PathVar("PaymentSystemName") + "|" + (user ? user->Login : ""));
  };
}

// http::Init with handles the test never reaches.
inline void InitHttp() {
  auto h = testsupport::UnusedHandles();
  http::Init(h.sms, h.db, h.ps);
}

// The routing table served on 127.0.0.1 with the portal's connection hook, after a fresh
// http::Init. With `probes`, lines without a handler get a Probe.
class Server {
 public:
  explicit Server(std::vector<api::Route> table, bool probes = true) {
    LogPath();
    InitHttp();
    if (probes)
      for (auto& route : table)
        if (!route.handler) route.handler = Probe(route.handlerName);
    api::mountRoutes(router_, table);
    web::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = "0";
    o.handler = router_.AsHandler();
    o.on_state = http::updateConnection;
    o.workers = 4;
    o.io_threads = 2;
    server_ = std::make_unique<web::Server>(std::move(o));
    auto started = server_->Start();
    if (!started) throw std::runtime_error(started.error());
  }
  uint16_t port() const { return server_->Port(); }

 private:
  web::Router router_;
  std::unique_ptr<web::Server> server_;
};

// The log messages written after it was made.
class LogCapture {
 public:
  LogCapture() : offset_(ReadFile(LogPath()).size()) {}
  std::string Raw() const { return ReadFile(LogPath()).substr(offset_); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::string raw = Raw();
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t e = raw.find('\n', pos);
      if (e == std::string::npos) break;
      auto v = boost::json::parse(raw.substr(pos, e - pos));
      out.emplace_back(v.at("msg").as_string().c_str());
      pos = e + 1;
    }
    return out;
  }
  // Messages that begin with `prefix`.
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& m : Messages())
      if (m.starts_with(prefix)) out.push_back(m);
    return out;
  }

 private:
  size_t offset_;
};

// Sets an environment variable for one scope; nullptr unsets it.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    value ? ::setenv(key, value, 1) : ::unsetenv(key);
  }
  ~ScopedEnv() { old_ ? ::setenv(key_.c_str(), old_->c_str(), 1) : ::unsetenv(key_.c_str()); }

 private:
  std::string key_;
  std::optional<std::string> old_;
};

inline int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace apitest
