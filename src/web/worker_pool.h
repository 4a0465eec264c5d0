#pragma once
// The server's handler threads and their lanes; for src/web only.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/router.h"

namespace web::detail {

// The handlers' threads. A worker with nothing to do sleeps at once: a short spin before
// sleeping saved few wake-ups under load and cost the spinning cores more than it saved.
//
// Requests wait in lanes: one for the routes without a WorkerLimit, one per limited route group.
// A lane runs at most its share of workers and holds at most its bound of waiting requests, so
// handlers that block on one slow upstream leave the other workers to everything else, and an
// overload is refused at once instead of queueing without end.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t n, size_t queue_limit);
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `t` in the lane of `limit` (null: the default lane). False, `t` left as it was, when
  // that lane is full.
  bool Post(const WorkerLimit* limit, Task&& t);

  // Requests waiting for a worker, over all lanes.
  size_t Queued();

  // Runs what is queued, then ends the threads.
  void Join();

 private:
  struct Job {
    uint64_t seq;
    Task task;
  };
  struct Lane {
    WorkerLimit limit;
    size_t running = 0;
    std::deque<Job> queue;
    bool Ready() const { return !queue.empty() && running < limit.running; }
  };

  Lane& LaneOf(const WorkerLimit* limit);
  // The lane whose oldest request may start now and came first; null when none may.
  Lane* Pick();
  void Work();

  std::mutex mu_;
  std::condition_variable ready_;
  Lane default_lane_;
  std::unordered_map<const WorkerLimit*, Lane> lanes_;
  uint64_t next_seq_ = 0;
  size_t queued_total_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace web::detail
