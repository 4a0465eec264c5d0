/*
 * Runs posted tasks on a fixed set of threads, each task queued in a lane chosen by its
 * WorkerLimit pointer and, within that lane, in a share named by its key. Post counts a task
 * against its key, its share and its lane under mu_, and refuses it when any bound is reached.
 * When a share's oldest task may start, the share goes into its lane's ready set. Each worker
 * waits on ready_ until Pick finds the lane whose startable task was posted first, runs that task
 * outside the lock, then Done gives the counts back. Join sets stop_, which lifts the floors so
 * what is queued drains before the threads end.
 */
#include "web/worker_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/deadline.h"
#include "common/log.h"

namespace web::detail {

// The default lane may run every worker and holds `queue_limit` waiting tasks. The threads start
// last, once that limit is set, and each enters Work at once.
WorkerPool::WorkerPool(size_t n, size_t queue_limit) : n_(n) {
  default_lane_.limit = WorkerLimit{.running = n, .queued = queue_limit};
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::AddLane(const WorkerLimit* limit) {
  std::lock_guard lock(mu_);
  LaneOf(limit);
}

WorkerPool::Posted WorkerPool::Post(const WorkerLimit* limit, Task&& t, LaneKey key, std::string_view what) {
  {
    std::lock_guard lock(mu_);
    Lane& lane = LaneOf(limit);
    const WorkerLimit& l = lane.limit;
    std::string name;
    // The share name is only taken when the lane caps shares. It is the share if one is given,
    // else the key. Otherwise every task falls into the "" share, which no share cap touches.
    if (l.share_running || l.per_share) name = key.share.empty() ? key.key : std::move(key.share);
    if (!l.per_key) key.key.clear();
    KeyCount* mine = nullptr;
    if (!key.key.empty()) {
      // operator[] makes the key's entry on first use. A refusal further down leaves it for Forget
      // to drop while it holds nothing.
      mine = &lane.keys[key.key];
      if (mine->held >= l.per_key) {
        if (!std::exchange(mine->refusal_logged, true))
          common::log::Warning("Too many requests of one customer at once, refused until some end: ",
                               common::log::Quoted(key.key));
        return Posted::KeyFull;
      }
    }
    Share& share = lane.shares[name];
    if (!name.empty() && l.per_share && share.held >= l.per_share) {
      if (!std::exchange(share.refusal_logged, true))
        common::log::Warning("Too many requests of one customer or protocol at once, refused until some end: ",
                             common::log::Quoted(name));
      Forget(lane, key.key, name);
      return Posted::KeyFull;
    }
    // Counted with the running ones: requests posted faster than workers take them up are
    // not refused while a worker of their lane is free.
    if (lane.waiting + lane.running >= l.running + l.queued) {
      if (!what.empty() && !std::exchange(lane.refusal_logged, true))
        common::log::Warning("Server busy, requests refused until the queue is down to half: ",
                             common::log::Quoted(what));
      Forget(lane, key.key, name);
      return Posted::LaneFull;
    }
    // The counts go up only once every check has passed, so a refused task never has to be given
    // back.
    if (mine) ++mine->held;
    ++share.held;
    const uint64_t seq = next_seq_++;
    share.waiting.push_back({seq, std::move(t), std::move(key.key), name, Clock::now()});
    // A share joins ready only when its queue goes from empty to one task. With more waiting, it
    // is already in ready under its front task's seq, or it is capped and Done puts it back.
    if (share.waiting.size() == 1 && lane.MayRun(name, share)) lane.ready.emplace(seq, &share);
    ++lane.waiting;
    ++queued_total_;
  }
  // The notify comes after the lock is released, so the woken worker does not block on mu_ at
  // once.
  ready_.notify_one();
  return Posted::Queued;
}

void WorkerPool::Forget(Lane& lane, const std::string& key, const std::string& share) {
  if (!key.empty())
    if (auto it = lane.keys.find(key); it != lane.keys.end() && it->second.held == 0) lane.keys.erase(it);
  if (!share.empty())
    if (auto it = lane.shares.find(share); it != lane.shares.end() && it->second.held == 0) lane.shares.erase(it);
}

size_t WorkerPool::Queued() {
  std::lock_guard lock(mu_);
  return queued_total_;
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    // Join is also called by the destructor, so a second call returns here without joining the
    // threads again.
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
    // A lane always runs at least one worker, even when its limit asks for none.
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
  if (lane.ready.empty() || lane.running >= lane.limit.running) return false;
  if (lane.running < lane.limit.reserved || stop_) return true;
  // Worked example: n_ = 8, busy_ = 6 and 2 unused floors give 8 - 6 = 2, which is not > 2. The
  // lane beyond its floor waits, and those two workers stay for the floors.
  return n_ - busy_ > unused_floors;
}

WorkerPool::Lane* WorkerPool::Pick() {
  size_t unused = 0;
  // Only the lanes in lanes_ are summed for the unused floors.
  for (const auto& [key, lane] : lanes_) unused += lane.Unused();
  Lane* best = MayStart(default_lane_, unused) ? &default_lane_ : nullptr;
  for (auto& [key, lane] : lanes_)
    if (MayStart(lane, unused) && (!best || lane.ready.begin()->first < best->ready.begin()->first)) best = &lane;
  return best;
}

void WorkerPool::Done(Lane& lane, const Job& job) {
  --lane.running;
  --busy_;
  auto it = lane.shares.find(job.share);
  Share& share = it->second;
  // This must be read before share.running drops. A share at its cap was kept out of ready, and
  // only then is it put back under its front task's seq.
  const bool was_capped = !lane.MayRun(job.share, share);
  --share.running;
  --share.held;
  if (was_capped && !share.waiting.empty()) lane.ready.emplace(share.waiting.front().seq, &share);
  // The "" share is never erased. A named share goes once it holds nothing running or waiting.
  if (!job.share.empty() && share.held == 0) lane.shares.erase(it);
  if (job.key.empty()) return;
  if (auto k = lane.keys.find(job.key); k != lane.keys.end() && --k->second.held == 0) lane.keys.erase(k);
}

void WorkerPool::Work() {
  for (;;) {
    Job job;
    Lane* lane = nullptr;
    {
      std::unique_lock lock(mu_);
      // The predicate stores the lane it found, so the worker takes its job from the same lane
      // Pick chose under the same lock.
      ready_.wait(lock, [&] { return (lane = Pick()) != nullptr || stop_; });
      // A stop leaves what waits in a full lane to the workers still running that lane.
      if (!lane) return;
      Share& share = *lane->ready.begin()->second;
      lane->ready.erase(lane->ready.begin());
      job = std::move(share.waiting.front());
      share.waiting.pop_front();
      ++share.running;
      // The share goes back into ready under its next task's seq only while it is still under its
      // running cap. Otherwise Done puts it back.
      if (!share.waiting.empty() && lane->MayRun(job.share, share))
        lane->ready.emplace(share.waiting.front().seq, &share);
      --lane->waiting;
      --queued_total_;
      ++lane->running;
      ++busy_;
      // Worked example: with queued 8, a refusal is logged again once no more than 4 wait.
      if (lane->waiting <= lane->limit.queued / 2) lane->refusal_logged = false;
    }
    {
      // The request's wait in the queue counts against its deadline.
      const auto bound = lane->limit.deadline;
      // A deadline of zero or less sets no deadline for the task.
      common::DeadlineScope deadline(bound.count() > 0 ? std::optional(job.posted + bound) : std::nullopt);
      job.task();
      // The task and what it holds are destroyed here, outside mu_ and within the deadline's
      // scope.
      job.task = nullptr;
    }
    std::lock_guard lock(mu_);
    Done(*lane, job);
  }
}

}  // namespace web::detail
