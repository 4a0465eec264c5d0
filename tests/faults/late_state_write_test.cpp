// The state write after an accepted booking whose first try reaches the server late: its answer
// lost, its ending kept from the server by the link, it lands after the partner's confirm,
// reverse or cancel has moved the order on. It changes nothing: the row, the status and a
// repeated reverse or cancel answer as before it landed, and the core reverses the booking once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/drain.h"
#include "faults/held_link.h"
#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;
using namespace std::chrono_literals;

// Only the write of an order's whole outcome sets its transaction time (the take and the
// reversal's moves set the state and extended id alone).
constexpr const char* kOutcomeWrite = "transaction_time = ";

Params CyberplatParams() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "2.5"}};
}

// One partner's calls as the test uses them.
struct Partner {
  const char* orderName;
  std::function<Answer(const std::string& op, const std::string& txn)> call;
  std::function<bool(const Answer&)> ok;            // a step done (paid, confirmed, reversed, cancelled)
  std::function<bool(const Answer&)> alreadyUndone;  // a reverse or cancel refused as done before
  const char* undo;                                   // "reverse" or "cancel"
};

Answer UzumOp(const std::string& op, const std::string& txn) {
  const std::string body = op == "create" ? R"({"serviceId":5,"timestamp":1709276400123,"transId":")" + txn +
                                                R"(","params":{"account":1001},"amount":10000})"
                                          : R"({"serviceId":5,"timestamp":1,"transId":")" + txn + R"("})";
  return UzumCall(op, body);
}

Answer CyberplatOp(const std::string& op, const std::string& txn) {
  web::ResponseWriter w;
  web::Request r = Get("/customer_api/callbacks/osmp/cyberplat?action=" + op + "&receipt=" + txn +
                       (op == "payment" ? "&amount=100&number=1001" : ""));
  osmp::CyberplatPush(w, r);
  return {w.Status(), w.Body()};
}

const Partner kUzum{"UzumBankUZ", UzumOp,
                    [](const Answer& a) {
                      return a.status == 200 && (a.body.find(R"("status":"CREATED")") != std::string::npos ||
                                                 a.body.find(R"("status":"CONFIRMED")") != std::string::npos ||
                                                 a.body.find(R"("status":"REVERSED")") != std::string::npos);
                    },
                    [](const Answer& a) { return a.status == 400 && a.body.find(R"("errorCode":"10009")") != std::string::npos; },
                    "reverse"};
const Partner kCyberplat{"Cyberplat", CyberplatOp,
                         [](const Answer& a) { return a.body.find("<code>0</code><message>Ok</message>") != std::string::npos; },
                         [](const Answer& a) { return a.body.find("<code>7</code>") != std::string::npos; }, "cancel"};

class LateStateWrite : public OsmpTest {
 protected:
  void SetUp() override {
    // The portal gives up on an answer after 2 s: the held try is lost at once, and the next one stores.
    mysqldb::SessionTimeouts quick;
    quick.read = 2;
    mysqldb::SetSessionTimeouts(quick);
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("UzumBankUZ", UzumCreate().settings), System("Cyberplat", CyberplatParams())});
    AddCustomer(1, 1001, "alice");
  }
  void TearDown() override {
    OsmpTest::TearDown();
    relayed_.reset();
    link_.reset();
    mysqldb::SetSessionTimeouts({});
  }

  // The portal's database, reached through a link of its own from now on.
  void Relay() {
    relayed_.reset();
    link_ = std::make_unique<faults::HeldLink>(static_cast<uint16_t>(std::stoi(tdb().Config().Port)));
    mysqldb::DBConfig config = tdb().Config();
    config.Host = "127.0.0.1";
    config.Port = link_->portText();
    relayed_ = OpenLookupDB(config);
    ASSERT_TRUE(relayed_);
    osmp::Init(relayed_);
  }

  std::string Row(const Partner& p, const std::string& txn) {
    return tdb()
        .Scalar(std::string("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE payment_system_name = '") +
                p.orderName + "' AND transaction_id = '" + p.orderName + ":" + txn + "'")
        .value_or("none");
  }

  // The money calls the core got, as signed amounts in order.
  std::vector<double> MoneyCalls() {
    std::vector<double> out;
    for (const auto& r : core_.requests())
      if (r.path == "/api/tariffing/payments")
        out.push_back(boost::json::parse(r.body).at("payment_incurrency").to_number<double>());
    return out;
  }

  std::unique_ptr<faults::HeldLink> link_;
  std::shared_ptr<LookupDB> relayed_;
};

TEST_F(LateStateWrite, ChangesNothingAfterTheOrderMovedOn) {
  const struct {
    const char* name;
    const Partner& partner;
    const char* pay;
    std::vector<std::string> before;  // the partner's steps between the answer and the landing
  } cases[] = {
      {"after a confirm", kUzum, "create", {"status", "confirm"}},
      {"after a reverse", kUzum, "create", {"status", "reverse"}},
      {"after a confirm and a reverse", kUzum, "create", {"confirm", "reverse"}},
      {"after a cancel", kCyberplat, "payment", {"cancel"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Partner& p = c.partner;
    const std::string txn = "late-" + std::to_string(n++);
    core_.ClearRequests();
    Relay();
    if (HasFatalFailure()) return;
    link_->Arm(kOutcomeWrite);
    const Answer paid = p.call(c.pay, txn);
    EXPECT_TRUE(p.ok(paid)) << paid.body;
    // The write's first try is held on the link; a later try stored the outcome.
    ASSERT_TRUE(link_->WaitHeld(0ms));
    EXPECT_NE(link_->Held().find("UPDATE payment_orders"), std::string::npos) << link_->Held();
    bool undone = false;
    for (const std::string& step : c.before) {
      const Answer a = p.call(step, txn);
      EXPECT_TRUE(p.ok(a)) << step << ": " << a.body;
      undone = undone || step == p.undo;
    }
    const std::string row = Row(p, txn);
    const Answer status = p.call("status", txn);

    link_->Release();
    ASSERT_TRUE(link_->WaitLanded(30s));
    EXPECT_EQ(Row(p, txn), row);
    const Answer later = p.call("status", txn);
    EXPECT_EQ(later.status, status.status);
    EXPECT_EQ(later.body, status.body);
    if (!undone) {
      const Answer a = p.call(p.undo, txn);
      EXPECT_TRUE(p.ok(a)) << a.body;
    }
    const Answer again = p.call(p.undo, txn);
    EXPECT_TRUE(p.alreadyUndone(again)) << again.body;
    // One booking and one reversal of it.
    const std::vector<double> money = MoneyCalls();
    EXPECT_EQ(money.size(), 2u);
    if (money.size() >= 2) {
      EXPECT_GT(money[0], 0);
      EXPECT_DOUBLE_EQ(money[1], -money[0]);
    }
  }
}

// Through the running portal: the link holds the write past its whole bound, so the bank is told
// CREATED with the state not stored; its status stores it, and the bank confirms and reverses
// before the held write lands.
TEST(LateStateWriteRun, HeldPastItsBoundLandsAfterTheReverse) {
  constexpr int64_t kAccount = 8972;
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  faults::DbAddress db = mariadb.CreateDatabase("faults_late_state_write");
  ASSERT_TRUE(mariadb.Sql("INSERT INTO accounts (id, external_id) VALUES (8972, ''); INSERT INTO users (id, login, "
                          "basic_account, full_name) VALUES (972, 'payer', 8972, 'Payer'); INSERT INTO "
                          "users_accounts (uid, account_id) VALUES (972, 8972);",
                          db.name));
  faults::HeldLink link(static_cast<uint16_t>(std::stoi(db.port)));
  db.port = link.portText();
  faults::BookingCore core(SIZE_MAX, faults::SystemListJson({{"UzumBankUZ", UzumCreate().settings}}));
  faults::Portal portal(db, core.port());
  ASSERT_TRUE(portal.Start());

  web::HttpClient client(faults::PartnerClientOptions());
  auto call = [&](const std::string& op, const std::string& body) -> Answer {
    web::Headers h;
    h.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
    h.Set("Content-Type", "application/json");
    auto res = client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/uzumbankuz/" + op, h, body,
                         {.fresh_connection = true});
    if (!res) return {};
    return {res->status, res->body};
  };
  const std::string ask = R"({"serviceId":1,"timestamp":1765846000000,"transId":"held"})";
  auto has = [](const Answer& a, const char* text) { return a.body.find(text) != std::string::npos; };

  link.Arm(kOutcomeWrite);
  const Answer created = call("create", R"({"serviceId":1,"timestamp":1765846000000,"transId":"held",)"
                                        R"("params":{"account":8972},"amount":10000})");
  EXPECT_TRUE(has(created, R"("status":"CREATED")")) << created.body;
  ASSERT_TRUE(link.WaitHeld(0ms)) << portal.Output();
  EXPECT_NE(portal.Output().find("outcome: accepted by core, state not stored"), std::string::npos) << portal.Output();
  EXPECT_TRUE(has(call("status", ask), R"("status":"CREATED")"));
  EXPECT_TRUE(has(call("confirm", ask), R"("status":"CONFIRMED")"));
  EXPECT_TRUE(has(call("reverse", ask), R"("status":"REVERSED")"));
  const std::string reversedStatus = call("status", ask).body;
  EXPECT_NE(reversedStatus.find(R"("status":"REVERSED")"), std::string::npos) << reversedStatus;
  // The portal tried to end the held write on the server, and could not.
  EXPECT_TRUE(support::WaitUntil([&] { return link.KillsKept() > 0; }, 60s)) << portal.Output();

  link.Release();
  ASSERT_TRUE(link.WaitLanded(60s)) << portal.Output();
  EXPECT_EQ(mariadb.Sql("SELECT CONCAT(state, '/', extended_id) FROM payment_orders", db.name),
            std::optional<std::string>("3/core_accepted\n"));
  EXPECT_EQ(call("status", ask).body, reversedStatus);
  const Answer again = call("reverse", ask);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_TRUE(has(again, R"("errorCode":"10009")")) << again.body;
  // One booking and one reversal.
  EXPECT_EQ(core.Booked(kAccount), 2);
}

}  // namespace
