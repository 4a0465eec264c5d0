// Logins while the database cannot be reached: the lookup failed, so nobody may be told that
// the password was wrong.
#include <stdexcept>
#include <string>

#include <soci/soci.h>

#include "db/mysqldb/mysqldb.h"
#include "fixture.h"

namespace logintest {
namespace {

class DatabaseOutage : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    AddUser(7, "ann", "pw", "+7 900", 42);
    AddHotspotLink(70, 7, "hs-ann", "hs-pw");
    // The real data layer over a pool that can open no connection, as during an outage.
    auto pool = std::make_shared<mysqldb::ConnPool>([]() -> std::unique_ptr<soci::session> {
      throw std::runtime_error("Can't connect to server on '127.0.0.1' (111)");
    });
    http::services.db = std::make_shared<mysqldb::MySqlDB>(tdb().Config(), pool);
  }
};

TEST_F(DatabaseOutage, EveryLoginAnswersTheInternalErrorAndLogsIt) {
  struct {
    const char* path;
    std::string body;
  } cases[] = {
      {"/login", R"({"login":"ann","password":"pw"})"},
      {"/login", R"({"login":"nobody","password":"x"})"},
      {"/login_phone", R"({"mobile_telephone":"+7 900","password":"pw"})"},
      {"/login_hotspot", R"({"login":"hs-ann","password":"hs-pw"})"},
      {"/captive_portal/mikrotik/login", R"({"login":"hs-ann","password":"hs-pw","ip_address":"10.0.0.9"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    LogCapture log;
    auto res = Post(c.path, c.body, {"Content-Type: application/json"});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Err("Internal error"));
    EXPECT_EQ(res.headers.Get("Set-Cookie"), "");
    const auto lines = log.With("Login failure, customer lookup failed: ");
    ASSERT_EQ(lines.size(), 1u) << log.Raw();
    EXPECT_NE(log.Raw().find("\"level\":\"error\",\"msg\":\"Login failure, customer lookup failed: "),
              std::string::npos)
        << log.Raw();
    EXPECT_EQ(log.Raw().find("user not found"), std::string::npos) << log.Raw();
  }
}

TEST_F(DatabaseOutage, CardLoginAfterTheCorePrefixToo) {
  core_.SetDefault(Reply::Json(R"({"card_prefix":"C"})"));
  LogCapture log;
  auto res = Post("/captive_login", R"({"login":"123","password":"pw"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Err("Internal error"));
  EXPECT_EQ(log.With("Login failure, customer lookup failed: ").size(), 1u) << log.Raw();
}

}  // namespace
}  // namespace logintest
