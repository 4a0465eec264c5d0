#pragma once
// Partner integrations served the way the portal serves them: the real routing table over a
// socket, the test database behind the handlers and a stand-in for the billing core.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/http/settings.h"
#include "api/fixture.h"
#include "api/http/http.h"
#include "core/internal.h"
#include "support/db_fixture.h"
#include "support/standin.h"

namespace integrationtest {

using apitest::Client;
using apitest::Response;
using support::Reply;

class IntegrationTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    apitest::LogPath();
    core::internal::SetCoreRestApi(core_.url());
    core::internal::SetCoreToken("t");
    server_ = std::make_unique<apitest::Server>(api::routingTable(), /*probes=*/false);
    http::services.db = db_;
    http::settings = http::ReadSettings();
  }
  void TearDown() override { server_.reset(); }

  void Setting(const std::string& name, const std::string& value) {
    tdb().Exec("INSERT INTO kelm5_settings (variable, value) VALUES ('" + name + "', '" + value + "')");
  }
  // A customer with a basic account of the given balance and credit.
  void Customer(int64_t id, int64_t account, double balance, double credit, const std::string& phone = "",
                int juridical = 0) {
    tdb().Exec("INSERT INTO users (id, login, basic_account, mobile_telephone, is_juridical) VALUES (" +
               std::to_string(id) + ", 'u" + std::to_string(id) + "', " + std::to_string(account) + ", '" + phone +
               "', " + std::to_string(juridical) + ")");
    tdb().Exec("INSERT INTO accounts (id, balance, credit) VALUES (" + std::to_string(account) + ", " +
               std::to_string(balance) + ", " + std::to_string(credit) + ")");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + std::to_string(id) + ", " +
               std::to_string(account) + ")");
  }

  Response Do(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
              const std::string& body = "") {
    return Client(server_->port()).Do(method, target, headers, body);
  }

  support::StandIn core_;
  std::unique_ptr<apitest::Server> server_;
};

}  // namespace integrationtest
