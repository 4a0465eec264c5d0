#pragma once
// Terminal-protocol fixture: the test database behind osmp::services, a stand-in core, and the
// payment-system list the handlers read.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/internal.h"
#include "core/list_queue.h"
#include "db/mysqldb/mysqldb.h"
#include "terminals/lookup_db.h"
#include "payments/terminals/common.h"
#include "support/db_fixture.h"
#include "support/payment_systems.h"
#include "support/standin.h"
#include "web/http.h"

namespace osmptest {

using Params = support::SystemParams;
using support::SetSystems;
using support::System;

// The standard QIWI settings of the tests.
inline Params QiwiParams() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "3"}};
}

// A GET request as the router hands it to the handler.
inline web::Request Get(const std::string& target) {
  return web::Request("GET", target, {}, "", "127.0.0.1:40000");
}

class OsmpTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure()) return;
    lookup_ = OpenLookupDB(tdb().Config());
    ASSERT_TRUE(lookup_);
    osmp::Init(lookup_);
    core::internal::SetCoreRestApi(core_.url() + "/api");
  }
  void TearDown() override { osmp::services.db.reset(); }

  // A customer holding `account` (also its basic account), with the given login and external id.
  void AddCustomer(int64_t uid, int64_t account, const std::string& login, const std::string& externalID = "") {
    tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (" + std::to_string(account) + ", '" + externalID + "')");
    tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (" + std::to_string(uid) + ", '" + login +
               "', " + std::to_string(account) + ", 'Customer " + login + "')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + std::to_string(uid) + ", " +
               std::to_string(account) + ")");
  }

  std::string Count(const std::string& where = "1") {
    return tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE " + where).value_or("?");
  }

  // What `call` returns while every insert into payment_orders fails; the duplicate test
  // (a select) still works.
  template <class F>
  auto WithInsertsRefused(F call) {
    tdb().Exec("CREATE TRIGGER payment_orders_refuse BEFORE INSERT ON payment_orders FOR EACH ROW "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'");
    auto out = call();
    tdb().Exec("DROP TRIGGER payment_orders_refuse");
    return out;
  }

  // A core that takes its time with every answer, which widens any race.
  void SlowCore() {
    auto r = support::Reply::Text("");
    r.delay = std::chrono::milliseconds(20);
    core_.SetDefault(r);
  }

  // The answers of `n` calls released at the same moment, in call order.
  template <class F>
  static std::vector<std::string> AllAtOnce(int n, F call) {
    std::vector<std::string> bodies(n);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        bodies[i] = call();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    return bodies;
  }

  std::shared_ptr<LookupDB> lookup_;
  support::StandIn core_;
};

}  // namespace osmptest
