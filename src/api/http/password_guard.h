#pragma once
// Failed password checks are bounded per source network, so that a guesser gets a few tries
// and then a slow pace however many addresses of its network it spreads them over. Only
// failures count: the guests of a venue behind one address log in as often as they like.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/http.h"

namespace http {

// Failed password checks of one source network (SubscriberNetwork of the client address, as
// HotspotClientIP gives it: an IPv4 address, an IPv6 /64, an IPv4-mapped address as its IPv4
// one), all password routes together: kLoginFailureBurst at once, then one per
// kLoginFailureRefill. Beyond that a login from the network is answered status 429 with
// Retry-After and {"error":kTooManyFailedLogins}, whoever it names, before any lookup; the first
// refusal of an episode (it ends once the network's failures are wholly paid off) logs one
// warning line. At most kMaxLoginNetworks networks are followed, the one whose last failure
// is the oldest forgotten first.
inline constexpr int64_t kLoginFailureBurst = 6;
inline constexpr std::chrono::seconds kLoginFailureRefill{6};
inline constexpr size_t kMaxLoginNetworks = 10'000;
inline constexpr std::string_view kTooManyFailedLogins = "Too many failed logins from this network, try again later";

// One request's password check, against its client's network.
class PasswordAttempt {
 public:
  explicit PasswordAttempt(const web::Request& r);
  // True, with the 429 answered, when the network is past its bound: check no password then.
  bool Refused(web::ResponseWriter& w) const;
  // The password check failed (a wrong password, an unknown login): counts against the network.
  void Failed() const;

 private:
  std::string network_;
};

namespace internal {
// The bound per network (tests set it); also forgets the failures so far.
void SetLoginFailureRate(int64_t burst, std::chrono::milliseconds refill);
}  // namespace internal

}  // namespace http
