#pragma once
// An in-memory key-value cache with an expiry per entry and a background sweep. Safe for
// concurrent use. An expired entry reads as absent at once; the sweep only frees its memory.
// Reads, and the sliding renewal of an entry's expiry, share the lock: every request of a
// session reads and renews its entry, and an exclusive lock there serialised them all. The
// entries are spread over shards with a lock each: the connection store is written twice per
// request by every I/O thread and worker, and one lock for all of them was contended.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace http {

template <class V>
class ExpiringCache {
 public:
  using Duration = std::chrono::nanoseconds;

  struct Item {
    V Object;
    int64_t Expiration = 0;  // Unix nanoseconds; 0: never expires
  };

  // Told of each entry the sweep removes, outside the cache's locks.
  using OnSwept = std::function<void(const std::string& key, const V& value)>;

  ExpiringCache(Duration defaultExpiration, Duration sweepInterval, OnSwept onSwept = {})
      : default_(defaultExpiration),
        onSwept_(std::move(onSwept)),
        sweeper_([this, sweepInterval](std::stop_token st) { SweepLoop(st, sweepInterval); }) {}
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores under `key` with the default expiry, replacing any entry.
  void Set(const std::string& key, V value) { Set(key, std::move(value), default_); }
  // Stores with its own expiry; a duration that is not above zero never expires.
  void Set(const std::string& key, V value, Duration d) {
    int64_t exp = ExpiryAfter(d);
    Shard& sh = ShardOf(key);
    std::unique_lock lock(sh.mu);
    auto [it, added] = sh.items.try_emplace(key, std::move(value), exp);
    if (!added) {
      it->second.object = std::move(value);
      it->second.expiration.store(exp, std::memory_order_relaxed);
    }
  }

  std::optional<V> Get(const std::string& key) const {
    int64_t now = NowNs();
    const Shard& sh = ShardOf(key);
    std::shared_lock lock(sh.mu);
    auto it = sh.items.find(key);
    if (it == sh.items.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.object;
  }

  // Get, and the entry's expiry moved to `d` from now (as Set with the value read would, but a
  // concurrent Delete is never undone).
  std::optional<V> GetAndRenew(const std::string& key, Duration d) {
    int64_t now = NowNs();
    int64_t exp = ExpiryAfter(d);
    Shard& sh = ShardOf(key);
    std::shared_lock lock(sh.mu);
    auto it = sh.items.find(key);
    if (it == sh.items.end() || Expired(it->second, now)) return std::nullopt;
    it->second.expiration.store(exp, std::memory_order_relaxed);
    return it->second.object;
  }

  std::optional<Item> GetWithExpiration(const std::string& key) const {
    int64_t now = NowNs();
    const Shard& sh = ShardOf(key);
    std::shared_lock lock(sh.mu);
    auto it = sh.items.find(key);
    if (it == sh.items.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.Snapshot();
  }

  void Delete(const std::string& key) {
    Shard& sh = ShardOf(key);
    std::unique_lock lock(sh.mu);
    sh.items.erase(key);
  }

  // Removes every entry (expired or not) for which `pred(key, value)` holds; returns their keys.
  template <class Pred>
  std::vector<std::string> DeleteIf(Pred pred) {
    std::vector<std::string> removed;
    for (Shard& sh : shards_) {
      std::unique_lock lock(sh.mu);
      std::erase_if(sh.items, [&](const auto& kv) {
        if (!pred(kv.first, kv.second.object)) return false;
        removed.push_back(kv.first);
        return true;
      });
    }
    return removed;
  }

  // The unexpired entries, keys in ascending order.
  std::map<std::string, Item> Items() const {
    int64_t now = NowNs();
    std::map<std::string, Item> out;
    for (const Shard& sh : shards_) {
      std::shared_lock lock(sh.mu);
      for (const auto& [k, entry] : sh.items)
        if (!Expired(entry, now)) out.emplace(k, entry.Snapshot());
    }
    return out;
  }

  void DeleteExpired() {
    int64_t now = NowNs();
    std::vector<std::pair<std::string, V>> swept;
    for (Shard& sh : shards_) {
      std::unique_lock lock(sh.mu);
      std::erase_if(sh.items, [&](auto& kv) {
        if (!Expired(kv.second, now)) return false;
        if (onSwept_) swept.emplace_back(kv.first, std::move(kv.second.object));
        return true;
      });
    }
    for (const auto& [key, value] : swept) onSwept_(key, value);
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

  // Aligned so that two shards' locks never share a cache line.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> items;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& ShardOf(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }

  const Duration default_;
  const OnSwept onSwept_;
  std::array<Shard, kShards> shards_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: stopped and joined before the members it uses go
};

}  // namespace http
