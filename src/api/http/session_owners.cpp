/*
 * Keeps each key's session ids oldest first, under the lock of the key's shard. Add appends and
 * trims the list to the bound, and Remove drops one id.
 */
#include "api/http/session_owners.h"

#include <algorithm>
#include <iterator>

namespace http {

std::vector<std::string> SessionOwners::Add(const std::string& key, const std::string& id) {
  Shard& sh = ShardOf(key);
  std::lock_guard lock(sh.mu);
  auto& ids = sh.byKey[key];
  ids.push_back(id);
  if (ids.size() <= perUser_) return {};
  // With perUser_ 2 and ids {a,b,c}, over is 1, so a is moved out and returned.
  const auto over = static_cast<std::ptrdiff_t>(ids.size() - perUser_);
  std::vector<std::string> ended(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.begin() + over));
  ids.erase(ids.begin(), ids.begin() + over);
  return ended;
}

void SessionOwners::Remove(const std::string& key, const std::string& id) {
  Shard& sh = ShardOf(key);
  std::lock_guard lock(sh.mu);
  auto it = sh.byKey.find(key);
  if (it == sh.byKey.end()) return;
  std::erase(it->second, id);
  // An emptied list is erased, so keys without sessions do not stay in the map.
  if (it->second.empty()) sh.byKey.erase(it);
}

}  // namespace http
