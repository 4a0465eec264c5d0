/*
 * Tests WaitGroup, a counter that Add raises and Done lowers. Wait blocks until the counter is
 * zero, and WaitFor does the same within a time limit and returns whether it drained.
 */
#include "common/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitReturnsOnlyAfterEveryTaskIsDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::jthread> tasks;
  // Counted before any thread starts, so Wait cannot see zero before the tasks run.
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&, i] {
      // Staggered sleeps make the tasks finish at different times.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * i));
      finished.fetch_add(1);
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(4, finished.load());
}

TEST(WaitGroup, WaitForTellsDrainedFromTimedOut) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));  // nothing counted: already drained

  wg.Add();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wg.WaitFor(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::jthread done([&] {
    std::this_thread::sleep_for(20ms);
    wg.Done();
  });
  // Returns true as soon as Done drains the counter, well before the limit.
  EXPECT_TRUE(wg.WaitFor(10s));
}

TEST(WaitGroupDeathTest, DoneWithoutAddAborts) {
  WaitGroup wg;
  // Done below zero aborts the process instead of going negative.
  EXPECT_DEATH(wg.Done(), "negative counter");
}

}  // namespace
}  // namespace common
