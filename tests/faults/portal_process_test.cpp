// The built portal under abuse: killed in the middle of a payment storm, and flooded with slow
// and oversized requests while partners keep paying.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "faults/faulty_core.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"

namespace {

using namespace std::chrono_literals;
using faults::BookingCore;
using faults::Portal;
using faults::QiwiPartner;
using faults::RawConnection;
using osmptest::Verdict;

constexpr int64_t kFirstAccount = 9000;

class PortalUnderAbuse : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < faults::kStormSize; ++i) {
      const std::string uid = std::to_string(300 + i), account = std::to_string(kFirstAccount + i);
      tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (" + account + ", '')");
      tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (" + uid + ", 'abuse" + uid + "', " +
                 account + ", 'Customer " + uid + "')");
      tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + uid + ", " + account + ")");
    }
  }

  faults::DbAddress Db() {
    const auto& c = tdb().Config();
    return {c.Host, c.Port, c.Username, c.Password, c.Name};
  }

  std::string State(const std::string& txn) {
    return tdb()
        .Scalar("SELECT IFNULL(state, 'NULL') FROM payment_orders WHERE payment_system_name = 'qiwi_push' AND "
                "transaction_id = '" + txn + "'")
        .value_or("none");
  }
  std::string Rows(const std::string& txn) {
    return tdb()
        .Scalar("SELECT COUNT(*) FROM payment_orders WHERE payment_system_name = 'qiwi_push' AND transaction_id = '" +
                txn + "'")
        .value_or("?");
  }
};

// SIGKILL while the core holds a booking; the portal starts again and the partner retries every
// transaction. Each transaction is booked at most once, the ones answered paid exactly once, and
// the one whose answer died with the process waits for reconciliation and is never re-sent.
TEST_F(PortalUnderAbuse, KilledInTheMiddleOfAStormBooksEachTransactionOnce) {
  BookingCore core(/*holdAfter=*/10);
  Portal portal(Db(), core.port());
  ASSERT_TRUE(portal.Start());

  std::vector<Verdict> first(faults::kStormSize, Verdict::Other);
  std::vector<std::thread> storm;
  for (int i = 0; i < faults::kStormSize; ++i) {
    storm.emplace_back([&, i] {
      QiwiPartner partner(portal.url());
      first[i] = partner.Pay("k" + std::to_string(i), kFirstAccount + i);
    });
  }
  ASSERT_TRUE(core.WaitHolding(60s));
  portal.Kill();
  core.Release();  // the core books what it held; nobody hears about it
  for (auto& t : storm) t.join();

  ASSERT_TRUE(portal.Start());
  QiwiPartner partner(portal.url());
  std::vector<Verdict> retry(faults::kStormSize);
  for (int i = 0; i < faults::kStormSize; ++i) retry[i] = partner.Pay("k" + std::to_string(i), kFirstAccount + i);

  int waiting = 0;
  for (int i = 0; i < faults::kStormSize; ++i) {
    const std::string txn = "k" + std::to_string(i);
    SCOPED_TRACE(txn);
    const int booked = core.Booked(kFirstAccount + i);
    const std::string state = State(txn);
    EXPECT_LE(booked, 1) << "booked twice";
    EXPECT_STRNE(Name(first[i]), Name(Verdict::Duplicate));
    if (first[i] == Verdict::Paid || retry[i] == Verdict::Paid) {
      EXPECT_EQ(state, "1");
      EXPECT_EQ(booked, 1);
    } else {
      // Sent before the kill with no answer heard: kept for reconciliation, told as an error.
      EXPECT_STREQ(Name(retry[i]), Name(Verdict::InternalError));
      EXPECT_EQ(state, "2");
      ++waiting;
    }
    if (booked == 1) {
      EXPECT_EQ(Rows(txn), "1") << "a booking without its order";
    }
  }
  EXPECT_GE(waiting, 1) << "the held booking's order";
  EXPECT_LE(core.Total(), faults::kStormSize);
}

// A stop while the core holds a booking: the drain gives up after its bound, and an error line
// names the order it cut, with its name, its transaction and the unknown outcome.
TEST_F(PortalUnderAbuse, StopNamesTheBookingItCuts) {
  BookingCore core(/*holdAfter=*/0);
  Portal portal(Db(), core.port());
  ASSERT_TRUE(portal.Start());
  std::jthread payer([&] { QiwiPartner(portal.url()).Pay("cut-1", kFirstAccount); });
  ASSERT_TRUE(core.WaitHolding(60s)) << portal.Output() << portal.Errors();
  ASSERT_EQ(::kill(portal.pid(), SIGTERM), 0);
  const bool ended = support::WaitUntil([&] { return !portal.Running(); }, 120s);
  core.Release();
  ASSERT_TRUE(ended) << portal.Output() << portal.Errors();

  const std::string id = tdb()
                             .Scalar("SELECT id FROM payment_orders WHERE payment_system_name = 'qiwi_push' AND "
                                     "transaction_id = 'cut-1'")
                             .value_or("none");
  const std::string out = portal.Output();
  EXPECT_NE(out.find("Bookings still in flight at stop; their orders keep their booking marks"), std::string::npos)
      << out;
  EXPECT_NE(
      out.find("Booking cut by the stop, order id: " + id +
               R"(, order name: "qiwi_push", transaction id: "cut-1": outcome: unknown (no answer before the stop))"),
      std::string::npos)
      << out;
  EXPECT_EQ(State("cut-1"), "2");
}

// A thousand clients send their request heads a byte at a time and some send bodies over the
// limit; between rounds of bytes a partner pays and is served every time.
TEST_F(PortalUnderAbuse, SlowAndOversizedClientsDoNotStopService) {
  BookingCore core;
  Portal portal(Db(), core.port());
  ASSERT_TRUE(portal.Start());

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 1000; ++i) {
    slow.push_back(std::make_unique<RawConnection>(portal.port()));
    ASSERT_TRUE(slow.back()->open()) << "connection " << i << "\n" << portal.Output();
  }
  const std::string head = "GET /customer_api/ HTTP/1.1\r\nHost: portal\r\nX-Slow: ";
  QiwiPartner partner(portal.url());
  int paid = 0;
  for (size_t b = 0; b < head.size(); ++b) {
    for (auto& c : slow) c->Send(head.substr(b, 1));
    if (b % 8 == 0) {
      // A body over the limit alongside, refused on its declared length.
      RawConnection big(portal.port());
      ASSERT_TRUE(big.open());
      ASSERT_TRUE(big.Send("POST /customer_api/callbacks/osmp/payme HTTP/1.1\r\nHost: portal\r\n"
                           "Content-Length: 100000000\r\n\r\n"));
      EXPECT_EQ(big.StatusLine(), "HTTP/1.1 413 Payload Too Large");
      const std::string txn = "s" + std::to_string(b);
      EXPECT_STREQ(Name(partner.Pay(txn, kFirstAccount + paid)), Name(Verdict::Paid)) << txn;
      ++paid;
    }
  }
  for (int i = 0; i < paid; ++i) EXPECT_EQ(core.Booked(kFirstAccount + i), 1);
}

}  // namespace
