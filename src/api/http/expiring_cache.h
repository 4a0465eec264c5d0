#pragma once
// An in-memory key-value cache with an expiry per entry and a background sweep. Safe for
// concurrent use. An expired entry reads as absent at once; the sweep only frees its memory.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
    int64_t exp = d.count() > 0 ? NowNs() + d.count() : 0;
    std::lock_guard lock(mu_);
    items_.insert_or_assign(key, Item{std::move(value), exp});
  }

  std::optional<V> Get(const std::string& key) const {
    int64_t now = NowNs();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.Object;
  }

  std::optional<Item> GetWithExpiration(const std::string& key) const {
    int64_t now = NowNs();
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second;
  }

  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    items_.erase(key);
  }

  // The unexpired entries, keys in ascending order.
  std::map<std::string, Item> Items() const {
    int64_t now = NowNs();
    std::map<std::string, Item> out;
    std::lock_guard lock(mu_);
    for (const auto& [k, item] : items_)
      if (!Expired(item, now)) out.emplace(k, item);
    return out;
  }

  void DeleteExpired() {
    int64_t now = NowNs();
    std::lock_guard lock(mu_);
    std::erase_if(items_, [now](const auto& kv) { return Expired(kv.second, now); });
  }

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  static bool Expired(const Item& item, int64_t now) { return item.Expiration != 0 && now > item.Expiration; }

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
  mutable std::mutex mu_;
  std::unordered_map<std::string, Item> items_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: stopped and joined before the members it uses go
};

}  // namespace http
