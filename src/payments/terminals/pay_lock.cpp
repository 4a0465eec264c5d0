#include "payments/terminals/pay_lock.h"

#include <algorithm>

namespace osmp {

std::string PayLock::Key(std::string_view orderName, std::string_view transactionID) {
  // Length-prefixed: a query value may carry any byte, NUL included, so no separator is safe.
  // Byte for byte, as the order lookups compare (BINARY): one stored order has one key.
  std::string key = std::to_string(orderName.size());
  key.push_back(':');
  key.append(orderName);
  key.append(transactionID);
  return key;
}

PayLock::Turn PayLock::take(std::string_view orderName, std::string_view transactionID, Clock::time_point cap,
                            Clock::time_point holdUntil, Clock::duration holdAfterWait) {
  std::unique_lock lock(mu_);
  Slot& s = slots_[Key(orderName, transactionID)];  // a node: stays put while others come and go
  Turn turn;
  ++s.waiting;
  while (s.held) {
    // A step of the same transaction: its end is what this one answers from. Each holder is
    // waited for within its own bound, so a waiter that took the slot meanwhile counts afresh.
    turn.waited = true;
    const auto until = std::min(cap, s.until);
    if (Clock::now() >= until) {
      --s.waiting;
      return turn;
    }
    changed_.wait_until(lock, until);
  }
  --s.waiting;
  // What the step before left is the latest known of the order, whoever comes next.
  turn.left = std::move(s.left);
  s.left.reset();
  s.held = true;
  s.until = turn.waited ? std::max(holdUntil, Clock::now() + holdAfterWait) : holdUntil;
  turn.got = true;
  return turn;
}

void PayLock::release(std::string_view orderName, std::string_view transactionID,
                      std::optional<domain::PaymentOrder> left) {
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(Key(orderName, transactionID)); it != slots_.end() && it->second.held) {
      it->second.held = false;
      if (it->second.waiting == 0) slots_.erase(it);
      else it->second.left = std::move(left);
    }
  }
  changed_.notify_all();
}

bool PayLock::inFlight(std::string_view orderName, std::string_view transactionID) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(Key(orderName, transactionID));
  return it != slots_.end() && it->second.held;
}

size_t PayLock::waiting(std::string_view orderName, std::string_view transactionID) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(Key(orderName, transactionID));
  return it == slots_.end() ? 0 : it->second.waiting;
}

}  // namespace osmp
