// Login by login, account number or user id; the body rule shared by the session logins; the
// route switches and the settings the login page reads.
#include <string>

#include "common/crypto.h"
#include "fixture.h"

namespace logintest {
namespace {

class Login : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    AddUser(7, "ann", "pw", "+7 900", 42);
    AddUser(8, "bob", "", "", 43);  // no password stored
    // Encrypted, but not Base64: it cannot be decrypted.
    AddUser(9, "eve", "!!not-base64!!", "", 44, /*encrypted=*/1);
  }
};

TEST_F(Login, EachLoginTypeFindsTheCustomerAndMakesAWorkingSession) {
  struct {
    const char* loginType;  // nullptr: unset
    const char* login;
  } cases[] = {
      {nullptr, "ann"},
      {"anything", "ann"},
      {"basic_acc_id", "+42"},
      {"basic_acc_id", "42"},
      {"user_id", "7"},
      {"BASIC_ACC_ID", "ann"},  // not the exact word: a login text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.loginType ? c.loginType : "(unset)") + " " + c.login);
    apitest::ScopedEnv env("login_type", c.loginType);
    http::settings = http::ReadSettings();
    LogCapture log;
    auto res = Post("/login", std::string(R"({"login":")") + c.login + R"(","password":"pw"})");
    std::string sid = Sid(res);
    EXPECT_EQ(WhoAmI(sid), "7|ann|Name ann");
    EXPECT_EQ(log.With("User logged: ").size(), 1u);
    EXPECT_EQ(log.With("User logged: ")[0].rfind(std::string("User logged: \"") + c.login + R"(", ip: "127.0.0.1:)", 0),
              0u);
    // Neither the password nor the session id reaches the log.
    EXPECT_EQ(log.Raw().find(sid), std::string::npos);
    EXPECT_EQ(log.Raw().find("\"pw\""), std::string::npos);
  }
}

TEST_F(Login, RefusalsMakeNoSession) {
  struct {
    const char* loginType;
    std::string body;
    std::string answer;
    const char* logPrefix;  // the line that tells why
  } cases[] = {
      {nullptr, R"({"login":"ann","password":"pw1"})", Err("User or password is incorrect"), R"(User password incorrect:"ann", ip: )"},
      {nullptr, R"({"login":"ann","password":"pw "})", Err("User or password is incorrect"), R"(User password incorrect:"ann")"},
      {nullptr, R"({"login":"ann","password":"PW"})", Err("User or password is incorrect"), R"(User password incorrect:"ann")"},
      {nullptr, R"({"login":"ann"})", Err("User or password is incorrect"), R"(User password incorrect:"ann")"},
      {nullptr, R"({"login":"nobody","password":"pw"})", Err("User or password is incorrect"), R"(Login failure, user not found: "nobody", ip: )"},
      // No stored password admits nobody, not even an empty one.
      {nullptr, R"({"login":"bob","password":""})", Err("User or password is incorrect"), R"(User password incorrect:"bob")"},
      // A stored password that cannot be decrypted matches neither empty nor its stored form.
      {nullptr, R"({"login":"eve","password":""})", Err("User or password is incorrect"), R"(User password incorrect:"eve")"},
      {nullptr, R"({"login":"eve","password":"!!not-base64!!"})", Err("User or password is incorrect"), R"(User password incorrect:"eve")"},
      {"basic_acc_id", R"({"login":"99","password":"pw"})", Err("User or password is incorrect"), R"(Login failure, user not found: "99")"},
      {"basic_acc_id", R"({"login":"0","password":"pw"})", Err("login have to int type and non 0 value"),
       "config param login_type == basic_acc_id , but login eq 0 or string type is not allowed"},
      {"basic_acc_id", R"({"login":"","password":"pw"})", Err("login have to int type and non 0 value"), "config param"},
      {"basic_acc_id", R"({"login":"ann","password":"pw"})", Err("login have to int type and non 0 value"), "config param"},
      {"basic_acc_id", R"({"login":"4 2","password":"pw"})", Err("login have to int type and non 0 value"), "config param"},
      {"basic_acc_id", R"({"login":"+-42","password":"pw"})", Err("login have to int type and non 0 value"), "config param"},
      {"user_id", R"({"login":"-0","password":"pw"})", Err("login have to int type and non 0 value"),
       "config param login_type == user_id , but login eq 0 or string type is not allowed"},
      {"user_id", R"({"login":"99999999999999999999","password":"pw"})", Err("login have to int type and non 0 value"), "config param"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    apitest::ScopedEnv env("login_type", c.loginType);
    http::settings = http::ReadSettings();
    LogCapture log;
    auto res = Post("/login", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    EXPECT_EQ(log.With(c.logPrefix).size(), 1u);
  }
  EXPECT_TRUE(http::AuthUsers.cache->Items().empty());
}

// The billing system's DES form: the customer key is the salt (id and login) encrypted under
// the master key, and the password is encrypted under the customer key.
TEST_F(Login, EncryptedPasswordIsComparedInClear) {
  const std::string master = "0123456789abcdef";
  apitest::ScopedEnv key("user_password_key", master.c_str());
  std::string material = "11carol";
  material.resize(8, '\0');
  auto customerKey = common::crypto::DesEcbEncrypt(*common::crypto::HexDecode(master), material);
  std::string plain = "s3cret";
  plain.resize(8, '\0');
  auto stored = common::crypto::Base64Encode(*common::crypto::DesEcbEncrypt(*customerKey, plain));
  AddUser(11, "carol", stored, "", 0, /*encrypted=*/1);

  EXPECT_EQ(WhoAmI(Sid(Post("/login", R"({"login":"carol","password":"s3cret"})"))), "11|carol|Name carol");
  auto res = Post("/login", R"({"login":"carol","password":")" + stored + "\"}");
  EXPECT_EQ(res.body, Err("User or password is incorrect"));
}

// The four session logins answer a body they cannot decode as the Mikrotik login does: 400
// "Bad body", no session. A member the login uses must be a text; members it does not use are
// not looked at. Bytes that are no text (a raw NUL, lone surrogates) do not decode either.
TEST_F(Login, UndecodableBodyIsABadRequest) {
  struct {
    const char* path;
    const char* member;     // the login's own member
    const char* wrongType;  // a used member that is not a text
    const char* unusedMember;  // a body that decodes: its odd member is not the login's
  } cases[] = {
      {"/login", "login", R"({"login":7,"password":"pw"})", R"({"login":"x","password":"pw","mobile_telephone":true})"},
      {"/login_phone", "mobile_telephone", R"({"mobile_telephone":true,"password":"pw"})",
       R"({"mobile_telephone":"x","login":7})"},
      {"/login_hotspot", "login", R"({"login":["ann"],"password":"pw"})", R"({"login":"x","password":"pw","id":"7"})"},
      {"/captive_login", "login", R"({"login":"ann","password":1.5})", R"({"login":"x","password":"pw","key":1})"},
  };
  core_.SetDefault(Reply::Json(R"({"card_prefix":""})"));
  for (const auto& c : cases) {
    const std::string m = c.member;
    const std::string bodies[] = {
        "login=ann&password=pw",
        "",
        "[\"ann\"]",
        "{\"password\":",
        c.wrongType,
        std::string(R"({")") + m + R"(":"an)" + std::string(1, '\0') + R"(n","password":"pw"})",
        std::string(40, '\0'),
        R"({")" + m + R"(":"\u0000ann\ud800\udfff\ud800","password":"pw"})",
        R"({")" + m + R"(":"ann","password":"\udc00"})",
    };
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(c.path) + " " + body);
      auto res = Post(c.path, body);
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, Err("Bad body"));
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
      EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    }
    SCOPED_TRACE(c.unusedMember);
    auto res = Post(c.path, c.unusedMember);
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body, Err("Bad body"));
  }
  // The card login asks the core only once its body is read.
  EXPECT_EQ(core_.count(), 1u);
}

// One JSON value is read; members match without regard to case and unknown ones are ignored.
TEST_F(Login, BodyIsTheFirstJsonValue) {
  EXPECT_EQ(WhoAmI(Sid(Post("/login", R"({"LOGIN":"ann","Password":"pw","x":[1]} trailing text)"))), "7|ann|Name ann");
}

TEST_F(Login, SwitchedOffRoutesDoNotExist) {
  StartServer(/*viaLogin=*/"YES", /*viaPhone=*/nullptr, /*viaHotspot=*/"yes ");
  for (const char* path : {"/login", "/login_phone", "/login_hotspot"}) {
    SCOPED_TRACE(path);
    LogCapture log;
    auto res = Post(path, R"({"login":"ann","password":"pw","mobile_telephone":"+7 900"})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    EXPECT_EQ(log.With("Request error: not found, ip: ").size(), 1u);
  }
  // The card login has no switch.
  core_.SetDefault(Reply::Json(R"({"card_prefix":""})"));
  EXPECT_EQ(WhoAmI(Sid(Post("/captive_login", R"({"login":"ann","password":"pw"})"))), "7|ann|Captive User");
}

TEST_F(Login, LoginSettingsShowTheSwitchesAsRead) {
  apitest::ScopedEnv a("is_login_via_login", "yes"), b("is_login_via_phone", "YES"), c("is_login_via_hotspot", nullptr),
      d("login_type", "user_id");
  http::settings = http::ReadSettings();
  auto res = Get("/login_settings");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"is_login_via_login":true,"is_login_via_phone":false,"is_login_via_hotspot":false,"login_type":"user_id"})"
            "\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  apitest::ScopedEnv e("is_login_via_hotspot", "yes"), f("login_type", nullptr);
  http::settings = http::ReadSettings();
  EXPECT_EQ(Get("/login_settings").body,
            R"({"is_login_via_login":true,"is_login_via_phone":false,"is_login_via_hotspot":true,"login_type":""})"
            "\n");
}

TEST_F(Login, PhoneFormatFallsBackToTheDefault) {
  struct {
    const char* stored;  // nullptr: no row
    const char* answer;
  } cases[] = {
      {nullptr, "1(111)111-11-11"},
      {"", "1(111)111-11-11"},
      {"+7 (999) 999-99-99", "+7 (999) 999-99-99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    tdb().Truncate({"kelm5_settings"});
    if (c.stored)
      tdb().Exec(std::string("INSERT INTO kelm5_settings (variable, value) VALUES ('customer_portal_phone_format', '") +
                 c.stored + "')");
    auto res = Get("/phone_format");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, std::string(R"({"phone_format":")") + c.answer + "\"}\n");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  }
}

TEST(HotspotClientIP, TheAddressWithoutItsPort) {
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::string ip;
  } cases[] = {
      {{}, "127.0.0.1:5000", "127.0.0.1"},
      {{}, "[::1]:5000", "::1"},
      {{}, "[2001:db8::7]:443", "2001:db8::7"},
      {{{"X-Real-Ip", "10.0.0.9"}}, "127.0.0.1:5000", "10.0.0.9"},
      {{{"X-Real-Ip", "10.0.0.9:8080"}}, "127.0.0.1:5000", "10.0.0.9"},
      {{{"X-Forwarded-For", "10.1.1.1, 10.2.2.2"}}, "127.0.0.1:5000", "10.1.1.1"},
      {{{"X-Forwarded-For", "2001:db8::1, 10.2.2.2"}}, "127.0.0.1:5000", "2001:db8::1"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, "127.0.0.1:5000", "2001:db8::1"},
      {{{"X-Forwarded-For", "[2001:db8::1]:1234"}}, "127.0.0.1:5000", "2001:db8::1"},
      {{{"X-Real-Ip", ""}, {"X-Forwarded-For", "10.3.3.3"}}, "127.0.0.1:5000", "10.3.3.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + (c.headers.empty() ? "" : " " + c.headers.back().second));
    web::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    web::Request r("POST", "/x", h, "", c.remote);
    EXPECT_EQ(http::HotspotClientIP(r), c.ip);
  }
}

}  // namespace
}  // namespace logintest
