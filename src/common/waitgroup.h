#pragma once
// A drain counter for the tasks that must finish before the process stops: each task is
// counted with Add before it starts and calls Done when it has stopped; Wait blocks until the
// count is back at zero.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace common {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // n may be negative; a count below zero is a programming fault and aborts.
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ < 0) {
      std::fputs("WaitGroup: negative counter\n", stderr);
      std::abort();
    }
    if (count_ == 0) cv_.notify_all();
  }

  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

  // True when the count reached zero within `timeout`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace common
