#include "api/http/session_owners.h"

#include <algorithm>
#include <iterator>

namespace http {

std::vector<std::string> SessionOwners::Add(int64_t userID, const std::string& id) {
  Shard& sh = ShardOf(userID);
  std::lock_guard lock(sh.mu);
  auto& ids = sh.byUser[userID];
  ids.push_back(id);
  if (ids.size() <= perUser_) return {};
  const auto over = static_cast<std::ptrdiff_t>(ids.size() - perUser_);
  std::vector<std::string> ended(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.begin() + over));
  ids.erase(ids.begin(), ids.begin() + over);
  return ended;
}

void SessionOwners::Remove(int64_t userID, const std::string& id) {
  Shard& sh = ShardOf(userID);
  std::lock_guard lock(sh.mu);
  auto it = sh.byUser.find(userID);
  if (it == sh.byUser.end()) return;
  std::erase(it->second, id);
  if (it->second.empty()) sh.byUser.erase(it);
}

void SessionOwners::RemoveAllBut(int64_t userID, const std::string& keep) {
  Shard& sh = ShardOf(userID);
  std::lock_guard lock(sh.mu);
  auto it = sh.byUser.find(userID);
  if (it == sh.byUser.end()) return;
  std::erase_if(it->second, [&](const std::string& id) { return id != keep; });
  if (it->second.empty()) sh.byUser.erase(it);
}

}  // namespace http
