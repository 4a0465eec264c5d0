#pragma once
// Self-service handlers called the way the gate hands them a request: the session's customer
// read from the test database, the handlers' database handle on that database and a stand-in
// for the billing core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/fixture.h"
#include "api/http/http.h"
#include "common/json.h"
#include "core/internal.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "web/http.h"

namespace selfservice {

using support::Reply;

// {"error":msg} as SendBadRequest writes it.
inline std::string Err(const std::string& msg) { return "{\"error\":\"" + msg + "\"}\n"; }
inline const std::string kOK = "{\"result\":\"OK\"}\n";

struct AccountRow {
  int64_t id;
  double balance = 0;
  double credit = 0;
  int int_status = 1;
};

using Handler = void (*)(web::ResponseWriter&, web::Request&);

class SelfServiceTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    apitest::LogPath();
    http::services.db = db_;
    core::internal::SetCoreRestApi(core_.url());
    core::internal::SetCoreToken("core-t0ken");
  }
  void TearDown() override {
    http::services = {};
    core::internal::SetCoreToken("");
  }

  static std::string N(double v) { return common::json::FormatDouble(v); }
  static std::string N(int64_t v) { return std::to_string(v); }

  // A customer with its accounts (the first is the basic one) and groups.
  void AddCustomer(int64_t uid, const std::vector<AccountRow>& accounts, const std::vector<int64_t>& groups = {},
                   const std::string& extra = "") {
    for (const auto& a : accounts)
      tdb().Exec("INSERT INTO accounts (id, balance, credit, int_status) VALUES (" + N(a.id) + ", " + N(a.balance) +
                 ", " + N(a.credit) + ", " + std::to_string(a.int_status) + ")");
    tdb().Exec("INSERT INTO users (id, login, password, full_name, email, mobile_telephone, actual_address, "
               "basic_account) VALUES (" + N(uid) + ", 'user" + N(uid) + "', 'pw" + N(uid) + "', 'Name " + N(uid) +
               "', 'u" + N(uid) + "@example.net', '+100" + N(uid) + "', 'Street " + N(uid) + "', " +
               N(accounts.empty() ? int64_t{0} : accounts[0].id) + ")");
    for (const auto& a : accounts)
      tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + N(uid) + ", " + N(a.id) + ")");
    for (int64_t g : groups)
      tdb().Exec("INSERT INTO users_groups_link (user_id, group_id) VALUES (" + N(uid) + ", " + N(g) + ")");
  }

  void Setting(const std::string& name, const std::string& value) {
    tdb().Exec("INSERT INTO kelm5_settings (variable, value) VALUES ('" + name + "', '" + value + "')");
  }

  // The customer as a login stores it in the session.
  std::shared_ptr<const domain::User> Session(int64_t uid) {
    auto u = db().FindUserViaID(uid);
    EXPECT_TRUE(u) << (u ? "" : u.error().message);
    return std::make_shared<const domain::User>(u ? *u : domain::User{});
  }

  static web::ResponseWriter Call(Handler h, std::shared_ptr<const domain::User> user, const std::string& target,
                                  const std::string& body = "", const std::string& method = "GET") {
    web::Request r(method, target, {}, body, "127.0.0.1:40000");
    r.SetValue(http::kSessionKey, std::move(user));
    web::ResponseWriter w;
    h(w, r);
    return w;
  }

  support::StandIn core_;
};

}  // namespace selfservice
