// A stop while the database is silent and bookings are being accepted: the core accepts each pay,
// its state write waits on the stopped database, and the stop signal comes some time after the
// acceptance. Each partner still receives the protocol's paid answer before the process ends, and
// the process ends within the drain's bound.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/drain.h"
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

std::string Ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The rows run side by side, each on a portal and database of its own, under one stop of the
// database server: the core holds each booking until 5 s after the database stopped, then
// accepts it; the stop signal follows the acceptance by the row's time.
TEST(StopAnswers, APayAcceptedBeforeOrDuringTheStopIsAnsweredPaidBeforeTheExit) {
  struct Row {
    const char* name;
    std::chrono::milliseconds signalAfter;  // from the acceptance
    bool extraListener;                     // the pay comes to QIWI's own port
  };
  const std::vector<Row> rows = {
      // The write's own bound (20 s from the acceptance) would end after the listeners closed:
      // it is cut shortly before the drain's end.
      {"signal 0.5 s after the acceptance", 500ms, false},
      {"signal 2 s after the acceptance", 2s, false},
      {"signal 15 s after the acceptance, extra terminal listener", 15s, true},
  };
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  struct Run {
    faults::DbAddress db;
    uint16_t extra = 0;
    std::unique_ptr<faults::BookingCore> core;
    std::unique_ptr<faults::Portal> portal;
    std::future<Verdict> pay;
    Clock::time_point signalled{}, ended{};
  };
  std::vector<Run> runs(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Run& r = runs[i];
    r.db = mariadb.CreateDatabase("faults_stop_answers_" + std::to_string(i));
    ASSERT_TRUE(mariadb.Sql(Customer(), r.db.name));
    r.extra = support::FreePort();
    auto params = osmptest::QiwiParams();
    params.push_back({"Port", std::to_string(r.extra)});
    params.push_back({"OSMPFLAG", "1"});
    // Holds every booking until released.
    r.core = std::make_unique<faults::BookingCore>(0, faults::SystemListJson({{"QIWI", params}}));
    r.portal = std::make_unique<faults::Portal>(r.db, r.core->port());
  }
  {
    std::vector<std::future<bool>> starts;
    for (auto& r : runs) starts.push_back(std::async(std::launch::async, [&r] { return r.portal->Start(); }));
    for (auto& s : starts) ASSERT_TRUE(s.get());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Run& r = runs[i];
    if (rows[i].extraListener)
      ASSERT_TRUE(support::WaitUntil([&] { return faults::Answers(r.extra); }, 60s)) << r.portal->Output();
    const std::string url = rows[i].extraListener ? "http://127.0.0.1:" + std::to_string(r.extra) : r.portal->url();
    r.pay = std::async(std::launch::async, [url, i] {
      return faults::QiwiPartner(url).Pay("stop-answer-" + std::to_string(i), kAccount);
    });
  }
  for (size_t i = 0; i < rows.size(); ++i)
    ASSERT_TRUE(runs[i].core->WaitHolding(60000ms)) << rows[i].name << runs[i].portal->Output();
  {
    faults::Silence silence(mariadb);
    std::this_thread::sleep_for(5s);  // the core's time
    const auto accepted = Clock::now();
    for (auto& r : runs) r.core->Release();
    // Each row's signal at its time, each end as it comes.
    ASSERT_TRUE(support::WaitUntil(
        [&] {
          const auto now = Clock::now();
          bool all = true;
          for (size_t i = 0; i < rows.size(); ++i) {
            Run& r = runs[i];
            if (r.signalled == Clock::time_point{} && now >= accepted + rows[i].signalAfter) {
              r.signalled = Clock::now();
              EXPECT_EQ(::kill(r.portal->pid(), SIGTERM), 0);
            }
            if (r.signalled != Clock::time_point{} && r.ended == Clock::time_point{} && !r.portal->Running())
              r.ended = Clock::now();
            all = all && r.ended != Clock::time_point{};
          }
          return all;
        },
        120s));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    Run& r = runs[i];
    ASSERT_EQ(r.pay.wait_for(30s), std::future_status::ready);
    const std::string out = r.portal->Output();
    EXPECT_STREQ(osmptest::Name(r.pay.get()), osmptest::Name(Verdict::Paid)) << out;
    EXPECT_EQ(r.core->Booked(kAccount), 1);
    // The drain's bound with room for a loaded machine.
    EXPECT_LT(r.ended - r.signalled, common::kDrainBound + 5s) << Ms(r.ended - r.signalled);
    EXPECT_NE(out.find("outcome: accepted by core, state not stored"), std::string::npos) << out;
    EXPECT_EQ(out.find("Request not answered"), std::string::npos) << out;
  }
}

}  // namespace
