#pragma once
// Failed password checks are bounded at every level of what one party cheaply holds
// (SourceLevels), so that a guesser gets a few tries and then a slow pace however many
// addresses, /64s or /56s it spreads them over; and per login name from every source, so that
// many parties together get a known number of guesses against one customer. Only failures
// count: the guests of a venue behind one address log in as often as they like.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/client_network.h"
#include "common/source_debt.h"
#include "web/http.h"

namespace http {

// Failures a party may make: `burst` at once, then one per `refill`.
struct FailureAllowance {
  int64_t burst;
  std::chrono::milliseconds refill;
};

// Failed password checks, all password routes together, of each level of the client's source
// (HotspotClientIP): an IPv4 address or IPv6 /64; an IPv6 /56; an IPv4 /24 or IPv6 /48. The
// coarser the level, the more it holds and the larger its allowance.
inline constexpr std::array<FailureAllowance, kSourceLevels> kLoginFailureAllowance{{
    {6, std::chrono::seconds(6)},
    {12, std::chrono::seconds(3)},
    {24, std::chrono::milliseconds(1500)},
}};
// A coarser level (a /56, a /24 or /48) is shared by many customers: the last part of its burst
// (1 in kLoginFailureReserveShare, rounded down) is kept for its sources one level finer (an
// address of a /24, a /56 of a /48, a /64 of a /56) that have not failed in the level's current
// episode, so that a party spending the level with its own few addresses keeps the others' logins
// checked. Once failing sources have spent the rest, what the level pays off goes to this part
// first; the level's total stays as above. The part every per-network bound keeps so.
inline constexpr int64_t kLoginFailureReserveShare = common::kKeptShare;
// Failed password checks of one login name from every source: a pace, not a lock-out. Past it a
// guesser gets one try per refill (14,400 a day); while someone keeps taking each try as it
// opens, the customer's right password from a new address is refused too, for as long as the
// guessing lasts. From an address (IPv4 address, IPv6 /64) where the customer logged in within
// kTrustedLoginLifetime the customer is held by neither this pace nor the coarser levels, only by
// that address's own bound, so that nobody else's failures keep the customer out from there. A
// login that is a number is one customer's under its digits and under its spelling as stored,
// so an attempt paced under either finds the addresses remembered under the other.
inline constexpr FailureAllowance kLoginNameAllowance{10, std::chrono::seconds(6)};
inline constexpr std::chrono::hours kTrustedLoginLifetime{24 * 30};

// Past any of these a login is answered status 429 with Retry-After and
// {"error":kTooManyFailedLogins}, the same whatever login it names and whichever bound it met,
// before the password is checked; the first refusal of each source key's or login's episode
// (it ends once its failures are wholly paid off) logs one warning line.
inline constexpr std::string_view kTooManyFailedLogins = "Too many failed logins, try again later";

// The sources followed (all levels' keys together) and the login names followed. When a table
// is full, sources and names whose failures are wholly paid off make room; one still in debt
// is never dropped. A source that finds no room is counted by its coarser levels, and one
// whose coarsest level finds none by one bucket that all such share (the coarsest level's
// allowance); the same for names.
inline constexpr size_t kMaxLoginSources = 30'000;
inline constexpr size_t kMaxLoginNames = 50'000;
// Customers whose addresses are remembered (the least recently logged in make room), and each
// one's last addresses: one account's logins from many networks replace only its own. As many
// numbers again keep which of their spellings logged in.
inline constexpr size_t kMaxTrustedLogins = 100'000;
inline constexpr size_t kTrustedAddressesPerLogin = 4;
// The longest login name kept as a key; longer ones share the key of their head.
inline constexpr size_t kMaxLoginKeyLength = 64;

// The key of a login name, as the lookups match it: Latin, Greek and Cyrillic letters in any case
// and with or without accents alike (as utf8mb4_general_ci takes them), trailing blanks dropped,
// cut to kMaxLoginKeyLength bytes.
std::string LoginKey(std::string_view login);

// One request's password check, against its client's source and the login it names.
class PasswordAttempt {
 public:
  explicit PasswordAttempt(const web::Request& r);
  // True, with the 429 answered, when the source at any level, or `login` (as the request names
  // it), is past its bound: check no password then. From an address trusted for `login` only
  // the address level counts.
  bool Refused(web::ResponseWriter& w, std::string_view login);
  // After a lookup that found the customer: the login name as stored, which every spelling
  // that finds it shares. True, with the 429 answered, when it is past its bound.
  bool RefusedAs(web::ResponseWriter& w, std::string_view storedLogin);
  // Before a password held elsewhere (a captive registration) is compared: the login that
  // holds it, which is charged as well as the login asked so far, so that every spelling that
  // finds the holder shares both counts. True, with the 429 answered, when it is past its bound.
  bool RefusedAlsoAs(web::ResponseWriter& w, std::string_view holder);
  // The password check failed (a wrong password, an unknown login): counts against every level
  // of the source and against the login (and the holder's).
  void Failed() const;
  // The password was right: the source's address level is trusted for this login (and the
  // holder's) from now on, in place of the login's least recently used address when it has
  // kTrustedAddressesPerLogin.
  void Succeeded() const;

 private:
  bool Answer(web::ResponseWriter& w, std::chrono::steady_clock::duration wait) const;
  std::vector<Source> sources_;
  std::string login_;
  std::string holder_;  // RefusedAlsoAs's login when it differs from login_
  bool trusted_ = false;  // the address is trusted for login_: the coarser levels were not asked
};

namespace internal {
// The bounds (tests set them); also forgets the failures and trusted logins so far.
void SetLoginFailureAllowance(const std::array<FailureAllowance, kSourceLevels>& levels, FailureAllowance login);
// Shorthand: the address level `burst` at once then one per `refill`, each coarser level twice
// the one below it at twice its pace, and the login name four times the address level's burst
// at its pace.
void SetLoginFailureRate(int64_t burst, std::chrono::milliseconds refill);
// The table sizes (tests shrink them); also forgets the failures so far.
void SetLoginTableSizes(size_t sources, size_t names);
// The count of customers whose addresses are remembered (tests shrink it); forgets them all.
void SetTrustedLoginTableSize(size_t logins);
}  // namespace internal

}  // namespace http
