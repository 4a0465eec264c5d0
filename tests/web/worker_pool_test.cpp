// The handler workers' lanes: shares, floors kept for partner families, one key's part of a
// lane and one share's part of its workers, and the deadline a lane gives its requests.
#include "web/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/deadline.h"

namespace web::detail {
namespace {

using namespace std::chrono_literals;
using Posted = WorkerPool::Posted;

// Tasks that block until the gate opens, counted as they start.
class Gate {
 public:
  WorkerPool::Task Hold() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    };
  }
  WorkerPool::Task Count() {
    return [this] {
      std::lock_guard lock(mu_);
      ++started_;
      changed_.notify_all();
    };
  }
  // True once `n` tasks have started within `timeout`.
  bool WaitStarted(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return started_ >= n; });
  }
  int Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
};

constexpr size_t kWorkers = 8;
// Three partner families, each with a floor of 2 (the third finds no room within half of the
// 8 workers); customers with a share and no floor; a lane of 3 running and 2 waiting; a lane
// whose keys hold at most 2 places each; a lane whose shares run on 2 workers and hold 5
// places, each key of them 3.
constexpr WorkerLimit kFamilyA{.running = 4, .queued = 8, .reserved = 2};
constexpr WorkerLimit kFamilyB{.running = 4, .queued = 8, .reserved = 2};
constexpr WorkerLimit kFamilyC{.running = 4, .queued = 8, .reserved = 2};
constexpr WorkerLimit kCustomers{.running = 8, .queued = 64};
constexpr WorkerLimit kSmall{.running = 3, .queued = 2};
constexpr WorkerLimit kKeyed{.running = 8, .queued = 8, .per_key = 2};
constexpr WorkerLimit kShared{.running = 6, .queued = 16, .per_key = 3, .share_running = 2, .per_share = 5};

struct Post {
  const WorkerLimit* lane;  // null: the default lane
  LaneKey key;
};

const LaneKey kNone{"", ""};
LaneKey Key(std::string key) { return {std::move(key), ""}; }

TEST(WorkerPool, SharesFloorsAndKeys) {
  struct Case {
    const char* name;
    std::vector<const WorkerLimit*> lanes;  // made before anything is posted
    std::vector<Post> held;                 // posted first, each blocks until the end
    int heldRunning;                        // of them, how many run
    Post probe;
    Posted posted;                          // the probe's admission
    bool probeRuns;                         // while the held ones block
  };
  const std::vector<Post> tenDefault(10, Post{nullptr, kNone});
  const std::vector<Post> tenCustomers(10, Post{&kCustomers, kNone});
  // Two hotspot guests of one customer, and then one more request of the first.
  const std::vector<Post> guestsOfIvan = {{&kShared, {"701/1", "701"}}, {&kShared, {"701/1", "701"}},
                                          {&kShared, {"701/2", "701"}}, {&kShared, {"701/2", "701"}}};
  std::vector<Post> guestsOfIvanFull = guestsOfIvan;
  guestsOfIvanFull.push_back({&kShared, {"701/1", "701"}});
  std::vector<Post> defaultAndA = tenDefault;
  defaultAndA.insert(defaultAndA.end(), 3, Post{&kFamilyA, kNone});
  const std::vector<Case> cases = {
      {"without floors the default lane takes every worker", {}, tenDefault, 8, {nullptr, kNone}, Posted::Queued,
       false},
      {"the default lane leaves both floors, kept before their lanes' first request", {&kFamilyA, &kFamilyB},
       tenDefault, 4, {&kFamilyA, kNone}, Posted::Queued, true},
      {"a customer lane leaves both floors", {&kFamilyA, &kFamilyB}, tenCustomers, 4, {&kFamilyB, kNone},
       Posted::Queued, true},
      {"a family beyond its floor leaves the other family's floor", {&kFamilyA, &kFamilyB}, defaultAndA, 6,
       {&kFamilyB, kNone}, Posted::Queued, true},
      {"floors beyond half the workers are cut", {&kFamilyA, &kFamilyB, &kFamilyC}, tenDefault, 4, {&kFamilyC, kNone},
       Posted::Queued, false},
      {"nothing is left to the default lane beyond the floors", {&kFamilyA, &kFamilyB}, tenDefault, 4, {nullptr, kNone},
       Posted::Queued, false},
      {"a lane runs its share and queues its bound, then refuses", {}, std::vector<Post>(5, Post{&kSmall, kNone}), 3,
       {&kSmall, kNone}, Posted::LaneFull, false},
      {"a key beyond its part is refused", {}, std::vector<Post>(2, Post{&kKeyed, Key("ivan")}), 2,
       {&kKeyed, Key("ivan")}, Posted::KeyFull, false},
      {"another key of the same lane runs", {}, std::vector<Post>(2, Post{&kKeyed, Key("ivan")}), 2,
       {&kKeyed, Key("olga")}, Posted::Queued, true},
      {"a request without a key is not bounded by one", {}, std::vector<Post>(2, Post{&kKeyed, Key("ivan")}), 2,
       {&kKeyed, kNone}, Posted::Queued, true},
      {"a share runs on its part of the lane, another key of it waits", {}, guestsOfIvan, 2,
       {&kShared, {"ivan", "701"}}, Posted::Queued, false},
      {"another share runs beside it", {}, guestsOfIvan, 2, {&kShared, {"olga", "702"}}, Posted::Queued, true},
      {"a share beyond its places is refused, whichever key of it asks", {}, guestsOfIvanFull, 2,
       {&kShared, {"ivan", "701"}}, Posted::KeyFull, false},
      {"a key without a share is its own share", {}, std::vector<Post>(3, Post{&kShared, Key("olga")}), 2,
       {&kShared, {"olga/1", "olga"}}, Posted::Queued, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate held, probe;
    {
      WorkerPool pool(kWorkers, 64);
      for (const WorkerLimit* lane : c.lanes) pool.AddLane(lane);
      for (const Post& p : c.held) ASSERT_EQ(pool.Post(p.lane, held.Hold(), p.key), Posted::Queued);
      ASSERT_TRUE(held.WaitStarted(c.heldRunning)) << held.Started();
      EXPECT_EQ(pool.Post(c.probe.lane, probe.Count(), c.probe.key), c.posted);
      if (c.probeRuns) {
        EXPECT_TRUE(probe.WaitStarted(1));
      } else {
        EXPECT_FALSE(probe.WaitStarted(1, 300ms));
      }
      EXPECT_EQ(held.Started(), c.heldRunning);
      held.Open();
    }  // the pool runs what is queued before its threads end
    EXPECT_EQ(held.Started(), static_cast<int>(c.held.size()));
  }
}

// A key's places come back as its requests end.
TEST(WorkerPool, KeyPlacesComeBackWhenItsRequestsEnd) {
  WorkerPool pool(kWorkers, 64);
  Gate first, second;
  ASSERT_EQ(pool.Post(&kKeyed, first.Hold(), Key("ivan")), Posted::Queued);
  ASSERT_EQ(pool.Post(&kKeyed, first.Hold(), Key("ivan")), Posted::Queued);
  ASSERT_TRUE(first.WaitStarted(2));
  EXPECT_EQ(pool.Post(&kKeyed, second.Count(), Key("ivan")), Posted::KeyFull);
  first.Open();
  // The ends are counted after the tasks return: ask until a place is free again.
  Posted posted = Posted::KeyFull;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       posted == Posted::KeyFull && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms))
    posted = pool.Post(&kKeyed, second.Count(), Key("ivan"));
  EXPECT_EQ(posted, Posted::Queued);
  EXPECT_TRUE(second.WaitStarted(1));
}

// A lane's deadline counts from the request's post, so its time in the queue counts; a lane
// without one gives none.
TEST(WorkerPool, LaneDeadlineCountsTheWaitInTheQueue) {
  constexpr WorkerLimit kBounded{.running = 1, .queued = 4, .deadline = 50ms};
  WorkerPool pool(1, 4);
  Gate blocker;
  ASSERT_EQ(pool.Post(nullptr, blocker.Hold()), Posted::Queued);
  ASSERT_TRUE(blocker.WaitStarted(1));

  std::mutex mu;
  std::condition_variable done;
  std::optional<std::optional<common::SteadyTime>> bounded, unbounded;
  std::chrono::steady_clock::time_point boundedRan;
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_EQ(pool.Post(&kBounded,
                      [&] {
                        std::lock_guard lock(mu);
                        bounded = common::RequestDeadline();
                        boundedRan = std::chrono::steady_clock::now();
                        done.notify_all();
                      }),
            Posted::Queued);
  ASSERT_EQ(pool.Post(nullptr,
                      [&] {
                        std::lock_guard lock(mu);
                        unbounded = common::RequestDeadline();
                        done.notify_all();
                      }),
            Posted::Queued);
  std::this_thread::sleep_for(200ms);  // the requests wait in the queue past the bound
  blocker.Open();
  std::unique_lock lock(mu);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return bounded && unbounded; }));
  ASSERT_TRUE(bounded->has_value());
  EXPECT_GE(**bounded, posted + 50ms);
  EXPECT_LT(**bounded, boundedRan);  // already passed when a worker took it up
  EXPECT_FALSE(unbounded->has_value());
  EXPECT_FALSE(common::RequestDeadline().has_value());  // nothing leaks to other threads
}

}  // namespace
}  // namespace web::detail
