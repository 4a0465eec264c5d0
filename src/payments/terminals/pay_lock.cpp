#include "payments/terminals/pay_lock.h"

namespace osmp {

std::string PayLock::Key(std::string_view orderName, std::string_view transactionID) {
  // Length-prefixed: a query value may carry any byte, NUL included, so no separator is safe.
  std::string key = std::to_string(orderName.size());
  key.push_back(':');
  key.append(orderName);
  key.append(transactionID);
  return key;
}

bool PayLock::lockTransaction(std::string_view orderName, std::string_view transactionID,
                              Clock::time_point deadline) {
  std::string key = Key(orderName, transactionID);
  std::unique_lock lock(mu_);
  if (!changed_.wait_until(lock, deadline,
                           [&] { return !whole_ && wholeWaiting_ == 0 && !held_.contains(key); }))
    return false;
  held_.insert(std::move(key));
  return true;
}

void PayLock::unlockTransaction(std::string_view orderName, std::string_view transactionID) {
  {
    std::lock_guard lock(mu_);
    held_.erase(Key(orderName, transactionID));
  }
  changed_.notify_all();
}

bool PayLock::lockWholeUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ++wholeWaiting_;
  const bool got = changed_.wait_until(lock, deadline, [&] { return !whole_ && held_.empty(); });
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
