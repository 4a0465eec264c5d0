// The write after the core accepted a booking of an online order (the immediate check) or a
// reversal of a terminal order, on a database that stops answering as the core accepts: every
// wait of the write ends within the stop's 20 s bound from the acceptance, its failure names the
// order for settlement, and while it runs the order counts as in flight, so that a stop that
// cuts it names the order too.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "common/drain.h"
#include "core/core.h"
#include "faults/own_mariadb.h"
#include "payments/fixture.h"
#include "payments/terminals/common.h"
#include "payments/terminals/reversal.h"
#include "support/process.h"
#include "support/test_log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AcceptedCheckWrite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::LogPath();
    mariadb_ = new faults::OwnMariaDB;
    ASSERT_TRUE(mariadb_->Start());
    const faults::DbAddress a = mariadb_->CreateDatabase("faults_accepted_check_write");
    db_ = paytest::OpenLookupDB({.Username = a.user, .Password = a.pass, .Name = a.name, .Host = a.host,
                                 .Port = a.port});
    ASSERT_TRUE(db_);
  }
  static void TearDownTestSuite() {
    db_.reset();
    delete mariadb_;
  }

  void SetUp() override {
    ASSERT_TRUE(db_);
    payments::services.db = db_;
    paymentsystems::Init(db_);
    osmp::Init(db_);
    payments::internal::BuildRegistries();
    core::internal::SetCoreRestApi(core_.url() + "/api");
    paymentsystems::sberbankTestHost = bank_.url();
    bank_.SetDefault(support::Reply::Json(paytest::Status(2)));
    support::SetSystems({support::System("Sberbank", paytest::SberParams())});
    // The database goes silent as the core accepts, before the portal has its answer.
    core_.SetHandler([this](web::ResponseWriter& w, web::Request&) {
      ASSERT_TRUE(mariadb_->Signal(SIGSTOP));
      accepted_ = Clock::now();
      w.Write("{}");
    });
  }
  void TearDown() override {
    mariadb_->Signal(SIGCONT);
    payments::services.db.reset();
    paymentsystems::services.db.reset();
  }

  int64_t AddOrder(const std::string& values) {
    const auto id = mariadb_->Sql("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                                  "transaction_id, personal_account_id, amount, iso_currency_code, state, extended_id) "
                                  "VALUES (" + values + "); SELECT LAST_INSERT_ID();",
                                  db_->config().Name);
    EXPECT_TRUE(id);
    return id ? std::stoll(*id) : -1;
  }

  static faults::OwnMariaDB* mariadb_;
  static std::shared_ptr<paytest::LookupDB> db_;
  support::StandIn core_;
  support::StandIn bank_;
  std::atomic<Clock::time_point> accepted_{};
};

faults::OwnMariaDB* AcceptedCheckWrite::mariadb_ = nullptr;
std::shared_ptr<paytest::LookupDB> AcceptedCheckWrite::db_;

struct Row {
  const char* name;
  // Makes the order; the step as the path runs it, given the order's id.
  std::function<int64_t()> order;
  std::function<void(int64_t)> run;
  // The failure line naming the order.
  std::function<std::string(int64_t)> line;
};

TEST_F(AcceptedCheckWrite, WriteEndsWithinItsBoundAndNamesTheOrder) {
  const Row rows[] = {
      {"immediate check of a paid online order",
       [this] {
         return AddOrder("UNIX_TIMESTAMP() - 60, 7, 'sberbank', 'bank-silent', 8001, 100, 643, 2, ''");
       },
       [](int64_t) {
         web::Request r("GET", "/customer_api/callbacks/checkpayment?orderId=bank-silent", {}, "", "127.0.0.1:40000");
         web::ResponseWriter w;
         payments::CheckPaymentImmediately(w, r);
       },
       [](int64_t id) {
         const std::string n = std::to_string(id);
         // As the log file writes it: the quoted transaction id's quotes escaped in the JSON.
         return "Payment order " + n + " booked but not updated, order id: " + n +
                R"(, order name: \"sberbank\", transaction id: \"bank-silent\": outcome: accepted by core, state not stored)";
       }},
      {"reversal of a booked terminal order",
       [this] {
         return AddOrder("UNIX_TIMESTAMP() - 60, 0, 'merchant_soap', 'reversed-silent', 8002, 100, 643, 1, ''");
       },
       [](int64_t id) {
         auto order = db_->SelectPaymentOrder(std::to_string(id));
         ASSERT_TRUE(order);
         EXPECT_EQ(osmp::reverseBookedOrder(*order, "Canceled payment from test"), osmp::ReversalOutcome::NotStored);
       },
       [](int64_t id) {
         return "Reversal booked in core but cancelled state not saved, settle by hand, order id: " +
                std::to_string(id) + ", extended id before: ''";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mariadb_->Signal(SIGCONT);
    accepted_ = Clock::time_point{};
    const int64_t id = row.order();
    ASSERT_GT(id, 0);
    const std::string line = row.line(id);
    const std::string named = "order id: " + std::to_string(id) + ",";
    auto done = std::async(std::launch::async, [&] { row.run(id); });

    bool inFlight = false;
    Clock::time_point logged{};
    support::WaitUntil(
        [&] {
          if (accepted_.load() != Clock::time_point{} && logged == Clock::time_point{}) {
            for (const auto& b : core::BookingsInFlight())
              inFlight = inFlight || (b.accepted && b.names.starts_with(named));
          }
          if (testsupport::ReadLog().find(line) == std::string::npos) return false;
          logged = Clock::now();
          return true;
        },
        60s);
    done.wait_for(60s);
    mariadb_->Signal(SIGCONT);
    if (logged == Clock::time_point{}) {
      ADD_FAILURE() << "no line naming the order: " << line;
      continue;
    }
    const auto took = logged - accepted_.load();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // 20 s, with room for a loaded machine; the session's read bound alone would take 30 s.
    EXPECT_LT(took, common::kDrainBound + 4s) << ms << " ms";
    EXPECT_GT(took, common::kDrainBound - 5s) << "given up before the database had its time: " << ms << " ms";
    EXPECT_TRUE(inFlight) << "a stop cutting the write would name no order";
    done.get();
  }
}

}  // namespace
