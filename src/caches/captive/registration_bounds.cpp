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
      LogNetworkRefused(*known, network);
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

  // How long until `network` may have an SMS of its share (zero: now); the first refusal of the
  // network's episode logged as Take logs it.
  Clock::duration NetworkWait(const std::string& network, Clock::time_point now) {
    std::lock_guard lock(mu);
    Network* known = networks.Find(network);
    if (!known || known->bucket.Full(now)) return Clock::duration::zero();
    const auto wait = known->bucket.Wait(now, NetworkBurst(), NetworkRefill());
    if (wait > Clock::duration::zero()) LogNetworkRefused(*known, network);
    return wait;
  }
  void LogNetworkRefused(Network& n, const std::string& network) const {
    if (!std::exchange(n.refused, true))
      common::log::Warning("Registration SMS to network ", network, " refused: at its share of the portal's, ",
                           NetworkBurst(), " at once and one per ", Millis(NetworkRefill()), " ms");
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
// Between networks one line, within a network its addresses in their order; each rule of the
// header's list is one function below of the name given there.
// A retry this much before its told time still counts as told (the told wait is whole seconds).
constexpr Clock::duration kToldSlack = std::chrono::milliseconds(500);

struct GatewayPlaces {
  // What an address was told of one number (by hash).
  struct Told {
    size_t phone = 0;
    Clock::time_point until = Clock::time_point::min();  // min: a free slot
    Clock::time_point since{};  // when the number began to wait: its place in the order
    bool retried = false;  // told after a retry as told: a guest keeping its network's turn
    bool share = false;    // told while the network's share of the SMS had none
    bool unpaid = false;   // told while its address's allowance of new asks had none for it
    bool bound = false;    // refused at its address's registrations: owed one of them at its told time
  };
  // One address of a network (SubscriberNetwork).
  struct Member {
    std::string home;  // its level between address and network, for Shed
    std::array<Told, kRegistrationSmsToldPerAddress> told{};
    Bucket untold;                    // its allowance of new asks
    Clock::time_point since{};        // its latest new ask
    int64_t served = 0;               // places it had while remembered
    Clock::time_point seen{};         // its last ask

    static bool Live(const Told& t, Clock::time_point now) {
      return t.until != Clock::time_point::min() && t.until + kRegistrationSmsClaimMargin >= now;
    }
    // True when an ask of the number told `t` at `now` is a retry as told: every bound asks this.
    static bool Due(const Told* t, Clock::time_point now) { return t && now >= t->until - kToldSlack; }
    // True while a number told `t` may still be about to come back: it came back as told once, or
    // its told time has not passed by the slack of a retry as told.
    static bool Holds(const Told& t, Clock::time_point now) {
      return Live(t, now) && (t.retried || now < t.until + kToldSlack);
    }
    // When its number that has waited longest began to wait.
    Clock::time_point Oldest(Clock::time_point now) const {
      Clock::time_point oldest = since;
      for (const auto& t : told)
        if (Live(t, now)) oldest = std::min(oldest, t.since);
      return oldest;
    }
    bool HoldsTold(Clock::time_point now) const {
      return std::any_of(told.begin(), told.end(), [&](const Told& t) { return Live(t, now); });
    }
    bool Idle(Clock::time_point now) const {
      return !HoldsTold(now) && untold.Full(now) && seen + kRegistrationSmsPlaceMemory <= now;
    }
    Told* Find(size_t phone, Clock::time_point now) {
      for (auto& t : told)
        if (Live(t, now) && t.phone == phone) return &t;
      return nullptr;
    }
    // The numbers of this address that wait for its allowance before one that began at `since`.
    size_t OwedBefore(const Told* mine, Clock::time_point since, Clock::time_point now) const {
      return static_cast<size_t>(std::count_if(told.begin(), told.end(), [&](const Told& t) {
        return &t != mine && t.unpaid && t.since < since && Holds(t, now);
      }));
    }
    // The numbers refused at this address's registrations that it keeps: until their told time,
    // and once placed (back as told) until it has passed by the claim margin.
    int64_t Owed(Clock::time_point now) const {
      return std::count_if(told.begin(), told.end(), [&](const Told& t) { return t.bound && Holds(t, now); });
    }
    // When the first of those frees.
    Clock::time_point FirstOwed(Clock::time_point now) const {
      Clock::time_point first = Clock::time_point::max();
      for (const auto& t : told)
        if (t.bound && Holds(t, now)) first = std::min(first, t.until);
      return first;
    }
    // Those placed, each holding one of its registrations, other than `mine`; with `before` only
    // those told a time before it, whose registrations free first.
    int64_t Placed(const Told* mine, bool before, Clock::time_point now) const {
      return std::count_if(told.begin(), told.end(), [&](const Told& t) {
        return &t != mine && t.bound && t.retried && Live(t, now) && (!before || t.until < mine->until);
      });
    }
    // Notes what it was told of `phone`, keeping the time its number began to wait. Kept by number:
    // a number not kept yet takes a free slot, else that of a number past its told time that never
    // came back as told, never one that is due, so no newer ask of this address takes what an
    // older number was told while it is due. False when every slot is held.
    bool Tell(size_t phone, Clock::time_point until, const Told& how, Clock::time_point now) {
      Told* slot = Find(phone, now);
      const Clock::time_point since = slot ? slot->since : now;
      for (auto it = told.begin(); !slot && it != told.end(); ++it)
        if (!Live(*it, now)) slot = &*it;
      for (auto it = told.begin(); !slot && it != told.end(); ++it)
        if (!Holds(*it, now)) slot = &*it;
      if (!slot) return false;
      *slot = how;
      slot->phone = phone;
      slot->until = until;
      slot->since = since;
      return true;
    }
  };
  // The order in which a network's waiting numbers have whatever frees. Within one address, the
  // number that began to wait first. Between addresses, those of addresses that had fewer places
  // first, then the number that began to wait first, an address's number counted from its latest
  // new number if that is later (so whoever waits gets a place before anyone who had one gets
  // another, a new number goes behind every number that waits, and an address that keeps asking
  // new numbers goes behind those that wait with one). True when `t` of `o` goes before an ask of
  // `m` whose number began to wait at `since`.
  static bool Before(const Member& o, const Told& t, const Member& m, Clock::time_point since) {
    if (&o == &m) return t.since < since;
    if (o.served != m.served) return o.served < m.served;
    return std::max(t.since, o.since) < std::max(since, m.since);
  }
  struct Source {
    std::unordered_map<std::string, Member> members;
    std::unordered_map<std::string, size_t> homes;  // members a home
    Bucket untold;                   // the network's allowance of new asks
    Clock::time_point hastyUntil{};  // its new asks have no turn till then
    uint64_t turn = 0;               // its entry in the line; 0 when it does not wait
    Clock::time_point claimUntil{};  // its turn lapses after this

    bool Waiting(Clock::time_point now) const { return turn != 0 && claimUntil >= now; }
    bool Idle(Clock::time_point now) const {
      return !Waiting(now) && hastyUntil <= now && untold.Full(now) && members.empty();
    }
    // True when no number of the network waits before the ask of `m` (`mine`: its number's told
    // time, none for a new number). A number that came back as told waits until it is served or
    // stops coming; one that has not come back yet waits only until its told time has passed by
    // the slack of a retry as told (so a place idles for no number that never comes back), and
    // only before a retry as told, an address that had a place, a number of its own address, or
    // while it waits for the network's share; a number still owed its own address's allowance
    // waits before its address's numbers only.
    bool First(const Member& m, const Told* mine, bool patient, Clock::time_point now) const {
      const Clock::time_point since = mine ? mine->since : now;
      for (const auto& [key, o] : members)
        for (const auto& t : o.told) {
          if (&t == mine || !Member::Holds(t, now) || !Before(o, t, m, since)) continue;
          if (&o == &m) return false;
          if (t.unpaid) continue;
          if (t.retried || patient || t.share) return false;
        }
      return true;
    }
    // True when an address other than the one told `own` keeps the network's turn by retrying as told.
    bool OthersRetry(const Told* own, Clock::time_point now) const {
      for (const auto& [key, o] : members)
        for (const auto& t : o.told)
          if (&t != own && t.retried && !t.unpaid && Member::Live(t, now)) return true;
      return false;
    }
    void Erase(std::unordered_map<std::string, Member>::iterator it) {
      if (auto h = homes.find(it->second.home); h != homes.end() && --h->second == 0) homes.erase(h);
      members.erase(it);
    }
    size_t DropIdle(Clock::time_point now) {
      size_t n = 0;
      for (auto it = members.begin(); it != members.end();)
        if (it->second.Idle(now)) {
          auto gone = it++;
          Erase(gone);
          ++n;
        } else {
          ++it;
        }
      return n;
    }
    // One address gives way: of the home that holds the most, one not waiting and told nothing
    // live (the one seen the longest ago), else the last in the order. A party's addresses give
    // way before a guest of a home of its own.
    void Shed(Clock::time_point now) {
      if (members.empty()) return;
      const auto home =
          std::max_element(homes.begin(), homes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
              ->first;
      auto victim = members.end();
      auto worse = [&](const Member& a, const Member& b) {  // true when `a` gives way before `b`
        const bool aHolds = a.HoldsTold(now), bHolds = b.HoldsTold(now);
        if (aHolds != bHolds) return !aHolds;
        if (!aHolds) return a.seen < b.seen;
        return b.served != a.served ? b.served < a.served : b.Oldest(now) < a.Oldest(now);
      };
      for (auto it = members.begin(); it != members.end(); ++it)
        if (it->second.home == home && (victim == members.end() || worse(it->second, victim->second))) victim = it;
      Erase(victim);
    }
  };

  // What kind of ask it is, by its address's and its network's standing.
  struct Ask {
    Told* told;   // what its address was told of its number, if live
    bool asTold;  // a retry as told (its address's allowance paid, if it waited for that)
    bool owed;    // a retry on time of a number whose address's allowance has none for it yet
    bool ownOk;   // its address's allowance has one for it, and none of its numbers waits for it before
    bool inTurn;  // it has its network's turn
  };

  // A place given: when, to tell the gateway's pace once it is back.
  using Ticket = SmsPlace;
  static constexpr Clock::duration kUntoldRefill = Clock::duration(kRegistrationSmsBusyRetry) / kRegistrationSmsInFlight;
  std::mutex mu;
  int busy = 0;
  std::multiset<Clock::time_point> given;  // the busy places, by when they were given
  std::optional<Clock::duration> took;     // how long the gateway took last
  bool refused = false;  // the refusal is logged; logged again once the gateway is wholly free
  // The sources that asked lately, the one that asked the longest ago forgotten first.
  common::BoundedMap<Source> asked{kMaxRegistrationNetworks};
  size_t members = 0;  // addresses of every source together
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
  void Recount() {
    members = 0;
    asked.ForEach([&](const std::string&, const Source& s) { members += s.members.size(); });
  }

  // The network's source, stored as the newest.
  Source& SourceOf(const std::string& network) {
    Source s;
    if (Source* known = asked.Find(network)) s = std::move(*known);
    if (asked.Put(network, std::move(s)) > 0) Recount();
    return *asked.Find(network);
  }
  // The address's member of `s`, made when new within the network's and the process's bounds.
  Member& MemberOf(Source& s, const SmsSender& from, Clock::time_point now) {
    if (auto it = s.members.find(from.address); it != s.members.end()) return it->second;
    if (s.members.size() >= kRegistrationSmsAddressesKept) {
      members -= s.DropIdle(now);
      if (s.members.size() >= kRegistrationSmsAddressesKept) {
        s.Shed(now);
        --members;
      }
    }
    if (members >= kMaxRegistrationSmsAddresses) ShedLargest(now);
    Member& m = s.members[from.address];
    m.home = from.home;
    ++s.homes[from.home];
    ++members;
    return m;
  }
  // The process holds its bound: the network that holds the most addresses gives way, an eighth
  // of them at a time, those with nothing due first.
  void ShedLargest(Clock::time_point now) {
    Source* largest = nullptr;
    asked.ForEach([&](const std::string& key, const Source&) {
      Source* s = asked.Find(key);
      if (!largest || s->members.size() > largest->members.size()) largest = s;
    });
    if (!largest) return;
    members -= largest->DropIdle(now);
    for (size_t n = std::max<size_t>(1, largest->members.size() / 8); n > 0 && !largest->members.empty(); --n) {
      largest->Shed(now);
      --members;
    }
  }

  // Which kind of ask the ask of `phone` from `m` of `s` is.
  static Ask Classify(const Source& s, Member& m, size_t phone, Clock::time_point now) {
    Ask a{};
    a.told = m.Find(phone, now);
    const bool due = Member::Due(a.told, now);
    a.ownOk = m.untold.Wait(now, kRegistrationSmsAddressAllowance, kUntoldRefill) == Clock::duration::zero() &&
              m.OwedBefore(a.told, a.told ? a.told->since : now, now) == 0;
    a.asTold = due && (!a.told->unpaid || a.ownOk);
    a.owed = due && !a.asTold;
    a.inTurn = a.asTold || (!a.told && a.ownOk && s.hastyUntil <= now &&
                            s.untold.Wait(now, kRegistrationSmsInFlight, kUntoldRefill) == Clock::duration::zero());
    return a;
  }

  // True when the ask gets a place now. `ahead`: the networks at the front of the line; `at`: this
  // network's position among them (ahead when it does not wait).
  static bool MayServe(const Source& s, const Member& m, const Ask& a, int free, size_t ahead, size_t at,
                       bool shareLeft, Clock::time_point now) {
    if (!shareLeft || a.owed) return false;
    // Whatever frees (a place, the network's share) goes to the number first in its network's order.
    if (!s.First(m, a.told, a.asTold || m.served > 0, now)) return false;
    if (!a.inTurn) return free - static_cast<int>(ahead) > kRegistrationSmsPlacesKept;
    if (s.Waiting(now)) return at < ahead && static_cast<int>(at) < free;
    return free > static_cast<int>(ahead);
  }

  // New asks of addresses in good standing past the network's allowance (a spread of fresh
  // addresses) take the turn from its new asks for a while, never from its retriers.
  void Hasty(Source& s, const Ask& a, Clock::time_point now) {
    if (a.told || !a.ownOk) return;
    if (s.untold.Take(now, kRegistrationSmsInFlight, kUntoldRefill) == Clock::duration::zero()) return;
    s.hastyUntil = now + kRegistrationSmsPlaceMemory;
    if (s.turn != 0 && !s.OthersRetry(nullptr, now)) {
      line.erase(s.turn);
      s.turn = 0;
    }
  }

  // The wait to tell an address first of a network at `position` in the line (those ahead of it
  // included the networks that free places are held for): until the place that should be its own
  // is expected back, at the gateway's last pace, so that a held place idles little.
  Clock::duration RetryAt(size_t position, int free, Clock::time_point now) const {
    const Clock::duration longest = kRegistrationSmsBusyRetry;
    const auto k = static_cast<ptrdiff_t>(position) - free;
    if (!took || k < 0 || k >= static_cast<ptrdiff_t>(given.size())) return longest;
    const auto back = *std::next(given.begin(), k) + *took - now;
    return std::clamp<Clock::duration>(std::chrono::ceil<std::chrono::seconds>(back), kRegistrationSmsSoonRetry,
                                       longest);
  }

  bool RetryAsTold(const SmsSender& from, const std::string& phone, Clock::time_point now) {
    std::lock_guard lock(mu);
    Source* s = asked.Find(from.network);
    if (!s) return false;
    auto it = s->members.find(from.address);
    if (it == s->members.end()) return false;
    return Member::Due(it->second.Find(std::hash<std::string>{}(common::PhoneKey(phone)), now), now);
  }

  // The registrations of the address `key` (`debt`: `burst` at once, then one per `refill`) for an
  // ask of `phone` (none: no valid number) from `from`: zero, and one spent, when it may register
  // now; else the wait to tell it. A new number refused here is kept in its address's order as
  // owed one of them and told its place: when the registration after those held for the numbers
  // placed before it frees. Back as told it is placed, and holds the one it then finds until it
  // comes back for it or its told time has passed by the claim margin. A newer ask spends only what no placed number holds, so each is told its own place and
  // finds it there, a number that does not come back holds nothing long, and the address never
  // owes past its burst. At most kRegistrationsOwedPerAddress such numbers an address are kept, so
  // the slots its numbers that passed need stay theirs. A retry as told of a number the gateway
  // told passed here when first asked and passes again, spending nothing.
  Clock::duration Registrations(const std::string& key, const SmsSender& from, const std::string* phone,
                                common::SourceDebt& debt, int64_t burst, Clock::duration refill,
                                Clock::time_point now) {
    std::lock_guard lock(mu);
    Member* m = nullptr;
    if (Source* s = asked.Find(from.network))
      if (auto it = s->members.find(from.address); it != s->members.end()) m = &it->second;
    const size_t phoneKey = phone ? std::hash<std::string>{}(common::PhoneKey(*phone)) : 0;
    Told* mine = m && phone ? m->Find(phoneKey, now) : nullptr;
    const bool due = Member::Due(mine, now);
    if (due && !mine->bound) return Clock::duration::zero();
    if (mine && !due && mine->bound) return mine->until - now;  // sooner than told: what it was told stands
    // Placed: those placed before it hold theirs. Else behind all that are placed.
    const bool placed = due && mine->bound && mine->retried;
    const auto wait = debt.Wait(now, burst, refill, m ? m->Placed(mine, placed, now) : 0);
    if (wait <= (placed ? kToldSlack : Clock::duration::zero())) {
      debt.Charge(now, refill);
      if (due) mine->bound = false;
      return Clock::duration::zero();
    }
    if (!std::exchange(debt.warned, true))
      common::log::Warning("Captive registrations from ", common::log::Quoted(key), " refused: over ", burst,
                           " at once and one per ", Millis(refill), " ms");
    if (mine && !due) return mine->until - now;  // sooner than told: what it was told stands
    const auto place =
        std::max<Clock::duration>(std::chrono::ceil<std::chrono::seconds>(wait), kRegistrationSmsSoonRetry);
    if (!phone) return place;
    if (due) {  // back as told: holds its place from now on
      m->seen = now;
      mine->until = now + place;
      mine->retried = true;
      return place;
    }
    Source& s = SourceOf(from.network);
    Member& kept = MemberOf(s, from, now);
    kept.seen = now;
    // Past those kept it has no place: told to ask again when the first of them frees.
    if (kept.Owed(now) >= static_cast<int64_t>(kRegistrationsOwedPerAddress))
      return std::clamp<Clock::duration>(std::chrono::ceil<std::chrono::seconds>(kept.FirstOwed(now) + kToldSlack - now),
                                         kRegistrationSmsSoonRetry, place);
    kept.since = now;  // a new number, as at the gateway
    kept.Tell(phoneKey, now + place, Told{.unpaid = true, .bound = true}, now);
    return place;
  }

  // A place for the ask of `phone` from `from`, or the wait to tell it. `shareWait`: how long until
  // the network's part of the registration SMS has one.
  std::variant<Ticket, SmsWait> Enter(const SmsSender& from, const std::string& phone, Clock::time_point now,
                                      Clock::duration shareWait) {
    std::lock_guard lock(mu);
    const int free = kRegistrationSmsInFlight - busy;
    const std::vector<uint64_t> front = Front(kRegistrationSmsInFlight, now);
    Source& s = SourceOf(from.network);
    Member& m = MemberOf(s, from, now);
    m.seen = now;
    const size_t phoneKey = std::hash<std::string>{}(common::PhoneKey(phone));
    const bool waits = s.Waiting(now);
    const auto at = std::find(front.begin(), front.end(), s.turn);
    const size_t position = waits ? static_cast<size_t>(at - front.begin()) : front.size();
    const Ask a = Classify(s, m, phoneKey, now);
    const bool shareLeft = shareWait <= Clock::duration::zero();
    if (!a.told) m.since = now;
    if (a.asTold && a.told->unpaid) {  // its turn of its address's allowance has come: spent
      m.untold.Take(now, kRegistrationSmsAddressAllowance, kUntoldRefill);
      a.told->unpaid = false;
    }
    if (MayServe(s, m, a, free, front.size(), position, shareLeft, now)) {
      if (s.turn != 0) line.erase(s.turn);
      s.turn = 0;
      if (a.told) *a.told = Told{};
      ++m.served;
      ++busy;
      given.insert(now);
      return Ticket{now};
    }
    Clock::duration retry = kRegistrationSmsBusyRetry;
    const auto shareRetry =
        std::max<Clock::duration>(std::chrono::ceil<std::chrono::seconds>(shareWait), kRegistrationSmsSoonRetry);
    if (!a.asTold && !a.owed && a.ownOk) m.untold.Take(now, kRegistrationSmsAddressAllowance, kUntoldRefill);
    Hasty(s, a, now);
    if (a.told && !a.asTold && !a.owed) {
      retry = a.told->until - now;  // sooner than told: what it was told stands
    } else if (a.asTold || a.ownOk) {
      // Told when to come back, a new ask refused the turn for what others spent too: its retry
      // as told has it. The network waits in the line whether a place or its share is what it
      // lacks, so that either goes to it when it frees.
      if (a.inTurn) {
        if (!s.Waiting(now)) {
          if (s.turn != 0) line.erase(s.turn);
          s.turn = nextTurn++;
          s.claimUntil = now;
          line.emplace(s.turn, from.network);
        }
        if (s.First(m, a.told, a.asTold || m.served > 0, now)) retry = RetryAt(position, free, now);
        if (!shareLeft) retry = shareRetry;
        s.claimUntil = std::max(s.claimUntil, now + retry + kRegistrationSmsClaimMargin);
      } else if (!shareLeft) {
        retry = shareRetry;
      }
      m.Tell(phoneKey, now + retry, Told{.retried = a.asTold, .share = !shareLeft}, now);
    } else {
      // Past its address's allowance, or still owed it: told when the allowance should have one
      // for it, behind the address's numbers that wait for it already, and kept in that order.
      const auto before = static_cast<int64_t>(m.OwedBefore(a.told, a.told ? a.told->since : now, now));
      const auto owedWait = m.untold.Wait(now, kRegistrationSmsAddressAllowance, kUntoldRefill) + before * kUntoldRefill;
      retry = std::clamp<Clock::duration>(std::chrono::ceil<std::chrono::seconds>(owedWait), kRegistrationSmsSoonRetry,
                                          kRegistrationSmsBusyRetry);
      if (!shareLeft) retry = std::max(retry, shareRetry);
      m.Tell(phoneKey, now + retry, Told{.retried = a.owed, .share = !shareLeft, .unpaid = true}, now);
    }
    if (line.size() > 2 * kMaxRegistrationNetworks) Purge(now);
    // The network's share spent: refused as the share refuses, with what the address was told.
    if (!shareLeft) return SmsWait{retry, true};
    if (!std::exchange(refused, true))
      common::log::Warning("Registration SMS refused: ", busy, " are waiting on the SMS gateway already (",
                           kRegistrationSmsInFlight, " places, a freed one held for the network and the address "
                           "that have waited longest)");
    return SmsWait{retry};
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
    asked.EraseIf([&](const std::string&, Source& s) {
      s.DropIdle(now);
      return s.Idle(now);
    });
    Recount();
  }
};

// Registrations of one client address, both routes, refused attempts included: a burst, then one
// per refill period, spent in the address's order at the gateway (GatewayPlaces::Registrations).
struct RegistrationLimiter {
  RegistrationLimiter(int64_t b, Clock::duration r) : burst(b), refill(r) {}

  std::mutex mu;
  common::BoundedMap<common::SourceDebt> debts{kMaxRegistrationAddresses};
  int64_t burst;
  Clock::duration refill;

  // Zero, and the attempt counted, when the ask of `phone` (none: no valid number) from `from`
  // may register now; else the wait to tell it.
  Clock::duration Take(const SmsSender& from, const std::string* phone, GatewayPlaces& order, Clock::time_point now) {
    std::lock_guard lock(mu);
    common::SourceDebt* d = debts.Find(from.address);
    if (!d) {
      debts.Put(from.address, {});
      d = debts.Find(from.address);
    }
    return order.Registrations(from.address, from, phone, *d, burst, refill, now);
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

// Registrations of one source network, both routes, refused attempts included: a burst, then one
// per refill period, what is spent charged to the network's part one level finer that spent it.
struct NetworkLimiter {
  // A network's debt, and each of its parts' (by common::ChildIndex), each as the time at which it
  // is paid off.
  struct Spend {
    Clock::time_point full;
    bool warned = false;  // the refusal of this episode is logged already
    std::vector<std::pair<uint8_t, Clock::time_point>> parts;
  };
  // A part's charge is kept below this, so that its sums cannot overflow.
  static constexpr Clock::duration kMostCharge = std::chrono::hours(1);

  std::mutex mu;
  common::BoundedMap<Spend> debts{kMaxRegistrationAddresses};
  int64_t burst = kRegistrationNetworkBurst;
  Clock::duration refill = kRegistrationNetworkRefill;

  // How many the network may let in at once now.
  int64_t Left(const Spend& d, Clock::time_point now) const {
    if (d.full <= now) return burst;
    return std::max<int64_t>(0, burst - (d.full - now + refill - Clock::duration(1)) / refill);
  }
  // True when `part` has spent less than the network's other parts: its charge below half their
  // mean, scaled by the share of the kept part left, so the emptier it is the lighter a part must
  // be. A part with nothing charged always has.
  static bool Lighter(const Spend& d, uint8_t part, int64_t left, int64_t kept, Clock::time_point now) {
    int64_t own = 0, sum = 0, active = 1;
    for (const auto& [index, paid] : d.parts) {
      const int64_t owed = std::chrono::duration_cast<std::chrono::milliseconds>(paid - now).count();
      if (owed <= 0) continue;
      sum += owed;
      if (index == part)
        own = owed;
      else
        ++active;
    }
    return own == 0 || 2 * own * active * kept < sum * left;
  }
  static void ChargePart(Spend& d, uint8_t part, Clock::time_point now) {
    auto it = std::find_if(d.parts.begin(), d.parts.end(), [&](const auto& p) { return p.first == part; });
    if (it == d.parts.end()) it = d.parts.insert(d.parts.end(), {part, now});
    it->second = std::min(std::max(it->second, now) + Clock::duration(kRegistrationNetworkSpendCharge), now + kMostCharge);
  }

  // Zero, and the attempt counted, when the network `key` may let its part `part` register now;
  // else the wait until it may. `asTold`: a retry as told, which passes, charged to its part only.
  Clock::duration Take(const std::string& key, const std::string& partKey, bool asTold, Clock::time_point now) {
    std::lock_guard lock(mu);
    Spend* d = debts.Find(key);
    if (!d) {
      debts.Put(key, {});
      d = debts.Find(key);
    }
    if (d->full <= now) d->warned = false;
    std::erase_if(d->parts, [&](const auto& p) { return p.second <= now; });
    const auto part = static_cast<uint8_t>(common::ChildIndex(partKey));
    if (asTold) {
      ChargePart(*d, part, now);
      return Clock::duration::zero();
    }
    const int64_t kept = common::KeptPart(burst), left = Left(*d, now);
    auto waitLeaving = [&](int64_t keep) {
      return std::max(Clock::duration::zero(), d->full - now - (burst - 1 - keep) * refill);
    };
    Clock::duration wait = waitLeaving(kept);
    if (wait > Clock::duration::zero() && left > 0 && Lighter(*d, part, left, kept, now)) wait = Clock::duration::zero();
    if (wait > Clock::duration::zero()) {
      if (!std::exchange(d->warned, true))
        common::log::Warning("Captive registrations from network ", common::log::Quoted(key), " refused: over ", burst,
                             " at once and one per ", Millis(refill),
                             " ms (its last part kept for addresses that spent less than the others)");
      return wait;
    }
    d->full = std::max(d->full, now) + refill;
    ChargePart(*d, part, now);
    return Clock::duration::zero();
  }
  void Sweep(Clock::time_point now) {
    std::lock_guard lock(mu);
    debts.EraseIf([&](const std::string&, const Spend& d) {
      return d.full <= now && std::all_of(d.parts.begin(), d.parts.end(), [&](const auto& p) { return p.second <= now; });
    });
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
  RegistrationLimiter addresses{kRegistrationBurst, kRegistrationRefill};
  NetworkLimiter networks;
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

Clock::duration TakeAddressRegistration(const std::string& client, const std::string& phone, Clock::time_point now) {
  return limits().addresses.Take(SmsSenderOf(client), common::IsPhone(phone) ? &phone : nullptr, limits().gateway, now);
}

SmsSender SmsSenderOf(const std::string& client) {
  const auto levels = common::SourceLevels(client);
  return {levels.back().key, levels.front().key, levels[levels.size() == 3 ? 1 : 0].key};
}

bool RetryAsTold(const SmsSender& from, const std::string& phone, Clock::time_point now) {
  return limits().gateway.RetryAsTold(from, phone, now);
}

Clock::duration TakeNetworkRegistration(const std::string& client, const std::string& phone, Clock::time_point now) {
  const auto levels = common::SourceLevels(client);
  const bool asTold = common::IsPhone(phone) && RetryAsTold(SmsSenderOf(client), phone, now);
  return limits().networks.Take(levels.back().key, levels[levels.size() - 2].key, asTold, now);
}

std::variant<SmsPlace, SmsWait> EnterSmsPlace(const SmsSender& from, const std::string& phone,
                                              Clock::time_point now) {
  const auto share = limits().sms.NetworkWait(from.network, now);
  return limits().gateway.Enter(from, phone, now, share);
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
  if (TakeAddressRegistration(client, phone, now) > Clock::duration::zero()) return false;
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
  g.members = 0;
}

std::optional<std::chrono::seconds> TakeRegistrationSmsPlaceAt(const std::string& phone, const std::string& client,
                                                               Clock::time_point now) {
  auto place = EnterSmsPlace(SmsSenderOf(client), phone, now);
  if (const auto* refused = std::get_if<SmsWait>(&place)) return std::chrono::ceil<std::chrono::seconds>(refused->wait);
  return std::nullopt;
}

std::optional<Refused> RegisterWithSmsAt(const std::string& phone, const std::string& client, Clock::time_point now) {
  auto refused = [](int status, Clock::duration wait) {
    return Refused{status, std::chrono::ceil<std::chrono::seconds>(wait)};
  };
  if (auto wait = TakeAddressRegistration(client, phone, now); wait > Clock::duration::zero())
    return refused(429, wait);
  if (auto wait = TakeNetworkRegistration(client, phone, now); wait > Clock::duration::zero()) return refused(429, wait);
  const SmsSender from = SmsSenderOf(client);
  auto place = EnterSmsPlace(from, phone, now);
  if (const auto* no = std::get_if<SmsWait>(&place)) return refused(no->networkShare ? 429 : 503, no->wait);
  Clock::duration wait{};
  const SmsGate gate = TakeRegistrationSms(phone, from.network, now, wait);
  if (gate == SmsGate::Send) return std::nullopt;
  LeaveSmsPlace(std::get<SmsPlace>(place), /*called=*/false, now);
  return refused(gate == SmsGate::NumberWaits ? 400 : 429, wait);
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
  g.members = 0;
  g.line.clear();
}

void SetRegistrationRate(int64_t burst, std::chrono::milliseconds refill) {
  limits().addresses.Set(burst, refill);
  auto& networks = limits().networks;
  std::unique_lock lock(networks.mu);
  const auto b = networks.burst;
  const auto r = networks.refill;
  lock.unlock();
  networks.Set(b, r);
}

void SetRegistrationNetworkRate(int64_t burst, std::chrono::milliseconds refill) {
  limits().networks.Set(burst, refill);
}
}  // namespace internal

}  // namespace captive
