#pragma once
// A terminal protocol's pay lock, taken by one transaction at a time: two requests of one
// transaction must never both book, reverse or cancel, while a step of one transaction never
// waits for another's (a slow core on one payment holds up nothing else of the protocol). Every
// step on a transaction (a pay and its repeats, a confirm, a reversal, a cancel, a status that
// acts) takes the same key: the protocol's order name and the transaction id as stored.
//
// A request of a transaction whose earlier request still runs (a partner that gave up and asks
// again) waits for that request's end, within that request's own bound: a failure answered
// meanwhile would be taken as final while the earlier request may still book or reverse. The
// earlier step leaves the order as it left it, and the waiter answers from that without asking the
// database again.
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
    // Another step of the same transaction held it when this one came (or took it first when it
    // ended): not got means that step still runs.
    bool waited = false;
    // The order as the step before this one left it (waited only).
    std::optional<domain::PaymentOrder> left;
  };

  PayLock() = default;
  PayLock(const PayLock&) = delete;
  PayLock& operator=(const PayLock&) = delete;

  // One transaction. A step of the same transaction is waited for until it ends, at most until
  // the bound it took the lock with and never past `cap`. `holdUntil`: this step's own bound,
  // which the steps of its transaction wait for; one that waited holds it at least
  // `holdAfterWait` from the moment it got it (its own bound from the hand-over).
  Turn take(std::string_view orderName, std::string_view transactionID, Clock::time_point cap,
            Clock::time_point holdUntil, Clock::duration holdAfterWait = {});
  // `left`: the order as this step leaves it, for the steps of the transaction waiting now.
  void release(std::string_view orderName, std::string_view transactionID,
               std::optional<domain::PaymentOrder> left = std::nullopt);

  // Whether a step of the transaction runs now.
  bool inFlight(std::string_view orderName, std::string_view transactionID);
  // How many steps of the transaction wait for the one running now.
  size_t waiting(std::string_view orderName, std::string_view transactionID);

 private:
  // A transaction with a step running or waiting.
  struct Slot {
    bool held = false;
    Clock::time_point until{};  // the holder's bound
    size_t waiting = 0;
    std::optional<domain::PaymentOrder> left;
  };

  static std::string Key(std::string_view orderName, std::string_view transactionID);

  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace osmp
