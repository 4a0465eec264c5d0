/*
 * Keeps two registries of shared hotspot-user records behind one mutex in a process-wide State,
 * and runs a background sweeper over them. Init resets the state and starts the sweeper thread and
 * the numbered-login loader, and FillCacheUsers then seeds the hotspot-user registry from the
 * database. Each sweep gathers idle watched sessions under the lock and drops stale unconfirmed
 * registrations. It then closes those sessions through the core after releasing the lock. Every
 * accessor and changer takes the same lock, so field reads and writes on shared records never
 * interleave.
 */
#include "caches/captive/captive.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bounded_map.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/phone.h"
#include "caches/captive/number_logins.h"

namespace captive {

// Holds the database handle set by Init; FillCacheUsers does nothing while it is empty.
Services services;

namespace {

using Registry = std::unordered_map<std::string, HotSpotUserPtr>;

// Never destroyed: the process ends with _Exit, and a sweeper still running then must not
// meet torn-down maps.
struct State {
  std::mutex mu;  // the registry lock
  Registry captiveUsers;
  // Anyone can add to it without a login: bounded, the oldest store dropped first.
  common::BoundedMap<HotSpotUserPtr> customerTryRegistry{kMaxRegistrations};
  std::chrono::milliseconds sweepInterval = kSweepInterval;
  std::jthread sweeper;
  std::atomic<uint64_t> sweeps{0};
  std::atomic<uint64_t> registrationsDropped{0};
};

State& state() {
  // Allocated on first use and never freed, so every caller shares the one State.
  static State* s = new State;
  return *s;
}

void Store(Registry& registry, HotSpotUserPtr user) {
  if (!user) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  // A later store under the same Login replaces the earlier record.
  registry.insert_or_assign(user->Login, std::move(user));
}

HotSpotUserPtr Find(Registry& registry, const std::string& login) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = registry.find(login);
  // Hands out the shared record itself; its fields are to be read through Copy or Change.
  return it == registry.end() ? nullptr : it->second;
}

// A registration nobody ever logged in with (no address, not a card user) that is this old.
bool Unconfirmed(const core::HotSpotUser& e, std::chrono::system_clock::time_point cutoff) {
  return !e.IsCardUser && e.IPaddress.empty() && e.LastUpdate < cutoff;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // Whole seconds, floored: 1.9 s past the epoch counts as 1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void Init(std::shared_ptr<db::IDB> db) {
  auto& s = state();
  // A sweeper of an earlier Init (tests) is stopped and joined first.
  s.sweeper = std::jthread();
  common::RequireHandle(db, "captive", "database");
  services.db = std::move(db);
  {
    std::lock_guard lock(s.mu);
    s.captiveUsers.clear();
    s.customerTryRegistry.clear();
  }
  // The sweeper sweeps at once, so the first sweep runs right after Init.
  s.sweeper = std::jthread([](std::stop_token stop) { checkKeepAliveSession(stop); });
  StartNumberLogins(services.db);
}

void FillCacheUsers() {
  if (!services.db) return;
  auto links = services.db->GetHSslinks();
  if (!links) {
    common::log::Error("Captive cache init Error: ", links.error().message);
    return;
  }
  auto& s = state();
  std::lock_guard lock(s.mu);
  for (auto& link : *links) {
    auto user = std::make_shared<core::HotSpotUser>();
    user->Login = std::move(link.Login);
    user->Password = std::move(link.Password);
    // Only Login and Password are set; these records have no Key or address, so Sweep skips them
    // until a login fills them in.
    s.captiveUsers.insert_or_assign(user->Login, std::move(user));
  }
}

HotSpotUserPtr GetCacheCaptiveUser(const std::string& login) { return Find(state().captiveUsers, login); }
void SetCacheLoggedCaptiveUser(HotSpotUserPtr user) { Store(state().captiveUsers, std::move(user)); }
HotSpotUserPtr GetTryRegistryCustomer(const std::string& login) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Looked up by the number's digits, so any spelling of one number finds the same entry.
  const HotSpotUserPtr* found = s.customerTryRegistry.Find(common::PhoneKey(login));
  return found ? *found : nullptr;
}

void SetTryRegistryCustomer(HotSpotUserPtr user) {
  if (!user) return;
  auto& s = state();
  size_t dropped;
  {
    std::lock_guard lock(s.mu);
    std::string key = common::PhoneKey(user->Login);
    dropped = s.customerTryRegistry.Put(std::move(key), std::move(user));
  }
  // One line per thousand, not per registration: a flood must not fill the log as well.
  if (dropped > 0 && s.registrationsDropped.fetch_add(dropped) % 1000 == 0)
    common::log::Warning("Captive registrations over the bound of ", kMaxRegistrations, ": the oldest dropped, ",
                         s.registrationsDropped.load(), " so far");
}

void UpdTryRegistryCustomer(HotSpotUserPtr user) {
  if (!user) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Replaces only an entry that still exists; a registration dropped or erased meanwhile is not
  // brought back.
  if (HotSpotUserPtr* found = s.customerTryRegistry.Find(common::PhoneKey(user->Login))) *found = std::move(user);
}

void EraseTryRegistryCustomer(const HotSpotUserPtr& user) {
  if (!user) return;
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::string key = common::PhoneKey(user->Login);
  // Pointer comparison: only the very record passed in is erased.
  if (HotSpotUserPtr* found = s.customerTryRegistry.Find(key); found && *found == user) s.customerTryRegistry.Erase(key);
}

db::Result<std::optional<domain::User>> RegisteredCustomer(db::IDB& db, const core::HotSpotUser& entry) {
  // CustomerID 0 means the registration names no customer, so the result is none without a
  // database read.
  if (entry.CustomerID == 0) return std::optional<domain::User>();
  auto found = db.FindUserViaID(entry.CustomerID);
  if (!found) {
    if (found.error().IsNoRows()) return std::optional<domain::User>();
    return std::unexpected(found.error());
  }
  // Login "+1 555" and "1555" share one PhoneKey and still match; a changed number yields none.
  if (common::PhoneKey(found->Login) != common::PhoneKey(entry.Login)) return std::optional<domain::User>();
  return std::optional<domain::User>(std::move(*found));
}

core::HotSpotUser Copy(const HotSpotUserPtr& user) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Dereferences `user`, so it must not be null.
  return *user;
}

core::HotSpotUser Change(const HotSpotUserPtr& user, const std::function<void(core::HotSpotUser&)>& change) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  change(*user);
  return *user;
}

bool ChangeTryRegistryCustomer(const std::string& login, const std::function<void(core::HotSpotUser&)>& change) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  HotSpotUserPtr* found = s.customerTryRegistry.Find(common::PhoneKey(login));
  if (!found) return false;
  change(**found);
  return true;
}

namespace internal {

void Sweep(std::chrono::system_clock::time_point now) {
  std::vector<core::HotSpotCloseSession> idle;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    const int64_t nowSec = UnixSeconds(now);
    for (const auto& [login, user] : s.captiveUsers) {
      // With kIdleAfter of 90 s, LastUpdate at 1000 s is idle from now = 1090 s (90 is not below
      // 90) but not at 1089 s.
      if (nowSec - UnixSeconds(user->LastUpdate) < kIdleAfter.count()) continue;
      // A session can only be closed with both its key and its address.
      if (user->Key.empty() || user->IPaddress.empty()) continue;
      idle.push_back({user->Key, user->IPaddress});
    }
    // Here rather than at each registration: a registration must cost the same however many
    // numbers are stored.
    const auto cutoff = now - kUnconfirmedLifetime;
    s.customerTryRegistry.EraseIf([&](const std::string&, const HotSpotUserPtr& e) { return Unconfirmed(*e, cutoff); });
  }
  // Outside the lock: a slow core must not stall logins and keep-alives.
  for (const auto& session : idle) core::CloseHotSpotSession(session);
  // Counted after the closes, so a caller that sees the count rise knows this sweep's closes are
  // done.
  state().sweeps.fetch_add(1);
}

uint64_t SweepCount() { return state().sweeps.load(); }

void SetSweepInterval(std::chrono::milliseconds interval) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sweepInterval = interval;
}

}  // namespace internal

void checkKeepAliveSession(std::stop_token stop) {
  std::chrono::milliseconds interval;
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Read once, so SetSweepInterval changes only sweepers started after it.
    interval = s.sweepInterval;
  }
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    internal::Sweep(std::chrono::system_clock::now());
    // Woken at once by a stop request.
    wake.wait_for(lock, stop, interval, [] { return false; });
  }
}

}  // namespace captive
