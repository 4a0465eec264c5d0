// A pay whose order insert loses its answer, in the running portal with its worker lanes and the
// request deadline they set (arrival + db_read_timeout): the insert's wait spends that deadline,
// yet its end on the server and the look at its rows still run, on a bound of their own, so the
// pay's line tells the outcome. Ended and not stored: nothing appears later, and the partner's
// retry books the payment once. Ended and stored: it is booked at once, once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using osmptest::Verdict;

constexpr int64_t kAccount = 9801;
constexpr int kReadBound = 3;

// A TCP relay between the portal and its database that loses the server's answer to the first
// insert into payment_orders: the bytes after it, on that connection, never reach the portal,
// whose read bound then gives up on them. Whatever the server did (stored the row, refused it, or still
// waits) stays as it is there; every other connection and statement passes.
class AnswerLosingRelay {
 public:
  explicit AnswerLosingRelay(uint16_t target) : target_(target) {
    listen_ = support::BindLoopback(port_);
    EXPECT_GE(listen_, 0);
    EXPECT_EQ(::listen(listen_, 64), 0);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~AnswerLosingRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  uint16_t port() const { return port_; }
  // Inserts into payment_orders seen (the first one's answer lost).
  int inserts() const { return lost_; }
  // From the first insert on, the server answers nothing on any connection, new ones included (a
  // stalled server, as the portal sees it), until Speak.
  void SilentAfterInsert() { silentAfterInsert_ = true; }
  void Speak() { silent_ = false; }

 private:
  void Accept() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(client);
        ::close(server);
        return;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      auto swallow = std::make_shared<std::atomic<bool>>(false);
      pumps_.emplace_back([this, client, server, swallow] { Pump(client, server, swallow, true); });
      pumps_.emplace_back([this, client, server, swallow] { Pump(server, client, swallow, false); });
    }
  }
  // Copies `from` to `to`; towards the server it watches for the insert, and from then on the
  // server's bytes are dropped. Either end closing closes both.
  void Pump(int from, int to, const std::shared_ptr<std::atomic<bool>>& swallow, bool towardsServer) {
    char buf[16384];
    std::string tail;  // the statement's text may straddle two reads
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (towardsServer && !*swallow) {
        tail.append(buf, static_cast<size_t>(n));
        if (tail.find("INSERT INTO payment_orders") != std::string::npos) {
          // Before the statement leaves, so that its answer cannot slip through.
          if (lost_.fetch_add(1) == 0) {
            *swallow = true;
            if (silentAfterInsert_) silent_ = true;
          }
          tail.clear();
        }
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      }
      if (!towardsServer && (*swallow || silent_)) continue;
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
  std::atomic<int> lost_{0};
  std::atomic<bool> silentAfterInsert_{false}, silent_{false};
};

class LostInsertRun : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string id = std::to_string(kAccount);
    tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (" + id + ", '')");
    tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (" + id + ", 'l" + id + "', " + id +
               ", 'Customer " + id + "')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + id + ", " + id + ")");
  }
  void TearDown() override {
    if (tdb_) tdb().DropInsertStall();
  }

  // The test database, through `relay`.
  faults::DbAddress Db(const AnswerLosingRelay& relay) {
    const auto& c = tdb().Config();
    return {"127.0.0.1", std::to_string(relay.port()), c.Username, c.Password, c.Name};
  }
  std::string Orders(const std::string& txn) {
    return tdb()
        .Scalar("SELECT COUNT(*) FROM payment_orders WHERE payment_system_name = 'qiwi_push' AND transaction_id = '" +
                txn + "'")
        .value_or("?");
  }
};

// The insert's answer lost on the way while the server stores the row (it stores as it should)
// or keeps it waiting (a trigger waits on a named lock the test holds; a stall no lock-wait bound
// ends). Either way the read bound gives up on it after the request's deadline was spent. Or the
// server answers nothing at all from then on: the insert cannot be ended, and the line says so.
TEST_F(LostInsertRun, InsertWhoseAnswerIsLostIsEndedAndItsOutcomeKnownInTheRequest) {
  const struct {
    const char* name;
    bool stall;
    bool silent;
    Verdict verdict;
    const char* line;  // before ", payment txid:" in the first pay's line
  } cases[] = {
      {"stored, its answer lost: booked at once", false, false, Verdict::Paid,
       "Payment order insert lost its answer and was ended on the server, stored as order id: "},
      {"stalled on the server: ended and not stored", true, false, Verdict::InternalError,
       "Payment order not stored, the insert's answer was lost and it was ended on the server before it stored "
       "anything, nothing sent to core"},
      {"the server silent: not ended, stored for the retry", false, true, Verdict::InternalError,
       "Payment order storage outcome unknown, the insert's answer was lost (Lost connection to server during query) "
       "and it was not ended on the server ("},
  };
  faults::BookingCore core;
  const uint16_t dbPort = static_cast<uint16_t>(std::stoi(tdb().Config().Port));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string txn = "lost-run-" + std::to_string(n++);
    const int bookedBefore = core.Booked(kAccount);
    AnswerLosingRelay relay(dbPort);
    faults::Portal portal(Db(relay), core.port());
    portal.Set("db_read_timeout", std::to_string(kReadBound));
    ASSERT_TRUE(portal.Start());
    faults::QiwiPartner partner(portal.url());

    std::unique_ptr<soci::session> holder;
    if (c.stall) holder = tdb().StallInserts("portal_lost_run");
    if (c.silent) relay.SilentAfterInsert();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(c.verdict));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(relay.inserts(), 1);
    const std::string out = portal.Output();
    const size_t at = out.find(c.line);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) {
      EXPECT_NE(out.find("payment txid:\"" + txn + "\", order name: qiwi_push", at), std::string::npos) << out;
    }
    // Twice the read bound, the end and the look (7 s), with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(2 * kReadBound + 7 + 15));

    if (c.stall) {
      // Ended: once the stall is over nothing of it is stored, and the retry books it.
      *holder << "DO RELEASE_LOCK('portal_lost_run')";
      tdb().DropInsertStall();
      EXPECT_EQ(tdb().Running("INSERT INTO payment_orders"), 0);
      EXPECT_EQ(Orders(txn), "0");
      EXPECT_EQ(core.Booked(kAccount), bookedBefore);
      EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(Verdict::Paid)) << portal.Output();
    }
    if (c.silent) {
      // It stored the row, marked never sent: the retry books it.
      relay.Speak();
      EXPECT_EQ(core.Booked(kAccount), bookedBefore);
      EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(Verdict::Paid)) << portal.Output();
    }
    EXPECT_EQ(core.Booked(kAccount), bookedBefore + 1);
    // A repeat is answered as paid and books nothing more.
    EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(Verdict::Paid));
    EXPECT_EQ(core.Booked(kAccount), bookedBefore + 1);
    EXPECT_EQ(Orders(txn), "1");
    EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE transaction_id = '" +
                           txn + "'"),
              "1/");
  }
}

}  // namespace
