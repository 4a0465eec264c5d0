#include "caches/captive/registration_bounds.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bounded_map.h"
#include "common/client_network.h"
#include "common/log.h"
#include "common/phone.h"
#include "common/source_debt.h"

namespace captive {

namespace {

using common::SiteNetwork;
using common::SubscriberNetwork;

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
// addresses) leave the network's new asks no turn for a while, its retriers keeping it, and each
// such ask of an address in good standing is told when to come back: a guest arriving meanwhile
// keeps the network's turn by retrying as told, and only those that never do go without. An ask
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
  using Ticket = SmsPlace;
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
      if (told)
        retry = told->until - now;  // sooner than told: what it was told stands
      else if (ownOk)  // refused the turn for what others spent: its retry as told has it
        s.Tell(addressKey, phoneKey, now + retry, /*retried=*/false, now);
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

// Registrations of one level of a client's source, both routes, refused attempts included: a
// burst, then one per refill period. A network keeps the last part of its burst for its parts one
// level finer (an address of a /24, a /56 of a /48) that have not registered in its episode.
struct RegistrationLimiter {
  RegistrationLimiter(int64_t b, Clock::duration r, const char* w) : burst(b), refill(r), what(w) {}

  std::mutex mu;
  common::BoundedMap<common::SourceDebt> debts{kMaxRegistrationAddresses};
  int64_t burst;
  Clock::duration refill;
  const char* what;  // names the level in the log

  // Zero, and the attempt counted, when `key` may register now; else the wait until it may.
  // `part`: the finer source within a network, none for an address.
  Clock::duration Take(const std::string& key, const std::string* part, Clock::time_point now) {
    std::lock_guard lock(mu);
    common::SourceDebt* d = debts.Find(key);
    if (!d) {
      debts.Put(key, {});
      d = debts.Find(key);
    }
    const auto wait = part ? d->WaitOf(*part, now, burst, refill) : d->Wait(now, burst, refill);
    if (wait > Clock::duration::zero()) {
      if (!std::exchange(d->warned, true))
        common::log::Warning("Captive registrations from ", what, common::log::Quoted(key), " refused: over ", burst,
                             " at once and one per ", Millis(refill), " ms",
                             part ? " (its part kept for addresses that have not registered)" : "");
      return wait;
    }
    if (part)
      d->Charge(*part, now, refill);
    else
      d->Charge(now, refill);
    return Clock::duration::zero();
  }
  void Sweep(Clock::time_point now) {
    std::lock_guard lock(mu);
    debts.EraseIf([&](const std::string&, const common::SourceDebt& d) { return d.Full(now); });
  }
  // Tests set the rate; the counts so far are forgotten.
  void Set(int64_t b, Clock::duration r) {
    std::lock_guard lock(mu);
    burst = b;
    refill = r;
    debts.clear();
  }
};

// The source network of a client address for its share of the registration SMS and of the
// gateway's places: the coarsest level, whose /64s or addresses one sender holds alike.
std::string RegistrationNetwork(const std::string& address) { return SiteNetwork(address); }

// Never destroyed, as the captive registries: the sweeper may still run when the process ends.
struct Limits {
  SmsLimiter sms;
  RegistrationLimiter addresses{kRegistrationBurst, kRegistrationRefill, ""};
  RegistrationLimiter networks{kRegistrationNetworkBurst, kRegistrationNetworkRefill, "network "};
  GatewayPlaces gateway;
  std::jthread sweeper;
};

// The limits, and their sweeper started with the first use.
Limits& limits() {
  static Limits* l = [] {
    auto* made = new Limits;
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

}  // namespace

Clock::duration TakeAddressRegistration(const std::string& client, Clock::time_point now) {
  return limits().addresses.Take(SubscriberNetwork(client), nullptr, now);
}

Clock::duration TakeNetworkRegistration(const std::string& client, Clock::time_point now) {
  const auto levels = common::SourceLevels(client);
  return limits().networks.Take(levels.back().key, &levels[levels.size() - 2].key, now);
}

SmsSender SmsSenderOf(const std::string& client) { return {RegistrationNetwork(client), SubscriberNetwork(client)}; }

std::variant<SmsPlace, Clock::duration> EnterSmsPlace(const SmsSender& from, const std::string& phone,
                                                      Clock::time_point now) {
  return limits().gateway.Enter(from.network, from.address, phone, now);
}

void LeaveSmsPlace(SmsPlace place, bool called, Clock::time_point now) { limits().gateway.Leave(place, called, now); }

SmsGate TakeRegistrationSms(const std::string& phone, const std::string& network, Clock::time_point now,
                            Clock::duration& wait) {
  return limits().sms.Take(phone, network, now, wait);
}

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
  if (TakeAddressRegistration(client, now) > Clock::duration::zero()) return false;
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

}  // namespace captive
