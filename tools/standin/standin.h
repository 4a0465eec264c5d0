#pragma once
// A loopback HTTP server that stands in for an outside party (billing core, acquirer, SMS
// gateway): it records what it receives and answers what the test scripted. The demo billing
// core of scripts/run is one too.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/http.h"
#include "web/server.h"

namespace support {

struct Recorded {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // decoded
  std::string query;   // raw
  web::Headers headers;
  std::string body;
  std::string remote_addr;  // the client's "host:port": tells connections apart
};

struct Reply {
  int status = 200;
  web::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool never = false;  // hold the connection until the stand-in stops; answer nothing

  static Reply Text(std::string body, int status = 200);
  static Reply Json(std::string body, int status = 200);
  static Reply Xml(std::string body, int status = 200);
  // What a broken upstream typically sends: 500 with an HTML error page.
  static Reply Html500();
  static Reply Never();
};

class StandIn {
 public:
  // Listens on 127.0.0.1 at once, on `port` or, when 0, on a free one; speaks TLS when `tls` is
  // given.
  explicit StandIn(uint16_t port = 0, std::shared_ptr<web::TlsContext> tls = nullptr);
  explicit StandIn(std::shared_ptr<web::TlsContext> tls) : StandIn(0, std::move(tls)) {}
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:PORT" ("https://" over TLS)
  std::string url() const;
  uint16_t port() const;

  // Answers: a handler when set, else the queued replies in order, else the default reply
  // (200, empty body, until changed).
  void Enqueue(Reply r);
  void SetDefault(Reply r);
  void SetHandler(web::Handler h);
  void NeverAnswer() { SetDefault(Reply::Never()); }
  void AnswerHtml500() { SetDefault(Reply::Html500()); }

  std::vector<Recorded> requests() const;
  size_t count() const;
  Recorded last() const;  // empty when nothing arrived
  // True once `n` requests arrived within `timeout`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void ClearRequests();

  // Drops every open connection (held ones too) and stops listening. Called by the destructor.
  void Stop();

 private:
  void Serve(web::ResponseWriter& w, web::Request& r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Recorded> requests_;
  std::deque<Reply> queue_;
  Reply default_;
  web::Handler handler_;
  bool stopped_ = false;
  std::unique_ptr<web::Server> server_;
  bool tls_ = false;
};

}  // namespace support
