#include "api/http/password_guard.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "api/http/login.h"
#include "common/bounded_map.h"
#include "common/json.h"
#include "common/log.h"
#include "common/phone.h"
#include "common/source_debt.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Failures of one level of a source: a coarser level's knows which of its finer sources failed
// in its episode.
using Debt = common::SourceDebt;

class DebtTable {
 public:
  explicit DebtTable(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}

  Debt* Find(const std::string& key) {
    auto it = debts_.find(key);
    return it == debts_.end() ? nullptr : &it->second;
  }
  // Whether a new key would find room now.
  bool HasRoom(Clock::time_point now) {
    if (debts_.size() < capacity_) return true;
    if (now - lastSweep_ < kSweepGap) return false;
    lastSweep_ = now;
    std::erase_if(debts_, [&](const auto& kv) { return kv.second.full <= now; });
    return debts_.size() < capacity_;
  }
  // The key's debt, made when there is room; nullptr when there is none.
  Debt* FindOrAdd(const std::string& key, Clock::time_point now) {
    if (Debt* d = Find(key)) return d;
    if (!HasRoom(now)) return nullptr;
    return &debts_.emplace(key, Debt{now}).first->second;
  }
  void Reset(size_t capacity) {
    capacity_ = std::max<size_t>(1, capacity);
    debts_.clear();
    lastSweep_ = {};
  }

 private:
  static constexpr std::chrono::milliseconds kSweepGap{100};
  size_t capacity_;
  std::unordered_map<std::string, Debt> debts_;
  Clock::time_point lastSweep_{};
};

struct Remembered {
  std::string address;  // the address level's key
  Clock::time_point at;
};

// The logins remembered under one number's digits that write it with separators: no more than a
// few, the least recently logged in going first, so that one customer's spellings never push
// another's out.
constexpr size_t kSpellingsPerNumber = 4;

struct Guard {
  std::mutex mu;
  std::array<FailureAllowance, kSourceLevels> levels = kLoginFailureAllowance;
  FailureAllowance name = kLoginNameAllowance;
  DebtTable sourceDebts{kMaxLoginSources};
  DebtTable nameDebts{kMaxLoginNames};
  // Sources and names that found no room, each kind sharing one debt.
  Debt sourceOverflow, nameOverflow;
  // By login: the addresses it last logged in from, the least recently logged in login first.
  using TrustTable = common::BoundedMap<std::vector<Remembered>>;
  std::unique_ptr<TrustTable> trusted = std::make_unique<TrustTable>(kMaxTrustedLogins);
  // By a number's digits: the logins trusted above that are that number spelt with separators,
  // the most recently logged in last. The captive routes pace a number under its digits and
  // /login under the login as stored: either finds the addresses the other remembered.
  using SpellingTable = common::BoundedMap<std::vector<std::string>>;
  std::unique_ptr<SpellingTable> spellings = std::make_unique<SpellingTable>(kMaxTrustedLogins);

  const FailureAllowance& Of(const Source& s) const { return levels[static_cast<size_t>(s.level)]; }
  const FailureAllowance& Coarsest() const { return levels.back(); }
  // What a level keeps for its finer sources without failures of their own.
  int64_t Kept(const Source& s) const {
    return s.level == SourceLevel::Address ? 0 : common::KeptPart(Of(s).burst);
  }

  bool RememberedAt(const std::string& login, const std::string& address, Clock::time_point now) const {
    const auto* addresses = trusted->Find(login);
    if (!addresses) return false;
    for (const Remembered& r : *addresses)
      if (r.address == address) return now - r.at < kTrustedLoginLifetime;
    return false;
  }

  // Whether the address is remembered for `login`, or, for a number, for any login that is the
  // same number spelt otherwise: a customer's keys are its login as stored and that login's
  // digits, and an attempt may be paced under either.
  bool Trusted(const std::string& login, const std::vector<Source>& sources, Clock::time_point now) const {
    const std::string& here = sources.front().key;
    if (RememberedAt(login, here, now)) return true;
    if (!common::IsPhone(login)) return false;
    const std::string digits = common::PhoneKey(login);
    if (digits != login && RememberedAt(digits, here, now)) return true;
    if (const auto* spelt = spellings->Find(digits))
      for (const std::string& other : *spelt)
        if (other != login && RememberedAt(other, here, now)) return true;
    return false;
  }

  // Zero, or the wait, logging the first refusal of the episode.
  Clock::duration Check(Debt& d, Clock::time_point now, const FailureAllowance& a, const std::string& what,
                        int64_t kept = 0) {
    if (d.full <= now) d.warned = false;
    const auto wait = d.Wait(now, a.burst, a.refill, kept);
    if (wait > Clock::duration::zero() && !std::exchange(d.warned, true))
      common::log::Warning("Logins ", what, " refused: over ", a.burst, " failed at once and one per ",
                           Millis(a.refill), " ms");
    return wait;
  }

  static std::string FromNetwork(const std::string& key) {
    std::string quoted;
    common::json::AppendQuoted(quoted, key);
    return "from network " + quoted;
  }

  // Zero when the sources may try a password for `login` now; else the wait until they may.
  // From an address trusted for the login only the address level counts; a finer source that
  // has not failed in a coarser level's episode may spend what that level keeps.
  Clock::duration Wait(const std::vector<Source>& sources, const std::string& login, bool& trustedHere) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    trustedHere = Trusted(login, sources, now);
    Clock::duration wait{};
    for (size_t i = 0; i < sources.size(); ++i) {
      const Source& s = sources[i];
      if (trustedHere && i > 0) break;
      Debt* d = sourceDebts.Find(s.key);
      if (!d) continue;
      const bool failedHere = i > 0 && d->spent[common::ChildIndex(sources[i - 1].key)];
      wait = std::max(wait, Check(*d, now, Of(s), FromNetwork(s.key), failedHere ? Kept(s) : 0));
    }
    if (trustedHere) return wait;
    // A source that would find no room is counted with every other such.
    if (!sourceDebts.Find(sources.back().key) && !sourceDebts.HasRoom(now))
      wait = std::max(wait, Check(sourceOverflow, now, Coarsest(), "from networks not followed (table full)"));
    return std::max(wait, NameWaitLocked(login, now));
  }

  Clock::duration NameWait(const std::string& login, const std::vector<Source>& sources) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (Trusted(login, sources, now)) return Clock::duration::zero();
    return NameWaitLocked(login, now);
  }

  Clock::duration NameWaitLocked(const std::string& login, Clock::time_point now) {
    if (Debt* d = nameDebts.Find(login)) return Check(*d, now, name, "of " + common::log::Quoted(login));
    if (!nameDebts.HasRoom(now)) return Check(nameOverflow, now, name, "of names not followed (table full)");
    return Clock::duration::zero();
  }

  // Failures that passed the test together all count, so the pace holds whatever the bursts.
  // Those from a trusted address, which passed the coarser levels unasked, take those levels no
  // further than failing sources may: else a party trusted for its own account at its own
  // addresses could spend what a level keeps for the others.
  void Fail(const std::vector<Source>& sources, const std::string& login, const std::string& holder,
            bool trustedHere) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    bool coarsestFollowed = false;
    for (size_t i = 0; i < sources.size(); ++i) {
      const Source& s = sources[i];
      Debt* d = sourceDebts.FindOrAdd(s.key, now);
      if (!d) continue;  // counted by the coarser levels
      if (d->full <= now) *d = Debt{now};
      const auto before = d->full;
      d->Charge(now, Of(s).refill);
      if (trustedHere && i > 0)
        d->full = std::max(before, std::min(d->full, now + (Of(s).burst - Kept(s)) * Clock::duration(Of(s).refill)));
      if (i > 0) d->spent.set(common::ChildIndex(sources[i - 1].key));
      coarsestFollowed = i + 1 == sources.size();
    }
    if (!coarsestFollowed) sourceOverflow.Charge(now, Coarsest().refill);
    ChargeName(login, now);
    if (!holder.empty()) ChargeName(holder, now);
  }

  void ChargeName(const std::string& login, Clock::time_point now) {
    if (Debt* d = nameDebts.FindOrAdd(login, now))
      d->Charge(now, name.refill);
    else
      nameOverflow.Charge(now, name.refill);
  }

  void Succeed(const std::vector<Source>& sources, const std::string& login) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    std::vector<Remembered> addresses;
    if (const auto* known = trusted->Find(login)) addresses = *known;
    auto here = std::find_if(addresses.begin(), addresses.end(),
                             [&](const Remembered& r) { return r.address == sources.front().key; });
    if (here == addresses.end() && addresses.size() < kTrustedAddressesPerLogin)
      here = addresses.insert(addresses.end(), Remembered{sources.front().key, now});
    else if (here == addresses.end())
      here = std::min_element(addresses.begin(), addresses.end(),
                              [](const Remembered& x, const Remembered& y) { return x.at < y.at; });
    *here = Remembered{sources.front().key, now};
    trusted->Put(login, std::move(addresses));
    if (common::IsPhone(login)) NoteSpelling(login);
  }

  void NoteSpelling(const std::string& login) {
    std::string digits = common::PhoneKey(login);
    if (digits == login) return;
    std::vector<std::string> spelt;
    if (const auto* known = spellings->Find(digits)) spelt = *known;
    std::erase(spelt, login);
    if (spelt.size() >= kSpellingsPerNumber) spelt.erase(spelt.begin());
    spelt.push_back(login);
    spellings->Put(std::move(digits), std::move(spelt));
  }
};

Guard& guard() {
  static Guard* g = new Guard;  // never destroyed: a handler may still run when the process ends
  return *g;
}

}  // namespace

PasswordAttempt::PasswordAttempt(const web::Request& r) : sources_(SourceLevels(HotspotClientIP(r))) {}

bool PasswordAttempt::Answer(web::ResponseWriter& w, Clock::duration wait) const {
  if (wait == Clock::duration::zero()) return false;
  w.Header().Set("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
  w.WriteHeader(429);
  common::json::Writer out;
  out.BeginObject().Key("error").String(kTooManyFailedLogins).EndObject();
  w.Write(out.Finish());
  return true;
}

bool PasswordAttempt::Refused(web::ResponseWriter& w, std::string_view login) {
  login_ = LoginKey(login);
  return Answer(w, guard().Wait(sources_, login_, trusted_));
}

bool PasswordAttempt::RefusedAs(web::ResponseWriter& w, std::string_view storedLogin) {
  std::string stored = LoginKey(storedLogin);
  if (stored == login_) return false;
  login_ = std::move(stored);
  return Answer(w, guard().NameWait(login_, sources_));
}

bool PasswordAttempt::RefusedAlsoAs(web::ResponseWriter& w, std::string_view holder) {
  std::string key = LoginKey(holder);
  if (key == login_) return false;
  holder_ = std::move(key);
  return Answer(w, guard().NameWait(holder_, sources_));
}

void PasswordAttempt::Failed() const { guard().Fail(sources_, login_, holder_, trusted_); }

void PasswordAttempt::Succeeded() const {
  guard().Succeed(sources_, login_);
  if (!holder_.empty()) guard().Succeed(sources_, holder_);
}

namespace internal {
void SetLoginFailureAllowance(const std::array<FailureAllowance, kSourceLevels>& levels, FailureAllowance login) {
  auto& g = guard();
  std::lock_guard lock(g.mu);
  g.levels = levels;
  for (auto& l : g.levels) l.burst = std::max<int64_t>(1, l.burst);
  g.name = login;
  g.name.burst = std::max<int64_t>(1, g.name.burst);
  g.sourceDebts.Reset(kMaxLoginSources);
  g.nameDebts.Reset(kMaxLoginNames);
  g.sourceOverflow = {};
  g.nameOverflow = {};
  g.trusted->clear();
  g.spellings->clear();
}

void SetTrustedLoginTableSize(size_t logins) {
  auto& g = guard();
  std::lock_guard lock(g.mu);
  g.trusted = std::make_unique<Guard::TrustTable>(logins);
  g.spellings = std::make_unique<Guard::SpellingTable>(logins);
}

void SetLoginFailureRate(int64_t burst, std::chrono::milliseconds refill) {
  SetLoginFailureAllowance({{{burst, refill}, {2 * burst, refill / 2}, {4 * burst, refill / 4}}},
                           {4 * burst, refill});
}

void SetLoginTableSizes(size_t sources, size_t names) {
  auto& g = guard();
  std::lock_guard lock(g.mu);
  g.sourceDebts.Reset(sources);
  g.nameDebts.Reset(names);
  g.sourceOverflow = {};
  g.nameOverflow = {};
}
}  // namespace internal

}  // namespace http
