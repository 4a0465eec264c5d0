#pragma once
// Which sessions each customer holds, oldest first, so that a login beyond the per-customer
// bound can end the customer's oldest session without a walk over every session. Safe for
// concurrent use; spread over shards by customer, as the session store is by session id.
#include <array>
#include <cstddef>
#include <cstdint>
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

  // Notes `id` as the newest session of `userID`. Returns the customer's oldest session ids
  // beyond the bound, already forgotten here: the caller ends them.
  std::vector<std::string> Add(int64_t userID, const std::string& id);
  // Forgets one session (ended by expiry).
  void Remove(int64_t userID, const std::string& id);
  // Forgets every session of `userID` but `keep`.
  void RemoveAllBut(int64_t userID, const std::string& keep);

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<int64_t, std::vector<std::string>> byUser;  // oldest first
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(int64_t userID) { return shards_[static_cast<uint64_t>(userID) % kShards]; }

  const size_t perUser_;
  std::array<Shard, kShards> shards_;
};

}  // namespace http
