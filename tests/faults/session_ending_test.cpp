// A statement given up on is ended on the server only from a session that shows its thread to be
// the one given up on. Thread ids start again from 1 when the server restarts: a queued id then
// names another client's session, which must survive the ender's pass; the same server resumed
// after a stop still runs the statement, which is ended; a thread that is gone is let go.
#include <signal.h>

#include <gtest/gtest.h>

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/sqlutil.h"
#include "faults/own_mariadb.h"
#include "support/process.h"
#include "terminals/test_log.h"

namespace {

using namespace std::chrono_literals;

enum class Then { ThreadGone, ResumedAfterStop, RestartedIdTaken };

// Holds the pool's background ender back until opened, so that the test decides when its pass
// comes (after a restart, once a new session holds the queued id).
class Gate {
 public:
  void Set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

class SessionEnding : public ::testing::Test {
 protected:
  void SetUp() override {
    osmptest::LogPath();
    // The pool's sessions give up on an answer after 2 s.
    mysqldb::SessionTimeouts quick;
    quick.read = 2;
    quick.connect = 2;
    // The statement left running after a stop must outlive the ender's next pass: the server's
    // own statement bound (a second here) would end it first, as it may on a loaded machine.
    quick.serverEnds = false;
    mysqldb::SetSessionTimeouts(quick);
    ASSERT_TRUE(mariadb_.Start());
    db_ = mariadb_.CreateDatabase("faults_session_ending");
  }
  void TearDown() override { mysqldb::SetSessionTimeouts({}); }

  std::string Address() const {
    return "host=" + db_.host + " port=" + db_.port + " dbname=" + db_.name + " user=" + db_.user +
           " password=" + db_.pass;
  }
  mysqldb::DBConfig Config() const {
    mysqldb::DBConfig c;
    c.Host = db_.host;
    c.Port = db_.port;
    c.Username = db_.user;
    c.Password = db_.pass;
    c.Name = db_.name;
    return c;
  }
  long Kills() {
    auto out = mariadb_.Sql("SHOW GLOBAL STATUS LIKE 'Com_kill'");
    if (!out) return -1;
    return std::stol(out->substr(out->find('\t') + 1));
  }
  bool Listed(uint64_t thread) {
    auto out = mariadb_.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(thread));
    return !out || *out != "0\n";
  }
  // The log written since `from` holds `line`.
  static bool Logged(size_t from, const std::string& line) {
    const std::string log = osmptest::ReadLog();
    return log.size() > from && log.find(line, from) != std::string::npos;
  }

  faults::OwnMariaDB mariadb_;
  faults::DbAddress db_;
};

TEST_F(SessionEnding, OnlyTheSessionGivenUpOnIsEnded) {
  Gate gate;
  auto pool = mysqldb::createConn(Config());
  ASSERT_TRUE(pool) << pool.error();
  // Open again before the pool goes, whatever failed: its ender's thread may wait at the gate.
  struct Reopen {
    Gate& gate;
    ~Reopen() { gate.Set(true); }
  } reopen{gate};
  // The portal's own ender, behind the gate.
  const std::string ender = Address() + " connect_timeout=2 read_timeout=2 write_timeout=2";
  (*pool)->SetEnder([&](const mysqldb::EndTarget& target, const std::function<void(soci::session&)>& look) {
    gate.Pass();
    return mysqldb::sql::EndServerThread(ender, target, std::chrono::steady_clock::now() + 3s, look);
  });
  // Ids used up first, so that one queued later is reached again by a restarted server's count.
  {
    std::vector<std::unique_ptr<soci::session>> spent;
    for (int i = 0; i < 30; ++i) spent.push_back(std::make_unique<soci::session>(soci::mysql, Address()));
  }

  const struct {
    const char* name;
    Then then;
    const char* line;  // the ender's line for the session
    bool killed;
  } cases[] = {
      {"no such thread: let go", Then::ThreadGone, " given up on no longer runs on the server, not ended", false},
      {"the same server resumed after a stop: ended", Then::ResumedAfterStop,
       " given up on was ended on the server (KILL CONNECTION)", true},
      {"a restart, a new session holds the id: it survives", Then::RestartedIdTaken,
       " given up on went with the server's restart, not ended", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logFrom = osmptest::ReadLog().size();
    std::unique_ptr<soci::session> holder;
    mysqldb::ServerThread who;
    long killsBefore = Kills();
    switch (c.then) {
      case Then::ThreadGone: {
        {
          auto lease = (*pool)->Acquire();
          ASSERT_TRUE(lease) << lease.error();
          who = lease->State().thread;
          lease->MarkBroken();  // closed, not returned
        }
        ASSERT_TRUE(support::WaitUntil([&] { return !Listed(who.thread); }, 30s));
        (*pool)->EndLater({who, std::chrono::steady_clock::now()});
        break;
      }
      case Then::ResumedAfterStop: {
        std::optional<faults::Silence> stopped;
        {
          auto lease = (*pool)->Acquire();
          ASSERT_TRUE(lease) << lease.error();
          who = lease->State().thread;
          // Sent to a stopped server, it runs once the server resumes: a computation that never
          // notices that its client has gone.
          stopped.emplace(mariadb_);
          EXPECT_ANY_THROW(mysqldb::sql::Exec(*lease, [](soci::session& s) {
            s << "SELECT BENCHMARK(50000000000, CRC32('given up')) AS given_up";
          }));
        }
        // The ender tries (and fails) while the server is stopped.
        std::this_thread::sleep_for(4s);
        break;
      }
      case Then::RestartedIdTaken: {
        gate.Set(false);
        {
          auto lease = (*pool)->Acquire();
          ASSERT_TRUE(lease) << lease.error();
          who = lease->State().thread;
          faults::Silence stopped(mariadb_);
          EXPECT_ANY_THROW(mysqldb::sql::Exec(*lease, [](soci::session& s) { s << "SELECT SLEEP(1)"; }));
          mariadb_.Signal(SIGKILL);
        }
        mariadb_.Stop();
        ASSERT_TRUE(mariadb_.Start());
        // Another client of the same account takes sessions until one holds the queued id.
        std::vector<std::unique_ptr<soci::session>> others;
        for (int i = 0; i < 200 && !holder; ++i) {
          auto s = std::make_unique<soci::session>(soci::mysql, Address());
          long long id = 0;
          *s << "SELECT CONNECTION_ID()", soci::into(id);
          if (static_cast<uint64_t>(id) == who.thread) {
            holder = std::move(s);
          } else {
            others.push_back(std::move(s));
          }
        }
        ASSERT_TRUE(holder) << "no new session got id " << who.thread;
        killsBefore = Kills();
        gate.Set(true);
        break;
      }
    }
    ASSERT_NE(who.thread, 0u);
    const std::string line = "Database session " + std::to_string(who.thread) + c.line;
    EXPECT_TRUE(support::WaitUntil([&] { return Logged(logFrom, line); }, 60s))
        << line << "\n" << osmptest::ReadLog().substr(logFrom);
    if (c.killed) {
      EXPECT_GT(Kills(), killsBefore);
      EXPECT_TRUE(support::WaitUntil([&] { return !Listed(who.thread); }, 30s)) << "the statement still runs";
    } else {
      EXPECT_EQ(Kills(), killsBefore) << "a KILL was sent";
    }
    if (holder) {
      long long id = 0;
      EXPECT_NO_THROW((*holder << "SELECT CONNECTION_ID()", soci::into(id))) << "the new session was ended";
      EXPECT_EQ(static_cast<uint64_t>(id), who.thread);
    }
  }
}

}  // namespace
