#include "api/http/password_guard.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "api/http/login.h"
#include "common/bounded_map.h"
#include "common/json.h"
#include "common/log.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Failures as a token bucket, kept as the time at which it is full again (no debt).
struct Debt {
  Clock::time_point full;
  bool warned = false;  // the refusal of this episode is logged already

  // Zero when one more failure may be tried now; else the wait until it may.
  Clock::duration Wait(Clock::time_point now, const FailureAllowance& a) const {
    return std::max(Clock::duration::zero(), full - now - (a.burst - 1) * Clock::duration(a.refill));
  }
  void Charge(Clock::time_point now, const FailureAllowance& a) {
    if (full <= now) *this = Debt{now};  // paid off: a new episode
    full += a.refill;
  }
};

// Debts by key, bounded in count. A key in debt is never dropped to make room: a source at its
// bound must stay there whatever others do. When the table is full, the keys whose debt is
// paid off go (looked for at most every kSweepGap, so a table full of debt costs no scan per
// request); when none has, a new key finds no room and its caller counts it elsewhere.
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

struct Guard {
  std::mutex mu;
  std::array<FailureAllowance, kSourceLevels> levels = kLoginFailureAllowance;
  FailureAllowance name = kLoginNameAllowance;
  DebtTable sourceDebts{kMaxLoginSources};
  DebtTable nameDebts{kMaxLoginNames};
  // Sources and names that found no room, each kind sharing one debt.
  Debt sourceOverflow, nameOverflow;
  // "login\naddress key": when that login last logged in from that address level.
  common::BoundedMap<Clock::time_point> trusted{kMaxTrustedLogins};

  const FailureAllowance& Of(const Source& s) const { return levels[static_cast<size_t>(s.level)]; }
  const FailureAllowance& Coarsest() const { return levels.back(); }

  static std::string TrustKey(const std::string& login, const std::vector<Source>& sources) {
    return login + "\n" + sources.front().key;
  }
  bool Trusted(const std::string& login, const std::vector<Source>& sources, Clock::time_point now) const {
    const auto* since = trusted.Find(TrustKey(login, sources));
    return since && now - *since < kTrustedLoginLifetime;
  }

  // Zero, or the wait, logging the first refusal of the episode.
  Clock::duration Check(Debt& d, Clock::time_point now, const FailureAllowance& a, const std::string& what) {
    if (d.full <= now) d.warned = false;
    const auto wait = d.Wait(now, a);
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

  // Zero when the sources may try a password now; else the wait until they may.
  Clock::duration SourceWait(const std::vector<Source>& sources) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    Clock::duration wait{};
    for (const Source& s : sources)
      if (Debt* d = sourceDebts.Find(s.key)) wait = std::max(wait, Check(*d, now, Of(s), FromNetwork(s.key)));
    // A source that would find no room is counted with every other such.
    if (!sourceDebts.Find(sources.back().key) && !sourceDebts.HasRoom(now))
      wait = std::max(wait, Check(sourceOverflow, now, Coarsest(), "from networks not followed (table full)"));
    return wait;
  }

  Clock::duration NameWait(const std::string& login, const std::vector<Source>& sources) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (Trusted(login, sources, now)) return Clock::duration::zero();
    if (Debt* d = nameDebts.Find(login)) return Check(*d, now, name, "of " + common::log::Quoted(login));
    if (!nameDebts.HasRoom(now)) return Check(nameOverflow, now, name, "of names not followed (table full)");
    return Clock::duration::zero();
  }

  // Failures that passed the test together all count, so the pace holds whatever the bursts.
  void Fail(const std::vector<Source>& sources, const std::string& login) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    bool coarsestFollowed = false;
    for (const Source& s : sources) {
      Debt* d = sourceDebts.FindOrAdd(s.key, now);
      if (!d) continue;  // counted by the coarser levels
      d->Charge(now, Of(s));
      coarsestFollowed = &s == &sources.back();
    }
    if (!coarsestFollowed) sourceOverflow.Charge(now, Coarsest());
    if (Debt* d = nameDebts.FindOrAdd(login, now))
      d->Charge(now, name);
    else
      nameOverflow.Charge(now, name);
  }

  void Succeed(const std::vector<Source>& sources, const std::string& login) {
    std::lock_guard lock(mu);
    trusted.Put(TrustKey(login, sources), Clock::now());
  }
};

Guard& guard() {
  static Guard* g = new Guard;  // never destroyed: a handler may still run when the process ends
  return *g;
}

}  // namespace

std::string LoginKey(std::string_view login) {
  while (!login.empty() && (login.back() == ' ' || login.back() == '\t')) login.remove_suffix(1);
  std::string key(login.substr(0, kMaxLoginKeyLength));
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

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
  return Answer(w, std::max(guard().SourceWait(sources_), guard().NameWait(login_, sources_)));
}

bool PasswordAttempt::RefusedAs(web::ResponseWriter& w, std::string_view storedLogin) {
  std::string stored = LoginKey(storedLogin);
  if (stored == login_) return false;
  login_ = std::move(stored);
  return Answer(w, guard().NameWait(login_, sources_));
}

void PasswordAttempt::Failed() const { guard().Fail(sources_, login_); }

void PasswordAttempt::Succeeded() const { guard().Succeed(sources_, login_); }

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
  g.trusted.clear();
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
