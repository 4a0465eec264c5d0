#pragma once
// Which sessions each bound key (http::BoundKey: a customer, or one hotspot login of it) holds,
// oldest first, so that a login beyond the per-customer bound can end the key's oldest session
// without a walk over every session. Safe for concurrent use; spread over shards by key, as the
// session store is by session id.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace http {

class SessionOwners {
 public:
  explicit SessionOwners(size_t perUser) : perUser_(perUser == 0 ? 1 : perUser) {}
  SessionOwners(const SessionOwners&) = delete;
  SessionOwners& operator=(const SessionOwners&) = delete;

  // Notes `id` as the newest session of `key`. Returns the key's oldest session ids beyond the
  // bound, already forgotten here: the caller ends them.
  std::vector<std::string> Add(const std::string& key, const std::string& id);
  // Forgets one session (ended by expiry, or with the customer's others).
  void Remove(const std::string& key, const std::string& id);

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::vector<std::string>> byKey;  // oldest first
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }

  const size_t perUser_;
  std::array<Shard, kShards> shards_;
};

}  // namespace http
