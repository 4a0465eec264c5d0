#pragma once
// Hotspot users the portal watches, and visitors who registered through the captive portal.
// The hotspot-user registry lives for the life of the process. The registration registry is
// bounded in count (the oldest store dropped first), and the idle sweeper drops its
// registrations that nobody logged in with within kUnconfirmedLifetime. A record
// is shared, not copied: one record may sit in both registries at once, and a change made
// through one is seen through the other.
//
// One lock guards both maps and every field of every record they hold. Read or change a
// record's fields only through Copy / Change / ChangeTryRegistryCustomer, and never call the
// billing core while inside a change function: take a copy and call the core with it.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/hotspot.h"
#include "db/idb.h"

namespace captive {

using HotSpotUserPtr = std::shared_ptr<core::HotSpotUser>;

struct Services {
  std::shared_ptr<db::IDB> db;
};
extern Services services;

// Keeps the database handle, empties both registries, starts the idle sweeper (a sweep at
// once, then one every minute) and loads the numbered logins (number_logins.h). Called once at
// start, before FillCacheUsers.
void Init(std::shared_ptr<db::IDB> db);
// Loads the login and password of every hotspot service link into the hotspot-user registry.
// A database failure is logged and leaves the registry empty.
void FillCacheUsers();

// nullptr when the login has no entry.
HotSpotUserPtr GetCacheCaptiveUser(const std::string& login);
// Stores under the record's Login, replacing any earlier entry.
void SetCacheLoggedCaptiveUser(HotSpotUserPtr user);

// The registration registry is keyed by the number's digits (common::PhoneKey): one number
// however it is written is one registration.
HotSpotUserPtr GetTryRegistryCustomer(const std::string& login);
// Stores as the newest entry; beyond kMaxRegistrations the oldest entry goes.
void SetTryRegistryCustomer(HotSpotUserPtr user);
// Stores under the record's Login only when that number already has an entry.
void UpdTryRegistryCustomer(HotSpotUserPtr user);
// Removes the registration of the record's number while it is still this record: one stored
// since by another request stays.
void EraseTryRegistryCustomer(const HotSpotUserPtr& user);

// The customer a registration stands for (its CustomerID), as the billing holds it now: read by
// its id, and only while its login is still the registration's number, however either is
// written. None when the customer is gone or renamed; an error when the read failed.
db::Result<std::optional<domain::User>> RegisteredCustomer(db::IDB& db, const core::HotSpotUser& entry);

// A copy of the record as it stands, for the core or the log.
core::HotSpotUser Copy(const HotSpotUserPtr& user);
// Runs `change` on the record under the registry lock; returns a copy of the result.
core::HotSpotUser Change(const HotSpotUserPtr& user, const std::function<void(core::HotSpotUser&)>& change);
// Looks the login up in the registration registry and runs `change` on its entry, both under
// one hold of the lock, so a test of the entry and the change that depends on it cannot be
// split by another request. False (and `change` not run) when the login has no entry.
bool ChangeTryRegistryCustomer(const std::string& login, const std::function<void(core::HotSpotUser&)>& change);

// The idle sweeper: sweeps at once, then sleeps a minute after each sweep, until `stop`. Each
// sweep also drops the registrations never used to log in (no address, not a card user) that
// are older than kUnconfirmedLifetime.
void checkKeepAliveSession(std::stop_token stop);

// A watched record is idle once this long has passed since its LastUpdate (whole seconds).
inline constexpr std::chrono::seconds kIdleAfter{90};
inline constexpr std::chrono::seconds kSweepInterval{60};
inline constexpr std::chrono::hours kUnconfirmedLifetime{24};
// The most registrations held at once.
inline constexpr size_t kMaxRegistrations = 100'000;

namespace internal {
// One sweep as if the clock read `now`.
void Sweep(std::chrono::system_clock::time_point now);
// Sweeps finished since the process started.
uint64_t SweepCount();
// The pause between sweeps of sweepers started afterwards (tests shorten it).
void SetSweepInterval(std::chrono::milliseconds interval);
}  // namespace internal

}  // namespace captive
