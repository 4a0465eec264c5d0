// Customers returning from the bank all at once (the online checker) while the bank says "paid"
// and the core fails in each way it can.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults/faulty_core.h"
#include "payments/fixture.h"
#include "payments/payments.h"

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
