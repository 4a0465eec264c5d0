#include "standin/standin.h"

#include <stdexcept>

namespace support {

namespace {
Reply WithType(std::string body, int status, const char* type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", type);
  return r;
}
}  // namespace

Reply Reply::Text(std::string body, int status) { return WithType(std::move(body), status, "text/plain; charset=utf-8"); }
Reply Reply::Json(std::string body, int status) { return WithType(std::move(body), status, "application/json"); }
Reply Reply::Xml(std::string body, int status) { return WithType(std::move(body), status, "application/xml"); }
Reply Reply::Html500() {
  return WithType("<html><head><title>500 Internal Server Error</title></head>"
                  "<body><h1>Internal Server Error</h1></body></html>",
                  500, "text/html");
}
Reply Reply::Never() {
  Reply r;
  r.never = true;
  return r;
}

// tls_ only records whether a context was given, so url can pick the scheme; a failed Start throws
// with the server's error text.
StandIn::StandIn(uint16_t port, std::shared_ptr<web::TlsContext> tls) : tls_(tls != nullptr) {
  web::ServerOptions opts;
  opts.tls = std::move(tls);
  opts.host = "127.0.0.1";
  opts.port = std::to_string(port);
  opts.workers = 16;
  opts.io_threads = 2;
  opts.handler = [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); };
  server_ = std::make_unique<web::Server>(std::move(opts));
  if (auto started = server_->Start(); !started) throw std::runtime_error("stand-in: " + started.error());
}

StandIn::~StandIn() {
  Stop();
  server_.reset();  // waits for the released handlers
}

std::string StandIn::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}
uint16_t StandIn::port() const { return server_->Port(); }

void StandIn::Enqueue(Reply r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void StandIn::SetDefault(Reply r) {
  std::lock_guard lock(mu_);
  default_ = std::move(r);
}

void StandIn::SetHandler(web::Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<Recorded> StandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t StandIn::count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

Recorded StandIn::last() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? Recorded{} : requests_.back();
}

// The predicate is checked first and again on each notify from Serve, so this returns true as soon
// as n requests have arrived and false on timeout.
bool StandIn::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void StandIn::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void StandIn::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // Connections go first, so that a held request is dropped rather than answered.
  server_->Close();
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void StandIn::Serve(web::ResponseWriter& w, web::Request& r) {
  web::Handler handler;
  Reply reply;
  {
    std::lock_guard lock(mu_);
    // The request is recorded and waiters are woken before the answer is chosen, so
    // WaitForRequests also counts a request whose answer is still held.
    requests_.push_back(Recorded{r.Method(), r.RequestURI(), r.Path(), r.RawQuery(), r.Header(), r.Body(), r.RemoteAddr()});
    cv_.notify_all();
    if (handler_) {
      handler = handler_;
    } else if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else {
      reply = default_;
    }
  }
  if (handler) return handler(w, r);
  // Held replies wait on cv_, which releases mu_ meanwhile. Never returns without writing once
  // Stop sets stopped_. A delay ends at its timeout or at Stop, and then the reply is written.
  if (reply.never || reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    if (reply.never)
      cv_.wait(lock, [&] { return stopped_; });
    else
      cv_.wait_for(lock, reply.delay, [&] { return stopped_; });
    if (reply.never) return;
  }
  for (const auto& [name, value] : reply.headers.All()) w.Header().Add(name, value);
  w.WriteHeader(reply.status);
  w.Write(reply.body);
}

}  // namespace support
