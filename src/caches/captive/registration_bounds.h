#pragma once
// The bounds a captive registration passes before it costs the database or the SMS gateway:
// registrations per address and per network, registration SMS per number, per network and for
// the whole process, and the SMS gateway's few places, shared by source network. Kept apart
// from the handlers so that the policy can be read, and tested on a clock of its own, alone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "caches/captive/captive.h"

namespace captive {

// At most one registration SMS per phone number within this time, however the number is
// written (its digits count).
inline constexpr std::chrono::seconds kRegistrationSmsInterval{60};
// The most phone numbers whose last SMS time is held (the oldest forgotten first).
inline constexpr size_t kMaxSmsLimited = 100'000;
// Registration SMS of the whole process: this many at once, then this many a minute. Beyond
// it a registration that needs an SMS gets status 429 with the registration answer and
// Retry-After, stores nothing and sends nothing; the first refusal of an episode logs one
// error line. Registrations nobody logs in with go after captive::kUnconfirmedLifetime, so at
// this pace they never fill the registration registry and drop a visitor's pending one.
inline constexpr int64_t kRegistrationSmsPerMinute = 60;
static_assert(kRegistrationSmsPerMinute *
                      (std::chrono::duration_cast<std::chrono::minutes>(captive::kUnconfirmedLifetime).count() + 1) <
                  static_cast<int64_t>(captive::kMaxRegistrations),
              "unconfirmed registrations at the SMS bound must fit the registry");

// One source network of clients (an IPv4 /24, an IPv6 /48; an IPv4-mapped address as its IPv4
// address; text that is no address is one network) takes at most this part of the registration
// SMS of the whole process: a quarter of its burst at once, then a quarter of its pace (15 at
// once, then one per 4 s), so that visitors of other networks still register while one network
// floods. Beyond it a registration that needs an SMS gets status 429 with the registration
// answer and Retry-After, stores nothing and sends nothing; the first refusal of a network's
// episode logs one warning line. At most kMaxRegistrationNetworks networks are followed (the
// one that sent the longest ago forgotten first).
inline constexpr int64_t kRegistrationSmsNetworkShare = 4;
inline constexpr size_t kMaxRegistrationNetworks = 10'000;

// At the portal's bound its SMS are shared by network, max-min fairly: the last part of the
// allowance (a quarter of the burst, 15) goes only to a network that has sent fewer in the last
// window (the burst at the pace: a minute) than its fair part (the burst over the networks that
// sent in it, the asking one counted), and the emptier that reserve, the fewer a network must
// have sent to take from it: the last SMS go to networks that sent the least. Another gets 429
// ("Too many registrations, try again later") there. So a visitor of a quiet network is served
// while any number of flooding networks share the rest, and the spend stays within the allowance.
inline constexpr int64_t kRegistrationSmsReserveShare = 4;

// Registration SMS waiting on the gateway at once, a small part of the 16 workers of the routes
// without a session, so that a silent gateway leaves the logins and the captive portal served.
// The rules that share them, each a function of GatewayPlaces of its own name:
// - Between networks (SiteNetwork), one line: a network refused a place waits in it, in the order
//   it was first refused, while its asks come back within what each was told (Retry-After) and
//   kRegistrationSmsClaimMargin; a freed place is held for the networks at the front, and one that
//   had a place asks again behind every network that waits. A network not waiting takes a place
//   only while more are free than networks wait (MayServe).
// - Within a network, by number: whatever frees (a place held for the network, its share of the
//   registration SMS, an address's allowance) goes to the number first in its order (Before,
//   First): numbers of addresses that had fewer places first, then the number that began to wait
//   first, whichever address it is of, its own too. A number waits from its first refused ask
//   while its asks come back as told; a new number goes behind every number that waits. One that
//   has not come back as told yet goes first of every ask of its own address, of a retry as told,
//   of an address that had a place, and of all while the network's share is what it waits for,
//   and only until its told time, so nothing idles for a number that never comes back.
// - What an address was told is its own (Member::Tell): kept by address and number, at most
//   kRegistrationSmsToldPerAddress numbers an address; a number past them is told all the same but
//   not kept, and never takes the slot of a number whose told time is due, so no other ask, of
//   another address or its own, takes it away, and guests behind one address each keep theirs.
// - An ask is one of (Ask, Classify): a retry as told (the same address and number, no sooner than told
//   and no later than kRegistrationSmsClaimMargin after), which always has its network's turn; a
//   new ask (a number not told at that address), which spends its address's allowance,
//   kRegistrationSmsAddressAllowance at once and one per kRegistrationSmsBusyRetry /
//   kRegistrationSmsInFlight, and the network's, kRegistrationSmsInFlight at once at that pace,
//   and within both has the turn too; or one sooner than told, or past an allowance, which has no
//   turn and takes a place only while more than kRegistrationSmsPlacesKept are free past the
//   networks that wait and no number waits before it. A new number past its address's allowance
//   is told when the allowance frees for it (its address's numbers that wait for it first), and
//   its retry then spends it and is a retry as told. New asks past the network's allowance from
//   addresses within their own
//   leave the network's new asks no turn for kRegistrationSmsPlaceMemory (Hasty); each is told
//   when to come back all the same, so its retry as told has the turn.
// - The wait told (RetryAt) is until the place that should be the address's is expected back at
//   the gateway's last pace, kRegistrationSmsSoonRetry to kRegistrationSmsBusyRetry (the longest
//   when the pace is not known yet, the place is past the next round, or another address of the
//   network is before it). While the network's share of the registration SMS has none, an ask
//   is refused as that share refuses (SmsWait::networkShare), told the share's wait, and the
//   network waits in the line, so its retry then is a retry as told and has the share first.
// - What is kept (Shed): kRegistrationSmsAddressesKept addresses a network, more than its
//   registration bound lets in while a told time is due; past that, the addresses of the network's
//   level between (an IPv6 /56) that holds the most give way, one not waiting first, else the last
//   in its order. kMaxRegistrationSmsAddresses in the whole process: past that the network that
//   holds the most gives way alike. At most kMaxRegistrationNetworks networks (the one that asked
//   the longest ago forgotten first).
// A registration that the SMS bounds refuse gives its place back at once. Beyond it a registration
// that needs an SMS gets status 503 with the registration answer and Retry-After, stores nothing
// and sends nothing; the first refusal while the gateway is held logs one warning line.
inline constexpr int kRegistrationSmsInFlight = 4;
inline constexpr int kRegistrationSmsPlacesKept = 3;
inline constexpr std::chrono::seconds kRegistrationSmsPlaceMemory{60};
static_assert(kRegistrationSmsPlacesKept >= 1 && kRegistrationSmsPlacesKept < kRegistrationSmsInFlight);
inline constexpr std::chrono::seconds kRegistrationSmsBusyRetry{10};
inline constexpr std::chrono::seconds kRegistrationSmsSoonRetry{3};
inline constexpr std::chrono::seconds kRegistrationSmsClaimMargin{5};
inline constexpr size_t kRegistrationSmsToldPerAddress = 16;
inline constexpr size_t kRegistrationSmsAddressesKept = 512;
inline constexpr size_t kMaxRegistrationSmsAddresses = 20'000;
inline constexpr int64_t kRegistrationSmsAddressAllowance = 2;
static_assert(kRegistrationSmsAddressAllowance < kRegistrationSmsInFlight);

// Registrations of one client address (as HotspotClientIP gives it; an IPv6 address counts by
// its /64, an IPv4-mapped one as its IPv4 address): kRegistrationBurst at once, then one per
// kRegistrationRefill, in the order of first ask; beyond that status 429 with the registration
// answer and Retry-After. A new number it refuses is kept in its address's order at the gateway
// (at most kRegistrationsOwedPerAddress of them an address) and told its own place: when the
// registration after those held for the numbers placed before it frees (kRegistrationSmsSoonRetry
// at least). Back as told it is placed, and holds the one it then finds until it comes back for it
// or its told time has passed by the claim margin, so newer asks of its address (another phone
// behind one NAT address) spend only what no placed number holds, its retry as told finds it, and
// a number that does not come back holds nothing long. A retry as told of a number the gateway
// told (the same address and number) passes, spending nothing: it spent when first asked. So the
// address never owes past its burst.
// At most kMaxRegistrationAddresses addresses are followed (the oldest forgotten first), each
// cut to kMaxAddressLength bytes (SubscriberNetwork).
inline constexpr int64_t kRegistrationBurst = 20;
inline constexpr std::chrono::seconds kRegistrationRefill{3};
inline constexpr size_t kMaxRegistrationAddresses = 10'000;
inline constexpr size_t kRegistrationsOwedPerAddress = 8;
// At an address's pace of registrations, the numbers it can have told at once (each lives its told
// time and the margin) fit the slots that the numbers its registrations refused leave, so none
// that passed them is ever told and not kept.
static_assert(kRegistrationSmsAddressAllowance +
                  (kRegistrationSmsBusyRetry + kRegistrationSmsClaimMargin) / kRegistrationRefill +
                  static_cast<int64_t>(kRegistrationsOwedPerAddress) <=
              static_cast<int64_t>(kRegistrationSmsToldPerAddress));
// Registrations of one source network (an IPv4 /24, an IPv6 /48, as for the SMS share), both
// routes together, refused attempts included, taken after the address's and before any lookup.
// The SMS and the gateway have bounds of their own, and a registration's lookups read a few rows
// by key: this bound keeps what a party's addresses together make the portal do before those,
// the database reads and the log lines of each attempt, to a known pace.
// kRegistrationNetworkBurst at once, then one per kRegistrationNetworkRefill. What is spent is
// charged to the network's part one level finer that spent it (an address of a /24, a /56 of a
// /48; kRegistrationNetworkSpendCharge an attempt, paid off as time passes): the last part of
// the burst (common::KeptPart: 25) goes only to a part that has spent less than the network's
// others (its charge below half their mean, the fewer left the further below), so the heaviest
// spenders are refused first and a party of many addresses leaves a venue's guests their
// registrations. A retry as told at the SMS gateway (the same address and number) passes
// whatever the network spent, charged to its part only: it costs the network no more than the
// told time it answers, which it had from an attempt that passed. Beyond that status 429 with the
// registration answer and Retry-After; one warning line a network's episode. Followed in
// kMaxRegistrationAddresses networks, as the addresses.
inline constexpr int64_t kRegistrationNetworkBurst = 100;
inline constexpr std::chrono::milliseconds kRegistrationNetworkRefill{50};
inline constexpr std::chrono::seconds kRegistrationNetworkSpendCharge{60};
// The addresses a network keeps at the gateway outnumber those its registrations let in while
// one told time is due, so a party within the bounds cannot push a due one out.
static_assert(kRegistrationSmsAddressesKept >
              static_cast<size_t>(kRegistrationNetworkBurst +
                                  (kRegistrationSmsBusyRetry + kRegistrationSmsClaimMargin) / kRegistrationNetworkRefill));
// How often the SMS times and the address counts past their time are freed.
inline constexpr std::chrono::seconds kRegistrationLimitsSweep{60};

using RegistrationClock = std::chrono::steady_clock;

// Registrations of the client's address (SubscriberNetwork), the attempt counted, for a
// registration of `phone`: zero when it may register now; else the wait until it may.
RegistrationClock::duration TakeAddressRegistration(const std::string& client, const std::string& phone,
                                                    RegistrationClock::time_point now);
// Who asks for a registration SMS: its network, its address within it (as the registrations
// per address count it), which is told when to ask again, and the level between (an IPv6 /56;
// the address itself where there is none).
struct SmsSender {
  std::string network, address, home;
};
// Registrations of the client's source network, taken after the address's, for a registration of
// `phone`: zero when it may register now; else the wait until it may.
RegistrationClock::duration TakeNetworkRegistration(const std::string& client, const std::string& phone,
                                                    RegistrationClock::time_point now);
// True when an ask of `phone` from `from` at `now` is a retry as told at the SMS gateway.
bool RetryAsTold(const SmsSender& from, const std::string& phone, RegistrationClock::time_point now);
SmsSender SmsSenderOf(const std::string& client);

// A place on the SMS gateway, given at `given`.
struct SmsPlace {
  RegistrationClock::time_point given;
};
// Why an ask got no place, and the wait to tell it: every place busy, or its network's share of
// the registration SMS spent (TakeRegistrationSms would refuse it NetworkFull).
struct SmsWait {
  RegistrationClock::duration wait;
  bool networkShare = false;
};
// A place for the ask of `phone` from `from`, held until left, or the wait to tell it.
std::variant<SmsPlace, SmsWait> EnterSmsPlace(const SmsSender& from, const std::string& phone,
                                              RegistrationClock::time_point now);
// Gives the place back at `now`; `called` when the gateway was asked, whose time is then its pace.
void LeaveSmsPlace(SmsPlace place, bool called, RegistrationClock::time_point now);

enum class SmsGate { Send, NumberWaits, NetworkFull, ProcessFull };
// Send, and the send noted, when the SMS to `phone` of a sender of `network` may go at `now`;
// else why not, with the wait.
SmsGate TakeRegistrationSms(const std::string& phone, const std::string& network, RegistrationClock::time_point now,
                            RegistrationClock::duration& wait);

namespace internal {
// The SMS interval of later sends (tests shorten it); also forgets earlier sends.
void SetRegistrationSmsInterval(std::chrono::milliseconds interval);
// The test of a registration SMS to `phone` for a visitor at client `address`: true, and the
// send noted, when it may go now.
bool AllowRegistrationSms(const std::string& phone, const std::string& address);
// The registration SMS of the whole process: `burst` at once, then one per `refill` (tests set
// it; a network's share follows from it); also forgets the sends so far, those
// through the gateway's places too.
void SetRegistrationSmsRate(int64_t burst, std::chrono::milliseconds refill);
// The registration rate per address (tests set it); also forgets the counts so far, the
// networks' too.
void SetRegistrationRate(int64_t burst, std::chrono::milliseconds refill);
// The registration rate per source network (tests set it); also forgets the counts so far.
void SetRegistrationNetworkRate(int64_t burst, std::chrono::milliseconds refill);
// The bounds a registration that needs an SMS passes before it is sent, at `now` (tests run
// them on a clock of their own): the client address's registrations, then the number's, its
// network's and the portal's SMS. True, and the send noted, when the SMS may go.
bool AllowRegistrationSmsAt(const std::string& phone, const std::string& client,
                            std::chrono::steady_clock::time_point now);
// The gateway's places at `now`, as a registration of `phone` from `client` that needs an SMS
// asks for one: nothing when a place is given (held until freed), else the Retry-After told.
std::optional<std::chrono::seconds> TakeRegistrationSmsPlaceAt(const std::string& phone, const std::string& client,
                                                               std::chrono::steady_clock::time_point now);
// A registration of `phone` from `client` that needs an SMS, through every bound in the order the
// routes pass them (the address's and the network's registrations, a place on the gateway, the
// number's, the network's and the portal's SMS) at `now`: nothing when its SMS may go, its place
// held until freed; else the status and Retry-After answered.
struct Refused {
  int status;
  std::chrono::seconds retry;
};
std::optional<Refused> RegisterWithSmsAt(const std::string& phone, const std::string& client,
                                         std::chrono::steady_clock::time_point now);
// Frees the place given at `given`, its gateway call answered at `now`.
void FreeRegistrationSmsPlaceAt(std::chrono::steady_clock::time_point given,
                                std::chrono::steady_clock::time_point now);
// Forgets every place, turn and told time.
void ResetRegistrationSmsPlaces();
}  // namespace internal

}  // namespace captive
