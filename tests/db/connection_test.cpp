// Opening the pool, connection parameters, the pool's re-use and the module registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/log.h"
#include "db/mysqldb/reads.h"
#include "db/mysqldb/sqlutil.h"
#include "support/db_fixture.h"
#include "support/process.h"

namespace {

using testsupport::DbTest;
using testsupport::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ConnectionTest : public DbTest {};

TEST_F(ConnectionTest, InitFailsBeforeTouchingAnyTableAndHidesThePassword) {
  // Verification would empty this table; it must still hold its row afterwards.
  tdb().Exec("INSERT INTO payment_systems_template (id, name) VALUES (1, 'kept')");
  const std::string secret = "Pa55-w0rd-9f3c";
  struct Case {
    const char* name;
    std::string port;
  } cases[] = {{"refused port", "1"}, {"wrong password", tdb().Config().Port}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mysqldb::DBConfig config = tdb().Config();
    config.Port = c.port;
    config.Password = secret;
    testing::internal::CaptureStdout();
    auto db = mysqldb::Init(config);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error(), StartsWith("Not possible to setup connection with database: "));
    EXPECT_GT(db.error().size(), std::string("Not possible to setup connection with database: ").size());
    EXPECT_THAT(db.error(), Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr("Connection to DB established")));
  }
  EXPECT_EQ(tdb().Scalar("SELECT name FROM payment_systems_template WHERE id = 1"), "kept");
}

// Init is expected to succeed even with the verification file path set to a directory that does
// not exist, and to register the portal address from the environment.
TEST_F(ConnectionTest, InitLogsTheEstablishedConnection) {
  ScopedEnv file("verificator_file_path", "/nonexistent-dir/");
  ScopedEnv url("web_customer_portal_api_url", "https://portal.example/api");
  testing::internal::CaptureStdout();
  auto db = mysqldb::Init(tdb().Config());
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_THAT(log, HasSubstr("info Connection to DB established\n"));
  // The password must not appear followed by '@', the shape it would have inside a credentials
  // string.
  EXPECT_THAT(log, Not(HasSubstr(tdb().Config().Password + "@")));
  // The module row was written during Init, with a trailing slash added to the configured address.
  EXPECT_EQ(tdb().Scalar("SELECT url FROM modules_data WHERE name = 'customer_portal'"),
            "https://portal.example/api/");
}

TEST_F(ConnectionTest, PasswordWithBlanksQuotesAndBackslashes) {
  // The process id in the user name keeps test processes that run at the same time from sharing
  // one server account.
  const std::string user = "portal_pw_" + std::to_string(::getpid());
  // Quote, space, backslash, double quote and '=' are the characters that need escaping or quoting
  // when a password goes into a connection string.
  const std::string password = "a'b c\\d\"e f=g";
  // Drops any account left behind by an earlier aborted run, so CREATE USER cannot fail on a
  // duplicate.
  tdb().Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
  // Two escape layers: the C++ literal gives SQL text 'a\'b c\\d"e f=g', which the server reads as
  // a'b c\d"e f=g, the same bytes as the password above.
  tdb().Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'a\\'b c\\\\d\"e f=g'");
  mysqldb::DBConfig config = tdb().Config();
  config.Username = user;
  config.Password = password;
  config.Name = "";  // the new user may see no database
  auto pool = mysqldb::createConn(config);
  // The account is removed before the result is checked, so it is gone whatever the outcome.
  tdb().Exec("DROP USER '" + user + "'@'127.0.0.1'");
  EXPECT_TRUE(pool.has_value()) << pool.error();
}

// One charset or collation setting and what the session must report for it; a non-empty error
// means createConn must refuse the configuration.
struct CharsetCase {
  const char* name;
  std::string charset;
  std::string collation;
  // Expected session values; empty: not checked. An error prefix when the open must fail.
  std::vector<std::string> characterSet;
  std::string collationConnection;
  std::string error;
};

// The first three cases have no error, so each one's pool is opened and then queried through two
// connections.
TEST_F(ConnectionTest, CharsetAndCollationReachEveryConnectionOfThePool) {
  const std::string prefix = "Not possible to setup connection with database: ";
  // The "charset only" case accepts utf8 or utf8mb3 because servers report the utf8 alias under
  // either name. Setting only a collation must bring in its own charset, latin1. The two cases
  // with punctuation must be refused by name before any SQL is built, and the unknown charset
  // checks just the prefix because the rest of its text comes from the server.
  const CharsetCase cases[] = {
      {"neither", "", "", {}, "", ""},
      {"charset only", "utf8", "", {"utf8", "utf8mb3"}, "", ""},
      {"both", "utf8mb4", "utf8mb4_bin", {"utf8mb4"}, "utf8mb4_bin", ""},
      {"collation only names its charset", "", "latin1_german2_ci", {"latin1"}, "latin1_german2_ci", ""},
      {"charset is not an identifier", "utf8mb4; DROP TABLE accounts", "", {}, "", prefix + "invalid character set"},
      {"collation is not an identifier", "", "x' OR '1", {}, "", prefix + "invalid collation"},
      {"unknown collation", "", "no_such_collation", {}, "", prefix + "unknown collation"},
      {"unknown charset", "nocharset", "", {}, "", prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mysqldb::DBConfig config = tdb().Config();
    config.Charset = c.charset;
    config.Collation = c.collation;
    auto pool = mysqldb::createConn(config);
    // Error cases end here, and no connection is used.
    if (!c.error.empty()) {
      ASSERT_FALSE(pool.has_value());
      EXPECT_THAT(pool.error(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(pool.has_value()) << pool.error();
    // Two leases at once: the second is a connection opened later by the pool itself.
    auto a = (*pool)->Acquire();
    auto b = (*pool)->Acquire();
    ASSERT_TRUE(a && b);
    // A count of 2 shows the second lease did not reuse the first connection.
    EXPECT_EQ((*pool)->OpenCount(), 2u);
    for (auto* lease : {&*a, &*b}) {
      std::string cs, coll;
      **lease << "SELECT @@character_set_client, @@collation_connection", soci::into(cs), soci::into(coll);
      if (!c.characterSet.empty()) {
        EXPECT_THAT(c.characterSet, testing::Contains(cs));
      }
      if (!c.collationConnection.empty()) {
        EXPECT_EQ(coll, c.collationConnection);
      }
    }
  }
}

// Asks the server for the thread id of the lease's session; the result stays 0 if the query yields
// nothing.
long long ConnectionID(mysqldb::Lease& lease) {
  long long id = 0;
  *lease << "SELECT CONNECTION_ID()", soci::into(id);
  return id;
}

// Waits until the server has closed its end of connection `id`.
void WaitClosed(testsupport::TestDatabase& tdb, long long id) {
  // Polls the server's process list for up to 30 seconds, until no row with this id is left.
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return tdb.Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id)) ==
               "0";
      },
      std::chrono::seconds(30)));
}

// The database belongs to the billing system: its connections keep the server's SQL mode.
TEST_F(ConnectionTest, PooledConnectionsKeepTheServersSqlMode) {
  // Uses the fixture's pool, so the check covers the connections that the tested code really gets.
  auto lease = db().pool().Acquire();
  ASSERT_TRUE(lease);
  std::string session, global;
  **lease << "SELECT @@SESSION.sql_mode, @@GLOBAL.sql_mode", soci::into(session), soci::into(global);
  // Equal session and global modes show the pool sets no session sql_mode of its own.
  EXPECT_EQ(session, global);
  EXPECT_EQ(db().pool().Server(), mysqldb::ServerKind::MariaDB);
}

// Simulates a server restart: the idle pooled connection is killed from outside, and the next read
// must run on a fresh connection.
TEST_F(ConnectionTest, IdleConnectionClosedByTheServerIsReplacedBeforeUse) {
  auto& pool = db().pool();
  long long id = 0;
  {
    // The scope returns the lease, so the killed connection is idle in the pool and not in use.
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease);
    id = ConnectionID(*lease);
  }
  const std::size_t open = pool.OpenCount();
  // As after a restart of the server: the pooled connection is gone on the server's side.
  tdb().Exec("KILL CONNECTION " + std::to_string(id));
  WaitClosed(tdb(), id);

  // NoRows rather than Failure shows the read reached the server on a working connection, not on
  // the killed one.
  auto first = db().SelectPaymentOrderTransactionID("t-1", "qiwi");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, db::ErrorKind::NoRows) << first.error().message;
  // The pool's count is unchanged because the dead connection was swapped for a new one, not added
  // to.
  EXPECT_EQ(pool.OpenCount(), open);
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease);
  EXPECT_NE(ConnectionID(*lease), id);
}

// A connection that can no longer send: what a statement meets when its connection died
// between the check and the statement.
void StopSending(mysqldb::Lease& lease) {
  MYSQL* conn = mysqldb::sql::Handle(*lease);
  ASSERT_NE(conn, nullptr);
  // Closes only the write side of the socket: the client still treats the connection as open, but
  // every send on it fails.
  ASSERT_EQ(::shutdown(static_cast<int>(mysql_get_socket(conn)), SHUT_WR), 0);
}

// Case 1: the failing statement is the operation's first, so it is re-run on a new connection.
// Case 2: a statement has already reached the server on that connection, so it is not repeated.
TEST_F(ConnectionTest, StatementThatNeverReachedTheServerRunsOnceMoreOnANewConnection) {
  struct Case {
    const char* name;
    bool earlierStatement;  // the operation already ran a statement on that connection
    bool runsAgain;
  };
  for (const Case c : {Case{"first statement of the operation", false, true},
                       Case{"after a statement that reached the server", true, false}}) {
    SCOPED_TRACE(c.name);
    auto& pool = db().pool();
    const std::size_t open = pool.OpenCount();
    {
      auto lease = mysqldb::sql::Borrow(pool);
      ASSERT_TRUE(lease);
      // The server thread id before the cut, used to show that a retried read ran on a different
      // connection.
      const unsigned long before = mysql_thread_id(mysqldb::sql::Handle(**lease));
      if (c.earlierStatement) mysqldb::sql::Exec(*lease, [](soci::session& s) { s << "SELECT 1"; });
      StopSending(*lease);

      int64_t now = 0;
      auto read = mysqldb::sql::FirstRow(*lease, "SELECT CONNECTION_ID()", {"id"}, mysqldb::sql::kNoUses,
                                         [&](mysqldb::sql::TextRow& r) { return r.Get(0, now); });
      // With a retry, the id read back must differ from the old thread id; without one, the
      // failure is passed back as Failure.
      if (c.runsAgain) {
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_NE(now, static_cast<int64_t>(before));
      } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, db::ErrorKind::Failure);
      }
    }
    // The dead connection is not kept; a renewed one took its place.
    EXPECT_EQ(pool.OpenCount(), c.runsAgain ? open : open - 1);
  }
}

// A statement whose send fails has its connection closed by the client library, and a new one
// opened in its place; a cut of the lease due meanwhile must not shut whatever socket has taken
// the old connection's descriptor number (another worker's session, a partner's connection).
TEST_F(ConnectionTest, CutDuringAReconnectShutsNothingItDidNotOpen) {
  using Clock = std::chrono::steady_clock;
  // The cut falls due 300 ms from now, while the reconnect made below is still waiting.
  const Clock::time_point cutAt = Clock::now() + std::chrono::milliseconds(300);
  int stranger[2] = {-1, -1};
  int opened = 0;
  // The factory counts its calls; the second call is the reconnect triggered by the failed send.
  mysqldb::ConnPool pool([&] {
    if (++opened == 2) {
      // The reconnect: the old number is free by now and another part of the process takes it;
      // the cut's time passes before the new connection is made.
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stranger), 0);
      // Sleeps until 500 ms past the cut time, so the cut falls due during the reconnect, before
      // the new session exists.
      std::this_thread::sleep_until(cutAt + std::chrono::milliseconds(500));
    }
    return tdb().Session();
  });
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease) << lease.error();
  // The socket number to compare with the stranger's descriptor afterwards.
  const int old = static_cast<int>(mysql_get_socket(mysqldb::sql::Handle(**lease)));
  lease->CutAt(cutAt);
  // Makes the next send fail, which starts the reconnect through the factory.
  StopSending(*lease);
  try {
    mysqldb::sql::Exec(*lease, [](soci::session& s) { s << "SELECT 1"; });
  } catch (const std::exception&) {
    // The renewed connection is cut at once, its time being up: not what is looked at here.
  }
  ASSERT_EQ(opened, 2) << "the connection was not renewed";
  // If the pair did not reuse the old number, the test could not show anything, so it stops here.
  ASSERT_EQ(stranger[0], old) << "the old number was not taken: the case is not shown";
  // A successful send, and the byte arriving at the other end, show the stranger's socket was
  // never shut down.
  EXPECT_EQ(::send(stranger[0], "x", 1, MSG_NOSIGNAL), 1) << "the stranger's socket was shut";
  char got = 0;
  EXPECT_EQ(::recv(stranger[1], &got, 1, MSG_DONTWAIT), 1);
  ::close(stranger[0]);
  ::close(stranger[1]);
}

// The kill lands while the INSERT is running, so it may or may not have been applied. It must fail
// and never be sent a second time.
TEST_F(ConnectionTest, StatementLostWhileWaitingForItsAnswerIsNeverRunAgain) {
  tdb().Exec("CREATE TABLE lost_probe (n INT NOT NULL)");
  auto& pool = db().pool();
  auto lease = mysqldb::sql::Borrow(pool);
  ASSERT_TRUE(lease);
  const std::string id = std::to_string(mysql_thread_id(mysqldb::sql::Handle(**lease)));
  // Matches only when this connection is running the probe INSERT.
  const std::string running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id +
                              " AND INFO LIKE 'INSERT INTO lost_probe%'";
  auto& admin = tdb();
  // The connection is lost once the server is running the statement.
  std::thread killer([&] {
    EXPECT_TRUE(support::WaitUntil([&] { return admin.Scalar(running) == std::optional<std::string>("1"); },
                                   std::chrono::seconds(30)));
    admin.Exec("KILL CONNECTION " + id);
  });
  bool failed = false;
  try {
    // SLEEP(20) holds the statement on the server long enough for the killer thread to see it and
    // kill the connection.
    mysqldb::sql::Exec(*lease, [](soci::session& s) { s << "INSERT INTO lost_probe SELECT 1 FROM DUAL WHERE SLEEP(20) = 0"; });
  } catch (const std::exception& e) {
    failed = true;
    mysqldb::sql::CurrentFailure(*lease);
  }
  killer.join();
  EXPECT_TRUE(failed) << "the statement was run again";
  // Zero or one row is allowed, depending on when the kill took effect, but two rows would mean
  // the INSERT ran twice.
  EXPECT_THAT(tdb().Scalar("SELECT COUNT(*) FROM lost_probe"), ::testing::AnyOf(std::optional<std::string>("0"),
                                                                                 std::optional<std::string>("1")));
  tdb().Exec("DROP TABLE lost_probe");
}

// Any version text containing MariaDB is MariaDB, even behind the 5.5.5- prefix; every other
// version is MySQL. Only MariaDB gets the SET STATEMENT time bound, in seconds with three
// decimals.
TEST(ServerKindTest, KindFromTheVersionTextAndTheBoundedStatementItTakes) {
  struct Case {
    const char* version;
    mysqldb::ServerKind kind;
  };
  for (const Case c : {Case{"10.11.6-MariaDB-0+deb12u1", mysqldb::ServerKind::MariaDB},
                       Case{"5.5.5-10.6.16-MariaDB-log", mysqldb::ServerKind::MariaDB},
                       Case{"11.4.2-MariaDB", mysqldb::ServerKind::MariaDB},
                       Case{"8.0.36-0ubuntu0.22.04.1", mysqldb::ServerKind::MySQL},
                       Case{"8.4.0", mysqldb::ServerKind::MySQL},
                       Case{"5.7.44-log", mysqldb::ServerKind::MySQL},
                       Case{"8.0.35-27", mysqldb::ServerKind::MySQL}}) {
    EXPECT_EQ(mysqldb::KindOfServer(c.version), c.kind) << c.version;
  }
  const std::string del = "DELETE FROM customer_recurrent_payments WHERE account_id = :account";
  EXPECT_EQ(mysqldb::sql::BoundedStatement(mysqldb::ServerKind::MariaDB, 1.5, del),
            "SET STATEMENT max_statement_time=1.500 FOR " + del);
  // Never 0, which would mean no bound at all.
  EXPECT_EQ(mysqldb::sql::BoundedStatement(mysqldb::ServerKind::MariaDB, 0.0001, del),
            "SET STATEMENT max_statement_time=0.001 FOR " + del);
  // For MySQL the statement is returned unchanged.
  EXPECT_EQ(mysqldb::sql::BoundedStatement(mysqldb::ServerKind::MySQL, 1.5, del), del);
}

// Strict means the list holds STRICT_TRANS_TABLES or STRICT_ALL_TABLES as a whole entry;
// STRICT_TRANS_TABLESX shows a prefix match is not enough.
TEST(StrictModeTest, ModesThatRefuseValuesThatDoNotFit) {
  const std::pair<const char*, bool> cases[] = {
      {"STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION", true},
      {"NO_ENGINE_SUBSTITUTION,STRICT_ALL_TABLES", true},
      {"", false},
      {"NO_ENGINE_SUBSTITUTION", false},
      {"NO_ZERO_DATE,STRICT_TRANS_TABLESX", false},
  };
  for (const auto& [mode, strict] : cases) EXPECT_EQ(mysqldb::sql::IsStrictMode(mode), strict) << mode;
}

// The factory returns sessions that are never connected and the cap is 2, so this pool test needs
// no server.
TEST(ConnPoolTest, OpensUpToTheCapAndReusesIdleSessions) {
  int opened = 0;
  mysqldb::ConnPool pool(
      [&] {
        ++opened;
        return std::make_unique<soci::session>();
      },
      2);
  {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    ASSERT_TRUE(a && b);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    // Both slots are leased, so this Acquire can only wait until the deadline passes, 50 ms later.
    auto c = pool.Acquire(deadline);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "context deadline exceeded");
    // When the block ends, b is thrown away as broken and a returns to the idle list: one open,
    // one idle.
    b->MarkBroken();
  }
  EXPECT_EQ(pool.OpenCount(), 1u);
  EXPECT_EQ(pool.IdleCount(), 1u);
  auto again = pool.Acquire();
  ASSERT_TRUE(again);
  // The count stays at 2 because the idle session was reused.
  EXPECT_EQ(opened, 2);  // the idle one was reused

  // A waiter gets the session as soon as another lease ends.
  auto other = pool.Acquire();
  ASSERT_TRUE(other);
  // The moved lease is released when the thread's lambda is destroyed after the 50 ms sleep, and
  // that release wakes the waiting Acquire.
  std::thread releaser([l = std::move(*other)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)l;
  });
  auto waited = pool.Acquire(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  releaser.join();
  EXPECT_TRUE(waited.has_value());
  // Still 3: the waiter got the released session, and no new one was opened.
  EXPECT_EQ(opened, 3);
}

struct ModuleCase {
  const char* name;
  std::vector<std::string> before;  // INSERT statements
  std::optional<std::string> apiURL;
  // Rows of modules_data afterwards, by id.
  std::vector<std::optional<std::string>> urls;
  // Whether the "URL of module succesfully updated" log line is expected.
  bool updatedLine;
};

// When no portal row has a non-empty url, a new row is inserted and rows with an empty or NULL url
// are left as they are. When such rows exist, each of them is updated in place, other modules are
// untouched, and the success line is logged. A trailing slash is added only when the address lacks
// one.
TEST_F(ConnectionTest, ModuleRegistration) {
  const ModuleCase cases[] = {
      {"no row", {}, "https://portal.example/api", {"https://portal.example/api/"}, false},
      {"address with a trailing slash", {}, "https://portal.example/api/", {"https://portal.example/api/"}, false},
      {"address unset", {}, std::nullopt, {"/"}, false},
      {"row with an empty url is kept and another inserted",
       {"INSERT INTO modules_data (id, name, url) VALUES (1, 'customer_portal', '')"},
       "https://portal.example/api",
       {"", "https://portal.example/api/"},
       false},
      {"row with a NULL url",
       {"INSERT INTO modules_data (id, name, url) VALUES (1, 'customer_portal', NULL)"},
       "https://portal.example/api",
       {std::nullopt, "https://portal.example/api/"},
       false},
      {"row with an address is updated, every such row",
       {"INSERT INTO modules_data (id, name, url) VALUES (1, 'customer_portal', 'http://old/')",
        "INSERT INTO modules_data (id, name, url) VALUES (2, 'customer_portal', '')",
        "INSERT INTO modules_data (id, name, url) VALUES (3, 'core', 'http://core/')"},
       "https://portal.example/api",
       {"https://portal.example/api/", "https://portal.example/api/", "http://core/"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty modules_data table.
    tdb().Truncate({"modules_data"});
    for (const auto& sql : c.before) tdb().Exec(sql);
    ScopedEnv url("web_customer_portal_api_url", c.apiURL);
    testing::internal::CaptureStdout();
    db().setModuleData();
    std::string log = testing::internal::GetCapturedStdout();
    std::vector<std::optional<std::string>> urls;
    // r[0] is optional, so NULL and an empty url are told apart.
    for (const auto& r : tdb().Query("SELECT url FROM modules_data ORDER BY id")) urls.push_back(r[0]);
    EXPECT_EQ(urls, c.urls);
    EXPECT_EQ(log.find("info URL of module succesfully updated in DB\n") != std::string::npos, c.updatedLine);
  }
}

}  // namespace
