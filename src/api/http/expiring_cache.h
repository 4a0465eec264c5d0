#pragma once
// An in-memory key-value cache with an expiry per entry and a background sweep. Safe for
// concurrent use. An expired entry reads as absent at once; the sweep only frees its memory.
// Reads, and the sliding renewal of an entry's expiry, share the lock: every request of a
// session reads and renews its entry, and an exclusive lock there serialised them all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace http {

template <class V>
class ExpiringCache {
 public:
  using Duration = std::chrono::nanoseconds;

  struct Item {
    V Object;
    int64_t Expiration = 0;  // Unix nanoseconds; 0: never expires
  };

  ExpiringCache(Duration defaultExpiration, Duration sweepInterval)
      : default_(defaultExpiration),
        sweeper_([this, sweepInterval](std::stop_token st) { SweepLoop(st, sweepInterval); }) {}
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores under `key` with the default expiry, replacing any entry.
  void Set(const std::string& key, V value) { Set(key, std::move(value), default_); }
  // Stores with its own expiry; a duration that is not above zero never expires.
  void Set(const std::string& key, V value, Duration d) {
    int64_t exp = ExpiryAfter(d);
    std::unique_lock lock(mu_);
    auto [it, added] = items_.try_emplace(key, std::move(value), exp);
    if (!added) {
      it->second.object = std::move(value);
      it->second.expiration.store(exp, std::memory_order_relaxed);
    }
  }

  std::optional<V> Get(const std::string& key) const {
    int64_t now = NowNs();
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.object;
  }

  // Get, and the entry's expiry moved to `d` from now (as Set with the value read would, but a
  // concurrent Delete is never undone).
  std::optional<V> GetAndRenew(const std::string& key, Duration d) {
    int64_t now = NowNs();
    int64_t exp = ExpiryAfter(d);
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    it->second.expiration.store(exp, std::memory_order_relaxed);
    return it->second.object;
  }

  std::optional<Item> GetWithExpiration(const std::string& key) const {
    int64_t now = NowNs();
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.Snapshot();
  }

  void Delete(const std::string& key) {
    std::unique_lock lock(mu_);
    items_.erase(key);
  }

  // The unexpired entries, keys in ascending order.
  std::map<std::string, Item> Items() const {
    int64_t now = NowNs();
    std::map<std::string, Item> out;
    std::shared_lock lock(mu_);
    for (const auto& [k, entry] : items_)
      if (!Expired(entry, now)) out.emplace(k, entry.Snapshot());
    return out;
  }

  void DeleteExpired() {
    int64_t now = NowNs();
    std::unique_lock lock(mu_);
    std::erase_if(items_, [now](const auto& kv) { return Expired(kv.second, now); });
  }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  struct Entry {
    Entry(V o, int64_t e) : object(std::move(o)), expiration(e) {}
    Item Snapshot() const { return Item{object, expiration.load(std::memory_order_relaxed)}; }
    V object;
    // Renewed under the shared lock.
    mutable std::atomic<int64_t> expiration;
  };

  static int64_t ExpiryAfter(Duration d) { return d.count() > 0 ? NowNs() + d.count() : 0; }
  static bool Expired(const Entry& e, int64_t now) {
    int64_t exp = e.expiration.load(std::memory_order_relaxed);
    return exp != 0 && now > exp;
  }

  void SweepLoop(std::stop_token st, Duration interval) {
    std::mutex m;
    std::unique_lock lock(m);
    // Woken at once by the stop, so destroying the cache never waits for a sweep period.
    while (!wake_.wait_for(lock, st, interval, [] { return false; })) {
      if (st.stop_requested()) return;
      DeleteExpired();
    }
  }

  const Duration default_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> items_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: stopped and joined before the members it uses go
};

}  // namespace http
