// The README's look at the core's rows of a part of a cent that 8a75702 settled as not in the
// core, where more than one order may have made a row: an order the customer opened and left
// beside a paid one reads just as two payments do, so the row goes to the bank's statement before
// any order is named or anything taken back. Each shape settled as the look says, with the
// statement the bank gives, then every customer back from the bank: each payment booked once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "faults/half_cent_look.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "web/http_client.h"

namespace {

using namespace std::chrono_literals;

int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count(); }

// A billing core that keeps every booking it got, and holds its answers while told to.
class KeepingCore {
 public:
  explicit KeepingCore(std::string systems) : systems_(std::move(systems)) {
    core_.SetHandler([this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); });
  }
  ~KeepingCore() {
    Release();
    core_.Stop();
  }
  uint16_t port() const { return core_.port(); }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  size_t Arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // Its bookings since the last call, into the billing's table.
  void Publish(testsupport::TestDatabase& db) {
    std::lock_guard lock(mu_);
    for (; published_ < kept_.size(); ++published_) db.Exec(kept_[published_]);
  }

 private:
  void Serve(web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/settings/payment_systems") {
      w.Write(systems_);
      return;
    }
    if (r.Path() == "/api/tariffing/payments") {
      const auto v = boost::json::parse(r.Body()).as_object();
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.wait(lock, [&] { return !held_; });
      kept_.push_back(fmt::format(
          "INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES ({}, {}, {}, "
          "{})",
          v.at("account_id").to_number<int64_t>(), v.at("actual_date").to_number<int64_t>(),
          common::json::FormatDouble(v.at("payment_incurrency").to_number<double>()), v.at("method").to_number<int64_t>()));
    }
    w.Write("{}");
  }

  const std::string systems_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t arrived_ = 0, published_ = 0;
  std::vector<std::string> kept_;
  support::StandIn core_;  // last: its handlers end before the rest goes
};

class HalfCentStatement : public testsupport::DbTest {};

// Each shape's account: its orders as that version and its README's settlement left them, the
// core's rows, and the bank's statement.
TEST_F(HalfCentStatement, ARowTwoOrdersFitIsSettledByTheBanksStatement) {
  constexpr int64_t kAlfa = 7, kMethod = 14;
  const int64_t now = Now(), firstStart = now - 5 * 86400, stop = now - 60;
  // Past the checker's age, except where a shape wants the checker to book.
  const int64_t old = now - 80 * 3600, young = now - 3 * 3600;
  auto sent = [](double amount) { return amount - 2.5 / 100 * amount; };  // that version's call
  auto named = [](double amount) {
    const int64_t h = common::money::ToHundredthsRounded(amount);
    return fmt::format("{}.{:02}", h / 100, h % 100);
  };
  auto order = [&](int64_t account, int64_t created, double amount, int state) {
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                           "transaction_id, personal_account_id, amount, iso_currency_code, state, extended_id) "
                           "VALUES ({}, {}, 'alfabank', 'alfa-{}-{}', {}, {}, 643, {}, '')",
                           created, kAlfa, account, created, account, common::json::FormatDouble(amount), state));
    return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
  };
  auto inCore = [&](int64_t account, int64_t date, double amount) {
    tdb().Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                           "VALUES ({}, {}, {}, {})",
                           account, date, common::json::FormatDouble(amount), kMethod));
  };
  // Booked again since by this version: named and in the core, once more.
  auto bookedAgain = [&](const std::string& id, int64_t account, int64_t date, double amount) {
    tdb().Exec(fmt::format("UPDATE payment_orders SET booking_amount = {}, booking_method = {}, booking_date = {} "
                           "WHERE id = {}",
                           named(sent(amount)), kMethod, date, id));
    inCore(account, date, std::stod(named(sent(amount))));
  };
  struct Shape {
    const char* what;
    int64_t account;
    int payments;  // that the bank took
    std::vector<std::string> orders = {}, paid = {};
  };
  std::vector<Shape> shapes = {
      {"an order left on the bank's page beside a paid one booked again, 81", 8201, 1},
      {"an order left on the bank's page beside a paid one booked again, 58.5", 8202, 1},
      {"two payments: one still waiting, one booked again since", 8203, 2},
      {"a waiting order beside one booked again of another amount", 8204, 2},
      {"two waiting orders, the later one paid", 8205, 1},
      {"two waiting orders, both paid", 8206, 2},
      {"a waiting order the checker books while the look is read", 8207, 1},
  };
  for (Shape& s : shapes) {
    tdb().Exec(fmt::format("INSERT INTO accounts (id, external_id) VALUES ({}, '')", s.account));
    tdb().Exec(fmt::format("INSERT INTO users (id, login, basic_account, full_name) VALUES ({0}, 'payer{0}', {0}, "
                           "'Payer')",
                           s.account));
    tdb().Exec(fmt::format("INSERT INTO users_accounts (uid, account_id) VALUES ({0}, {0})", s.account));
  }
  for (Shape& s : shapes) {
    const int64_t a = s.account;
    auto& o = s.orders;
    switch (a) {
      case 8201:
      case 8202: {
        const double amount = a == 8201 ? 81 : 58.5;
        o.push_back(order(a, old, amount, 2));  // left on the bank's page
        o.push_back(order(a, old + 100, amount, 1));
        inCore(a, old + 200, sent(amount));  // its call, named 8a75702's way and cleared
        bookedAgain(o[1], a, old + 4000, amount);
        s.paid = {o[1]};
        break;
      }
      case 8203:
        o.push_back(order(a, old, 81, 2));
        inCore(a, old + 50, sent(81));
        o.push_back(order(a, old + 20, 81, 1));  // paid later, booked once by this version
        bookedAgain(o[1], a, old + 4000, 81);
        s.paid = {o[0], o[1]};
        break;
      case 8204:
        o.push_back(order(a, old, 81, 2));
        inCore(a, old + 50, sent(81));
        o.push_back(order(a, old + 20, 58.5, 1));
        inCore(a, old + 200, sent(58.5));
        bookedAgain(o[1], a, old + 4000, 58.5);
        s.paid = {o[0], o[1]};
        break;
      case 8205:
        o.push_back(order(a, old, 81, 2));  // left on the bank's page
        o.push_back(order(a, old + 10, 81, 2));
        inCore(a, old + 50, sent(81));
        s.paid = {o[1]};
        break;
      case 8206:
        o.push_back(order(a, old, 81, 2));
        o.push_back(order(a, old + 10, 81, 2));
        inCore(a, old + 50, sent(81));
        inCore(a, old + 70, sent(81));
        s.paid = {o[0], o[1]};
        break;
      case 8207:
        o.push_back(order(a, young, 81, 2));
        inCore(a, young + 10, sent(81));
        s.paid = {o[0]};
        break;
    }
  }
  std::set<std::string> paid;
  for (const Shape& s : shapes) paid.insert(s.paid.begin(), s.paid.end());

  // The bank: paid where its statement says so, declined otherwise.
  support::StandIn bank;
  bank.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
    w.Write(fmt::format(R"({{"errorCode":"0","orderStatus":{}}})", paid.contains(r.QueryValue("orderNumber")) ? 2 : 6));
  });
  KeepingCore core(faults::SystemListJson({{"Alfabank",
                                            {{"Test mode(yes,no)", "no"},
                                             {"API URL", bank.url()},
                                             {"Username", "alfa"},
                                             {"Password", "alfa-pass"},
                                             {"Internal currency ID", "643"},
                                             {"Payment method ID", std::to_string(kMethod)},
                                             {"Turn on inet after payment(1,0)", "1"},
                                             {"Payment fees(Percent)", "2.5"}}}}));
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.Set("payment_orders_checker_delay", "1");
  core.Hold();
  ASSERT_TRUE(portal.Start());
  // The checker's booking of the young paid order stays between its writes while the look is read.
  ASSERT_TRUE(support::WaitUntil([&] { return core.Arrived() == 1; }, 300s)) << portal.Log();

  faults::HalfCentLook look(tdb(), fmt::format("SELECT {} AS type, 2.5 AS fee", kAlfa), firstStart, stop);
  faults::HalfCentLook::Statement statement;
  for (const Shape& s : shapes) statement.insert(statement.end(), s.paid.begin(), s.paid.end());
  look.SettleAll(statement, [&](const std::string& id) {
    core.Release();
    // The portal's own write after the core's answer.
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          return tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE id = " + id +
                              " AND state = 2 AND extended_id LIKE 'booking_pending:%'") == "0";
        },
        120s))
        << "order " << id << " still being booked";
  });

  // Every customer back from the bank.
  web::HttpClient client(faults::PartnerClientOptions());
  for (const Shape& s : shapes)
    for (const std::string& id : s.orders)
      (void)client.Do("GET", portal.url() + "/customer_api/callbacks/alfabank?OrderId=" + id, {}, {});
  core.Publish(tdb());
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    const std::string account = std::to_string(s.account);
    EXPECT_EQ(tdb().Scalar("SELECT CAST(COALESCE(SUM(SIGN(payment_incurrency)), 0) AS SIGNED) FROM "
                           "payment_transactions WHERE account_id = " + account),
              std::to_string(s.payments));
    for (const std::string& id : s.orders) {
      const bool took = std::find(s.paid.begin(), s.paid.end(), id) != s.paid.end();
      EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), took ? "1" : "0")
          << "order " << id << (took ? ", paid," : ", never paid,") << " reads otherwise";
    }
  }
}

}  // namespace
