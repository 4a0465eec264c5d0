#pragma once
// A terminal protocol's pay lock. Two requests of one transaction must never both book, but a
// slow booking must not hold back the other transactions of the protocol: a pay step locks only
// its own transaction (order name and transaction id, byte for byte). Steps that act on stored
// orders (cancel, confirm, reverse) still take the protocol as a whole, which waits for the pay
// steps in progress and holds new ones back, so they exclude every pay exactly as before.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace osmp {

class PayLock {
 public:
  using Clock = std::chrono::steady_clock;

  PayLock() = default;
  PayLock(const PayLock&) = delete;
  PayLock& operator=(const PayLock&) = delete;

  // One transaction, within `deadline`; false when its twin (or a whole-protocol step) held it
  // that long.
  bool lockTransaction(std::string_view orderName, std::string_view transactionID, Clock::time_point deadline);
  void unlockTransaction(std::string_view orderName, std::string_view transactionID);

  // The whole protocol. A waiting whole-protocol step goes before pay steps that come after it,
  // so a steady stream of payments cannot keep a cancellation out.
  bool lockWholeUntil(Clock::time_point deadline);
  // Lockable, so std::lock_guard can adopt a lock taken by lockWholeUntil.
  void lock() { lockWholeUntil(Clock::now() + std::chrono::hours(24 * 365 * 100)); }
  bool try_lock() { return lockWholeUntil(Clock::now()); }
  void unlock();

 private:
  static std::string Key(std::string_view orderName, std::string_view transactionID);

  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_set<std::string> held_;  // transactions in a pay step
  bool whole_ = false;
  size_t wholeWaiting_ = 0;
};

}  // namespace osmp
