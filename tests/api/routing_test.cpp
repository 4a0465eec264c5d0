// The routing table served through a real socket.
#include <memory>

#include "fixture.h"
#include "support/db_fixture.h"

namespace {

using apitest::Client;
using apitest::LogCapture;

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;
  const char* logPrefix;  // the one log line the request writes ("" for none)
};

void CheckCases(uint16_t port, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    LogCapture log;
    Client client(port);
    auto res = client.Do(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    auto msgs = log.Messages();
    if (std::string(c.logPrefix).empty()) {
      EXPECT_TRUE(msgs.empty()) << msgs.front();
    } else {
      ASSERT_FALSE(msgs.empty());
      EXPECT_TRUE(msgs.front().starts_with(c.logPrefix)) << msgs.front();
    }
  }
}

// The table as the portal builds it today, handlers that are not built left out.
TEST(RoutingTable, BuiltRoutesAndFallbacks) {
  apitest::Server server(api::routingTable(), /*probes=*/false);
  CheckCases(server.port(), {
      {"GET", "/customer_api/", 200, "{}\n", "Request ip: \"127.0.0.1:"},
      {"GET", "/customer_api/is_logged", 200, "{}\n", "Request ip: \"127.0.0.1:"},
      {"GET", "/customer_api", 200, "", "Request error: not found, ip: \"127.0.0.1:"},
      {"GET", "/nothing/here", 200, "", "Request error: not found, ip: \"127.0.0.1:"},
      // Not a route: the gate does not run, so no 401.
      {"GET", "/customer_api/auth/no_such_route", 200, "", "Request error: not found, ip: "},
      // HEAD is not taken for GET; a route that names methods refuses OPTIONS.
      {"HEAD", "/customer_api/", 200, "", "Request error: not allowed, ip: \"127.0.0.1:"},
      {"OPTIONS", "/customer_api/server_stat", 200, "", "Request error: not allowed, ip: "},
      {"POST", "/customer_api/is_logged", 200, "", "Request error: not allowed, ip: "},
      // Clean-path redirects run before anything is logged.
      {"GET", "/customer_api//is_logged?a=1&b=x%20y", 301, "", ""},
      {"GET", "/customer_api/./sms/../is_logged", 301, "", ""},
  });
}

TEST(RoutingTable, NotFoundLineCarriesMethodAndUri) {
  apitest::Server server(api::routingTable(), false);
  LogCapture log;
  Client(server.port()).Do("DELETE", "/customer_api/x?y=1");
  auto lines = log.With("Request error: not found");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(R"(, method: DELETE, url: "/customer_api/x?y=1")")) << lines[0];
  EXPECT_TRUE(log.With("Request ip: ").empty());
}

TEST(RoutingTable, DoubleSlashRedirectKeepsTheQuery) {
  apitest::Server server(api::routingTable(), false);
  auto res = Client(server.port()).Do("GET", "/customer_api//is_logged?a=1&b=x%20y");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.headers.Get("Location"), "/customer_api/is_logged?a=1&b=x%20y");
}

// Every line mounted, with stand-ins for the handlers not built yet.
// The table with its handlers taken away, so the test server probes every line.
std::vector<api::Route> Unhandled(std::vector<api::Route> table) {
  for (auto& route : table) route.handler = nullptr;
  return table;
}

class ProbedTable : public ::testing::Test {
 protected:
  // Every line probed: the routing is under test here, not the handlers.
  static void SetUpTestSuite() { server_ = std::make_unique<apitest::Server>(Unhandled(api::routingTable())); }
  static void TearDownTestSuite() { server_.reset(); }
  static uint16_t port() { return server_->port(); }
  static std::unique_ptr<apitest::Server> server_;
};
std::unique_ptr<apitest::Server> ProbedTable::server_;

TEST_F(ProbedTable, RoutesReachTheirHandlers) {
  CheckCases(port(), {
      // Both forms of the universal routes, the variable read as the segment.
      {"GET", "/customer_api/callbacks/osmp/universal_qiwi/Demo%20Pay/", 200, "osmp::UniversalQiwiPush|Demo Pay|", "Request ip: "},
      {"GET", "/customer_api/callbacks/osmp/universal_qiwi/Demo", 200, "osmp::UniversalQiwiPush|Demo|", "Request ip: "},
      {"POST", "/customer_api/callbacks/osmp/universal_uzpaynet/Uz/", 200, "osmp::UniversalUzpaynetPush|Uz|", "Request ip: "},
      {"POST", "/customer_api/callbacks/osmp/universal_uzpaynet/Uz", 200, "osmp::UniversalUzpaynetPush|Uz|", "Request ip: "},
      {"GET", "/customer_api/callbacks/osmp/universal_qiwi//", 301, "", ""},
      // Same name in two groups.
      {"POST", "/customer_api/callbacks/pscb", 200, "callbacks::PSCB||", "Request ip: "},
      {"GET", "/customer_api/callbacks/pscb", 200, "callbacks::PSCB||", "Request ip: "},
      {"GET", "/customer_api/callbacks/osmp/pscb", 200, "osmp::PSCBPush||", "Request ip: "},
      {"POST", "/customer_api/callbacks/osmp/pscb", 200, "", "Request error: not allowed, ip: "},
      // Only the five actions.
      {"POST", "/customer_api/callbacks/osmp/uzumbankuz/reverse", 200, "osmp::UzumBankUZPush||", "Request ip: "},
      {"POST", "/customer_api/callbacks/osmp/uzumbankuz/pay", 200, "", "Request error: not found, ip: "},
      // The notice prefix: the bare prefix and anything below it, GET only.
      {"GET", "/customer_api/notify_ts_chat", 200, "http::NotifyChat||", "Request ip: "},
      {"GET", "/customer_api/notify_ts_chat/7/x?id=3", 200, "http::NotifyChat||", "Request ip: "},
      {"POST", "/customer_api/notify_ts_chat/7", 200, "", "Request error: not allowed, ip: "},
      // Methods of any kind on routes that name none.
      {"PATCH", "/customer_api/captive_portal/mikrotik/login", 200, "http::LoginMikrotik||", "Request ip: "},
      {"PUT", "/customer_api/captive_portal/client_login_action", 200, "http::PutLoginClient||", "Request ip: "},
      {"GET", "/customer_api/captive_portal/client_login_action", 200, "", "Request error: not allowed, ip: "},
      {"GET", "/customer_api/sms/send_smsc", 200, "http::SendSMSC||", "Request ip: "},
      {"POST", "/customer_api/integrations/24tv/cont", 200, "http::Cont||", "Request ip: "},
      {"GET", "/customer_api/allowed_oauth", 200, "api::initOAUTH enabled providers||", "Request ip: "},
  });
}

// A wrong method on a gated route is refused before the gate: no 401, no cookie.
TEST_F(ProbedTable, WrongMethodOnGatedRouteIsNotGated) {
  for (const char* method : {"DELETE", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    LogCapture log;
    auto res = Client(port()).Do(method, "/customer_api/auth/profile");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    auto msgs = log.Messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].starts_with("Request error: not allowed, ip: \"127.0.0.1:")) << msgs[0];
    EXPECT_TRUE(msgs[0].ends_with(", method: " + std::string(method) + R"(, url: "/customer_api/auth/profile")"))
        << msgs[0];
    EXPECT_TRUE(log.With("Request declined").empty());
  }
}

// Paths served by several lines answer each listed method with its own handler.
TEST_F(ProbedTable, EachMethodOfASharedPathHasItsHandler) {
  // The gate reads the session's customer from the database.
  auto* tdb = testsupport::TestDatabase::Get();
  ASSERT_NE(tdb, nullptr);
  tdb->TruncateAll();
  tdb->Exec("INSERT INTO users (id, login) VALUES (1, 'ann')");
  auto before = http::services.db;
  http::services.db = tdb->DB();
  struct Restore {
    std::shared_ptr<db::IDB> db;
    ~Restore() { http::services.db = db; }
  } restore{before};
  auto user = std::make_shared<domain::User>();
  user->ID = 1;
  user->Login = "ann";
  web::ResponseWriter w;
  std::string sid = http::createSession(w, user);
  std::vector<std::string> cookie{"Cookie: sid_customer=" + sid};
  struct {
    const char* method;
    const char* path;
    const char* handler;
  } cases[] = {
      {"GET", "/customer_api/auth/profile", "http::GetProfile"},
      {"PUT", "/customer_api/auth/profile", "http::PutProfile"},
      {"GET", "/customer_api/auth/tariffs", "http::GetTariffs"},
      {"POST", "/customer_api/auth/tariffs", "http::PostTariffs"},
      {"PUT", "/customer_api/auth/notifications_policy", "http::PutNotificationPolicy"},
      {"DELETE", "/customer_api/auth/independent_connect_services", "http::DeleteIndependentConnectServices"},
      {"GET", "/customer_api/auth/independent_connect_services", "http::GetIndependentConnectServices"},
      {"OPTIONS", "/customer_api/auth/chat_msgs", "http::GetNewChatMsgs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = Client(port()).Do(c.method, c.path, cookie);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, std::string(c.handler) + "||ann");
  }
}

// The switches are read when the table is built, and only "yes" turns a route on.
TEST(RoutingSwitches, OnlyExactlyYesMountsTheRoute) {
  struct {
    const char* value;
    bool mounted;
  } cases[] = {{nullptr, false}, {"", false}, {"YES", false}, {"Yes", false}, {"yes ", false}, {"true", false},
               {"yes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::vector<api::Route> table;
    {
      apitest::ScopedEnv env("is_login_via_login", c.value);
      table = api::routingTable();
    }
    // A change after the build has no effect.
    apitest::ScopedEnv later("is_login_via_login", c.mounted ? "no" : "yes");
    apitest::Server server(Unhandled(table));
    LogCapture log;
    auto res = Client(server.port()).Do("POST", "/customer_api/login", {}, "login=a&password=b");
    EXPECT_EQ(res.body, c.mounted ? "http::Login||" : "");
    EXPECT_EQ(log.With("Request error: not found, ip: ").size(), c.mounted ? 0u : 1u);
  }
}

TEST(RoutingSwitches, EachSwitchGuardsItsOwnRoutes) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> guards = {
      {"is_login_via_login", {"/login"}},
      {"is_login_via_phone", {"/login_phone"}},
      {"is_login_via_hotspot", {"/login_hotspot"}},
      {"oauth_google_is_enabled", {"/oauth/{provider}", "/oauth_callback/{provider}"}},
  };
  for (const auto& [on, paths] : guards) {
    SCOPED_TRACE(on);
    std::vector<std::unique_ptr<apitest::ScopedEnv>> env;
    for (const auto& g : guards) env.push_back(std::make_unique<apitest::ScopedEnv>(g.first, g.first == on ? "yes" : nullptr));
    std::vector<std::string> off, want;
    for (const auto& route : api::routingTable())
      if (!route.enabled) off.push_back(route.path);
    for (const auto& g : guards)
      if (g.first != on) want.insert(want.end(), g.second.begin(), g.second.end());
    EXPECT_EQ(off, want);
  }
}

}  // namespace
