// The pay lock on its own: transactions exclude their twins only, a whole-protocol step excludes
// every transaction and is not kept out by a stream of new ones.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "payments/terminals/pay_lock.h"

namespace {

using osmp::PayLock;
using Clock = PayLock::Clock;

Clock::time_point Now() { return Clock::now(); }
Clock::time_point Soon() { return Clock::now() + std::chrono::seconds(30); }

TEST(PayLock, ATransactionExcludesItsTwinOnly) {
  PayLock lock;
  ASSERT_TRUE(lock.lockTransaction("qiwi_push", "7", Now()));
  EXPECT_FALSE(lock.lockTransaction("qiwi_push", "7", Now()));
  // Another id, the same id under another order name (a route value), and ids that a
  // case-insensitive or joined key would merge: all separate payments.
  const struct {
    const char* order;
    const char* txn;
  } others[] = {{"qiwi_push", "8"}, {"shopB", "7"}, {"qiwi_push", "7 "}, {"qiwi_pus", "h7"}, {"qiwi_push7", ""}};
  for (const auto& o : others) {
    SCOPED_TRACE(std::string(o.order) + "/" + o.txn);
    EXPECT_TRUE(lock.lockTransaction(o.order, o.txn, Now()));
    lock.unlockTransaction(o.order, o.txn);
  }
  lock.unlockTransaction("qiwi_push", "7");
  EXPECT_TRUE(lock.lockTransaction("qiwi_push", "7", Now()));
  lock.unlockTransaction("qiwi_push", "7");
}

TEST(PayLock, TheWholeProtocolExcludesEveryTransaction) {
  PayLock lock;
  ASSERT_TRUE(lock.lockTransaction("qiwi_push", "1", Now()));
  EXPECT_FALSE(lock.try_lock());
  lock.unlockTransaction("qiwi_push", "1");
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.lockTransaction("qiwi_push", "2", Now()));
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.lockTransaction("qiwi_push", "2", Now()));
  lock.unlockTransaction("qiwi_push", "2");
}

TEST(PayLock, AWaitingWholeStepGoesBeforeNewTransactions) {
  PayLock lock;
  ASSERT_TRUE(lock.lockTransaction("qiwi_push", "1", Now()));
  auto whole = std::async(std::launch::async, [&] { return lock.lockWholeUntil(Soon()); });
  // Once the step waits, a new transaction is held back although only "1" is taken.
  bool heldBack = false;
  for (auto until = Soon(); !heldBack && Now() < until;) {
    heldBack = !lock.lockTransaction("qiwi_push", "2", Now());
    if (!heldBack) lock.unlockTransaction("qiwi_push", "2");
  }
  EXPECT_TRUE(heldBack);
  lock.unlockTransaction("qiwi_push", "1");
  ASSERT_TRUE(whole.get());
  lock.unlock();
  EXPECT_TRUE(lock.lockTransaction("qiwi_push", "2", Now()));
  lock.unlockTransaction("qiwi_push", "2");
}

TEST(PayLock, AWholeStepThatGivesUpReleasesTheTransactionsItHeldBack) {
  PayLock lock;
  ASSERT_TRUE(lock.lockTransaction("qiwi_push", "1", Now()));
  auto whole = std::async(std::launch::async, [&] { return lock.lockWholeUntil(Now() + std::chrono::milliseconds(50)); });
  // The waiter times out (the transaction stays taken); the next one is then let through.
  auto next = std::async(std::launch::async, [&] { return lock.lockTransaction("qiwi_push", "2", Soon()); });
  EXPECT_FALSE(whole.get());
  EXPECT_TRUE(next.get());
  lock.unlockTransaction("qiwi_push", "2");
  lock.unlockTransaction("qiwi_push", "1");
}

}  // namespace
