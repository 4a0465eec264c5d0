#pragma once
// A billing core that fails in one chosen way, its booking log read per account, and the storm
// that sends many partner calls at the same moment.
#include <boost/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "support/dropping_upstream.h"
#include "support/ports.h"
#include "support/standin.h"
#include "web/http_client.h"

namespace faults {

enum class Fault {
  None,         // books and answers 200: the control row
  Silent,       // takes the request and never answers
  Drops,        // reads the request and closes the connection without a byte
  ServerError,  // 500 with an HTML page
  Refuses,      // 400 with the core's "error" text
  Redirects,    // 302 to a page of its own that answers 200
  Takes,        // 202: took the booking, may have booked it
  Down,         // nobody listens: every connection is refused, until ComeBack()
};

inline const char* Name(Fault f) {
  switch (f) {
    case Fault::None: return "core answers";
    case Fault::Silent: return "core silent past the time-out";
    case Fault::Drops: return "core drops the connection";
    case Fault::ServerError: return "core answers 500";
    case Fault::Refuses: return "core refuses";
    case Fault::Redirects: return "core answers 302 to a page that answers 200";
    case Fault::Takes: return "core answers 202";
    case Fault::Down: return "core down";
  }
  return "?";
}

inline const std::vector<Fault>& AllFaults() {
  static const std::vector<Fault> all = {Fault::None,    Fault::Silent,    Fault::Drops, Fault::ServerError,
                                         Fault::Refuses, Fault::Redirects, Fault::Takes, Fault::Down};
  return all;
}

// The outcome of a booking the core got: unknown to the portal for these faults.
inline bool OutcomeUnknown(Fault f) {
  return f == Fault::Silent || f == Fault::Drops || f == Fault::ServerError || f == Fault::Redirects ||
         f == Fault::Takes;
}

// The core the portal's core client talks to while it lives.
class FaultyCore {
 public:
  explicit FaultyCore(Fault f) : fault_(f) {
    if (f == Fault::Down) {
      // A port bound and never listened on: every connection to it is refused, and nobody else
      // takes it before the core comes back there.
      down_fd_ = support::BindLoopback(down_port_);
      if (down_fd_ < 0) throw std::runtime_error("faulty core: cannot hold a port");
    } else {
      standin_ = std::make_unique<support::StandIn>();
    }
    switch (f) {
      case Fault::None: standin_->SetDefault(support::Reply::Json("{}")); break;
      case Fault::Silent: standin_->NeverAnswer(); break;
      case Fault::ServerError: standin_->AnswerHtml500(); break;
      case Fault::Refuses: standin_->SetDefault(support::Reply::Json(R"({"error":"account blocked"})", 400)); break;
      case Fault::Drops: dropping_ = std::make_unique<support::DroppingUpstream>(); break;
      case Fault::Redirects: {
        const std::string landing = standin_->url() + "/landing";
        standin_->SetHandler([landing](web::ResponseWriter& w, web::Request& r) {
          if (r.Path() != "/landing") {
            w.Header().Set("Location", landing);
            w.WriteHeader(302);
          }
        });
        break;
      }
      case Fault::Takes: standin_->SetDefault(support::Reply::Json("{}", 202)); break;
      case Fault::Down: break;
    }
    // Silence is noticed by the client's own time-out, kept short so a storm ends soon.
    web::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = f == Fault::Silent ? std::chrono::milliseconds(300) : std::chrono::seconds(20);
    core::internal::SetClientOptions(o);
    core::internal::SetCoreRestApi(Base() + "/api");
  }
  ~FaultyCore() {
    if (standin_) standin_->Stop();
    if (down_fd_ >= 0) ::close(down_fd_);
    core::internal::SetClientOptions({});
  }
  FaultyCore(const FaultyCore&) = delete;
  FaultyCore& operator=(const FaultyCore&) = delete;

  Fault fault() const { return fault_; }

  // A core that was down answers at the same address from now on, and books everything.
  void ComeBack() {
    ::close(down_fd_);
    down_fd_ = -1;
    standin_ = std::make_unique<support::StandIn>(down_port_);
    standin_->SetDefault(support::Reply::Json("{}"));
  }

  // Bookings that reached the core and that it may have carried out, per account; a refused one
  // is no booking. Empty for a dropping core, which keeps no bodies (see Sent()).
  std::optional<std::map<int64_t, int>> Credits() const { return Booked(+1); }
  std::optional<std::map<int64_t, int>> Debits() const { return Booked(-1); }

  // Booking requests that reached the core, whatever became of them.
  size_t Sent() const {
    if (dropping_) return dropping_->dropped().size();
    if (!standin_) return 0;
    size_t n = 0;
    for (const auto& r : standin_->requests()) n += r.path == "/api/tariffing/payments";
    return n;
  }

  // Requests of any kind that reached the core.
  size_t Requests() const { return standin_ ? standin_->count() : 0; }

 private:
  std::string Base() const {
    if (dropping_) return dropping_->url();
    if (standin_) return standin_->url();
    return "http://127.0.0.1:" + std::to_string(down_port_);
  }

  std::optional<std::map<int64_t, int>> Booked(int sign) const {
    if (dropping_) return std::nullopt;
    std::map<int64_t, int> out;
    if (fault_ == Fault::Refuses || !standin_) return out;
    for (const auto& r : standin_->requests()) {
      if (r.path != "/api/tariffing/payments") continue;
      const auto v = boost::json::parse(r.body).as_object();
      const double amount = v.at("payment_incurrency").to_number<double>();
      if ((amount > 0) == (sign > 0)) ++out[v.at("account_id").to_number<int64_t>()];
    }
    return out;
  }

  Fault fault_;
  std::unique_ptr<support::StandIn> standin_;
  std::unique_ptr<support::DroppingUpstream> dropping_;
  int down_fd_ = -1;
  uint16_t down_port_ = 0;
};

// How the calls of a storm are spread over transactions.
enum class Storm { Same, Distinct };
inline const char* Name(Storm s) { return s == Storm::Same ? "50 calls of one transaction" : "50 transactions"; }
inline constexpr int kStormSize = 50;

// The transaction (0 for Same, i for Distinct) of call i.
inline int TxnOf(Storm s, int i) { return s == Storm::Same ? 0 : i; }
inline int TxnCount(Storm s) { return s == Storm::Same ? 1 : kStormSize; }

// Runs call(i) for i in [0, kStormSize) on as many threads, released together; the results in
// call order.
template <class T>
std::vector<T> RunStorm(const std::function<T(int)>& call) {
  std::vector<T> out(kStormSize);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < kStormSize; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      out[i] = call(i);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace faults
