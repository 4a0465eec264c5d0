#pragma once
// Work that moves money (a booking in the core and the write of its outcome) must not be torn
// by a stop: each piece is counted in while it runs, and the stop closes the drain (no new
// piece starts) and waits, within its bound, for the pieces in flight.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

// The longest a stop waits for the pieces in flight. The state write after the core accepted a
// booking keeps trying for no longer either.
inline constexpr std::chrono::seconds kDrainBound{20};

class Drain {
 public:
  // Counts one piece in; false once the drain is closed: the piece must not start.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inFlight_;
    return true;
  }

  void Leave() {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) idle_.notify_all();
  }

  // Lets no new piece in and waits up to `timeout` for those in flight; true when none is left.
  bool Close(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    closed_ = true;
    return idle_.wait_for(lock, timeout, [this] { return inFlight_ == 0; });
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Open again (for tests that stop more than once in one process).
  void Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int inFlight_ = 0;
  bool closed_ = false;
};

// The drain of every call that moves money through the core (core::MoneyCall takes its places).
inline Drain& bookingDrain() {
  static Drain* d = new Drain;  // never destroyed: tasks may outlive static destruction
  return *d;
}

}  // namespace common
