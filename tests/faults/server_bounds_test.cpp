// The bounds of a pay's statements in the running portal, against a MariaDB of the test's own: an
// insert that waits on one lock after another, each wait shorter than the lock-wait bound, ends
// as the server's refusal before the read bound; and the write after an accepted booking, and a
// request's wait for a session, keep their bounds when the database stops answering.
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

// Sessions of the portal on the server, by its database; with `idleFor`, only those idle (no
// statement running) for at least that many seconds.
int PortalSessions(faults::OwnMariaDB& mariadb, const std::string& db, int idleFor = -1) {
  std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + db + "'";
  if (idleFor >= 0) sql += " AND COMMAND = 'Sleep' AND TIME >= " + std::to_string(idleFor);
  auto n = mariadb.Sql(sql);
  return n ? std::stoi(*n) : -1;
}

// Checks at once, each holding a session of the pool for its lookup: the pool holds several.
void WarmPool(const faults::Portal& portal, int n = 6) {
  std::vector<std::future<bool>> checks;
  for (int i = 0; i < n; ++i)
    checks.push_back(std::async(std::launch::async, [&portal, i] {
      return faults::QiwiPartner(portal.url()).Check("warm-" + std::to_string(i), kAccount);
    }));
  for (auto& c : checks) EXPECT_TRUE(c.get());
}

// The database stops answering (SIGSTOP) as soon as the core has a booking, and the core accepts
// it some time later. The write of its state gives up within its 20 s bound of the acceptance
// whatever the pool holds then: a warm session, sessions idle long enough to be pinged first (a
// ping waits the session's whole 30 s read bound on a silent server), or only sessions the server
// has ended (a new session's connect). The partner is told it is paid within the core's time plus those 20 s. The rows run
// side by side, each on a portal and database of its own, under one stop of the server.
TEST(ServerBounds, WriteAfterAcceptanceKeepsItsBoundOnASilentDatabase) {
  struct Row {
    const char* name;
    std::chrono::seconds core;  // from the database's stop to the core's acceptance
    bool sessionsGone;          // the pool's sessions are ended on the server before it stops
  };
  const std::vector<Row> rows = {
      {"core 1 s, warm pool", 1s, false},
      {"core 35 s, two or more sessions idle for over 30 s", 35s, false},
      {"core 35 s, no live session", 35s, true},
  };
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  struct Run {
    faults::DbAddress db;
    std::unique_ptr<faults::BookingCore> core;
    std::unique_ptr<faults::Portal> portal;
    std::future<std::pair<Verdict, Clock::time_point>> pay;
    Clock::time_point accepted{}, logged{};
  };
  std::vector<Run> runs(rows.size());
  const std::string line = "outcome: accepted by core, state not stored";
  for (size_t i = 0; i < rows.size(); ++i) {
    Run& r = runs[i];
    r.db = mariadb.CreateDatabase("faults_accepted_bound_" + std::to_string(i));
    ASSERT_TRUE(mariadb.Sql(Customer(), r.db.name));
    r.core = std::make_unique<faults::BookingCore>(0);  // holds every booking until released
    r.portal = std::make_unique<faults::Portal>(r.db, r.core->port());
  }
  {
    std::vector<std::future<bool>> starts;
    for (auto& r : runs) starts.push_back(std::async(std::launch::async, [&r] { return r.portal->Start(); }));
    for (auto& s : starts) ASSERT_TRUE(s.get());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Run& r = runs[i];
    WarmPool(*r.portal);
    r.pay = std::async(std::launch::async, [&r, i] {
      // The partner waits out the setting up of every row, however long this machine takes for
      // it: the answer's own bound is measured from the core's acceptance below.
      web::HttpClientOptions patience = faults::PartnerClientOptions();
      patience.total_timeout = 240s;
      web::HttpClient client(patience);
      const std::string txn = "accepted-silent-" + std::to_string(i);
      auto res = client.Do("GET",
                           r.portal->url() + "/customer_api/callbacks/osmp/qiwi?command=pay&account=" +
                               std::to_string(kAccount) + "&txn_id=" + txn + "&sum=100",
                           {}, {}, {.fresh_connection = true});
      const Verdict v = res ? osmptest::Qiwi().classify({res->status, res->body}, txn) : Verdict::Other;
      return std::pair{v, Clock::now()};
    });
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(runs[i].core->WaitHolding(60000ms)) << rows[i].name << runs[i].portal->Output();
    if (!rows[i].sessionsGone) {
      EXPECT_GE(PortalSessions(mariadb, runs[i].db.name), 2) << rows[i].name;
    } else {
      // As after a restart of the server: the pooled sessions are gone. A session the portal
      // opens meanwhile (a background task on a slow machine) is ended too, until none is left.
      const std::string list = "SELECT GROUP_CONCAT(CONCAT('KILL ', ID, ';') SEPARATOR ' ') FROM "
                               "information_schema.PROCESSLIST WHERE DB = '" + runs[i].db.name + "'";
      auto ids = mariadb.Sql(list);
      ASSERT_TRUE(ids && *ids != "NULL\n") << rows[i].name;
      ASSERT_TRUE(support::WaitUntil([&] {
        if (PortalSessions(mariadb, runs[i].db.name) == 0) return true;
        if (auto more = mariadb.Sql(list); more && *more != "NULL\n") mariadb.Sql(*more);
        return false;
      }, 30s)) << rows[i].name;
    }
  }
  {
    faults::Silence silence(mariadb);
    const auto stopped = Clock::now();
    // Each core accepts at its time; each line is looked for from then on. Long enough for the
    // old waits to show (a ping of 30 s for each idle session).
    support::WaitUntil(
        [&] {
          const auto now = Clock::now();
          bool all = true;
          for (size_t i = 0; i < rows.size(); ++i) {
            Run& r = runs[i];
            if (r.accepted == Clock::time_point{} && now >= stopped + rows[i].core) {
              r.accepted = now;
              r.core->Release();
            }
            if (r.accepted != Clock::time_point{} && r.logged == Clock::time_point{} &&
                r.portal->Output().find(line) != std::string::npos)
              r.logged = Clock::now();
            all = all && r.logged != Clock::time_point{};
          }
          return all;
        },
        130s);
    for (auto& r : runs) r.pay.wait_for(30s);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    Run& r = runs[i];
    ASSERT_NE(r.logged, Clock::time_point{}) << r.portal->Output();
    const auto [v, answered] = r.pay.get();
    EXPECT_STREQ(osmptest::Name(v), osmptest::Name(Verdict::Paid));
    // 20 s, and slack for a loaded machine (a connect's whole second included).
    EXPECT_LT(r.logged - r.accepted, 22s) << Ms(r.logged - r.accepted);
    EXPECT_GT(r.logged - r.accepted, 15s) << "given up before the database had its time: " << Ms(r.logged - r.accepted);
    EXPECT_LT(answered - r.accepted, 23s) << Ms(answered - r.accepted);
  }
}

// A request that comes while the server is stopped, with the pool's sessions all idle long
// enough to be pinged first: each ping would wait the session's whole read bound. The request
// is answered within its deadline (the read bound, 5 s here, from its arrival).
TEST(ServerBounds, RequestOnASilentDatabaseWithLongIdleSessionsKeepsItsDeadline) {
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_idle_request");
  ASSERT_TRUE(mariadb.Sql(Customer(), db.name));
  faults::BookingCore core;
  faults::Portal portal(db, core.port());
  portal.Set("db_read_timeout", "5");
  ASSERT_TRUE(portal.Start());
  WarmPool(portal);
  // The server counts whole seconds from a rounded start: 33 is more than 30 s on the pool's clock.
  ASSERT_TRUE(support::WaitUntil([&] { return PortalSessions(mariadb, db.name, 33) >= 3; }, 90s))
      << PortalSessions(mariadb, db.name) << " sessions";

  const size_t logStart = portal.Output().size();
  faults::Silence silence(mariadb);
  // The notification loop reads the database every 5 s and so keeps one session fresh; once its
  // read has lost its answer that session is gone, and every idle session is a long-idle one.
  ASSERT_TRUE(support::WaitUntil(
      [&] { return portal.Output().find("Lost connection", logStart) != std::string::npos; }, 30s))
      << portal.Output().substr(logStart);
  const auto sent = Clock::now();
  web::HttpClient client(faults::PartnerClientOptions());
  auto res = client.Do("GET", portal.url() + "/customer_api/callbacks/osmp/qiwi?command=check&account=8970&txn_id="
                                             "idle-check&sum=100",
                       {}, {}, {.fresh_connection = true});
  const auto answered = Clock::now() - sent;
  ASSERT_TRUE(res) << portal.Output();
  EXPECT_EQ(res->body.find("<result>0</result>"), std::string::npos) << res->body;
  EXPECT_LT(answered, 7s) << Ms(answered);
}

}  // namespace
