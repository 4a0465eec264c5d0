// The billing database stops in the middle of a payment storm and comes back: no payment is
// answered paid while it is away, none is booked twice, and the running portal serves again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "faults/faulty_core.h"
#include "faults/own_mariadb.h"
#include "faults/portal_run.h"

namespace {

using namespace std::chrono_literals;
using faults::BookingCore;
using faults::Portal;
using faults::QiwiPartner;
using osmptest::Verdict;

constexpr int64_t kFirstAccount = 8000;
constexpr int kWhileDown = 10;

// `count` customers, each with one account from kFirstAccount on.
std::string Customers(int count) {
  std::string rows;
  for (int i = 0; i < count; ++i) {
    const std::string uid = std::to_string(400 + i), account = std::to_string(kFirstAccount + i);
    rows += "INSERT INTO accounts (id, external_id) VALUES (" + account + ", ''); INSERT INTO users (id, login, "
            "basic_account, full_name) VALUES (" + uid + ", 'r" + uid + "', " + account + ", 'Customer " + uid +
            "'); INSERT INTO users_accounts (uid, account_id) VALUES (" + uid + ", " + account + ");";
  }
  return rows;
}

// Runs call(i) for i in [0, n) on as many threads at once; the results in call order.
template <class T>
std::vector<T> AllAtOnce(int n, const std::function<T(int)>& call) {
  std::vector<T> out(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { out[i] = call(i); });
  for (auto& t : threads) t.join();
  return out;
}

// Every pooled connection of before the restart is dead; none of them may cost a partner an
// error: the first call after the restart already succeeds.
TEST(MariaDBRestart, EveryCallRightAfterARestartSucceeds) {
  constexpr int kCalls = 16;
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_restart_pool");
  ASSERT_TRUE(mariadb.Sql(Customers(2 * kCalls), db.name));
  BookingCore core;
  Portal portal(db, core.port());
  ASSERT_TRUE(portal.Start());

  // Calls at once fill the pool with several connections.
  auto checks = [&](const std::string& prefix) {
    return AllAtOnce<int>(kCalls, [&](int i) {
      return QiwiPartner(portal.url()).Check(prefix + std::to_string(i), kFirstAccount + i);
    });
  };
  EXPECT_EQ(checks("before"), std::vector<int>(kCalls, 1));

  mariadb.Stop();
  ASSERT_TRUE(mariadb.Start());

  EXPECT_EQ(checks("after"), std::vector<int>(kCalls, 1)) << portal.Output();
  const auto paid = AllAtOnce<Verdict>(kCalls, [&](int i) {
    return QiwiPartner(portal.url()).Pay("p" + std::to_string(i), kFirstAccount + kCalls + i);
  });
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_STREQ(Name(paid[i]), Name(Verdict::Paid)) << i;
    EXPECT_EQ(core.Booked(kFirstAccount + kCalls + i), 1) << i;
  }
}

TEST(MariaDBRestart, StoppedInTheMiddleOfAStormAndStartedAgain) {
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_restart");
  ASSERT_TRUE(mariadb.Sql(Customers(faults::kStormSize + kWhileDown), db.name));

  // The database stops once ten bookings went through; the storm keeps coming meanwhile.
  BookingCore core(/*holdAfter=*/10);
  Portal portal(db, core.port());
  ASSERT_TRUE(portal.Start());
  auto txn = [](int i) { return "r" + std::to_string(i); };
  std::vector<Verdict> storm(faults::kStormSize, Verdict::Other);
  std::vector<std::thread> threads;
  for (int i = 0; i < faults::kStormSize; ++i) {
    threads.emplace_back([&, i] {
      QiwiPartner partner(portal.url());
      storm[i] = partner.Pay(txn(i), kFirstAccount + i);
    });
  }
  ASSERT_TRUE(core.WaitHolding(60s));
  mariadb.Stop();
  core.Release();
  for (auto& t : threads) t.join();

  // While it is away nothing is paid.
  QiwiPartner partner(portal.url());
  for (int i = faults::kStormSize; i < faults::kStormSize + kWhileDown; ++i) {
    EXPECT_STREQ(Name(partner.Pay(txn(i), kFirstAccount + i)), Name(Verdict::InternalError)) << txn(i);
    EXPECT_EQ(core.Booked(kFirstAccount + i), 0) << txn(i);
  }

  // Back again, the same process serves: the partner's retries are answered.
  ASSERT_TRUE(mariadb.Start());
  std::vector<Verdict> retry(faults::kStormSize + kWhileDown, Verdict::Other);
  ASSERT_TRUE(support::WaitUntil(
      [&] { return (retry[faults::kStormSize] = partner.Pay(txn(faults::kStormSize), kFirstAccount + faults::kStormSize)) ==
                   Verdict::Paid; },
      60s))
      << portal.Output();
  // Like a partner, each transaction is asked again, once: the pooled connections of before the
  // stop are replaced before they are used.
  for (int i = 0; i < faults::kStormSize + kWhileDown; ++i) {
    if (retry[i] != Verdict::Paid) retry[i] = partner.Pay(txn(i), kFirstAccount + i);
  }

  for (int i = 0; i < faults::kStormSize + kWhileDown; ++i) {
    SCOPED_TRACE(txn(i));
    const int booked = core.Booked(kFirstAccount + i);
    const auto state = mariadb.Sql("SELECT IFNULL(state, 'NULL') FROM payment_orders WHERE payment_system_name = "
                                   "'qiwi_push' AND transaction_id = '" + txn(i) + "'",
                                   db.name);
    ASSERT_TRUE(state);
    EXPECT_LE(booked, 1) << "booked twice";
    const bool paid = (i < faults::kStormSize && storm[i] == Verdict::Paid) || retry[i] == Verdict::Paid;
    if (paid) {
      EXPECT_EQ(booked, 1);
      // Booked by the core just as the database went away: the partner is told so, and the
      // order keeps waiting with an error line that names it for settling by hand.
      EXPECT_TRUE(*state == "1\n" || *state == "2\n") << *state;
      if (*state == "2\n") {
        EXPECT_NE(portal.Output().find("Payment booked in core but order state not saved"), std::string::npos);
      }
    } else {
      // Its outcome was lost with the database: it waits for reconciliation and is not re-sent.
      EXPECT_STREQ(Name(retry[i]), Name(Verdict::InternalError));
      EXPECT_EQ(*state, "2\n");
    }
    if (booked == 1) {
      EXPECT_NE(*state, "") << "a booking without its order";
    }
  }
}

}  // namespace
