// Cancels of the running portal against a core whose answers get lost: a reversal is answered
// done only when the core took it, and one without an answer never reaches the core again.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "terminals/gateway_requests.h"

namespace {

using faults::Portal;

support::SystemParams CKassaParams() {
  return {{"Password", "ckpass"},
          {"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "11"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "0"}};
}

// A core that keeps the amount of every booking it gets and takes each one, except those that
// `fails` answers for: it then answers that status and body (taken or not, the portal cannot tell).
class ScriptedCore {
 public:
  struct Failure {
    int status;
    std::string body;
  };
  // Called under the core's lock with the amount and the number of bookings before it.
  using Script = std::function<std::optional<Failure>(double amount, size_t before)>;

  explicit ScriptedCore(Script fails)
      : systems_(faults::SystemListJson({{"CKassa", CKassaParams()}})), fails_(std::move(fails)) {
    standin_.SetHandler([this](web::ResponseWriter& w, web::Request& r) {
      if (r.Path() == "/api/settings/payment_systems") return w.Write(systems_);
      if (r.Path() != "/api/tariffing/payments") return w.Write("{}");
      const double amount = boost::json::parse(r.Body()).at("payment_incurrency").to_number<double>();
      std::lock_guard lock(mu_);
      const auto failure = fails_(amount, booked_.size());
      booked_.push_back(amount);
      if (failure) {
        w.WriteHeader(failure->status);
        return w.Write(failure->body);
      }
      w.Write("{}");
    });
  }
  ~ScriptedCore() { standin_.Stop(); }

  uint16_t port() const { return standin_.port(); }
  std::vector<double> Booked() {
    std::lock_guard lock(mu_);
    return booked_;
  }

 private:
  std::string systems_;
  Script fails_;
  std::mutex mu_;
  std::vector<double> booked_;
  support::StandIn standin_;
};

// Its answer to the first negative booking is lost: it takes the money back and answers 500.
ScriptedCore::Script LosesFirstReversal() {
  return [lost = false](double amount, size_t) mutable -> std::optional<ScriptedCore::Failure> {
    if (amount >= 0 || lost) return std::nullopt;
    lost = true;
    return ScriptedCore::Failure{500, "<html><body>Internal Server Error</body></html>"};
  };
}

// It refuses the first booking (400) and takes every later one.
ScriptedCore::Script RefusesFirstBooking() {
  return [](double, size_t before) -> std::optional<ScriptedCore::Failure> {
    if (before > 0) return std::nullopt;
    return ScriptedCore::Failure{400, R"({"error":"account blocked"})"};
  };
}

class CancelFaults : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure()) return;
    tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (1001, '')");
    tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (1, 'alice', 1001, 'Customer alice')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (1, 1001)");
  }

  faults::DbAddress Db() {
    const auto& c = tdb().Config();
    return {c.Host, c.Port, c.Username, c.Password, c.Name};
  }

  // The signed CKassa answer to `params`, or "" when none came.
  std::string CKassa(const Portal& portal, const std::string& params) {
    auto res = client_.Do("POST", portal.url() + "/customer_api/callbacks/osmp/ckassa", {},
                          osmptest::CKassaBody(params), {.fresh_connection = true});
    return res && res->status == 200 ? res->body : "";
  }
  static std::string Answer(const std::string& params, const std::string& inner) {
    return osmptest::CKassaAnswer(inner, osmptest::CKassaSign(params));
  }

  web::HttpClient client_{faults::PartnerClientOptions()};
};

// A booked CKassa payment is revoked and the core's answer to the reversal is lost. The partner
// hears an error, and so does its repeat of the revoke: the core gets no second reversal, the
// order is not reported cancelled nor standing, and it waits marked for settlement by hand.
TEST_F(CancelFaults, LostCKassaReversalIsNeitherDoneNorSentAgain) {
  ScriptedCore core(LosesFirstReversal());
  Portal portal(Db(), core.port());
  ASSERT_TRUE(portal.Start());

  const std::string pay = "<act>2</act><account>1001</account><pay_amount>10000</pay_amount><pay_id>p1</pay_id>";
  const std::string revoke = "<act>8</act><pay_id>p1</pay_id>", status = "<act>4</act><pay_id>p1</pay_id>";
  const std::string error = "<err_code>99</err_code><err_text>Internal error</err_text>";
  const std::string paid = CKassa(portal, pay);
  const std::string orderID =
      tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = 'CKassa:p1'").value_or("none");
  ASSERT_EQ(paid, Answer(pay, "<err_code>0</err_code><err_text>Success payment</err_text><reg_id>" + orderID +
                                  "</reg_id>"));
  ASSERT_EQ(core.Booked(), std::vector<double>{100});

  EXPECT_EQ(CKassa(portal, revoke), Answer(revoke, error));
  EXPECT_EQ(CKassa(portal, revoke), Answer(revoke, error));
  EXPECT_EQ(CKassa(portal, status), Answer(status, error));
  EXPECT_EQ(core.Booked(), (std::vector<double>{100, -100}));
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE id = " + orderID),
            "1/reversal_in_doubt");
  EXPECT_NE(portal.Output().find("Reversal outcome unknown, not reversed again until settled by hand, order id: " +
                                 orderID),
            std::string::npos);
}

// The core refuses a CKassa payment, the terminal revokes it ("0 OK", nothing to take back) and
// pays the same pay_id again: never "Success payment" for money the core never held, and nothing
// booked; the order stays cancelled with its refusal mark.
TEST_F(CancelFaults, RefusedAndRevokedCKassaPaymentIsNeverPaid) {
  ScriptedCore core(RefusesFirstBooking());
  Portal portal(Db(), core.port());
  ASSERT_TRUE(portal.Start());

  const std::string pay = "<act>2</act><account>1001</account><pay_amount>10000</pay_amount><pay_id>p2</pay_id>";
  const std::string revoke = "<act>8</act><pay_id>p2</pay_id>", status = "<act>4</act><pay_id>p2</pay_id>";
  const std::string error = "<err_code>99</err_code><err_text>Internal error</err_text>";
  EXPECT_EQ(CKassa(portal, pay), Answer(pay, error));
  EXPECT_EQ(CKassa(portal, revoke), Answer(revoke, "<err_code>0</err_code><err_text>OK</err_text>"));
  EXPECT_EQ(CKassa(portal, pay), Answer(pay, error));
  EXPECT_EQ(CKassa(portal, status), Answer(status, error));
  EXPECT_EQ(core.Booked(), std::vector<double>{100});
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE transaction_id = "
                         "'CKassa:p2'"),
            "3/core_refused");
}

}  // namespace
