// A stop while a call that moves money is at the core: a partner's charge without an order
// (24TV), a customer's turbo mode (it has a cost), a recurrent card charge's booking and a reversal. The stop waits for each within its
// bound and names every one it cuts with what the operator needs; a charge that comes to its
// send after the stop began sends nothing.
#include <signal.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "acquirers/fixture.h"
#include "app/customerportal/run.h"
#include "common/crypto.h"
#include "common/drain.h"
#include "faults/portal_run.h"
#include "faults/slow_core.h"
#include "payments/terminals/common.h"
#include "payments/terminals/reversal.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "support/silent_smtp.h"
#include "support/test_log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The running portal: 24TV charges at a core that answers after 40 s.

class ChargeStop : public testsupport::DbTest {};

constexpr const char* kContPath = "/api/customer/custom_service_payment";
constexpr const char* kPacketPath = "/api/customer/connect_24tv_service";
constexpr const char* kTurboPath = "/api/customer/enable_turbo_mode";

TEST_F(ChargeStop, ChargesAtTheCoreAreWaitedForAndNamedAndNoneStartsAfterTheStop) {
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"24tv_is_enabled", "1"}, {"24tv_login", "tv"}, {"24tv_password", "pw"}})
    tdb().Exec(std::string("INSERT INTO kelm5_settings (variable, value) VALUES ('") + name + "', '" + value + "')");
  tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (8971, '')");
  tdb().Exec("INSERT INTO users (id, login, password, encrypted, basic_account, full_name) VALUES "
             "(971, 'viewer', 'viewer', 0, 8971, 'Viewer')");
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (971, 8971)");
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (9001, 971, 8971, 5)");

  faults::SlowCore core({kContPath, kPacketPath, kTurboPath}, 40s);
  const auto& c = tdb().Config();
  faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.Set("is_login_via_login", "yes");
  ASSERT_TRUE(portal.Start());

  // The customer switches the turbo mode on one of its links.
  web::Headers json;
  json.Set("Content-Type", "application/json");
  const faults::Timed login =
      faults::Call("POST", portal.url() + "/customer_api/login", json, R"({"login":"viewer","password":"viewer"})");
  ASSERT_EQ(login.status, 200) << login.body << portal.Output();
  web::Headers customer;
  customer.Set("Cookie",
               "sid_customer=" + std::string(boost::json::parse(login.body).at("sid_customer").as_string()));
  auto turbo = std::async(std::launch::async, [&] {
    return faults::Call("POST", portal.url() + "/customer_api/auth/turbomode", customer,
                        R"({"slink_id":9001,"tms_id":3})", 60s);
  });

  web::Headers auth;
  auth.Set("Authorization", "Basic " + common::crypto::Base64Encode("tv:pw"));
  const std::string base = portal.url() + "/customer_api/integrations/24tv/";
  auto cont = [&](const std::string& mark) {
    return std::async(std::launch::async, [&, mark] {
      return faults::Call("POST", base + "cont?user_id=971&sum=15&cont_id=" + mark + "&trf_id=t1&message=film", auth,
                          "", 60s);
    });
  };
  auto charged = cont("c-77");
  auto packet = std::async(std::launch::async, [&] {
    return faults::Call("POST", base + "packet", auth,
                        R"({"user":{"id":1,"provider_uid":"971"},"packet":{"id":7,"price":"9.90","name":"Kino"}})", 60s);
  });
  ASSERT_TRUE(core.WaitArrived(kContPath, 1)) << portal.Output();
  ASSERT_TRUE(core.WaitArrived(kPacketPath, 1)) << portal.Output();
  ASSERT_TRUE(core.WaitArrived(kTurboPath, 1)) << portal.Output();

  // A third charge is held at the portal's settings read until the stop has begun.
  auto billing = tdb().Session();
  *billing << "LOCK TABLES kelm5_settings WRITE";
  auto late = cont("c-78");
  const bool held = support::WaitUntil(
      [&] {
        const std::string out = portal.Output();
        const size_t first = out.find("Got 24TV cont(charge) request");
        return first != std::string::npos &&
               out.find("Got 24TV cont(charge) request", first + 1) != std::string::npos &&
               tdb().Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                            "STATE LIKE 'Waiting for table metadata lock%' AND INFO LIKE '%kelm5_settings%'")
                       .value_or("0") != "0";
      },
      30s);
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(portal.pid(), SIGTERM), 0);
  // The booking drain is closed before the HTTP server is told to stop.
  const bool quit =
      support::WaitUntil([&] { return portal.Output().find("Stopping HTTP server") != std::string::npos; }, 10s);
  *billing << "UNLOCK TABLES";
  ASSERT_TRUE(held) << portal.Output();
  ASSERT_TRUE(quit) << portal.Output();

  EXPECT_TRUE(support::WaitUntil([&] { return !portal.Running(); }, 60s));
  const auto ended = Clock::now() - signalled;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended).count();
  // The stop waits its whole bound for the charges at the core (a loaded machine only adds to it).
  EXPECT_GE(ended, common::kDrainBound - 1s) << ms << " ms";
  EXPECT_LT(ended, common::kDrainBound + 10s) << ms << " ms";
  core.Release();

  const std::string out = portal.Output();
  EXPECT_NE(out.find(R"(Charge cut by the stop, custom service payment, user id: 971, mark: "c-77", amount: 15: )"
                     "outcome: unknown (no answer before the stop); the core may have charged it: look the charge up "
                     "in the core and tell the partner"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(Charge cut by the stop, 24TV packet connect, account id: 8971, packet id: 7, price: "9.90": )"
                     "outcome: unknown"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Charge cut by the stop, turbo mode, user id: 971, service link id: 9001, turbo setting id: 3: "
                     "outcome: unknown (no answer before the stop); the core may have charged it: look the charge up "
                     "in the core and tell the customer"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("All services stopped"), std::string::npos) << out;
  // The charge that came to its send after the stop began sent nothing and says so.
  EXPECT_EQ(core.Arrived(kContPath), 1) << out;
  EXPECT_NE(out.find(R"(Core payment failed, 24TV cont, custom service payment, user id: 971, mark: "c-78", )"
                     "amount: 15: outcome: never sent, the core was not reached (the stop began before it was "
                     "sent); nothing charged"),
            std::string::npos)
      << out;
  charged.get();
  packet.get();
  late.get();
  turbo.get();
}

// ---- In process: a recurrent charge's booking and a reversal at a core that holds them.

class BookingStop : public acqtest::AcqTest {
 protected:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
  };

  void SetUp() override {
    AcqTest::SetUp();
    if (HasFatalFailure()) return;
    testsupport::LogPath();
    osmp::Init(lookup_);
    web::HttpClientOptions patient;
    patient.total_timeout = 60s;
    core::internal::SetClientOptions(patient);
    core_.SetHandler([gate = gate_](web::ResponseWriter& w, web::Request& r) {
      if (r.Path() == "/api/tariffing/payments") {
        std::unique_lock lock(gate->mu);
        ++gate->arrived;
        gate->cv.notify_all();
        gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
      }
      w.Write("{}");
    });
  }
  void TearDown() override {
    Open();
    common::bookingDrain().Reopen();
    common::stopDeadline().Reset();
    AcqTest::TearDown();
  }
  bool WaitArrived() {
    std::unique_lock lock(gate_->mu);
    return gate_->cv.wait_for(lock, 30s, [&] { return gate_->arrived > 0; });
  }
  void Open() {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

struct CutRow {
  const char* name;
  // Makes what the step books; returns the order's id.
  std::function<int64_t()> arrange;
  std::function<void(int64_t)> run;
  // The line of the stop that cuts it, as the log file writes it.
  std::function<std::string(int64_t)> line;
};

TEST_F(BookingStop, ABookingAtTheCoreIsWaitedForAndNamed) {
  const CutRow rows[] = {
      {"recurrent card charge",
       [this] {
         AddBinding(10, 42, 300, 200, "9001", "Tinkoff", acqtest::kTinkoffID);
         NextOrderID(41);
         bank_.Enqueue(support::Reply::Json(R"({"Success":true,"PaymentId":"700"})"));
         bank_.Enqueue(support::Reply::Json(R"({"Success":true,"Status":"CONFIRMED"})"));
         return int64_t{41};
       },
       [this](int64_t) {
         EXPECT_TRUE(paymentsystems::TinkoffRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Tinkoff")));
       },
       [](int64_t id) {
         return "Booking cut by the stop, order id: " + std::to_string(id) +
                R"(, order name: \"Tinkoff\", transaction id: \"Tinkoff:700\": outcome: unknown (no answer before the stop))";
       }},
      {"reversal of a booked terminal order",
       [this] {
         const int64_t id = AddOrder(8002, 100, "reversed-cut", 1, "UzumBankUZ", 60, 0);
         tdb().Exec("UPDATE payment_orders SET extended_id = 'core_accepted' WHERE id = " + std::to_string(id));
         return id;
       },
       [this](int64_t id) {
         auto order = lookup_->SelectPaymentOrder(std::to_string(id));
         ASSERT_TRUE(order);
         EXPECT_EQ(osmp::reverseBookedOrder(*order, "Canceled payment from test"), osmp::ReversalOutcome::Reversed);
       },
       [](int64_t id) {
         // What the settlement sets `extended_id` back to.
         return "Reversal cut by the stop, order id: " + std::to_string(id) +
                R"(, order name: \"UzumBankUZ\", transaction id: \"reversed-cut\", extended id before: 'core_accepted': )"
                "outcome: unknown (no answer before the stop)";
       }},
  };
  for (const CutRow& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(gate_->mu);
      gate_->arrived = 0;
      gate_->open = false;
    }
    common::bookingDrain().Reopen();
    const int64_t id = row.arrange();
    auto step = std::async(std::launch::async, [&] { row.run(id); });
    if (!WaitArrived()) {
      ADD_FAILURE() << "the booking never reached the core";
      Open();
      step.get();
      continue;
    }
    std::stop_source ctx;
    common::WaitGroup wg;
    const auto t0 = Clock::now();
    customerportal::stopServices(ctx, wg, 1s);
    const auto took = Clock::now() - t0;
    // The process would end here; the step that goes on in this test stores its outcome as it
    // would before a stop, and is not what the test looks at.
    common::stopDeadline().Reset();
    Open();
    step.get();
    EXPECT_GE(took, 1s) << "the stop did not wait for the booking at the core";
    const std::string log = testsupport::ReadLog();
    EXPECT_NE(log.find(row.line(id)), std::string::npos) << log;
  }
}

}  // namespace
