#pragma once
// A billing core whose answers to chosen paths are slow, and a timed call to the portal, for the
// tests of the handler workers under traffic that waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "faults/portal_run.h"
#include "web/http_client.h"
#include "web/server.h"

namespace faults {

using namespace std::chrono_literals;

// A billing core with the QIWI list (or `systems`) whose answers to the `slow` paths wait
// `delay`, or (zero) until the core is released; every other call is answered "{}" at once. It
// has workers enough for every call the portal may hold open.
class SlowCore {
 public:
  SlowCore(std::set<std::string> slow, std::chrono::milliseconds delay,
           std::string systems = faults::SystemListJson({{"QIWI", osmptest::QiwiParams()}}))
      : slow_(std::move(slow)), delay_(delay), systems_(std::move(systems)) {
    web::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.workers = 160;
    opts.io_threads = 2;
    opts.handler = [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); };
    server_ = std::make_unique<web::Server>(std::move(opts));
    EXPECT_TRUE(server_->Start());
  }
  ~SlowCore() {
    Release();
    server_.reset();
  }

  uint16_t port() const { return server_->Port(); }
  // True once `n` calls of `path` have arrived within `timeout`.
  bool WaitArrived(const std::string& path, int n, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return arrived_[path] >= n; });
  }
  // The calls of the slow `path` that have arrived so far.
  int Arrived(const std::string& path) {
    std::lock_guard lock(mu_);
    return arrived_[path];
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/settings/payment_systems") {
      w.Write(systems_);
      return;
    }
    if (slow_.contains(r.Path())) {
      std::unique_lock lock(mu_);
      ++arrived_[r.Path()];
      cv_.notify_all();
      if (delay_.count() > 0)
        cv_.wait_for(lock, delay_, [&] { return released_; });
      else
        cv_.wait(lock, [&] { return released_; });
    }
    w.Write("{}");
  }

  const std::set<std::string> slow_;
  const std::chrono::milliseconds delay_;
  const std::string systems_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> arrived_;
  bool released_ = false;
  std::unique_ptr<web::Server> server_;
};

// How long a call took, and its answer (status 0: none).
struct Timed {
  std::chrono::steady_clock::duration took;
  int status = 0;
  std::string body;
};

inline Timed Call(const std::string& method, const std::string& url, const web::Headers& headers = {},
           const std::string& body = "", std::optional<std::chrono::seconds> patience = std::nullopt) {
  web::HttpClientOptions options = PartnerClientOptions();
  if (patience) options.total_timeout = *patience;
  web::HttpClient client(options);
  const auto sent = std::chrono::steady_clock::now();
  auto res = client.Do(method, url, headers, body, {.fresh_connection = true});
  Timed t;
  t.took = std::chrono::steady_clock::now() - sent;
  if (res) {
    t.status = res->status;
    t.body = std::move(res->body);
  }
  return t;
}

}  // namespace faults
