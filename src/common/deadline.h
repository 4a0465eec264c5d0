#pragma once
// The moment by which the request that the calling thread serves must have its answer. The web
// layer sets it when a worker takes the request up (its wait in the queue counts against it);
// the data layer waits no longer than it for a session, and no outgoing call starts after it, so
// that a stalled database or a slow upstream answers a queue of requests within one bound
// instead of one bound each.
#include <chrono>
#include <optional>

namespace common {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
inline thread_local std::optional<SteadyTime> requestDeadline;
}

// None outside a request (background tasks), and inside a DeadlineScope that clears it.
inline std::optional<SteadyTime> RequestDeadline() { return detail::requestDeadline; }

// Sets the calling thread's request deadline (nullopt: none) for the scope's lifetime and puts
// back the one before. Work that must outlive the request's bound (the state write after the
// core accepted a booking) clears it or sets a later one.
// Ends the calling thread's request deadline until its DeadlineScope ends. Once a call that moves
// money has gone out, the writes that record its outcome wait as long as their own bounds allow:
// cut by the request's, they would leave a booking or a reversal unrecorded.
inline void ClearRequestDeadline() { detail::requestDeadline.reset(); }

class DeadlineScope {
 public:
  explicit DeadlineScope(std::optional<SteadyTime> deadline) : before_(detail::requestDeadline) {
    detail::requestDeadline = deadline;
  }
  ~DeadlineScope() { detail::requestDeadline = before_; }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<SteadyTime> before_;
};

}  // namespace common
