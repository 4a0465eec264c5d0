#include "web/worker_pool.h"

#include <algorithm>

namespace web::detail {

WorkerPool::WorkerPool(size_t n, size_t queue_limit) : default_lane_{WorkerLimit{n, queue_limit}} {
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

bool WorkerPool::Post(const WorkerLimit* limit, Task&& t) {
  {
    std::lock_guard lock(mu_);
    Lane& lane = LaneOf(limit);
    // Counted with the running ones: requests posted faster than workers take them up are
    // not refused while a worker of their lane is free.
    if (lane.queue.size() + lane.running >= lane.limit.running + lane.limit.queued) return false;
    lane.queue.push_back({next_seq_++, std::move(t)});
    ++queued_total_;
  }
  ready_.notify_one();
  return true;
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
  if (added) it->second.limit = WorkerLimit{std::max<size_t>(limit->running, 1), limit->queued};
  return it->second;
}

WorkerPool::Lane* WorkerPool::Pick() {
  Lane* best = default_lane_.Ready() ? &default_lane_ : nullptr;
  for (auto& [key, lane] : lanes_)
    if (lane.Ready() && (!best || lane.queue.front().seq < best->queue.front().seq)) best = &lane;
  return best;
}

void WorkerPool::Work() {
  for (;;) {
    Task t;
    Lane* lane = nullptr;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return (lane = Pick()) != nullptr || stop_; });
      // A stop leaves what waits in a full lane to the workers still running that lane.
      if (!lane) return;
      t = std::move(lane->queue.front().task);
      lane->queue.pop_front();
      --queued_total_;
      ++lane->running;
    }
    t();
    std::lock_guard lock(mu_);
    --lane->running;
  }
}

}  // namespace web::detail
