#pragma once
// Terminal-protocol fixture: the test database behind osmp::services, a stand-in core, and the
// payment-system list the handlers read.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/internal.h"
#include "core/list_queue.h"
#include "db/mysqldb/mysqldb.h"
#include "osmp/lookup_db.h"
#include "services/payments/osmp/common.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "web/http.h"

namespace osmptest {

using Params = std::vector<std::pair<std::string, std::string>>;

// One enabled group-0 payment system.
inline core::PaymentSystem System(const std::string& name, const Params& params, int64_t id = 7) {
  core::PaymentSystem ps;
  ps.ID = id;
  ps.Name = name;
  ps.Data.push_back({1, id, "yes", "Enabled", ""});
  for (const auto& [label, value] : params) ps.Data.push_back({0, id, value, label, ""});
  return ps;
}

inline void SetSystems(std::vector<core::PaymentSystem> list) {
  core::internal::SetPaymentSystems(std::make_shared<const core::PaymentSystemList>(std::move(list)));
}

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
    osmp::services.db = lookup_;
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

  std::shared_ptr<LookupDB> lookup_;
  support::StandIn core_;
};

}  // namespace osmptest
