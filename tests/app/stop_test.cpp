/*
 * Checks that stopServices requests a stop on the stop source, then waits on the wait group for at
 * most the given bound. The fixture sends the log to a file in a temporary directory, and each
 * test reads that file back. A drain that ends within the bound must log "All services stopped"
 * and nothing about a timeout. A task that is still running past the bound must produce the
 * timeout message instead.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/customerportal/run.h"
#include "common/drain.h"
#include "common/log.h"
#include "support/process.h"

namespace customerportal {
namespace {

using namespace std::chrono_literals;

// The shutdown's outcome is only visible in the log.
class StopServices : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(common::log::InitFile(logFile_)); }
  // Each stop sets the process's stop deadline; the next test starts without one.
  void TearDown() override {
    common::bookingDrain().Reopen();
    common::stopDeadline().Reset();
  }
  std::string Log() const { return support::ReadFile(logFile_); }

  support::TempDir dir_;
  std::string logFile_ = dir_ / "stop.log";
};

TEST_F(StopServices, TasksThatEndOnStopAreDrained) {
  std::stop_source ctx;
  common::WaitGroup wg;
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 3; ++i) {
    wg.Add(1);
    tasks.emplace_back([&wg, token = ctx.get_token()] {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true, so only a stop request on the token ends this wait; the 20 ms
      // that follow stay well inside the 5 s bound.
      cv.wait(lock, token, [] { return false; });
      std::this_thread::sleep_for(20ms);
      wg.Done();
    });
  }
  stopServices(ctx, wg, 5s);
  EXPECT_TRUE(ctx.stop_requested());
  std::string log = Log();
  EXPECT_NE(log.find("All services stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("Shutdown timed out"), std::string::npos) << log;
}

TEST_F(StopServices, ATaskThatOutlivesTheBoundTimesOut) {
  std::stop_source ctx;
  common::WaitGroup wg;
  std::latch release(1);
  wg.Add(1);
  // This thread holds the wait group until the latch is released, so stopServices can only return
  // by timing out.
  std::jthread stuck([&] {
    release.wait();
    wg.Done();
  });
  auto start = std::chrono::steady_clock::now();
  stopServices(ctx, wg, 100ms);
  auto took = std::chrono::steady_clock::now() - start;
  // The latch is released only after stopServices returns, so the jthread can finish and be joined
  // when it goes out of scope.
  release.count_down();

  EXPECT_TRUE(ctx.stop_requested());
  EXPECT_GE(took, 100ms);
  std::string log = Log();
  EXPECT_NE(log.find("\"msg\":\"Shutdown timed out... force stop\""), std::string::npos) << log;
  EXPECT_EQ(log.find("All services stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace customerportal
