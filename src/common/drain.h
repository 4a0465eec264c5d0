#pragma once
// Work that moves money (a booking in the core and the write of its outcome) must not be torn
// by a stop: each piece is counted in while it runs, and the stop closes the drain (no new
// piece starts) and waits, within its bound, for the pieces in flight.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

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

// The end of the stop's drain, once the stop began. What still runs then is cut, so the work
// that records money ends early enough for its answer to go out, and the listeners close what
// is left just before it.
class StopDeadline {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Once; a later call changes nothing. Every watcher hears of it.
  void Set(Time at) {
    std::lock_guard lock(mu_);
    if (at_) return;
    at_ = at;
    for (auto& [id, f] : watchers_) f(at);
  }
  std::optional<Time> At() {
    std::lock_guard lock(mu_);
    return at_;
  }
  // `f` is called once the stop's deadline is set (at once when it is), under the deadline's
  // lock: it must only note the time and wake its waiter. Unwatch before what it refers to ends.
  uint64_t Watch(std::function<void(Time)> f) {
    std::lock_guard lock(mu_);
    if (at_) f(*at_);
    watchers_.emplace(++next_, std::move(f));
    return next_;
  }
  void Unwatch(uint64_t id) {
    std::lock_guard lock(mu_);
    watchers_.erase(id);
  }
  // Unset again (for tests that stop more than once in one process).
  void Reset() {
    std::lock_guard lock(mu_);
    at_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<Time> at_;
  std::map<uint64_t, std::function<void(Time)>> watchers_;
  uint64_t next_ = 0;
};

inline StopDeadline& stopDeadline() {
  static StopDeadline* d = new StopDeadline;  // never destroyed, as the drain
  return *d;
}

// How long before the drain's end the state write after an accepted booking gives up at a stop,
// so that its "paid" answer is written before the listeners close.
inline constexpr std::chrono::seconds kAnswerMargin{2};
// How long before the drain's end the listeners close the connections whose requests are still
// running: their lines are written before the process ends.
inline constexpr std::chrono::milliseconds kCloseMargin{500};

// The bound of a write that records a booking's outcome: `until`, cut to kAnswerMargin before the
// drain's end once the stop began.
inline std::chrono::steady_clock::time_point AnswerBound(std::chrono::steady_clock::time_point until) {
  if (auto end = stopDeadline().At(); end && *end - kAnswerMargin < until) return *end - kAnswerMargin;
  return until;
}

}  // namespace common
