// The error line of a terminal booking that the core did not accept: one line per booking, naming
// the order, its name and its transaction, and saying which of the three outcomes it is, so that an
// operator never takes an unknown outcome for one never sent; and no line tells of the payment as
// made.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/deadline.h"
#include "faults/faulty_core.h"
#include "terminals/booking_rows.h"
#include "terminals/fixture.h"
#include "terminals/test_log.h"

namespace {

using namespace osmptest;
using faults::Fault;

// The error lines of the process log that contain `text`.
std::vector<std::string> ErrorLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(ReadLog());
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("level":"error")") != std::string::npos && line.find(text) != std::string::npos)
      out.push_back(line);
  }
  return out;
}

class BookingOutcomeLines : public OsmpTest {
 protected:
  void SetUp() override {
    LogPath();
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("QIWI", QiwiParams())});
    AddCustomer(1, 1001, "alice");
  }
};

TEST_F(BookingOutcomeLines, EachFailedBookingNamesItsOrderAndOutcome) {
  struct Case {
    Fault fault;
    const char* outcome;  // the words after the order's names
  };
  const std::vector<Case> cases = {
      {Fault::Refuses, "outcome: refused by core, HTTP status 400; nothing booked"},
      {Fault::Down, "outcome: never sent, the core was not reached ("},
      {Fault::Silent, "outcome: unknown ("},
      {Fault::Drops, "outcome: unknown ("},
      {Fault::ServerError, "outcome: unknown (HTTP status 500); the core may hold it"},
  };
  const Protocol qiwi = Qiwi();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(faults::Name(c.fault));
    const std::string txn = "outcome-" + std::to_string(++n);
    {
      faults::FaultyCore core(c.fault);
      EXPECT_STREQ(Name(qiwi.classify(qiwi.pay(txn), txn)), Name(Verdict::InternalError));
    }
    const auto id = tdb().Scalar("SELECT id FROM payment_orders WHERE payment_system_name = '" + qiwi.orderName +
                                 "' AND transaction_id = '" + txn + "'");
    ASSERT_TRUE(id.has_value());
    const std::string names =
        "order id: " + *id + ", order name: \\\"" + qiwi.orderName + "\\\", transaction id: \\\"" + txn + "\\\"";
    const auto lines = ErrorLines(names);
    ASSERT_EQ(lines.size(), 1u) << ReadLog();
    EXPECT_NE(lines[0].find(R"("msg":"Payment created but not sent to core, try after delay, )" + names + ": " +
                            c.outcome),
              std::string::npos)
        << lines[0];
    // Nothing was paid: no line tells of a payment being made.
    EXPECT_EQ(ReadLog().find("Making payment with transactionID: \\\"" + txn + "\\\","), std::string::npos)
        << ReadLog();
  }
  // The control: a payment the core took is told as made.
  {
    faults::FaultyCore core(Fault::None);
    EXPECT_STREQ(Name(qiwi.classify(qiwi.pay("outcome-paid"), "outcome-paid")), Name(Verdict::Paid));
  }
  EXPECT_NE(ReadLog().find(R"(Making payment with transactionID: \"outcome-paid\", to account: 1001, amount: 97.00)"),
            std::string::npos)
      << ReadLog();
}

// A core that answers after the request's deadline has passed: the booking went out, so the write
// of its outcome still gets its session (cut by the deadline, a refused order would wait in state
// 2 as an unknown outcome, an accepted one as unbooked).
TEST_F(BookingOutcomeLines, AnOutcomeAnsweredAfterTheRequestsDeadlineIsStored) {
  struct Case {
    int status;
    const char* state;  // of the order afterwards
    Verdict verdict;
  };
  const std::vector<Case> cases = {{400, "0", Verdict::InternalError}, {200, "1", Verdict::Paid}};
  const Protocol qiwi = Qiwi();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string txn = "late-" + std::to_string(++n);
    auto late = support::Reply::Json(c.status == 200 ? "{}" : R"({"error":"refused by core"})", c.status);
    late.delay = std::chrono::milliseconds(1500);
    core_.SetDefault(late);
    {
      common::DeadlineScope deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(700));
      EXPECT_STREQ(Name(qiwi.classify(qiwi.pay(txn), txn)), Name(c.verdict));
    }
    EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE payment_system_name = '" + qiwi.orderName +
                           "' AND transaction_id = '" + txn + "'"),
              std::optional<std::string>(c.state));
  }
}

}  // namespace
