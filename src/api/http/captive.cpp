#include "api/http/captive.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "api/http/body.h"
#include "api/http/client_network.h"
#include "api/http/http.h"
#include "api/http/settings.h"
#include "api/http/login.h"
#include "api/http/password_guard.h"
#include "caches/captive/captive.h"
#include "caches/captive/number_logins.h"
#include "common/bounded_map.h"
#include "common/common.h"
#include "common/phone.h"
#include "web/request_helpers.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "core/hotspot.h"
#include "domain/settings.h"

namespace http {

namespace {

constexpr std::string_view kCheckPortalLog = "Check customer portal`s log";
constexpr std::string_view kCheckLog = "Check log";
constexpr std::string_view kSentEarlier = "Client already registered, sms with login/pass sended earlier";
constexpr std::string_view kSentAgain = "sms is sended one more time";

using Clock = std::chrono::steady_clock;

// A token bucket kept as the time at which it is full again: `burst` at once, then one per
// `refill`.
struct Bucket {
  Clock::time_point full;

  // Zero when one may go now; else the wait until one may.
  Clock::duration Wait(Clock::time_point now, int64_t burst, Clock::duration refill) const {
    return std::max(Clock::duration::zero(), std::max(full, now) - now - (burst - 1) * refill);
  }
  // Zero, and one taken, when one may go now; else the wait until one may.
  Clock::duration Take(Clock::time_point now, int64_t burst, Clock::duration refill) {
    const auto wait = Wait(now, burst, refill);
    if (wait == Clock::duration::zero()) full = std::max(full, now) + refill;
    return wait;
  }
  bool Full(Clock::time_point now) const { return full <= now; }
};

enum class SmsGate { Send, NumberWaits, NetworkFull, ProcessFull };

int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// When each number was last sent a registration SMS, keyed by its digits; bounded in count (the
// oldest send forgotten first), and the sweeper frees what is past the interval. Beside it the
// registration SMS of the whole process, which no spread of numbers or addresses passes, and
// each source network's share of them; at the bound the last part goes to the networks below
// their fair part, so that neither the first to ask nor a few networks together take them all.
struct SmsLimiter {
  struct Network {
    Bucket bucket;
    bool refused = false;  // the refusal of this episode is logged already
  };
  std::mutex mu;
  common::BoundedMap<Clock::time_point> last{kMaxSmsLimited};
  Clock::duration interval = kRegistrationSmsInterval;
  Bucket all;
  int64_t allBurst = kRegistrationSmsPerMinute;
  Clock::duration allRefill = Clock::duration(std::chrono::minutes(1)) / kRegistrationSmsPerMinute;
  bool alarmed = false;  // the alarm of this episode is logged; it ends once the bucket is full
  common::BoundedMap<Network> networks{kMaxRegistrationNetworks};
  // The sends of the last window, oldest first, and how many of them each network made: no
  // more than the portal's bucket lets through in one window, twice its burst.
  std::deque<std::pair<Clock::time_point, std::string>> window;
  std::unordered_map<std::string, int64_t> inWindow;

  int64_t NetworkBurst() const { return std::max<int64_t>(1, allBurst / kRegistrationSmsNetworkShare); }
  Clock::duration NetworkRefill() const { return allRefill * kRegistrationSmsNetworkShare; }
  int64_t Reserve() const { return allBurst / kRegistrationSmsReserveShare; }
  Clock::duration Window() const { return allRefill * allBurst; }

  void ForgetBefore(Clock::time_point now) {
    while (!window.empty() && now - window.front().first >= Window()) {
      auto it = inWindow.find(window.front().second);
      if (--it->second == 0) inWindow.erase(it);
      window.pop_front();
    }
  }

  // SMS the portal may send at once now.
  int64_t Left(Clock::time_point now) const {
    if (all.full <= now) return allBurst;
    const auto owed = (all.full - now + allRefill - Clock::duration(1)) / allRefill;
    return std::max<int64_t>(0, allBurst - owed);
  }

  // True when `network` may take one of the `left` SMS of the reserve: it has sent fewer in the
  // window than its fair part (the burst over the networks that sent in it, itself counted)
  // scaled by how full the reserve is, so that the fewer a network has sent, the deeper it
  // reaches, and the last ones go to networks that have sent the least.
  bool MayTakeReserve(const std::string& network, int64_t left) const {
    const auto it = inWindow.find(network);
    const int64_t sent = it == inWindow.end() ? 0 : it->second;
    const auto active = static_cast<int64_t>(inWindow.size()) + (it == inWindow.end() ? 1 : 0);
    return sent * active * Reserve() < left * allBurst;
  }

  // Send, and the send noted, when the SMS may go at `now`; else why not, with the wait.
  SmsGate Take(const std::string& phone, const std::string& network, Clock::time_point now, Clock::duration& wait) {
    const std::string key = common::PhoneKey(phone);
    std::lock_guard lock(mu);
    if (const auto* sent = last.Find(key); sent && now - *sent < interval) return SmsGate::NumberWaits;
    Network* known = networks.Find(network);
    if (known && known->bucket.Full(now)) *known = Network{};  // its episode is over
    Network net = known ? *known : Network{};
    // Only a network already followed can be at its share.
    if ((wait = net.bucket.Wait(now, NetworkBurst(), NetworkRefill())) > Clock::duration::zero()) {
      if (!std::exchange(known->refused, true)) {
        common::log::Warning("Registration SMS to network ", network, " refused: at its share of the portal's, ",
                             NetworkBurst(), " at once and one per ", Millis(NetworkRefill()), " ms");
      }
      return SmsGate::NetworkFull;
    }
    ForgetBefore(now);
    if (all.Full(now)) alarmed = false;
    wait = all.Wait(now, allBurst, allRefill);
    // The reserve: past it, the wait until the bucket is above it.
    if (const int64_t left = Left(now); left > 0 && left <= Reserve() && !MayTakeReserve(network, left))
      wait = all.Wait(now, allBurst - Reserve(), allRefill);
    if (wait > Clock::duration::zero()) {
      if (!std::exchange(alarmed, true))
        common::log::Error("Registration SMS at the bound of the whole portal, ", allBurst, " at once and one per ",
                           Millis(allRefill), " ms: registrations that need one are refused until the pace drops; "
                           "busiest networks: ", Busiest());
      return SmsGate::ProcessFull;
    }
    all.Take(now, allBurst, allRefill);
    net.bucket.Take(now, NetworkBurst(), NetworkRefill());
    // Stored as the newest: the networks forgotten first are those that sent the longest ago.
    networks.Put(network, net);
    window.emplace_back(now, network);
    ++inWindow[network];
    last.Put(key, now);
    return SmsGate::Send;
  }

  // The three networks with the most SMS in the window, as "network (count)".
  std::string Busiest() const {
    std::vector<std::pair<int64_t, std::string>> top;
    for (const auto& [name, sent] : inWindow) {
      top.emplace_back(sent, name);
      std::sort(top.begin(), top.end(), std::greater<>());
      if (top.size() > 3) top.pop_back();
    }
    std::string out;
    for (const auto& [sent, name] : top) out += (out.empty() ? "" : ", ") + name + " (" + std::to_string(sent) + ")";
    return out.empty() ? "none" : out;
  }

  void Sweep(Clock::time_point now) {
    std::lock_guard lock(mu);
    last.EraseIf([&](const std::string&, Clock::time_point sent) { return now - sent >= interval; });
    networks.EraseIf([&](const std::string&, const Network& n) { return n.bucket.Full(now); });
    ForgetBefore(now);
  }
};

// Registration SMS waiting on the gateway, shared by source (SiteNetwork): a place is held from
// before the SMS bounds are asked until the gateway has answered, and given back at once when
// they refuse, so that a refusal here spends none of the SMS and a refused SMS holds no place.
// A network refused a place waits in one line, in the order it was first refused, while its
// asks come back within what they were told and a margin; a freed place is held for the
// networks at the front of the line, and one that has just had a place asks again behind every
// network that waits. So a party of networks has its networks' turns and no more, whatever it
// times, and a refused visitor (or a venue's guests, one turn for the venue) is served in turn.
// What is told is kept by address and number, so that guests behind one address each keep
// their own, and a retry as told always has its network's turn. Any other ask is paid from its
// address's small allowance and, when new, the network's: one sooner than told or past its
// address's allowance costs that address only; new asks past the network's (a spread of fresh
// addresses) leave the network's new asks no turn for a while, its retriers keeping it. An ask
// without a turn takes a place only while more than kRegistrationSmsPlacesKept are free past the
// front of the line.
struct GatewayPlaces {
  // What one ask was told: its address (SubscriberNetwork) and number, by hash.
  struct Told {
    size_t address = 0, phone = 0;
    Clock::time_point until = Clock::time_point::min();  // min: a free slot
    bool retried = false;  // told after a retry as told: a guest keeping its network's turn
  };
  // An address's asks other than retries as told.
  struct Standing {
    size_t address = 0;
    Bucket untold;
  };
  struct Source {
    std::array<Told, kRegistrationSmsToldKept> told{};
    std::array<Standing, kRegistrationSmsAddressesKept> standing{};
    Bucket untold;                   // the network's allowance of new asks
    Clock::time_point hastyUntil{};  // its new asks have no turn till then
    uint64_t turn = 0;               // its entry in the line; 0 when it does not wait
    Clock::time_point claimUntil{};  // its turn lapses after this

    static bool Live(const Told& t, Clock::time_point now) {
      return t.until != Clock::time_point::min() && t.until + kRegistrationSmsClaimMargin >= now;
    }
    bool Waiting(Clock::time_point now) const { return turn != 0 && claimUntil >= now; }
    bool Idle(Clock::time_point now) const {
      return !Waiting(now) && hastyUntil <= now && untold.Full(now) &&
             std::none_of(told.begin(), told.end(), [&](const Told& t) { return Live(t, now); }) &&
             std::all_of(standing.begin(), standing.end(), [&](const Standing& a) { return a.untold.Full(now); });
    }
    Told* Find(size_t address, size_t phone, Clock::time_point now) {
      for (auto& t : told)
        if (Live(t, now) && t.address == address && t.phone == phone) return &t;
      return nullptr;
    }
    // True when a guest other than `own` keeps the network's turn by retrying as told.
    bool OthersRetry(const Told* own, Clock::time_point now) const {
      return std::any_of(told.begin(), told.end(), [&](const Told& t) { return &t != own && t.retried && Live(t, now); });
    }
    size_t LiveOf(size_t address, Clock::time_point now) const {
      return std::count_if(told.begin(), told.end(), [&](const Told& t) { return Live(t, now) && t.address == address; });
    }
    // Notes what an ask was told. When every slot is live, the address that holds the most
    // gives one up: a first tell before a retrier's, the soonest due first.
    void Tell(size_t address, size_t phone, Clock::time_point until, bool retried, Clock::time_point now) {
      Told* slot = Find(address, phone, now);
      for (auto it = told.begin(); !slot && it != told.end(); ++it)
        if (!Live(*it, now)) slot = &*it;
      if (!slot) {
        auto worse = [&](const Told& a, const Told& b) {  // true when `a` goes before `b`
          const size_t na = LiveOf(a.address, now), nb = LiveOf(b.address, now);
          if (na != nb) return na > nb;
          if (a.retried != b.retried) return !a.retried;
          return a.until < b.until;
        };
        slot = &*std::min_element(told.begin(), told.end(), worse);
      }
      *slot = {address, phone, until, retried};
    }
    // The standing of `address`; a new one takes the slot of the address least in debt.
    Standing& StandingOf(size_t address) {
      for (auto& a : standing)
        if (a.address == address) return a;
      auto& slot = *std::min_element(standing.begin(), standing.end(),
                                     [](const Standing& a, const Standing& b) { return a.untold.full < b.untold.full; });
      slot = {address, {}};
      return slot;
    }
  };
  // A place given: when, to tell the gateway's pace once it is back.
  struct Ticket {
    Clock::time_point given;
  };
  static constexpr Clock::duration kUntoldRefill = Clock::duration(kRegistrationSmsBusyRetry) / kRegistrationSmsInFlight;
  // A retry this much before its told time still counts as told (the told wait is whole seconds).
  static constexpr Clock::duration kToldSlack = std::chrono::milliseconds(500);

  std::mutex mu;
  int busy = 0;
  std::multiset<Clock::time_point> given;  // the busy places, by when they were given
  std::optional<Clock::duration> took;     // how long the gateway took last
  bool refused = false;  // the refusal is logged; logged again once the gateway is wholly free
  // The sources that asked lately, the one that asked the longest ago forgotten first.
  common::BoundedMap<Source> asked{kMaxRegistrationNetworks};
  // The networks that wait, by turn; an entry whose network no longer waits under that turn
  // is dropped when met.
  std::map<uint64_t, std::string> line;
  uint64_t nextTurn = 1;

  bool Live(uint64_t turn, const std::string& network, Clock::time_point now) {
    Source* s = asked.Find(network);
    if (!s || s->turn != turn) return false;
    if (s->Waiting(now)) return true;
    s->turn = 0;
    return false;
  }
  // The turns of the first `n` networks that wait, dropping lapsed entries on the way.
  std::vector<uint64_t> Front(size_t n, Clock::time_point now) {
    std::vector<uint64_t> front;
    for (auto it = line.begin(); it != line.end() && front.size() < n;) {
      if (!Live(it->first, it->second, now)) {
        it = line.erase(it);
        continue;
      }
      front.push_back((it++)->first);
    }
    return front;
  }
  void Purge(Clock::time_point now) {
    std::erase_if(line, [&](const auto& e) { return !Live(e.first, e.second, now); });
  }

  // The wait to tell a network at `position` in the line (those ahead of it included the
  // networks that free places are held for): until the place that should be its own is
  // expected back, at the gateway's last pace, so that a held place idles little.
  Clock::duration RetryAt(size_t position, int free, Clock::time_point now) const {
    const Clock::duration longest = kRegistrationSmsBusyRetry;
    const auto k = static_cast<ptrdiff_t>(position) - free;
    if (!took || k < 0 || k >= static_cast<ptrdiff_t>(given.size())) return longest;
    const auto back = *std::next(given.begin(), k) + *took - now;
    return std::clamp<Clock::duration>(std::chrono::ceil<std::chrono::seconds>(back), kRegistrationSmsSoonRetry,
                                       longest);
  }

  // A place for the ask of `phone` from `address` of `network`, or the wait to tell it.
  std::variant<Ticket, Clock::duration> Enter(const std::string& network, const std::string& address,
                                              const std::string& phone, Clock::time_point now) {
    std::lock_guard lock(mu);
    const int free = kRegistrationSmsInFlight - busy;
    const std::vector<uint64_t> front = Front(kRegistrationSmsInFlight, now);
    const Source* known = asked.Find(network);
    Source s = known ? *known : Source{};
    const size_t addressKey = std::hash<std::string>{}(address);
    const size_t phoneKey = std::hash<std::string>{}(common::PhoneKey(phone));
    const bool waits = s.Waiting(now);
    const auto at = std::find(front.begin(), front.end(), s.turn);
    const size_t position = waits ? static_cast<size_t>(at - front.begin()) : front.size();
    const auto ahead = static_cast<int>(front.size());
    Told* told = s.Find(addressKey, phoneKey, now);
    Standing& own = s.StandingOf(addressKey);
    const bool asTold = told && now >= told->until - kToldSlack;
    const bool ownOk = own.untold.Wait(now, kRegistrationSmsAddressAllowance, kUntoldRefill) == Clock::duration::zero();
    // A retry as told always has its network's turn; a new ask only within both allowances.
    const bool inTurn = asTold || (!told && ownOk && s.hastyUntil <= now &&
                                   s.untold.Wait(now, kRegistrationSmsInFlight, kUntoldRefill) == Clock::duration::zero());
    bool serve;
    if (!inTurn)
      serve = free - ahead > kRegistrationSmsPlacesKept;
    else if (waits)  // a new ask takes the held place only where no guest keeps it by retrying
      serve = at != front.end() && static_cast<int>(position) < free && (asTold || !s.OthersRetry(told, now));
    else
      serve = free > ahead;
    if (serve) {
      if (s.turn != 0) line.erase(s.turn);
      s.turn = 0;
      if (told) *told = Told{};
      asked.Put(network, s);
      ++busy;
      given.insert(now);
      return Ticket{now};
    }
    Clock::duration retry = kRegistrationSmsBusyRetry;
    if (!asTold) own.untold.Take(now, kRegistrationSmsAddressAllowance, kUntoldRefill);
    // New asks of addresses in good standing past the network's allowance (a spread of fresh
    // addresses) take the turn from its new asks for a while, never from its retriers.
    if (!told && ownOk && s.untold.Take(now, kRegistrationSmsInFlight, kUntoldRefill) > Clock::duration::zero()) {
      s.hastyUntil = now + kRegistrationSmsPlaceMemory;
      if (s.turn != 0 && !s.OthersRetry(nullptr, now)) {
        line.erase(s.turn);
        s.turn = 0;
      }
    }
    if (!inTurn) {
      if (told) retry = told->until - now;  // sooner than told: what it was told stands
    } else {
      if (!waits) {
        if (s.turn != 0) line.erase(s.turn);
        s.turn = nextTurn++;
        s.claimUntil = now;
        line.emplace(s.turn, network);
      }
      retry = RetryAt(position, free, now);
      s.Tell(addressKey, phoneKey, now + retry, asTold, now);
      s.claimUntil = std::max(s.claimUntil, now + retry + kRegistrationSmsClaimMargin);
    }
    asked.Put(network, s);
    if (line.size() > 2 * kMaxRegistrationNetworks) Purge(now);
    if (!std::exchange(refused, true))
      common::log::Warning("Registration SMS refused: ", busy, " are waiting on the SMS gateway already (",
                           kRegistrationSmsInFlight, " places, a freed one held for the network that has waited "
                           "longest)");
    return retry;
  }
  // Gives the place back at `now`; `called` when the gateway was asked, whose time is then its pace.
  void Leave(Ticket ticket, bool called, Clock::time_point now) {
    std::lock_guard lock(mu);
    if (auto it = given.find(ticket.given); it != given.end()) given.erase(it);
    if (called) took = now - ticket.given;
    if (--busy == 0) refused = false;
  }
  void Sweep(Clock::time_point now) {
    std::lock_guard lock(mu);
    Purge(now);
    asked.EraseIf([&](const std::string&, const Source& s) { return s.Idle(now); });
  }
};

// Registrations per client network (SubscriberNetwork): a burst, then one per refill period.
struct AddressLimiter {
  struct Entry {
    Bucket bucket;
    bool refused = false;  // the refusal of this episode is logged already
  };
  std::mutex mu;
  common::BoundedMap<Entry> buckets{kMaxRegistrationAddresses};
  int64_t burst = kRegistrationBurst;
  Clock::duration refill = kRegistrationRefill;

  // Zero when the address may register now; else the wait until it may.
  Clock::duration Take(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mu);
    Entry* e = buckets.Find(address);
    if (!e) {
      Entry fresh;
      fresh.bucket.Take(now, burst, refill);
      buckets.Put(address, fresh);
      return Clock::duration::zero();
    }
    const auto wait = e->bucket.Take(now, burst, refill);
    if (wait > Clock::duration::zero()) {
      if (!e->refused) {
        e->refused = true;
        common::log::Warning("Captive registrations from ", common::log::Quoted(address), " refused: over ", burst,
                             " at once and one per ",
                             std::chrono::duration_cast<std::chrono::milliseconds>(refill).count(), " ms");
      }
      return wait;
    }
    e->refused = false;
    return Clock::duration::zero();
  }
  void Sweep(Clock::time_point now) {
    std::lock_guard lock(mu);
    buckets.EraseIf([&](const std::string&, const Entry& e) { return e.bucket.Full(now); });
  }
  // Tests set the rate; the counts so far are forgotten.
  void Set(int64_t b, Clock::duration r) {
    std::lock_guard lock(mu);
    burst = b;
    refill = r;
    buckets.clear();
  }
};

// The source network of a client address for its share of the registration SMS and of the
// gateway's places: the coarsest level, whose /64s or addresses one sender holds alike.
std::string RegistrationNetwork(const std::string& address) { return SiteNetwork(address); }

// Who asks for a registration SMS: its network, and its address within it (as the
// registrations per address count it), which is told when to ask again.
struct SmsSender {
  std::string network, address;
};
SmsSender SmsSenderOf(const std::string& client) { return {RegistrationNetwork(client), SubscriberNetwork(client)}; }

// Never destroyed, as the captive registries: the sweeper may still run when the process ends.
struct Limits {
  SmsLimiter sms;
  AddressLimiter addresses;
  AddressLimiter networks;  // keyed by RegistrationNetwork instead
  GatewayPlaces gateway;
  std::jthread sweeper;
};

// The limits, and their sweeper started with the first use.
Limits& limits() {
  static Limits* l = [] {
    auto* made = new Limits;
    made->networks.burst = kRegistrationNetworkBurst;
    made->networks.refill = kRegistrationNetworkRefill;
    made->sweeper = std::jthread([made](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any wake;
      std::unique_lock lock(m);
      // Woken at once by a stop request.
      while (!wake.wait_for(lock, stop, kRegistrationLimitsSweep, [] { return false; })) {
        if (stop.stop_requested()) return;
        const auto now = Clock::now();
        made->sms.Sweep(now);
        made->addresses.Sweep(now);
        made->networks.Sweep(now);
        made->gateway.Sweep(now);
      }
    });
    return made;
  }();
  return *l;
}

// The registration request.
struct Registration {
  std::string Phone;     // "phone"
  std::string Password;  // "Password": accepted, never used
  int64_t ClientTariffID = 0;  // "tariff_data_id"
};

// The registration answer, members in byte order of their names.
struct RegisterAnswer {
  std::string status;
  std::string msg;
};

void WriteRegisterAnswer(web::ResponseWriter& w, int status, const RegisterAnswer& a) {
  common::json::Writer out;
  out.BeginObject();
  out.Key("URL").String(settings.portalURL);
  out.Key("client_register_msg").String(a.msg);
  out.Key("client_register_status").String(a.status);
  out.Key("client_tariff_link_msg").String("");
  out.Key("client_tariff_link_status").String("");
  out.EndObject();
  w.WriteHeader(status);
  w.Write(out.Finish());
}

void CaptiveHeaders(web::ResponseWriter& w, bool writes) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Access-Control-Allow-Origin", "*");
  if (!writes) return;
  h.Set("Access-Control-Allow-Methods", "*");
  h.Set("Access-Control-Allow-Headers", "*");
  h.Set("Access-Control-Allow-Credentials", "true");
}

std::optional<std::string> ReadRegistration(const web::Request& r, Registration& out) {
  auto obj = DecodeObject(JsonText(r), "a login record");
  if (!obj) return obj.error();
  common::json::ObjectReader reader(*obj, /*strict=*/true);
  reader.Field("phone", out.Phone).Field("Password", out.Password).Field("tariff_data_id", out.ClientTariffID);
  if (!reader.ok()) return reader.error();
  return std::nullopt;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// The SMS text: "LOGIN" first, then "PASS".
std::string SmsText(const std::string& login, const std::string& password) {
  return ReplaceAll(ReplaceAll(settings.smsTemplate, "LOGIN", login), "PASS", password);
}

// Status 429 with the registration answer and the wait in Retry-After.
void WriteTooMany(web::ResponseWriter& w, Clock::duration wait, std::string_view msg) {
  w.Header().Set("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
  WriteRegisterAnswer(w, 429, {"Error", std::string(msg)});
}

// Sends the registration SMS unless this number had one within the interval. Nothing when the
// whole portal is at its SMS bound: the 429 is answered then, and the caller stores nothing, so
// that the visitor's retry is a registration like the first.
std::optional<std::expected<std::string, std::string>> SendRegistrationSms(web::ResponseWriter& w,
                                                                           const std::string& phone,
                                                                           const std::string& text,
                                                                           const SmsSender& from) {
  auto& gateway = limits().gateway;
  auto place = gateway.Enter(from.network, from.address, phone, Clock::now());
  if (const auto* wait = std::get_if<Clock::duration>(&place)) {
    w.Header().Set("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(*wait).count()));
    WriteRegisterAnswer(w, 503, {"Error", "SMS gateway busy, try again later"});
    return std::nullopt;
  }
  struct Leave {
    GatewayPlaces& places;
    GatewayPlaces::Ticket ticket;
    bool called = false;
    ~Leave() { places.Leave(ticket, called, Clock::now()); }
  } leave{gateway, std::get<GatewayPlaces::Ticket>(place)};
  Clock::duration wait{};
  switch (limits().sms.Take(phone, from.network, Clock::now(), wait)) {
    case SmsGate::NumberWaits:
      return std::unexpected("one sms per phone allowed at a time, phone: " + common::MaskedPhone(phone));
    case SmsGate::NetworkFull:
      WriteTooMany(w, wait, "Too many registrations from this network, try again later");
      return std::nullopt;
    case SmsGate::ProcessFull:
      WriteTooMany(w, wait, "Too many registrations, try again later");
      return std::nullopt;
    case SmsGate::Send:
      break;
  }
  leave.called = true;
  return services.sms->SendSms(phone, text);
}

// Eight lower-case hex digits from the cryptographic random source.
std::optional<std::string> GeneratePassword() {
  auto bytes = common::crypto::RandomBytes(4);
  if (!bytes) return std::nullopt;
  return common::crypto::HexEncode(*bytes);
}

// Sends an SMS again to a phone that is already registered: 400 on failure, 200 otherwise.
void Resend(web::ResponseWriter& w, const std::string& phone, const std::string& text, const SmsSender& network) {
  auto tried = SendRegistrationSms(w, phone, text, network);
  if (!tried) return;
  auto& sent = *tried;
  if (!sent) {
    common::log::Error("Error response from sms:", sent.error());
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckPortalLog)});
    return;
  }
  common::log::Info("Success response from smsc:", *sent);
  WriteRegisterAnswer(w, 200, {"ok", std::string(kSentAgain)});
}

// The SMS text of a registration; none for one that holds a customer's password, which no phone
// gets by SMS, whatever became of the customer since.
std::optional<std::string> EntrySmsText(const core::HotSpotUser& entry) {
  if (entry.CustomersPassword) return std::nullopt;
  return SmsText(entry.Login, entry.Password);
}

// Sends a registration's password again to its own login.
void ResendEntry(web::ResponseWriter& w, const core::HotSpotUser& entry, const SmsSender& network) {
  auto text = EntrySmsText(entry);
  if (!text) {
    common::log::Error("Registration of ", common::MaskedPhone(entry.Login), " holds a customer's password: not sent");
    WriteRegisterAnswer(w, 200, {"Already registered", std::string(kSentEarlier)});
    return;
  }
  Resend(w, entry.Login, *text, network);
}

// A hotspot session key names the session to the core: the log keeps only enough of it to tell
// sessions apart.
std::string MaskedKey(const std::string& key) { return key.substr(0, 4) + "****"; }

enum class Flavour { Plain, Mikrotik };

constexpr std::string_view kBadPhone =
    "phone number is failed format .must be countryCodeOperatorPrefixNum , (example 79123456789)";

void Register(web::ResponseWriter& w, web::Request& r, Flavour flavour) {
  CaptiveHeaders(w, /*writes=*/true);
  // Every attempt counts, a refused one too: each costs a log line, and each new number an SMS.
  const std::string client = HotspotClientIP(r);
  if (auto wait = limits().addresses.Take(SubscriberNetwork(client), Clock::now()); wait > Clock::duration::zero()) {
    WriteTooMany(w, wait, "Too many registrations from this address, try again later");
    return;
  }
  // The network's too, before any lookup: what a party's addresses together cost the database.
  if (auto wait = limits().networks.Take(RegistrationNetwork(client), Clock::now()); wait > Clock::duration::zero()) {
    WriteTooMany(w, wait, "Too many registrations from this network, try again later");
    return;
  }
  const SmsSender network = SmsSenderOf(client);
  Registration req;
  if (auto err = ReadRegistration(r, req)) {
    common::log::Error(*err);
    PostAddClientErrHelper(w, "Decoding body error");
    return;
  }
  const std::string& phone = req.Phone;
  auto& db = *services.db;
  const std::string& sendToRegistered = settings.sendSmsToRegistered;

  if (flavour == Flavour::Plain && phone.empty()) {
    common::log::Error("Phone length is zero");
    PostAddClientErrHelper(w, "Phone length is zero");
    return;
  }
  if (!common::IsPhone(phone)) {
    common::log::Error(kBadPhone, ", length: ", phone.size());
    PostAddClientErrHelper(w, kBadPhone);
    return;
  }
  // From here on the phone is short, but it still goes to the log masked.
  const std::string logged = common::MaskedPhone(phone);

  // Whose login the number is, and whose mobile number it may be: found in the process, so that
  // no lookup here reads a table of the billing's in proportion to its size.
  auto holders = captive::FindNumberHolders(phone);
  if (flavour == Flavour::Plain) {
    // The customer whose mobile number this is, exactly as written, confirmed by its primary key:
    // the index may still hold a number changed since. A lookup that fails goes on as a miss.
    std::optional<domain::User> customer;
    if (holders)
      if (auto found = captive::FindCustomerViaMobile(db, phone, holders->mobile)) customer = std::move(*found);
    if (customer) {
      const std::string text = SmsText(customer->MobileTelephone, customer->Password);
      common::log::Info("User with phone:", logged, " already exists");
      if (sendToRegistered == "yes") return Resend(w, phone, text, network);
      common::log::Info("Param send_sms_to_registered is not yes, password will not be sent");
      WriteRegisterAnswer(w, 200, {"Already registered", std::string(kSentEarlier)});
      return;
    }
    if (req.ClientTariffID == 0) {
      common::log::Error("ClientTariffID wrong:", req.ClientTariffID);
      WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckPortalLog)});
      return;
    }
  }

  auto alreadyRegistered = [&] { WriteRegisterAnswer(w, 200, {"Ok", "User " + phone + " already regged earlier"}); };
  // The phone is already a customer's login: that customer's password logs in, and it is not
  // sent by SMS (the phone is not known as the customer's mobile).
  auto keepCustomersLogin = [&](const domain::User& customer) {
    auto entry = std::make_shared<core::HotSpotUser>();
    entry->ClientTariffID = req.ClientTariffID;
    entry->Login = customer.Login;
    entry->Password = customer.Password;
    entry->LastUpdate = std::chrono::system_clock::now();
    entry->SmsSended = false;
    entry->CustomersPassword = true;
    captive::SetTryRegistryCustomer(entry);
    alreadyRegistered();
  };

  auto lookupFailed = [&](std::string_view what, const db::Error& err) {
    common::log::Error(what, " lookup failed for ", logged, ": ", err.message);
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckPortalLog)});
  };
  // A customer's or a hotspot link's login, however either is written, found in the process:
  // a link's, a customer's and a free number cost the database alike.
  if (!holders) return lookupFailed("Numbered login", holders.error());
  const captive::NumberOwner& owner = holders->login;
  if (owner.kind == captive::NumberOwner::Kind::Customer) {
    // Registered as the login in its stored spelling is. A customer gone or renamed since the
    // index was read holds the number no more.
    auto holder = db.FindUserViaID(owner.customerID);
    if (holder && common::PhoneKey(holder->Login) == common::PhoneKey(phone)) return keepCustomersLogin(*holder);
    if (!holder && !holder.error().IsNoRows()) return lookupFailed("Customer", holder.error());
  }

  const captive::HotSpotUserPtr stored = captive::GetTryRegistryCustomer(phone);
  std::optional<core::HotSpotUser> earlier;
  if (stored) earlier = captive::Copy(stored);
  if (earlier && (earlier->CustomersPassword || !earlier->SmsSended)) {
    // The entry's own login: the number may have come in another spelling this time. A customer
    // who holds it now gets the entry with its own password.
    auto customer = db.FindUserViaLogin(earlier->Login);
    if (customer) return keepCustomersLogin(*customer);
    if (!customer.error().IsNoRows()) return lookupFailed("Customer", customer.error());
    // The customer whose password it holds is gone or renamed: the entry goes with it, and the
    // number is registered as a free one.
    if (earlier->CustomersPassword) {
      common::log::Info("Registration of ", logged, " held the password of a former login: removed");
      captive::EraseTryRegistryCustomer(stored);
      earlier.reset();
    }
  }
  // An earlier registration: its password is sent again, or not, as set.
  if (earlier) {
    common::log::Info("User: ", logged, " already registered and sms with password has sended");
    if (sendToRegistered == "yes") return ResendEntry(w, *earlier, network);
    if (sendToRegistered == "no") {
      common::log::Info("Client with Phone ", logged, " already registered");
      WriteRegisterAnswer(w, 200, {"Already registered", std::string(kSentEarlier)});
      return;
    }
    common::log::Error("Unsupported value for config param 'send_sms_to_registered'");
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckPortalLog)});
    return;
  }

  auto generated = GeneratePassword();
  if (!generated) {
    common::log::Error("Random source failed, no password for ", logged);
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckLog)});
    return;
  }
  // In its own spelling: a customer made since the index was read.
  auto customer = db.FindUserViaLogin(phone);
  if (customer) return keepCustomersLogin(*customer);
  // A hotspot link's login: the link's own password logs in at the hotspot, so the number gets
  // no entry and no SMS, and the same answer.
  if (owner.kind == captive::NumberOwner::Kind::Link) {
    common::log::Info("Phone ", logged, " is a hotspot link's login, not registered");
    return alreadyRegistered();
  }

  auto entry = std::make_shared<core::HotSpotUser>();
  entry->ClientTariffID = req.ClientTariffID;
  entry->Login = phone;
  entry->Password = *generated;
  entry->LastUpdate = std::chrono::system_clock::now();

  if (flavour == Flavour::Plain)
    common::log::Info("New client : ", logged, " wanna registering ");
  else
    common::log::Info("New client : ", logged, " wanna register");
  auto tried = SendRegistrationSms(w, entry->Login, SmsText(entry->Login, entry->Password), network);
  if (!tried) return;
  auto& sent = *tried;
  entry->SmsSended = sent.has_value();
  captive::SetTryRegistryCustomer(entry);
  if (!sent) {
    common::log::Error("Error response from sms:", sent.error());
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckLog)});
    return;
  }
  common::log::Info("Success response from smsc:", *sent);
  WriteRegisterAnswer(w, 200, {"ok", ""});
}

// The hotspot login answer: members in byte order of their names.
void WriteLoginAnswer(web::ResponseWriter& w, int status, const std::string& result, const std::string& msg,
                      bool ok) {
  common::json::Writer out;
  out.BeginObject();
  if (ok) out.Key("client_register_status").String("OK");
  out.Key("result").String(result);
  out.Key("result_msg").String(msg);
  out.EndObject();
  w.WriteHeader(status);
  w.Write(out.Finish());
}

// A stored password only ever matches when there is one.
bool PasswordMatches(std::string_view stored, std::string_view given) {
  return !stored.empty() && common::crypto::ConstantTimeEquals(stored, given);
}

std::string HotSpotJson(const core::CoreRespRefreshHSsession& resp) {
  common::json::Writer out;
  out.BeginObject().Key("user_id").Int(resp.UserID).EndObject();
  return out.Text();
}

void WriteUpdateOK(web::ResponseWriter& w) {
  common::json::Writer out;
  out.BeginObject().Key("update_status").String("ok").EndObject();
  w.Write(out.Finish());
}

}  // namespace

namespace internal {
void SetRegistrationSmsInterval(std::chrono::milliseconds interval) {
  auto& l = limits().sms;
  std::lock_guard lock(l.mu);
  l.interval = interval;
  l.last.clear();
}

bool AllowRegistrationSms(const std::string& phone, const std::string& address) {
  Clock::duration wait{};
  return limits().sms.Take(phone, RegistrationNetwork(address), Clock::now(), wait) == SmsGate::Send;
}

bool AllowRegistrationSmsAt(const std::string& phone, const std::string& client, Clock::time_point now) {
  if (limits().addresses.Take(SubscriberNetwork(client), now) > Clock::duration::zero()) return false;
  Clock::duration wait{};
  return limits().sms.Take(phone, RegistrationNetwork(client), now, wait) == SmsGate::Send;
}

void SetRegistrationSmsRate(int64_t burst, std::chrono::milliseconds refill) {
  auto& l = limits().sms;
  std::lock_guard lock(l.mu);
  l.allBurst = burst;
  l.allRefill = refill;
  l.all = {};
  l.alarmed = false;
  l.networks.clear();
  l.window.clear();
  l.inWindow.clear();
  auto& g = limits().gateway;
  std::lock_guard places(g.mu);
  g.asked.clear();
}

std::optional<std::chrono::seconds> TakeRegistrationSmsPlaceAt(const std::string& phone, const std::string& client,
                                                               Clock::time_point now) {
  const SmsSender from = SmsSenderOf(client);
  auto place = limits().gateway.Enter(from.network, from.address, phone, now);
  if (const auto* wait = std::get_if<Clock::duration>(&place)) return std::chrono::ceil<std::chrono::seconds>(*wait);
  return std::nullopt;
}

void FreeRegistrationSmsPlaceAt(Clock::time_point given, Clock::time_point now) {
  limits().gateway.Leave({given}, /*called=*/true, now);
}

void ResetRegistrationSmsPlaces() {
  auto& g = limits().gateway;
  std::lock_guard lock(g.mu);
  g.busy = 0;
  g.given.clear();
  g.took.reset();
  g.refused = false;
  g.asked.clear();
  g.line.clear();
}

void SetRegistrationRate(int64_t burst, std::chrono::milliseconds refill) {
  limits().addresses.Set(burst, refill);
  auto& networks = limits().networks;
  networks.Set(networks.burst, networks.refill);
}

void SetRegistrationNetworkRate(int64_t burst, std::chrono::milliseconds refill) {
  limits().networks.Set(burst, refill);
}
}  // namespace internal

void PostAddClientErrHelper(web::ResponseWriter& w, std::string_view msg) {
  WriteRegisterAnswer(w, 400, {"Error", std::string(msg)});
}

void GetTariffUserData(web::ResponseWriter& w, web::Request& r) {
  CaptiveHeaders(w, /*writes=*/false);
  auto tariffs = services.db->GetCaptivePortalCTariffsSettings();
  if (!tariffs) {
    common::SendBadRequest(w, tariffs.error().message);
    return;
  }
  common::json::Writer out;
  out.List(*tariffs, [](common::json::Writer& jw, const domain::CaptivePortalClientTariff& t) { WriteJson(jw, t); },
           /*empty_as_null=*/false);
  w.Write(out.Finish());
}

void PostAddClient(web::ResponseWriter& w, web::Request& r) { Register(w, r, Flavour::Plain); }
void PostAddClientMikrotik(web::ResponseWriter& w, web::Request& r) { Register(w, r, Flavour::Mikrotik); }

void PutLoginClient(web::ResponseWriter& w, web::Request& r) {
  CaptiveHeaders(w, /*writes=*/true);
  core::CaptiveUserLogin req;
  auto obj = DecodeObject(JsonText(r), "a login record");
  std::string err = obj ? "" : obj.error();
  if (obj) {
    common::json::ObjectReader reader(*obj, /*strict=*/true);
    reader.Field("UserID", req.UserID).Field("password", req.Password).Field("login", req.Login)
        .Field("ip_address", req.IPaddress);
    if (!reader.ok()) err = reader.error();
  }
  if (!err.empty()) {
    common::log::Error(err);
    WriteLoginAnswer(w, 400, "Error", err, false);
    return;
  }
  PasswordAttempt attempt(r);
  if (attempt.Refused(w, RegistryAttemptLogin(req.Login))) return;
  if (req.IPaddress.empty()) req.IPaddress = HotspotClientIP(r);

  auto customer = services.db->FindUserViaLogin(req.Login);
  const bool known = customer.has_value();
  if (known && attempt.RefusedAs(w, customer->Login)) return;
  if (RegistryRefused(w, attempt, req.Login)) return;

  // A visitor who is not a customer yet gets a new hotspot session key at this login.
  std::optional<std::string> key;
  if (!known && !(key = common::crypto::UuidV4())) {
    common::log::Error("Random source failed, no session key for ", common::log::Quoted(req.Login));
    PostAddClientErrHelper(w, "Fail to added client");
    return;
  }
  core::HotSpotUser entry;
  bool registered = false;
  captive::ChangeTryRegistryCustomer(req.Login, [&](core::HotSpotUser& e) {
    if (!PasswordMatches(e.Password, req.Password)) return;
    registered = true;
    e.IPaddress = req.IPaddress;
    e.LastUpdate = std::chrono::system_clock::now();
    e.IsCardUser = true;
    if (key) e.Key = *key;
    entry = e;
  });

  if (registered) {
    attempt.Succeeded();
    if (known) {
      auto res = core::UpdateHSUser(entry);
      if (!res.ok) {
        common::log::Error(res.message);
        PostAddClientErrHelper(w, "Fail with Hot Spot Session Update");
        return;
      }
      common::log::Info("Resp update HS user :", HotSpotJson(res.resp));
    } else {
      auto res = core::InitHSsession(entry);
      if (!res.ok) {
        common::log::Error(res.message);
        PostAddClientErrHelper(w, "Fail to added client");
        return;
      }
      common::log::Info("New user ", common::log::Quoted(req.Login), " with Key: ", MaskedKey(entry.Key),
                        " registered and added");
      common::log::Info("Resp adding HS user :", HotSpotJson(res.resp));
    }
  } else {
    if (!known || !PasswordMatches(customer->Password, req.Password)) {
      common::log::Debug("There is unregistered client: ", common::log::Quoted(req.Login));
      // A lookup that failed checked no password.
      if (known || customer.error().IsNoRows()) attempt.Failed();
      common::SendBadRequest(w, "There is unregistered client: " + req.Login);
      return;
    }
    attempt.Succeeded();
    if (!key && !(key = common::crypto::UuidV4())) {
      common::log::Error("Random source failed, no session key for ", common::log::Quoted(req.Login));
      PostAddClientErrHelper(w, "Fail to start hs session");
      return;
    }
    core::HotSpotUser fresh;
    fresh.Login = customer->Login;
    fresh.Password = customer->Password;
    fresh.Key = *key;
    fresh.IPaddress = req.IPaddress;
    fresh.LastUpdate = std::chrono::system_clock::now();
    captive::SetCacheLoggedCaptiveUser(std::make_shared<core::HotSpotUser>(fresh));
    auto res = core::InitHSsession(fresh);
    if (!res.ok) {
      common::log::Error(res.message);
      PostAddClientErrHelper(w, "Fail to start hs session");
      return;
    }
    common::log::Info("New session of user ", common::log::Quoted(fresh.Login),
                      " with SessionKey: ", MaskedKey(fresh.Key), " has started");
    common::log::Info("Resp adding HS user :", HotSpotJson(res.resp));
  }
  WriteLoginAnswer(w, 200, "", "", true);
}

void KeepAliveSession(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto sid = r.Cookie("sid_customer");
  if (!sid) {
    common::SendBadRequest(w, "There is no sid in coockie");
    return;
  }
  auto user = SessionUser(r);

  // Refreshes the entry, watches it and tells the core. A hotspot-credential customer hears the
  // core's refusal; a registered visitor is answered "ok" whatever the core said (its session
  // is watched by the sweeper from now on either way).
  auto refresh = [&](const captive::HotSpotUserPtr& e, bool coreDecides) {
    core::HotSpotUser copy = captive::Change(e, [](core::HotSpotUser& u) { u.LastUpdate = std::chrono::system_clock::now(); });
    captive::SetCacheLoggedCaptiveUser(e);
    auto res = core::UpdateHSUser(copy);
    if (!res.ok) {
      if (coreDecides) {
        common::SendBadRequest(w, res.message);
        return;
      }
      common::log::Error("Keep-alive of hotspot session of ", common::log::Quoted(copy.Login),
                         " not refreshed: ", res.message);
    }
    WriteUpdateOK(w);
  };

  if (user && user->IsSendKeepAlive) {
    if (auto e = captive::GetCacheCaptiveUser(user->HotspotLogin)) return refresh(e, true);
  } else {
    auto login = GetCacheUserLogin(*sid);
    if (!login) {
      common::SendBadRequest(w, "User with sid " + *sid + " is not authorizated");
      return;
    }
    if (auto e = captive::GetTryRegistryCustomer(*login)) return refresh(e, false);
  }
  common::SendBadRequest(w, "There is no Registered client in cache");
}

}  // namespace http
