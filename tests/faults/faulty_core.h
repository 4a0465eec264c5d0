#pragma once
// A billing core that fails in one chosen way, its booking log read per account, and the storm
// that sends many partner calls at the same moment.
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "support/dropping_upstream.h"
#include "support/standin.h"
#include "web/http_client.h"

namespace faults {

enum class Fault {
  None,         // books and answers 200: the control row
  Silent,       // takes the request and never answers
  Drops,        // reads the request and closes the connection without a byte
  ServerError,  // 500 with an HTML page
  Refuses,      // 400 with the core's "error" text
};

inline const char* Name(Fault f) {
  switch (f) {
    case Fault::None: return "core answers";
    case Fault::Silent: return "core silent past the time-out";
    case Fault::Drops: return "core drops the connection";
    case Fault::ServerError: return "core answers 500";
    case Fault::Refuses: return "core refuses";
  }
  return "?";
}

inline const std::vector<Fault>& AllFaults() {
  static const std::vector<Fault> all = {Fault::None, Fault::Silent, Fault::Drops, Fault::ServerError, Fault::Refuses};
  return all;
}

// The outcome of a booking the core got: unknown to the portal for these faults.
inline bool OutcomeUnknown(Fault f) { return f == Fault::Silent || f == Fault::Drops || f == Fault::ServerError; }

// The core the portal's core client talks to while it lives.
class FaultyCore {
 public:
  explicit FaultyCore(Fault f) : fault_(f) {
    switch (f) {
      case Fault::None: standin_.SetDefault(support::Reply::Json("{}")); break;
      case Fault::Silent: standin_.NeverAnswer(); break;
      case Fault::ServerError: standin_.AnswerHtml500(); break;
      case Fault::Refuses: standin_.SetDefault(support::Reply::Json(R"({"error":"account blocked"})", 400)); break;
      case Fault::Drops: dropping_ = std::make_unique<support::DroppingUpstream>(); break;
    }
    // Silence is noticed by the client's own time-out, kept short so a storm ends soon.
    web::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = f == Fault::Silent ? std::chrono::milliseconds(300) : std::chrono::seconds(20);
    core::internal::SetClientOptions(o);
    core::internal::SetCoreRestApi((dropping_ ? dropping_->url() : standin_.url()) + "/api");
  }
  ~FaultyCore() {
    standin_.Stop();
    core::internal::SetClientOptions({});
  }
  FaultyCore(const FaultyCore&) = delete;
  FaultyCore& operator=(const FaultyCore&) = delete;

  Fault fault() const { return fault_; }

  // Bookings that reached the core and that it may have carried out, per account; a refused one
  // is no booking. Empty for a dropping core, which keeps no bodies (see Sent()).
  std::optional<std::map<int64_t, int>> Credits() const { return Booked(+1); }
  std::optional<std::map<int64_t, int>> Debits() const { return Booked(-1); }

  // Booking requests that reached the core, whatever became of them.
  size_t Sent() const {
    if (dropping_) return dropping_->dropped().size();
    size_t n = 0;
    for (const auto& r : standin_.requests()) n += r.path == "/api/tariffing/payments";
    return n;
  }

 private:
  std::optional<std::map<int64_t, int>> Booked(int sign) const {
    if (dropping_) return std::nullopt;
    std::map<int64_t, int> out;
    if (fault_ == Fault::Refuses) return out;
    for (const auto& r : standin_.requests()) {
      if (r.path != "/api/tariffing/payments") continue;
      const auto v = boost::json::parse(r.body).as_object();
      const double amount = v.at("payment_incurrency").to_number<double>();
      if ((amount > 0) == (sign > 0)) ++out[v.at("account_id").to_number<int64_t>()];
    }
    return out;
  }

  Fault fault_;
  support::StandIn standin_;
  std::unique_ptr<support::DroppingUpstream> dropping_;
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
