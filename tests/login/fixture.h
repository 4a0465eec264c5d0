#pragma once
// Logins served the way the portal serves them: the real routing table over a socket, the
// test database behind the handlers and a stand-in for the billing core.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/http/settings.h"
#include "api/fixture.h"
#include "api/http/login.h"
#include "api/http/password_guard.h"
#include "caches/captive/captive.h"
#include "common/json.h"
#include "core/internal.h"
#include "support/db_fixture.h"
#include "support/standin.h"
#include "web/request_helpers.h"

namespace logintest {

inline constexpr const char* kCoreToken = "core-t0ken";

using apitest::Client;
using apitest::LogCapture;
using apitest::Response;
using support::Reply;

// {"error":msg} as SendBadRequest writes it.
inline std::string Err(const std::string& msg) { return "{\"error\":\"" + msg + "\"}\n"; }

class LoginTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    core::internal::SetCoreRestApi(core_.url());
    core::internal::SetCoreToken(kCoreToken);
    // The sweeper stays out of the way: its own tests are in tests/captive.
    captive::internal::SetSweepInterval(std::chrono::hours(1));
    ResetRegistry();
    // Tests fail many logins from one address: the bound on that has tests of its own.
    http::internal::SetLoginFailureRate(1'000'000, std::chrono::milliseconds(1));
    StartServer();
    http::settings = http::ReadSettings();
  }
  // Empty registries; returns once the sweep that Init runs at once is over, so that it
  // cannot meet what a test stores.
  void ResetRegistry() {
    const uint64_t before = captive::internal::SweepCount();
    captive::Init(db_);
    for (int i = 0; i < 500 && captive::internal::SweepCount() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    server_.reset();
    core::internal::SetCoreToken("");
  }

  // Serves the portal's table, built with the three login switches as given (nullptr: unset),
  // plus a gated route that tells whose session a request carries.
  void StartServer(const char* viaLogin = "yes", const char* viaPhone = "yes", const char* viaHotspot = "yes") {
    server_.reset();
    std::vector<api::Route> table;
    {
      apitest::ScopedEnv a("is_login_via_login", viaLogin), b("is_login_via_phone", viaPhone),
          c("is_login_via_hotspot", viaHotspot);
      table = api::routingTable();
    }
    table.push_back({api::RouteGroup::protectedRoute, "/whoami", {"GET"}, "whoami",
                     [](web::ResponseWriter& w, web::Request& r) {
                       auto u = http::SessionUser(r);
                       w.Write(std::to_string(u->ID) + "|" + u->Login + "|" + u->Full_name);
                     }});
    server_ = std::make_unique<apitest::Server>(table, /*probes=*/false);
    http::services.db = db_;
  }

  Response Post(const std::string& path, const std::string& body, const std::vector<std::string>& headers = {}) {
    return Client(server_->port()).Do("POST", "/customer_api" + path, headers, body);
  }
  Response Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return Client(server_->port()).Do("GET", "/customer_api" + path, headers);
  }

  // "id|login|full name" of the session's customer; "" when the gate refuses the id.
  std::string WhoAmI(const std::string& sid) {
    auto res = Get("/auth/whoami", {"Cookie: sid_customer=" + sid});
    return res.status == 200 ? res.body : "";
  }

  // The session id of a login answer, checked against its cookie.
  static std::string Sid(const Response& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    static const std::regex body(R"re(^\{"sid_customer":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\}\n$)re");
    std::smatch m;
    if (!std::regex_match(res.body, m, body)) {
      ADD_FAILURE() << "login answer: " << res.body;
      return "";
    }
    std::string sid = m[1];
    EXPECT_TRUE(res.headers.Get("Set-Cookie").starts_with("sid_customer=" + sid + "; Expires="))
        << res.headers.Get("Set-Cookie");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    return sid;
  }

  void AddUser(int64_t id, const std::string& login, const std::string& password, const std::string& phone = "",
               int64_t basicAccount = 0, int encrypted = 0) {
    tdb().Exec("INSERT INTO users (id, login, password, encrypted, basic_account, full_name, mobile_telephone) "
               "VALUES (" + std::to_string(id) + ", '" + login + "', '" + password + "', " + std::to_string(encrypted) +
               ", " + std::to_string(basicAccount) + ", 'Name " + login + "', '" + phone + "')");
  }
  void AddHotspotLink(int64_t linkId, int64_t userId, const std::string& login, const std::string& password) {
    tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (" + std::to_string(linkId) + ", " +
               std::to_string(userId) + ", 1)");
    tdb().Exec("INSERT INTO hotspot_service_links (id, login, password) VALUES (" + std::to_string(linkId) + ", '" +
               login + "', '" + password + "')");
  }

  std::unique_ptr<apitest::Server> server_;
  support::StandIn core_;
};

// A hotspot user's JSON as the core receives it, with the time replaced by "<now>" once it is
// checked to be an RFC 3339 time.
inline std::string MaskTime(std::string body) {
  static const std::regex time(
      R"re("last_update_on_portal":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")re");
  return std::regex_replace(body, time, "\"last_update_on_portal\":\"<now>\"");
}

inline std::string HotspotJson(int64_t tariff, const std::string& login, const std::string& password,
                               const std::string& key, const std::string& ip) {
  return "{\"captive_tariff_id\":" + std::to_string(tariff) + ",\"login\":\"" + login + "\",\"password\":\"" +
         password + "\",\"key\":\"" + key + "\",\"ip_address\":\"" + ip +
         "\",\"last_update_on_portal\":\"<now>\",\"is_card_user\":false,\"SmsSended\":false}";
}

// The process's time zone for one scope; the core writes times in it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    old_ ? ::setenv("TZ", old_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// True when `t` lies within a few seconds before now.
inline bool Recent(std::chrono::system_clock::time_point t) {
  auto age = std::chrono::system_clock::now() - t;
  return age >= std::chrono::seconds(0) && age < std::chrono::seconds(10);
}

}  // namespace logintest
