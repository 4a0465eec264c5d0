// The bounds of a pay's statements in the running portal, against a MariaDB of the test's own: an
// insert that waits on one lock after another, each wait shorter than the lock-wait bound, ends
// as the server's refusal before the read bound; and the write after an accepted booking keeps
// its own bound when the database stops answering.
#include <gtest/gtest.h>

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using osmptest::Verdict;

constexpr int64_t kAccount = 8970;

std::string Customer() {
  return "INSERT INTO accounts (id, external_id) VALUES (8970, ''); INSERT INTO users (id, login, basic_account, "
         "full_name) VALUES (970, 'payer', 8970, 'Payer'); INSERT INTO users_accounts (uid, account_id) VALUES "
         "(970, 8970);";
}

// A session of the billing's own on the test's database.
std::unique_ptr<soci::session> BillingSession(const faults::DbAddress& db) {
  return std::make_unique<soci::session>(soci::mysql, "host=" + db.host + " port=" + db.port + " dbname=" + db.name +
                                                          " user=" + db.user + " password=" + db.pass);
}

std::string Ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Four billing transactions hold, one after another, what an insert into payment_orders waits
// for: the primary key's last gap and the gap of each secondary index (the table is empty, so
// one gap is all of an index). Released 1.5 s apart from the moment the insert waits, each wait
// is below the lock-wait bound (2 s with a read bound of 5 s) and their sum above the read
// bound: the server ends the insert as a whole, a refusal that stored nothing and booked nothing,
// and never an answer lost.
TEST(ServerBounds, LockWaitsInARowEndAsTheServersRefusal) {
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_server_bounds");
  ASSERT_TRUE(mariadb.Sql(Customer(), db.name));
  faults::BookingCore core;
  faults::Portal portal(db, core.port());
  portal.Set("db_read_timeout", "5");
  ASSERT_TRUE(portal.Start());

  const std::string txn = "waits-in-a-row";
  const std::vector<std::string> holds = {
      "SELECT id FROM payment_orders WHERE id > 100000 FOR UPDATE",
      "SELECT id FROM payment_orders FORCE INDEX (payment_orders_transaction) WHERE transaction_id = '" + txn +
          "' AND payment_system_name = 'qiwi_push' FOR UPDATE",
      "SELECT id FROM payment_orders FORCE INDEX (payment_orders_created) WHERE created > UNIX_TIMESTAMP() + 100000 "
      "FOR UPDATE",
      "SELECT id FROM payment_orders FORCE INDEX (payment_orders_transaction_time) WHERE payment_system_name = "
      "'qiwi_push' AND transaction_time > 0 FOR UPDATE",
  };
  std::vector<std::unique_ptr<soci::session>> holders;
  for (const auto& hold : holds) {
    holders.push_back(BillingSession(db));
    *holders.back() << "START TRANSACTION";
    *holders.back() << hold;
  }
  auto monitor = BillingSession(db);
  auto inserting = [&] {
    long long n = 0;
    *monitor << "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO payment_orders%'",
        soci::into(n);
    return n > 0;
  };

  const size_t logStart = portal.Output().size();
  auto pay = std::async(std::launch::async, [&] { return faults::QiwiPartner(portal.url()).Pay(txn, kAccount); });
  ASSERT_TRUE(support::WaitUntil(inserting, 60s)) << portal.Output();
  const auto waiting = Clock::now();
  for (size_t i = 0; i < holders.size(); ++i) {
    std::this_thread::sleep_until(waiting + (i + 1) * 1500ms);
    *holders[i] << "COMMIT";
  }
  const Verdict v = pay.get();
  const auto answered = Clock::now() - waiting;

  EXPECT_STREQ(osmptest::Name(v), osmptest::Name(Verdict::InternalError)) << Ms(answered);
  const std::string log = portal.Output().substr(logStart);
  EXPECT_NE(log.find("max_statement_time exceeded"), std::string::npos) << log;
  EXPECT_NE(log.find("Payment order not stored, nothing sent to core, payment txid:\"" + txn + "\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("answer was lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("Lost connection"), std::string::npos) << log;
  EXPECT_EQ(core.Total(), 0);
  EXPECT_EQ(mariadb.Sql("SELECT COUNT(*) FROM payment_orders", db.name), std::optional<std::string>("0\n"));
  // The partner's retry, with nothing held, stores and books it once.
  EXPECT_STREQ(osmptest::Name(faults::QiwiPartner(portal.url()).Pay(txn, kAccount)), osmptest::Name(Verdict::Paid));
  EXPECT_EQ(core.Total(), 1);
}

// The database stops answering (SIGSTOP) while the core takes a booking; the core accepts it. The
// write of its state gives up within its 20 s bound of the acceptance, not after the session's
// 30 s read bound, and the partner is told it is paid well within the proxy's time.
TEST(ServerBounds, WriteAfterAcceptanceKeepsItsBoundOnASilentDatabase) {
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_accepted_bound");
  ASSERT_TRUE(mariadb.Sql(Customer(), db.name));
  faults::BookingCore core(0);  // holds every booking until released
  faults::Portal portal(db, core.port());
  ASSERT_TRUE(portal.Start());

  const std::string txn = "accepted-silent";
  const std::string line = "outcome: accepted by core, state not stored";
  auto pay = std::async(std::launch::async, [&] {
    const Verdict v = faults::QiwiPartner(portal.url()).Pay(txn, kAccount);
    return std::pair{v, Clock::now()};
  });
  ASSERT_TRUE(core.WaitHolding(60000ms)) << portal.Output();
  Clock::time_point accepted, logged{};
  {
    faults::Silence silence(mariadb);
    accepted = Clock::now();
    core.Release();
    support::WaitUntil(
        [&] {
          if (portal.Output().find(line) == std::string::npos) return false;
          logged = Clock::now();
          return true;
        },
        60s);
    pay.wait_for(60s);
  }
  ASSERT_NE(logged, Clock::time_point{}) << portal.Output();
  const auto [v, answered] = pay.get();
  EXPECT_STREQ(osmptest::Name(v), osmptest::Name(Verdict::Paid));
  // 20 s, and slack for a loaded machine; the session's read bound alone would take 30 s.
  EXPECT_LT(logged - accepted, 24s) << Ms(logged - accepted);
  EXPECT_GT(logged - accepted, 15s) << "given up before the database had its time: " << Ms(logged - accepted);
  EXPECT_LT(answered - accepted, 26s) << Ms(answered - accepted);
}

}  // namespace
