// A pay whose order insert, or whose take of the stored order for booking, loses its answer, in
// the running portal with its worker lanes and the request deadline they set (arrival +
// db_read_timeout): the lost statement's wait spends that deadline, yet its end on the server and
// the look at its rows still run, on a bound of their own, so the pay's line tells the outcome.
// Ended and not stored (not taken): nothing appears later, and the partner's retry books the
// payment once. Ended and stored (taken): it is booked at once, once. Not ended: the line says so.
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

#include "faults/answer_losing_relay.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using faults::AnswerLosingRelay;
using osmptest::Verdict;

constexpr int64_t kAccount = 9801;
constexpr int kReadBound = 3;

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
       "Payment order storage outcome unknown, the insert's answer was lost (\"Lost connection to server during query\") "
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
    if (c.silent) relay.SilentAfterCatch();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(c.verdict));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(relay.caught(), 1);
    const std::string out = portal.Output();
    const size_t at = out.find(c.line);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) {
      EXPECT_NE(out.find("payment txid:\"" + txn + "\", order name: \"qiwi_push\"", at), std::string::npos) << out;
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

// The take of the stored order from its never-sent mark ('core_not_sent' to '', just before the
// booking goes out) loses its answer: on a new pay's order, and on the retry of an order never
// sent. The take ran (its answer dropped on the way), never reached the server (the statement
// held), or ran while the server went silent (it cannot be ended). Each time the partner is told
// the truth, the line never promises a retry that would be refused, and the payment is booked once.
TEST_F(LostInsertRun, TakeWhoseAnswerIsLostIsMadeDefinite) {
  enum class Loss { Answer, Statement, Server };
  const struct {
    const char* name;
    bool retry;  // the pay is the retry of a stored order never sent
    Loss loss;
    Verdict verdict;
    const char* line;  // in the first pay's line
  } cases[] = {
      {"new order, taken: booked at once", false, Loss::Answer, Verdict::Paid,
       " taken for booking: its take lost its answer and was ended on the server after it ran, payment txid:"},
      {"retry, taken: booked at once", true, Loss::Answer, Verdict::Paid,
       " taken for booking: its take lost its answer and was ended on the server after it ran, payment txid:"},
      {"new order, not taken: the retry books it", false, Loss::Statement, Verdict::InternalError,
       "its take lost its answer and was ended on the server before it ran, it keeps core_not_sent); nothing booked, "
       "the next retry books it"},
      {"retry, not taken: the next retry books it", true, Loss::Statement, Verdict::InternalError,
       "its take lost its answer and was ended on the server before it ran, it keeps core_not_sent, nothing booked, "
       "the next retry books it"},
      {"new order, server silent: unknown, settled by hand", false, Loss::Server, Verdict::InternalError,
       "its take lost its answer (\"Lost connection to server during query\") and was not ended on the server ("},
      {"retry, server silent: unknown, settled by hand", true, Loss::Server, Verdict::InternalError,
       "its take lost its answer (\"Lost connection to server during query\") and was not ended on the server ("},
  };
  faults::BookingCore core;
  const uint16_t dbPort = static_cast<uint16_t>(std::stoi(tdb().Config().Port));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string txn = "lost-take-" + std::to_string(n++);
    auto standing = [&] {
      return tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE transaction_id = '" + txn +
                          "'");
    };
    if (c.retry) {
      // Left by an earlier pay whose booking never reached the core.
      tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, personal_account_id, amount, "
                 "iso_currency_code, state, transaction_id, extended_id, payment_system_amount) VALUES "
                 "(UNIX_TIMESTAMP(), 'qiwi_push', " + std::to_string(kAccount) + ", 97, 643, 2, '" + txn +
                 "', 'core_not_sent', 10000)");
    }
    const int bookedBefore = core.Booked(kAccount);
    AnswerLosingRelay relay(dbPort, "BINARY 'core_not_sent'");
    faults::Portal portal(Db(relay), core.port());
    portal.Set("db_read_timeout", std::to_string(kReadBound));
    ASSERT_TRUE(portal.Start());
    faults::QiwiPartner partner(portal.url());

    if (c.loss == Loss::Statement) relay.HoldStatement();
    if (c.loss == Loss::Server) relay.SilentAfterCatch();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(c.verdict));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(relay.caught(), 1);
    // Twice the read bound, the end and the look (7 s), with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(2 * kReadBound + 7 + 15));
    std::string out = portal.Output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;

    switch (c.loss) {
      case Loss::Answer: break;
      case Loss::Statement:
        // Nothing booked, the mark kept: the partner's retry books it.
        EXPECT_EQ(core.Booked(kAccount), bookedBefore);
        EXPECT_EQ(standing(), "2/core_not_sent");
        EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(Verdict::Paid)) << portal.Output();
        break;
      case Loss::Server:
        // Nobody is told to expect the retry: the take ran, and the retry is refused until the
        // order is settled as the line says.
        EXPECT_EQ(out.find("next retry books it"), std::string::npos) << out;
        EXPECT_NE(out.find("settle by hand, a retry is refused while its extended_id is not core_not_sent"),
                  std::string::npos) << out;
        relay.Speak();
        EXPECT_EQ(standing(), "2/");
        EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(Verdict::InternalError));
        EXPECT_EQ(core.Booked(kAccount), bookedBefore);
        tdb().Exec("UPDATE payment_orders SET extended_id = 'core_not_sent' WHERE transaction_id = '" + txn + "'");
        EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(Verdict::Paid)) << portal.Output();
        break;
    }
    EXPECT_EQ(core.Booked(kAccount), bookedBefore + 1);
    // A repeat is answered as paid and books nothing more.
    EXPECT_STREQ(Name(partner.Pay(txn, kAccount)), Name(Verdict::Paid));
    EXPECT_EQ(core.Booked(kAccount), bookedBefore + 1);
    EXPECT_EQ(Orders(txn), "1");
    EXPECT_EQ(standing(), "1/");
  }
}

}  // namespace
