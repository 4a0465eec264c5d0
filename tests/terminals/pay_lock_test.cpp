// The pay lock on its own: a step takes its own transaction only, so it never waits for another
// transaction's step; a step of the same transaction is waited for, and what it left is answered
// from without a second wait, and passed on by a step that ends with nothing of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "payments/terminals/pay_lock.h"
#include "payments/terminals/pay_step.h"

namespace {

using namespace std::chrono_literals;
using osmp::PayLock;
using Clock = PayLock::Clock;

Clock::time_point Now() { return Clock::now(); }
Clock::time_point Soon() { return Clock::now() + 30s; }

domain::PaymentOrder Order(int64_t id) {
  domain::PaymentOrder o;
  o.ID = id;
  return o;
}

// Until a step of `txn` waits for the one running.
void WaitQueued(PayLock& lock, const char* txn, const char* order = "uzum") {
  for (const auto until = Soon(); lock.waiting(order, txn) == 0 && Now() < until;) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(lock.waiting(order, txn), 1u);
}

TEST(PayLock, ATransactionExcludesItsTwinOnly) {
  PayLock lock;
  ASSERT_TRUE(lock.take("qiwi_push", "7", Now(), Soon()).got);
  const PayLock::Turn twin = lock.take("qiwi_push", "7", Now(), Soon());
  EXPECT_FALSE(twin.got);
  EXPECT_TRUE(twin.waited);
  // Another id, the same id under another order name (a route value), and ids that a
  // case-insensitive or joined key would merge: all separate payments.
  const struct {
    const char* order;
    const char* txn;
  } others[] = {{"qiwi_push", "8"}, {"shopB", "7"}, {"qiwi_push", "7 "}, {"qiwi_pus", "h7"}, {"qiwi_push7", ""}};
  for (const auto& o : others) {
    SCOPED_TRACE(std::string(o.order) + "/" + o.txn);
    EXPECT_TRUE(lock.take(o.order, o.txn, Now(), Soon()).got);
    lock.release(o.order, o.txn);
  }
  lock.release("qiwi_push", "7");
  EXPECT_TRUE(lock.take("qiwi_push", "7", Now(), Soon()).got);
  lock.release("qiwi_push", "7");
}

// Whatever other transactions do (held by a step at a slow core, waited for by their own
// repeats), a step of one more transaction takes it at once: its cap is now, so any wait at all
// would leave it without its turn.
TEST(PayLock, AStepNeverWaitsForAnotherTransactionsStep) {
  PayLock lock;
  ASSERT_TRUE(lock.take("uzum", "held", Now(), Soon()).got);
  std::vector<std::future<PayLock::Turn>> repeats;
  for (int i = 0; i < 3; ++i)
    repeats.push_back(std::async(std::launch::async, [&] { return lock.take("uzum", "held", Soon(), Soon()); }));
  for (const char* txn : {"confirm-1", "reverse-2", "create-3", "held "}) {
    SCOPED_TRACE(txn);
    const PayLock::Turn t = lock.take("uzum", txn, Now(), Soon());
    EXPECT_TRUE(t.got);
    EXPECT_FALSE(t.waited);
  }
  for (const char* txn : {"confirm-1", "reverse-2", "create-3", "held "}) lock.release("uzum", txn);
  lock.release("uzum", "held");
  // The repeats take their transaction one after another, each once the one before released it.
  for (size_t done = 0; done < repeats.size();) {
    for (auto& r : repeats) {
      if (!r.valid() || r.wait_for(1ms) != std::future_status::ready) continue;
      EXPECT_TRUE(r.get().got);
      lock.release("uzum", "held");
      ++done;
    }
  }
}

// A repeat handed its transaction's outcome takes its turn as soon as the earlier step ends, while
// another transaction's step still holds its own (it never waits for that one, before or after
// the hand-over); and a twin that came meanwhile waits for it and gets what it left in turn.
TEST(PayLock, AHandedOverOutcomeIsAnsweredWithoutASecondWait) {
  PayLock lock;
  ASSERT_TRUE(lock.take("uzum", "7", Now(), Soon()).got);
  ASSERT_TRUE(lock.take("uzum", "other", Now(), Soon()).got);  // held throughout
  auto repeat = std::async(std::launch::async, [&] { return lock.take("uzum", "7", Soon(), Soon()); });
  WaitQueued(lock, "7");
  lock.release("uzum", "7", Order(42));
  ASSERT_EQ(repeat.wait_for(30s), std::future_status::ready);
  const PayLock::Turn first = repeat.get();
  ASSERT_TRUE(first.got);
  EXPECT_TRUE(first.waited);
  ASSERT_TRUE(first.left.has_value());
  EXPECT_EQ(first.left->ID, 42);

  auto twin = std::async(std::launch::async, [&] { return lock.take("uzum", "7", Soon(), Soon()); });
  WaitQueued(lock, "7");
  lock.release("uzum", "7", Order(43));
  const PayLock::Turn second = twin.get();
  ASSERT_TRUE(second.got);
  ASSERT_TRUE(second.left.has_value());
  EXPECT_EQ(second.left->ID, 43);
  lock.release("uzum", "7");
  lock.release("uzum", "other");
  // A step that came while nothing of its transaction ran gets nothing left.
  const PayLock::Turn fresh = lock.take("uzum", "7", Now(), Soon());
  EXPECT_TRUE(fresh.got);
  EXPECT_FALSE(fresh.waited);
  EXPECT_FALSE(fresh.left.has_value());
  lock.release("uzum", "7");
}

// A step that took the handed-over order and ends with nothing of its own (a reversal that failed)
// passes on what it was handed, so the repeat behind it answers from that too.
TEST(PayLock, AStepThatFailsPassesOnWhatItWasHanded) {
  PayLock lock;
  ASSERT_TRUE(lock.take("UzumBankUZ", "UzumBankUZ:9", Now(), Soon()).got);
  std::promise<int64_t> handed;
  std::promise<void> end;
  auto failing = std::async(std::launch::async, [&] {
    osmp::TransactionStep step(lock, "UzumBankUZ", "UzumBankUZ:9");
    handed.set_value(step.left() ? step.left()->ID : -1);
    end.get_future().wait();  // and ends without leaving anything of its own
  });
  WaitQueued(lock, "UzumBankUZ:9", "UzumBankUZ");
  lock.release("UzumBankUZ", "UzumBankUZ:9", Order(51));
  EXPECT_EQ(handed.get_future().get(), 51);
  auto behind = std::async(std::launch::async, [&] {
    osmp::TransactionStep step(lock, "UzumBankUZ", "UzumBankUZ:9");
    return step.left() ? step.left()->ID : -1;
  });
  WaitQueued(lock, "UzumBankUZ:9", "UzumBankUZ");
  end.set_value();
  failing.get();
  EXPECT_EQ(behind.get(), 51);
}

// A twin's wait ends at the holder's bound (or its own cap), whichever comes first, never at a
// fixed bound, and it then holds nothing.
TEST(PayLock, ATwinGivesUpAtItsHoldersBound) {
  PayLock lock;
  ASSERT_TRUE(lock.take("uzum", "7", Soon(), Now() + 400ms).got);
  const auto start = Now();
  const PayLock::Turn twin = lock.take("uzum", "7", Soon(), Soon());
  EXPECT_FALSE(twin.got);
  EXPECT_TRUE(twin.waited);
  EXPECT_GE(Now() - start, 350ms);
  const PayLock::Turn capped = lock.take("uzum", "7", Now() + 100ms, Soon());
  EXPECT_FALSE(capped.got);
  lock.release("uzum", "7");
  EXPECT_TRUE(lock.take("uzum", "7", Soon(), Soon()).got);
  lock.release("uzum", "7");
}

}  // namespace
