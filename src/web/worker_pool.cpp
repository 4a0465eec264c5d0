#include "web/worker_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/deadline.h"
#include "common/log.h"

namespace web::detail {

WorkerPool::WorkerPool(size_t n, size_t queue_limit) : n_(n), default_lane_{WorkerLimit{n, queue_limit}} {
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::AddLane(const WorkerLimit* limit) {
  std::lock_guard lock(mu_);
  LaneOf(limit);
}

WorkerPool::Posted WorkerPool::Post(const WorkerLimit* limit, Task&& t, std::string key) {
  {
    std::lock_guard lock(mu_);
    Lane& lane = LaneOf(limit);
    if (!lane.limit.per_key) key.clear();
    KeyCount* mine = nullptr;
    if (!key.empty()) {
      mine = &lane.keys[key];
      if (mine->held >= lane.limit.per_key) {
        if (!std::exchange(mine->refusal_logged, true))
          common::log::Warning("Too many requests of one customer at once, refused until some end: ", key);
        return Posted::KeyFull;
      }
    }
    // Counted with the running ones: requests posted faster than workers take them up are
    // not refused while a worker of their lane is free.
    if (lane.queue.size() + lane.running >= lane.limit.running + lane.limit.queued) {
      if (mine && mine->held == 0) lane.keys.erase(key);
      return Posted::LaneFull;
    }
    if (mine) ++mine->held;
    lane.queue.push_back({next_seq_++, std::move(t), std::move(key), Clock::now()});
    ++queued_total_;
  }
  ready_.notify_one();
  return Posted::Queued;
}

size_t WorkerPool::Queued() {
  std::lock_guard lock(mu_);
  return queued_total_;
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool::Lane& WorkerPool::LaneOf(const WorkerLimit* limit) {
  if (!limit) return default_lane_;
  auto [it, added] = lanes_.try_emplace(limit);
  if (added) {
    WorkerLimit& l = it->second.limit;
    l = *limit;
    l.running = std::max<size_t>(limit->running, 1);
    // The floors together keep at most half the workers, so the lanes without one always run.
    l.reserved = std::min({limit->reserved, l.running, n_ / 2 - floors_});
    if (l.reserved < limit->reserved)
      common::log::Warning("Worker floor cut to ", l.reserved, " of ", limit->reserved, ": the floors exceed half of ",
                           n_, " workers");
    floors_ += l.reserved;
  }
  return it->second;
}

// Within its floor a lane takes any idle worker (the idle ones are never fewer than the floors
// not in use); beyond it, only one that leaves every other floor its workers. A stop keeps no
// floors: what is queued runs out.
bool WorkerPool::MayStart(const Lane& lane, size_t unused_floors) const {
  if (lane.queue.empty() || lane.running >= lane.limit.running) return false;
  if (lane.running < lane.limit.reserved || stop_) return true;
  return n_ - busy_ > unused_floors;
}

WorkerPool::Lane* WorkerPool::Pick() {
  size_t unused = 0;
  for (const auto& [key, lane] : lanes_) unused += lane.Unused();
  Lane* best = MayStart(default_lane_, unused) ? &default_lane_ : nullptr;
  for (auto& [key, lane] : lanes_)
    if (MayStart(lane, unused) && (!best || lane.queue.front().seq < best->queue.front().seq)) best = &lane;
  return best;
}

void WorkerPool::Done(Lane& lane, const std::string& key) {
  --lane.running;
  --busy_;
  if (key.empty()) return;
  if (auto it = lane.keys.find(key); it != lane.keys.end() && --it->second.held == 0) lane.keys.erase(it);
}

void WorkerPool::Work() {
  for (;;) {
    Job job;
    Lane* lane = nullptr;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return (lane = Pick()) != nullptr || stop_; });
      // A stop leaves what waits in a full lane to the workers still running that lane.
      if (!lane) return;
      job = std::move(lane->queue.front());
      lane->queue.pop_front();
      --queued_total_;
      ++lane->running;
      ++busy_;
    }
    {
      // The request's wait in the queue counts against its deadline.
      const auto bound = lane->limit.deadline;
      common::DeadlineScope deadline(bound.count() > 0 ? std::optional(job.posted + bound) : std::nullopt);
      job.task();
      job.task = nullptr;
    }
    std::lock_guard lock(mu_);
    Done(*lane, job.key);
  }
}

}  // namespace web::detail
