#pragma once
// The server's handler threads and their lanes; for src/web only.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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
// overload is refused at once instead of queueing without end. A lane's floor is kept free for
// it: no other lane takes a worker while that would leave fewer idle than the floors not in
// use. Within a lane that bounds keys, one key holds at most its part of the places, and one
// share runs at most its part of the lane's workers: its other requests wait while the lane's
// other workers take the next request of another share, oldest first.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;
  enum class Posted { Queued, LaneFull, KeyFull };

  WorkerPool(size_t n, size_t queue_limit);
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes the lane of `limit` now, so that its floor is kept before its first request.
  void AddLane(const WorkerLimit* limit);

  // Queues `t` in the lane of `limit` (null: the default lane) under `key` (see
  // WorkerLimit::key). Not Queued: refused, `t` left as it was. A refusal is logged once per
  // episode, naming `what` (nothing logged for a lane's refusal without it).
  Posted Post(const WorkerLimit* limit, Task&& t, LaneKey key = {}, std::string_view what = {});

  // Requests waiting for a worker, over all lanes.
  size_t Queued();

  // Runs what is queued, then ends the threads.
  void Join();

 private:
  struct Job {
    uint64_t seq;
    Task task;
    std::string key;
    std::string share;
    Clock::time_point posted;
  };
  struct KeyCount {
    size_t held = 0;              // running and waiting
    bool refusal_logged = false;  // one line per episode of refusals
  };
  struct Share {
    size_t running = 0;
    size_t held = 0;  // running and waiting
    std::deque<Job> waiting;
    bool refusal_logged = false;
  };
  struct Lane {
    WorkerLimit limit;
    size_t running = 0;
    size_t waiting = 0;
    // Refusals of the full lane, logged once until its queue is down to half its bound.
    bool refusal_logged = false;
    std::unordered_map<std::string, KeyCount> keys;
    // "": the requests of no share, never removed.
    std::unordered_map<std::string, Share> shares;
    // The shares that may start a request now, by the order of their oldest waiting one.
    std::set<std::pair<uint64_t, Share*>> ready;
    size_t Unused() const { return running < limit.reserved ? limit.reserved - running : 0; }
    bool MayRun(const std::string& name, const Share& s) const {
      return name.empty() || !limit.share_running || s.running < limit.share_running;
    }
  };

  Lane& LaneOf(const WorkerLimit* limit);
  bool MayStart(const Lane& lane, size_t unused_floors) const;
  // The lane whose oldest request may start now and came first; null when none may.
  Lane* Pick();
  void Done(Lane& lane, const Job& job);
  // Drops the entries of a refused request's key and share when they hold nothing.
  void Forget(Lane& lane, const std::string& key, const std::string& share);
  void Work();

  const size_t n_;
  std::mutex mu_;
  std::condition_variable ready_;
  Lane default_lane_;
  std::unordered_map<const WorkerLimit*, Lane> lanes_;
  size_t floors_ = 0;  // the lanes' floors together, at most n_ / 2
  size_t busy_ = 0;    // workers running a task
  uint64_t next_seq_ = 0;
  size_t queued_total_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace web::detail
