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

namespace {

using namespace std::chrono_literals;

// A twin that finds its transaction taken waits for the holder past the short bound, up to the
// holder's own bound, and gets the order as the holder left it; while it waits, and while a
// whole-protocol step of the same transaction waits, other transactions go on.
TEST(PayLock, ATwinWaitsForItsHolderAndGetsWhatItLeft) {
  PayLock lock;
  ASSERT_TRUE(lock.takeTransaction("uzum", "7", 50ms, Soon(), Soon()).got);
  auto twin = std::async(std::launch::async, [&] { return lock.takeTransaction("uzum", "7", 50ms, Soon(), Soon()); });
  auto step = std::async(std::launch::async, [&] { return lock.takeWholeFor("uzum", "7", 50ms, Soon(), Soon()); });
  EXPECT_EQ(twin.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(lock.lockTransaction("uzum", "8", Now() + 1s));
  lock.unlockTransaction("uzum", "8");
  domain::PaymentOrder left;
  left.ID = 42;
  lock.releaseTransaction("uzum", "7", left);
  // One of the two goes first; the other waits for it and gets what it left.
  std::future<PayLock::Turn>* first = &twin;
  std::future<PayLock::Turn>* second = &step;
  auto ready = [](std::future<PayLock::Turn>& f) { return f.wait_for(10ms) == std::future_status::ready; };
  for (auto until = Soon(); !ready(twin) && !ready(step) && Now() < until;) {
  }
  if (!ready(twin)) std::swap(first, second);
  const PayLock::Turn a = first->get();
  ASSERT_TRUE(a.got);
  EXPECT_TRUE(a.waited);
  ASSERT_TRUE(a.left.has_value());
  EXPECT_EQ(a.left->ID, 42);
  left.ID = 43;
  if (first == &twin) lock.releaseTransaction("uzum", "7", left);
  else lock.releaseWholeFor("uzum", "7", left);
  const PayLock::Turn b = second->get();
  ASSERT_TRUE(b.got);
  ASSERT_TRUE(b.left.has_value());
  EXPECT_EQ(b.left->ID, 43);
  if (second == &twin) lock.releaseTransaction("uzum", "7");
  else lock.releaseWholeFor("uzum", "7");
  // A step that came while nothing of its transaction ran gets nothing left.
  const PayLock::Turn fresh = lock.takeTransaction("uzum", "7", 50ms, Soon(), Soon());
  EXPECT_TRUE(fresh.got);
  EXPECT_FALSE(fresh.waited);
  EXPECT_FALSE(fresh.left.has_value());
  lock.releaseTransaction("uzum", "7");
}

// The twin's wait ends at the holder's bound (or its own cap), whichever comes first, never at a
// fixed bound, and it then holds nothing.
TEST(PayLock, ATwinGivesUpAtItsHoldersBound) {
  PayLock lock;
  ASSERT_TRUE(lock.takeTransaction("uzum", "7", 50ms, Soon(), Now() + 400ms).got);
  const auto start = Now();
  const PayLock::Turn twin = lock.takeTransaction("uzum", "7", 50ms, Soon(), Soon());
  EXPECT_FALSE(twin.got);
  EXPECT_TRUE(twin.waited);
  EXPECT_GE(Now() - start, 350ms);
  const PayLock::Turn capped = lock.takeTransaction("uzum", "7", 50ms, Now() + 100ms, Soon());
  EXPECT_FALSE(capped.got);
  lock.releaseTransaction("uzum", "7");
  EXPECT_TRUE(lock.takeTransaction("uzum", "7", 50ms, Soon(), Soon()).got);
  lock.releaseTransaction("uzum", "7");
}

}  // namespace
