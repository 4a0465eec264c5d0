#include "api/http/password_guard.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "api/http/client_network.h"
#include "api/http/login.h"
#include "common/bounded_map.h"
#include "common/json.h"
#include "common/log.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// Each network's failures as a token bucket, kept as the time at which it is full again.
struct Guard {
  struct Network {
    Clock::time_point full;
    bool refused = false;  // the refusal of this episode is logged already
  };
  std::mutex mu;
  common::BoundedMap<Network> networks{kMaxLoginNetworks};
  int64_t burst = kLoginFailureBurst;
  Clock::duration refill = kLoginFailureRefill;

  // Zero when the network may try a password now; else the wait until it may.
  Clock::duration Wait(const std::string& network) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    Network* n = networks.Find(network);
    if (!n) return Clock::duration::zero();
    const auto wait = std::max(Clock::duration::zero(), n->full - now - (burst - 1) * refill);
    if (wait == Clock::duration::zero()) return wait;
    if (!std::exchange(n->refused, true)) {
      std::string quoted;
      common::json::AppendQuoted(quoted, network);
      common::log::Warning("Logins from network ", quoted, " refused: over ", burst, " failed at once and one per ",
                           std::chrono::duration_cast<std::chrono::milliseconds>(refill).count(), " ms");
    }
    return wait;
  }

  // Failures that passed the test together all count, so the pace holds whatever the bursts.
  void Fail(const std::string& network) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    Network n;
    if (const Network* known = networks.Find(network); known && known->full > now) n = *known;
    n.full = std::max(n.full, now) + refill;
    // Stored as the newest: the networks forgotten first are those that failed the longest ago.
    networks.Put(network, n);
  }
};

Guard& guard() {
  static Guard* g = new Guard;  // never destroyed: a handler may still run when the process ends
  return *g;
}

}  // namespace

PasswordAttempt::PasswordAttempt(const web::Request& r) : network_(SubscriberNetwork(HotspotClientIP(r))) {}

bool PasswordAttempt::Refused(web::ResponseWriter& w) const {
  const auto wait = guard().Wait(network_);
  if (wait == Clock::duration::zero()) return false;
  w.Header().Set("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
  w.WriteHeader(429);
  common::json::Writer out;
  out.BeginObject().Key("error").String(kTooManyFailedLogins).EndObject();
  w.Write(out.Finish());
  return true;
}

void PasswordAttempt::Failed() const { guard().Fail(network_); }

namespace internal {
void SetLoginFailureRate(int64_t burst, std::chrono::milliseconds refill) {
  auto& g = guard();
  std::lock_guard lock(g.mu);
  g.burst = std::max<int64_t>(1, burst);
  g.refill = refill;
  g.networks.clear();
}
}  // namespace internal

}  // namespace http
