// Customers returning from the bank all at once (the online checker) while the bank says "paid"
// and the core fails in each way it can.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "faults/faulty_core.h"
#include "payments/fixture.h"
#include "payments/payments.h"
#include "support/process.h"
#include "support/test_log.h"

namespace {

using namespace paytest;
using faults::Fault;
using faults::FaultyCore;
using faults::Storm;

constexpr int64_t kFirstAccount = 7000;

class CheckerStorms : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 0; i < faults::kStormSize; ++i) AddCustomer(200 + i, {kFirstAccount + i});
    bank_.SetDefault(support::Reply::Json(Status(2)));
    // Fifty status questions at once on a loaded machine: the bank must not look silent.
    web::HttpClientOptions patient;
    patient.total_timeout = std::chrono::seconds(30);
    paymentsystems::internal::SetClientOptions(patient);
  }

  int Return(const std::string& orderId) {
    web::Request r("GET", "/customer_api/callbacks/checkpayment?orderId=" + orderId, {}, "", "127.0.0.1:40000");
    web::ResponseWriter w;
    payments::CheckPaymentImmediately(w, r);
    return w.Status();
  }

  testsupport::ScopedEnv portal_{"web_customer_portal_url", "https://portal.example/"};
};

TEST_F(CheckerStorms, ReturnsUnderCoreFaults) {
  int n = 0;
  for (Fault f : faults::AllFaults()) {
    for (Storm storm : {Storm::Same, Storm::Distinct}) {
      SCOPED_TRACE(std::string(faults::Name(f)) + ", " + faults::Name(storm));
      std::vector<int64_t> ids;
      std::vector<std::string> txids;
      for (int t = 0; t < faults::TxnCount(storm); ++t) {
        txids.push_back("storm-" + std::to_string(n++));
        ids.push_back(AddOrder(kFirstAccount + t, 100, txids.back()));
      }
      FaultyCore core(f);
      const auto statuses = faults::RunStorm<int>([&](int i) { return Return(txids[faults::TxnOf(storm, i)]); });
      for (int s : statuses) EXPECT_EQ(s, 303);

      const auto credits = core.Credits();
      size_t pending = 0;
      for (int t = 0; t < faults::TxnCount(storm); ++t) {
        SCOPED_TRACE(txids[t]);
        const std::string state = OrderField(ids[t], "state");
        const std::string mark = OrderField(ids[t], "extended_id");
        const int booked = credits && credits->contains(kFirstAccount + t) ? credits->at(kFirstAccount + t) : 0;
        if (credits) {
          EXPECT_LE(booked, 1) << "booked twice";
        }
        switch (f) {
          case Fault::None:
            EXPECT_EQ(state, "1");
            if (credits) {
              EXPECT_EQ(booked, 1);
            }
            break;
          case Fault::Refuses:
            // Refused: nothing booked, the order waits for the next check.
            EXPECT_EQ(state, "2");
            EXPECT_NE(mark, "booking_pending:");
            break;
          case Fault::Down:
            // Never sent: the order waits, unmarked, for the next check to book it.
            EXPECT_EQ(state, "2");
            EXPECT_EQ(mark, "");
            break;
          default:
            // Sent once with no known outcome: marked, kept waiting, settled by hand.
            EXPECT_EQ(state, "2");
            EXPECT_EQ(mark, "booking_pending:");
            pending += mark == "booking_pending:";
            break;
        }
      }
      // A silent core's stand-in holds each request on one of its few threads: later ones are
      // never read, so it may have seen fewer than were sent.
      if (f == Fault::Silent) {
        EXPECT_LE(core.Sent(), pending);
      } else if (faults::OutcomeUnknown(f)) {
        EXPECT_EQ(core.Sent(), pending);
      }
      if (f == Fault::Redirects) {
        EXPECT_EQ(core.Requests(), core.Sent()) << "a redirect was followed";
      }
    }
  }
}

// Customers return while the core is down: nothing reaches it and the orders keep waiting. Once
// it is back, the checker's next pass books each order once, and a later pass books nothing more.
TEST_F(CheckerStorms, CoreDownThenBack) {
  int n = 0;
  for (Storm storm : {Storm::Same, Storm::Distinct}) {
    SCOPED_TRACE(faults::Name(storm));
    std::vector<int64_t> ids;
    std::vector<std::string> txids;
    for (int t = 0; t < faults::TxnCount(storm); ++t) {
      txids.push_back("down-" + std::to_string(n++));
      ids.push_back(AddOrder(kFirstAccount + t, 100, txids.back()));
    }
    FaultyCore core(Fault::Down);
    const auto statuses = faults::RunStorm<int>([&](int i) { return Return(txids[faults::TxnOf(storm, i)]); });
    for (int s : statuses) EXPECT_EQ(s, 303);
    for (int64_t id : ids) {
      EXPECT_EQ(OrderField(id, "state"), "2");
      EXPECT_EQ(OrderField(id, "extended_id"), "");
    }

    core.ComeBack();
    payments::internal::checkerPass(48);
    payments::internal::checkerPass(48);
    const auto credits = core.Credits();
    ASSERT_TRUE(credits);
    EXPECT_EQ(core.Sent(), ids.size());
    for (int t = 0; t < faults::TxnCount(storm); ++t) {
      SCOPED_TRACE(txids[t]);
      EXPECT_EQ(OrderField(ids[t], "state"), "1");
      EXPECT_EQ(credits->contains(kFirstAccount + t) ? credits->at(kFirstAccount + t) : 0, 1);
    }
  }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The bank tells the checker an order failed, and before the checker's write of it lands a
// settlement moves the order (another session holds its row meanwhile): booked by another path.
// The checker's line then says the order was settled meanwhile and asks nothing: one that asked
// to set the bank's state made the README mark a booked payment failed. Both ways to the check:
// the checker's pass and the customer's return.
TEST_F(CheckerStorms, AStateFoundMovedMeanwhileAsksNothing) {
  testsupport::LogPath();
  bank_.SetDefault(support::Reply::Json(Status(6)));
  // The server renews its list of transactions only for a read 100 ms after the one before.
  auto lockWaits = [&] {
    std::this_thread::sleep_for(150ms);
    return std::stoi(tdb().Scalar("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT' "
                                  "AND trx_query LIKE '%UPDATE%payment_orders%'")
                         .value_or("0"));
  };
  const std::pair<const char*, std::function<void(const std::string&)>> ways[] = {
      {"the checker's pass", [](const std::string&) { payments::internal::checkerPass(48); }},
      {"the customer's return", [&](const std::string& txid) { EXPECT_EQ(Return(txid), 303); }},
  };
  int n = 0;
  for (const auto& [way, check] : ways) {
    SCOPED_TRACE(way);
    const std::string txid = "moved-" + std::to_string(n);
    const int64_t id = AddOrder(kFirstAccount + n++, 100, txid);
    const std::string ids = std::to_string(id);
    const size_t logFrom = testsupport::ReadLog().size();
    auto hold = tdb().HoldOrderRows("id = " + ids);
    auto checked = std::async(std::launch::async, [&] { check(txid); });
    ASSERT_TRUE(support::WaitUntil([&] { return lockWaits() == 1; }, 60s));
    *hold << ("UPDATE payment_orders SET state = 1 WHERE id = " + ids);
    *hold << "COMMIT";
    hold.reset();
    checked.get();

    const std::string log = testsupport::ReadLog().substr(logFrom);
    bool meanwhile = false;
    std::stringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("Payment order " + ids + " ") == std::string::npos) continue;
      meanwhile = meanwhile || line.find("settled meanwhile") != std::string::npos;
      EXPECT_EQ(line.find("by hand"), std::string::npos) << line;
      // The README's row of that line: set the state the bank told.
      if (line.find("not stored, settle it by hand") != std::string::npos)
        tdb().Exec("UPDATE payment_orders SET state = 0 WHERE id = " + ids);
    }
    EXPECT_TRUE(meanwhile) << log;
    EXPECT_EQ(OrderField(id, "state"), "1") << "a booked payment marked failed";
  }
}

}  // namespace
