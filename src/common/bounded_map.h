#pragma once
// A map from text to V that keeps its entries in the order they were stored and holds at most a
// fixed count: storing a new key beyond it drops the oldest entry. For tables that anyone can
// add to (numbers typed into a form, client addresses), so that their size has a bound whatever
// comes. Lookups and stores cost the same at any size. Not locked: its owner's lock guards it.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace common {

template <class V>
class BoundedMap {
 public:
  explicit BoundedMap(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedMap(const BoundedMap&) = delete;
  BoundedMap& operator=(const BoundedMap&) = delete;

  V* Find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* Find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Stores under `key` as the newest entry, replacing an earlier one of that key. Returns the
  // count of the oldest entries dropped to keep the bound (0 or 1).
  size_t Put(std::string key, V value) {
    Erase(key);
    order_.emplace_back(std::move(key), std::move(value));
    auto last = std::prev(order_.end());
    index_.emplace(std::string_view(last->first), last);
    size_t dropped = 0;
    while (order_.size() > capacity_) {
      index_.erase(std::string_view(order_.front().first));
      order_.pop_front();
      ++dropped;
    }
    return dropped;
  }

  bool Erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto node = it->second;
    index_.erase(it);  // its key views the node: gone before the node
    order_.erase(node);
    return true;
  }

  // Removes every entry for which `pred(key, value)` holds; returns how many.
  template <class Pred>
  size_t EraseIf(Pred pred) {
    size_t n = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      if (!pred(std::as_const(it->first), it->second)) {
        ++it;
        continue;
      }
      index_.erase(std::string_view(it->first));
      it = order_.erase(it);
      ++n;
    }
    return n;
  }

  // Calls `fn(key, value)` for every entry, the oldest first.
  template <class Fn>
  void ForEach(Fn fn) const {
    for (const auto& [key, value] : order_) fn(key, value);
  }

  void clear() {
    index_.clear();
    order_.clear();
  }
  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  using Order = std::list<std::pair<std::string, V>>;
  size_t capacity_;
  Order order_;  // oldest first
  // Keys view the text held by their node, which never moves.
  std::unordered_map<std::string_view, typename Order::iterator> index_;
};

}  // namespace common
