// Terminal partners storming the pay step while the core fails in each way it can: every case
// ends with the order table and the core's booking log compared to what must hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "faults/faulty_core.h"
#include "payments/terminals/pay_step.h"
#include "terminals/booking_rows.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;
using faults::Fault;
using faults::FaultyCore;
using faults::Storm;

constexpr int64_t kFirstAccount = 5000;

class TerminalStorms : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<core::PaymentSystem> systems;
    for (const auto& p : Rows("0")) systems.push_back(System(p.settingsName, p.settings));
    SetSystems(systems);
    for (int i = 0; i < faults::kStormSize; ++i)
      AddCustomer(100 + i, kFirstAccount + i, "storm" + std::to_string(i));
    // A storm of one transaction queues on its lock; a bounded wait keeps a silent core's storm short.
    savedBound_ = osmp::lockWaitBound;
    osmp::lockWaitBound = std::chrono::seconds(2);
  }
  void TearDown() override {
    osmp::lockWaitBound = savedBound_;
    OsmpTest::TearDown();
  }

  static std::vector<Protocol> Rows(const std::string& account) {
    return {Qiwi(account), Kaspi(account), SoapPerformTransaction(account), UzumCreate(account)};
  }

  std::string Where(const Protocol& p, const std::string& txn) {
    return "payment_system_name = '" + p.orderName + "' AND transaction_id = '" + p.txnPrefix + txn + "'";
  }
  // The order's state, "none" without one; a Uzum order created and booked (it waits for the
  // bank's confirmation, marked as accepted by the core) counts as booked, "1".
  std::string State(const Protocol& p, const std::string& txn) {
    const auto rows =
        tdb().Query("SELECT IFNULL(state, 'NULL'), IFNULL(extended_id, '') FROM payment_orders WHERE " + Where(p, txn));
    if (rows.empty()) return "none";
    if (rows[0][0] == "2" && rows[0][1] == "core_accepted") return "1";
    return rows[0][0].value_or("NULL");
  }

  std::string Mark(const Protocol& p, const std::string& txn) {
    const auto rows = tdb().Query("SELECT extended_id FROM payment_orders WHERE " + Where(p, txn));
    return rows.empty() ? "none" : rows[0][0].value_or("NULL");
  }

  // A fresh block of transaction ids for each case: orders of earlier cases stay in the table.
  std::string Txn(int i) { return std::to_string(caseBase_ + i); }
  void NextCase() { caseBase_ += 1000; }

  // What must hold after a storm of pay calls: `answers[t]` are the verdicts of transaction t.
  void ExpectMoneySafe(const Protocol& p, const FaultyCore& core, const std::map<int, std::vector<Verdict>>& answers) {
    const Fault f = core.fault();
    const auto credits = core.Credits();
    int stored = 0, waiting = 0, paid = 0;
    for (const auto& [t, verdicts] : answers) {
      const std::string txn = Txn(t);
      const int64_t account = kFirstAccount + t;
      SCOPED_TRACE("transaction " + txn);
      const std::string rows = Count(Where(p, txn));
      ASSERT_TRUE(rows == "0" || rows == "1") << rows;
      const std::string state = State(p, txn);
      stored += rows == "1";
      waiting += state == "2";
      bool answeredPaid = false;
      for (Verdict v : verdicts) {
        answeredPaid |= v == Verdict::Paid;
        if (f == Fault::None) {
          EXPECT_STRNE(Name(v), Name(Verdict::Other));
        } else {
          EXPECT_STREQ(Name(v), Name(Verdict::InternalError));
        }
      }
      paid += answeredPaid;
      const int booked = credits ? (credits->contains(account) ? credits->at(account) : 0) : -1;
      if (credits) {
        EXPECT_LE(booked, 1) << "booked twice";
        if (booked == 1) {
          EXPECT_EQ(rows, "1") << "a booking without its order";
        }
      }
      switch (f) {
        case Fault::None:
          EXPECT_TRUE(state == "none" || state == "1") << state;
          if (answeredPaid) {
            EXPECT_EQ(state, "1");
          }
          if (credits) {
            EXPECT_EQ(booked, state == "1" ? 1 : 0);
          }
          break;
        case Fault::Refuses:
          EXPECT_TRUE(state == "none" || state == "0") << state;
          break;
        case Fault::Down:
          // Never sent: waiting, marked so that the partner's retry books it.
          EXPECT_TRUE(state == "none" || state == "2") << state;
          if (state == "2") {
            EXPECT_EQ(Mark(p, txn), "core_not_sent");
          }
          break;
        default:
          // Sent once with no known outcome: kept waiting for reconciliation, never re-sent.
          EXPECT_TRUE(state == "none" || state == "2") << state;
          if (credits) {
            EXPECT_LE(booked, state == "2" ? 1 : 0);
          }
          break;
      }
    }
    if (f == Fault::None) {
      EXPECT_GE(paid, 1) << "nothing got through at all";
    }
    if (f == Fault::Refuses) {
      EXPECT_EQ(core.Sent(), static_cast<size_t>(stored)) << "each order is sent once";
    }
    if (faults::OutcomeUnknown(f)) {
      EXPECT_LE(core.Sent(), static_cast<size_t>(waiting));
    }
    if (f == Fault::Redirects) {
      EXPECT_EQ(core.Requests(), core.Sent()) << "a redirect was followed";
    }
  }

  std::chrono::milliseconds savedBound_{};
  int caseBase_ = 10000;
};

// Pay calls of QIWI, SOAP PerformTransaction, Kaspi and Uzum create, 50 at once, of one
// transaction and of 50, under every fault of the core.
TEST_F(TerminalStorms, PayStormsUnderCoreFaults) {
  for (size_t row = 0; row < Rows("0").size(); ++row) {
    for (Fault f : faults::AllFaults()) {
      for (Storm storm : {Storm::Same, Storm::Distinct}) {
        const std::string name = Rows("0")[row].name;
        SCOPED_TRACE(name + ", " + faults::Name(f) + ", " + faults::Name(storm));
        NextCase();
        FaultyCore core(f);
        const auto verdicts = faults::RunStorm<Verdict>([&](int i) {
          const int t = faults::TxnOf(storm, i);
          const Protocol p = Rows(std::to_string(kFirstAccount + t))[row];
          return p.classify(p.pay(Txn(t)), Txn(t));
        });
        std::map<int, std::vector<Verdict>> byTxn;
        for (int i = 0; i < faults::kStormSize; ++i) byTxn[faults::TxnOf(storm, i)].push_back(verdicts[i]);
        ExpectMoneySafe(Rows("0")[row], core, byTxn);
      }
    }
  }
}

// The core is down while the partners pay: each payment is stored, answered with the internal
// error and marked as never sent. Once the core is back at its address, the partners' retries
// book each payment once and are answered paid.
TEST_F(TerminalStorms, PayRetriedOnceTheCoreIsBack) {
  for (size_t row = 0; row < Rows("0").size(); ++row) {
    for (Storm storm : {Storm::Same, Storm::Distinct}) {
      const Protocol stored = Rows("0")[row];
      SCOPED_TRACE(std::string(stored.name) + ", " + faults::Name(storm));
      NextCase();
      FaultyCore core(Fault::Down);
      auto payStorm = [&] {
        return faults::RunStorm<Verdict>([&](int i) {
          const int t = faults::TxnOf(storm, i);
          const Protocol p = Rows(std::to_string(kFirstAccount + t))[row];
          return p.classify(p.pay(Txn(t)), Txn(t));
        });
      };
      for (Verdict v : payStorm()) EXPECT_STREQ(Name(v), Name(Verdict::InternalError));
      for (int t = 0; t < faults::TxnCount(storm); ++t) {
        EXPECT_EQ(State(stored, Txn(t)), "2");
        EXPECT_EQ(Mark(stored, Txn(t)), "core_not_sent");
      }

      core.ComeBack();
      const auto retries = payStorm();
      std::map<int, int> paid;
      for (int i = 0; i < faults::kStormSize; ++i) {
        // A retry that waited past the lock's bound gets the internal error and books nothing.
        EXPECT_STRNE(Name(retries[i]), Name(Verdict::Other));
        paid[faults::TxnOf(storm, i)] += retries[i] == Verdict::Paid;
      }
      const auto credits = core.Credits();
      ASSERT_TRUE(credits);
      EXPECT_EQ(core.Sent(), static_cast<size_t>(faults::TxnCount(storm)));
      for (int t = 0; t < faults::TxnCount(storm); ++t) {
        SCOPED_TRACE("transaction " + Txn(t));
        EXPECT_GE(paid[t], 1);
        EXPECT_EQ(credits->contains(kFirstAccount + t) ? credits->at(kFirstAccount + t) : 0, 1);
        EXPECT_EQ(State(stored, Txn(t)), "1");
        EXPECT_EQ(Count(Where(stored, Txn(t))), "1");
      }
    }
  }
}

// A booked payment's transaction sent again by 50 calls at once, two in three asking for another
// amount or another account: nothing more reaches the core, the order keeps its account and
// amount, and no differing call is answered as paid or with its own amount.
TEST_F(TerminalStorms, RepeatsWithAnotherAccountOrAmountBookNothing) {
  for (size_t row = 0; row < Rows("0").size(); ++row) {
    const Protocol p = Rows(std::to_string(kFirstAccount))[row];
    SCOPED_TRACE(p.name);
    NextCase();
    FaultyCore core(Fault::None);
    // No fee: the stored amount is the sum a duplicate answer may carry.
    auto params = p.settings;
    std::erase_if(params, [](const auto& kv) { return kv.first == "Payment fees(Percent)"; });
    params.push_back({"Payment fees(Percent)", "0"});
    SetSystems({System(p.settingsName, params)});
    const std::string txn = Txn(0);
    ASSERT_STREQ(Name(p.classify(p.pay(txn), txn)), Name(Verdict::Paid));
    const auto before = tdb().Query("SELECT personal_account_id, amount, state FROM payment_orders WHERE " + Where(p, txn));
    const std::string hundred = p.minorUnits ? "10000" : "100", other = p.minorUnits ? "432100" : "4321";
    const auto answers = faults::RunStorm<Answer>([&](int i) {
      switch (i % 3) {
        case 0: return p.payOf(txn, other, std::to_string(kFirstAccount));
        case 1: return p.payOf(txn, hundred, std::to_string(kFirstAccount + i));
        default: return p.pay(txn);  // the same request again
      }
    });
    for (int i = 0; i < faults::kStormSize; ++i) {
      const Verdict v = p.classify(answers[i], txn);
      if (i % 3 == 2) {
        EXPECT_TRUE(v == Verdict::Paid || v == Verdict::Duplicate) << Name(v) << ": " << answers[i].body;
        continue;
      }
      EXPECT_STREQ(Name(v), Name(p.differingRepeat)) << answers[i].body;
      EXPECT_EQ(answers[i].body.find("4321"), std::string::npos) << answers[i].body;
    }
    EXPECT_EQ(core.Sent(), 1u);
    const auto credits = core.Credits();
    ASSERT_TRUE(credits);
    EXPECT_EQ(*credits, (std::map<int64_t, int>{{kFirstAccount, 1}}));
    EXPECT_EQ(tdb().Query("SELECT personal_account_id, amount, state FROM payment_orders WHERE " + Where(p, txn)),
              before);
  }
}

// Uzum confirm and reverse storms after the payments were created: a confirm never calls the
// core; a reversal reaches the core at most once per payment, is answered "REVERSED" only when
// the core took it, and one with no known outcome is never sent again once the core is back.
TEST_F(TerminalStorms, UzumConfirmAndReverseStormsUnderCoreFaults) {
  const Protocol create = UzumCreate();  // its stored names
  auto txBody = [](const std::string& txn) { return R"({"serviceId":5,"timestamp":1,"transId":")" + txn + R"("})"; };
  auto said = [](const Answer& a, const std::string& status) {
    return a.status == 200 && a.body.find(R"("status":")" + status + "\"") != std::string::npos;
  };
  for (Fault f : faults::AllFaults()) {
    for (Storm storm : {Storm::Same, Storm::Distinct}) {
      SCOPED_TRACE(std::string(faults::Name(f)) + ", " + faults::Name(storm));
      NextCase();
      {
        FaultyCore healthy(Fault::None);
        for (int t = 0; t < faults::TxnCount(storm); ++t) {
          const Protocol p = UzumCreate(std::to_string(kFirstAccount + t));
          ASSERT_STREQ(Name(p.classify(p.pay(Txn(t)), Txn(t))), Name(Verdict::Paid));
        }
      }
      FaultyCore core(f);
      // Confirms never wait for the core, nor for one another's transactions: a loaded machine
      // must not turn a wait into busy answers.
      osmp::lockWaitBound = std::chrono::seconds(60);
      const auto confirms = faults::RunStorm<Answer>(
          [&](int i) { return UzumCall("confirm", txBody(Txn(faults::TxnOf(storm, i)))); });
      osmp::lockWaitBound = std::chrono::seconds(2);
      EXPECT_EQ(core.Sent(), 0u) << "a confirm books nothing";
      for (const auto& a : confirms) EXPECT_TRUE(said(a, "CONFIRMED")) << a.body;

      // With a healthy core every reversal must go through, however long the queue takes here.
      if (f == Fault::None) osmp::lockWaitBound = std::chrono::seconds(60);
      const auto reverses = faults::RunStorm<Answer>(
          [&](int i) { return UzumCall("reverse", txBody(Txn(faults::TxnOf(storm, i)))); });
      osmp::lockWaitBound = std::chrono::seconds(2);
      std::set<int> reversed;
      for (int i = 0; i < faults::kStormSize; ++i) {
        if (said(reverses[i], "REVERSED")) reversed.insert(faults::TxnOf(storm, i));
      }
      const auto debits = core.Debits();
      if (debits) {
        for (const auto& [account, n] : *debits) EXPECT_EQ(n, 1) << "account " << account << " reversed twice";
      }
      if (f == Fault::None) {
        EXPECT_EQ(reversed.size(), static_cast<size_t>(faults::TxnCount(storm)));
        if (debits) {
          EXPECT_EQ(debits->size(), reversed.size());
        }
      } else {
        EXPECT_TRUE(reversed.empty()) << "reversal answered done while the core failed";
      }
      // A refused reversal took nothing back and may be asked again; any other goes out once.
      if (f != Fault::Refuses) {
        EXPECT_LE(core.Sent(), static_cast<size_t>(faults::TxnCount(storm)));
      }

      if (f == Fault::Down) {
        // Nothing reached the core, so nothing was taken back: once it is back, the bank's next
        // reverse of each payment goes through, once.
        core.ComeBack();
        for (int t = 0; t < faults::TxnCount(storm); ++t)
          EXPECT_TRUE(said(UzumCall("reverse", txBody(Txn(t))), "REVERSED")) << Txn(t);
        EXPECT_EQ(core.Sent(), static_cast<size_t>(faults::TxnCount(storm)));
        const auto back = core.Debits();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->size(), static_cast<size_t>(faults::TxnCount(storm)));
        for (const auto& [account, n] : *back) EXPECT_EQ(n, 1) << "account " << account;
        continue;
      }
      // The core is back; the bank asks again for every payment. One whose reversal reached the
      // core with no known outcome is not sent again; one that never got through (its lock was
      // busy) goes through now.
      if (!faults::OutcomeUnknown(f)) continue;
      FaultyCore back(Fault::None);
      size_t reversedNow = 0;
      for (int t = 0; t < faults::TxnCount(storm); ++t)
        reversedNow += said(UzumCall("reverse", txBody(Txn(t))), "REVERSED");
      EXPECT_EQ(back.Sent(), reversedNow);
      EXPECT_LE(core.Sent() + back.Sent(), static_cast<size_t>(faults::TxnCount(storm)));
      const auto before = core.Debits(), now = back.Debits();
      if (before) {
        for (const auto& [account, n] : *now)
          EXPECT_FALSE(before->contains(account)) << "account " << account << " reversed again";
      }
      for (int t = 0; t < faults::TxnCount(storm); ++t) EXPECT_EQ(Count(Where(create, Txn(t))), "1");
    }
  }
}

}  // namespace
