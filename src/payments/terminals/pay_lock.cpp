#include "payments/terminals/pay_lock.h"

#include <algorithm>

namespace osmp {

std::string PayLock::Key(std::string_view orderName, std::string_view transactionID) {
  // Length-prefixed: a query value may carry any byte, NUL included, so no separator is safe.
  std::string key = std::to_string(orderName.size());
  key.push_back(':');
  key.append(orderName);
  key.append(transactionID);
  return key;
}

PayLock::Turn PayLock::take(const std::string& key, bool whole, std::chrono::milliseconds bound,
                            Clock::time_point cap, Clock::time_point holdUntil) {
  std::unique_lock lock(mu_);
  Slot& s = slots_[key];  // a node: stays put while others come and go
  ++s.waiting;
  Turn turn;
  auto until = std::min(cap, Clock::now() + bound);
  bool counted = false;  // among the waiting whole-protocol steps
  auto uncount = [&] {
    if (!counted) return;
    counted = false;
    // Pay steps held back by this waiter alone may go on.
    if (--wholeWaiting_ == 0) changed_.notify_all();
  };
  auto free = [&] { return !s.held && !whole_ && (whole ? transactionsHeld_ == 0 : wholeWaiting_ == 0); };
  for (;;) {
    if (s.held) {
      // A step of the same transaction: its end is what this one answers from. Meanwhile this
      // step holds nothing back.
      turn.waited = true;
      uncount();
      if (!changed_.wait_until(lock, std::min(cap, std::max(until, s.until)), [&] { return !s.held; })) break;
      until = std::min(cap, std::max(until, Clock::now() + bound));
      continue;
    }
    if (free()) {
      if (counted) --wholeWaiting_;
      s.held = true;
      s.until = holdUntil;
      --s.waiting;
      if (turn.waited) turn.left = std::move(s.left);
      s.left.reset();
      if (whole) whole_ = true;
      else ++transactionsHeld_;
      turn.got = true;
      return turn;
    }
    if (whole && !counted) {
      ++wholeWaiting_;
      counted = true;
    }
    if (!changed_.wait_until(lock, until, [&] { return s.held || free(); })) break;
  }
  uncount();
  if (--s.waiting == 0 && !s.held) slots_.erase(key);
  turn.left.reset();
  return turn;
}

void PayLock::release(const std::string& key, bool whole, std::optional<domain::PaymentOrder> left) {
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(key); it != slots_.end() && it->second.held) {
      it->second.held = false;
      if (!whole) --transactionsHeld_;
      if (it->second.waiting == 0) slots_.erase(it);
      else it->second.left = std::move(left);
    }
    if (whole) whole_ = false;
  }
  changed_.notify_all();
}

PayLock::Turn PayLock::takeTransaction(std::string_view orderName, std::string_view transactionID,
                                       std::chrono::milliseconds bound, Clock::time_point cap,
                                       Clock::time_point holdUntil) {
  return take(Key(orderName, transactionID), false, bound, cap, holdUntil);
}

void PayLock::releaseTransaction(std::string_view orderName, std::string_view transactionID,
                                 std::optional<domain::PaymentOrder> left) {
  release(Key(orderName, transactionID), false, std::move(left));
}

PayLock::Turn PayLock::takeWholeFor(std::string_view orderName, std::string_view transactionID,
                                    std::chrono::milliseconds bound, Clock::time_point cap,
                                    Clock::time_point holdUntil) {
  return take(Key(orderName, transactionID), true, bound, cap, holdUntil);
}

void PayLock::releaseWholeFor(std::string_view orderName, std::string_view transactionID,
                              std::optional<domain::PaymentOrder> left) {
  release(Key(orderName, transactionID), true, std::move(left));
}

bool PayLock::inFlight(std::string_view orderName, std::string_view transactionID) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(Key(orderName, transactionID));
  return it != slots_.end() && it->second.held;
}

bool PayLock::lockTransaction(std::string_view orderName, std::string_view transactionID,
                              Clock::time_point deadline) {
  const auto now = Clock::now();
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline, now) - now);
  return takeTransaction(orderName, transactionID, bound, deadline, {}).got;
}

void PayLock::unlockTransaction(std::string_view orderName, std::string_view transactionID) {
  releaseTransaction(orderName, transactionID);
}

bool PayLock::lockWholeUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ++wholeWaiting_;
  const bool got = changed_.wait_until(lock, deadline, [&] { return !whole_ && transactionsHeld_ == 0; });
  --wholeWaiting_;
  if (got) {
    whole_ = true;
  } else if (wholeWaiting_ == 0) {
    lock.unlock();
    changed_.notify_all();  // pay steps held back by this waiter may go on
  }
  return got;
}

void PayLock::unlock() {
  {
    std::lock_guard lock(mu_);
    whole_ = false;
  }
  changed_.notify_all();
}

}  // namespace osmp
