#pragma once
// An unbuffered queue of whole payment-system lists: a hand-over completes only when a receiver
// has taken the list, so a sender learns that the previous list was dealt with.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/payment_system.h"

namespace core {

// A published list is never changed, so it is shared rather than copied.
using PaymentSystemList = std::vector<PaymentSystem>;
using PaymentSystemListPtr = std::shared_ptr<const PaymentSystemList>;

class ListQueue {
 public:
  ListQueue() = default;
  ListQueue(const ListQueue&) = delete;
  ListQueue& operator=(const ListQueue&) = delete;

  // Blocks until a receiver has taken `list`. False when the queue was closed or `stop` was
  // requested before that; the list is then withdrawn.
  bool Send(PaymentSystemListPtr list, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    // One hand-over at a time: later senders wait for the slot.
    if (!cv_.wait(lock, stop, [&] { return closed_ || !slot_; })) return false;
    if (closed_) return false;
    slot_ = std::move(list);
    const uint64_t mine = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return closed_ || taken_ >= mine; });
    if (taken_ >= mine) return true;
    slot_.reset();
    cv_.notify_all();
    return false;
  }

  // Blocks until a list arrives; nothing once the queue is closed or `stop` was requested.
  std::optional<PaymentSystemListPtr> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || slot_.has_value(); })) return std::nullopt;
    if (!slot_) return std::nullopt;
    PaymentSystemListPtr list = std::move(*slot_);
    slot_.reset();
    taken_ = offered_;
    cv_.notify_all();
    return list;
  }

  // Wakes every waiting sender and receiver; later calls return at once.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<PaymentSystemListPtr> slot_;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace core
