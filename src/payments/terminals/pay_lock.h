#pragma once
// A terminal protocol's pay lock. Two requests of one transaction must never both book, but a
// slow booking must not hold back the other transactions of the protocol: a pay step locks only
// its own transaction (order name and transaction id, byte for byte). Steps that act on stored
// orders (cancel, confirm, reverse) still take the protocol as a whole, which waits for the pay
// steps in progress and holds new ones back, so they exclude every pay exactly as before.
//
// A request of a transaction whose earlier request still runs (a partner that gave up and asks
// again) waits for that request's end, within that request's own bound, not the short bound of a
// busy protocol: a failure answered meanwhile would be taken as final while the earlier request
// may still book or reverse. The earlier step leaves the order as it left it, and the waiter
// answers from that without asking the database again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "domain/payments.h"

namespace osmp {

class PayLock {
 public:
  using Clock = std::chrono::steady_clock;

  // A step's turn on its transaction.
  struct Turn {
    bool got = false;
    // Another step of the same transaction held it when this one came, and ended meanwhile.
    bool waited = false;
    // The order as that step left it, when it said (waited only).
    std::optional<domain::PaymentOrder> left;
  };

  PayLock() = default;
  PayLock(const PayLock&) = delete;
  PayLock& operator=(const PayLock&) = delete;

  // One transaction. A step of the same transaction is waited for until it ends, at most until
  // the bound it took the lock with and never past `cap`; anything else (a whole-protocol step)
  // at most `bound`. `holdUntil`: this step's own bound, which its twins wait for.
  Turn takeTransaction(std::string_view orderName, std::string_view transactionID, std::chrono::milliseconds bound,
                       Clock::time_point cap, Clock::time_point holdUntil);
  // `left`: the order as this step leaves it, for the steps of the transaction that waited.
  void releaseTransaction(std::string_view orderName, std::string_view transactionID,
                          std::optional<domain::PaymentOrder> left = std::nullopt);

  // The whole protocol, for a step on one transaction: waits as takeTransaction does.
  Turn takeWholeFor(std::string_view orderName, std::string_view transactionID, std::chrono::milliseconds bound,
                    Clock::time_point cap, Clock::time_point holdUntil);
  void releaseWholeFor(std::string_view orderName, std::string_view transactionID,
                       std::optional<domain::PaymentOrder> left = std::nullopt);

  // Whether a step of the transaction runs now.
  bool inFlight(std::string_view orderName, std::string_view transactionID);

  // One transaction within `deadline`; false when its twin (or a whole-protocol step) held it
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
  // A transaction with a step running or waiting.
  struct Slot {
    bool held = false;
    Clock::time_point until{};  // the holder's bound
    size_t waiting = 0;
    std::optional<domain::PaymentOrder> left;
  };

  static std::string Key(std::string_view orderName, std::string_view transactionID);
  Turn take(const std::string& key, bool whole, std::chrono::milliseconds bound, Clock::time_point cap,
            Clock::time_point holdUntil);
  void release(const std::string& key, bool whole, std::optional<domain::PaymentOrder> left);

  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Slot> slots_;
  size_t transactionsHeld_ = 0;  // slots held by pay steps
  bool whole_ = false;
  size_t wholeWaiting_ = 0;
};

}  // namespace osmp
