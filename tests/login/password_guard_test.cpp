// Failed password checks bounded per source network: a guesser's network, however many of its
// addresses it uses, gets a few failures and then waits; other networks and successes are not
// held back by it.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/process.h"

namespace logintest {
namespace {

using namespace std::chrono_literals;

const std::string kTooMany = Err(std::string(http::kTooManyFailedLogins));

class PasswordGuard : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    AddUser(1, "ann", "ann-pw", "+7 900 111");
    // No failure is paid off within a test.
    http::internal::SetLoginFailureRate(3, std::chrono::hours(1));
  }
  Response LoginFrom(const std::string& address, const std::string& password, const std::string& login = "ann") {
    return Post("/login", R"({"login":")" + login + R"(","password":")" + password + "\"}",
                {"X-Real-Ip: " + address});
  }
};

// Each case starts with no failure held; the bound is 3 failures.
TEST_F(PasswordGuard, FailuresCountPerSourceNetwork) {
  struct Step {
    const char* address;  // X-Real-Ip
    bool right;           // the right password, else a wrong one
    int status;           // 200 a session, 400 a wrong password, 429 refused unchecked
  };
  struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one /64 over its addresses",
       {{"2001:db8:1:2::1", false, 400},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", false, 400},
        {"[2001:db8:1:2::3]:443", false, 400},
        {"2001:0DB8:0001:0002:8000:0000:0000:0004", false, 429},
        {"2001:db8:1:2::5", true, 429}}},
      {"two /64s apart",
       {{"2001:db8:1:2::1", false, 400},
        {"2001:db8:1:2::2", false, 400},
        {"2001:db8:1:2::3", false, 400},
        {"2001:db8:1:3::1", false, 400},
        {"2001:db8:1:3::1", true, 200},
        {"2001:db8:1:2::4", true, 429}}},
      {"an IPv4-mapped address is its IPv4 address",
       {{"::ffff:10.1.0.1", false, 400},
        {"10.1.0.1", false, 400},
        {"::ffff:10.1.0.1", false, 400},
        {"10.1.0.1", true, 429},
        {"::ffff:10.1.0.1", true, 429},
        {"10.1.0.2", true, 200},
        {"::ffff:10.1.0.2", true, 200}}},
      {"successes do not count",
       {{"10.2.0.1", true, 200}, {"10.2.0.1", true, 200}, {"10.2.0.1", true, 200}, {"10.2.0.1", true, 200},
        {"10.2.0.1", false, 400}, {"10.2.0.1", false, 400}, {"10.2.0.1", true, 200}, {"10.2.0.1", true, 200},
        {"10.2.0.1", false, 400}, {"10.2.0.1", true, 429}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::internal::SetLoginFailureRate(3, std::chrono::hours(1));
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::to_string(n++) + " " + s.address);
      auto res = LoginFrom(s.address, s.right ? "ann-pw" : "guess");
      EXPECT_EQ(res.status, s.status) << res.body;
      if (s.status == 200) EXPECT_EQ(WhoAmI(Sid(res)), "1|ann|Name ann");
      if (s.status == 429) {
        EXPECT_EQ(res.body, kTooMany);
        EXPECT_FALSE(res.headers.Has("Set-Cookie"));
        // The wait until the next failure is paid off, in whole seconds.
        EXPECT_EQ(res.headers.Get("Retry-After"), "3600");
      }
    }
  }
}

// Past the bound no password is checked: any login gets one answer, whether it exists and
// whatever the password; the refusals of a network's episode log one warning.
TEST_F(PasswordGuard, RefusalTellsNothingAndIsLoggedOnce) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LoginFrom("2001:db8:9:9::" + std::to_string(i + 1), "guess").status, 400);
  const struct {
    const char* login;
    const char* password;
  } tries[] = {{"ann", "ann-pw"}, {"ann", "guess"}, {"nobody", "guess"}, {"", ""}};
  std::vector<std::string> answers;
  for (const auto& t : tries) {
    SCOPED_TRACE(std::string(t.login) + " " + t.password);
    LogCapture one;
    auto res = LoginFrom("2001:db8:9:9::77", t.password, t.login);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, kTooMany);
    EXPECT_TRUE(res.headers.Has("Retry-After"));
    EXPECT_TRUE(one.With("User password incorrect").empty());
    EXPECT_TRUE(one.With("Login failure").empty());
    EXPECT_TRUE(one.With("User logged").empty());
  }
  EXPECT_EQ(LoginFrom("10.3.0.1", "guess").status, 400);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LoginFrom("10.3.0.1", "guess").status, i < 2 ? 400 : 429);
  EXPECT_EQ(log.With("Logins from network "),
            (std::vector<std::string>{
                R"(Logins from network "2001:db8:9:9::/64" refused: over 3 failed at once and one per 3600000 ms)",
                R"(Logins from network "10.3.0.1" refused: over 3 failed at once and one per 3600000 ms)"}));
}

// Once a network's failures are paid off it may fail again, and a later refusal is a new
// episode with a warning of its own.
TEST_F(PasswordGuard, FailuresArePaidOffAtThePace) {
  http::internal::SetLoginFailureRate(2, 3s);
  LogCapture log;
  EXPECT_EQ(LoginFrom("10.4.0.1", "guess").status, 400);
  EXPECT_EQ(LoginFrom("10.4.0.1", "guess").status, 400);
  auto res = LoginFrom("10.4.0.1", "ann-pw");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.headers.Get("Retry-After"), "3");
  ASSERT_TRUE(support::WaitUntil([&] { return LoginFrom("10.4.0.1", "ann-pw").status == 200; }, 20s));
  // One failure's pace later the network's failures are wholly paid off: a new episode.
  std::this_thread::sleep_for(3100ms);
  EXPECT_EQ(LoginFrom("10.4.0.1", "guess").status, 400);
  EXPECT_EQ(LoginFrom("10.4.0.1", "guess").status, 400);
  EXPECT_EQ(LoginFrom("10.4.0.1", "guess").status, 429);
  EXPECT_EQ(log.With("Logins from network ").size(), 2u);
}

// Every route that checks a password counts its failures and refuses past the bound before
// any lookup, the right credentials too, with the same answer.
TEST_F(PasswordGuard, EveryPasswordRouteRefusesPastTheBound) {
  AddHotspotLink(20, 1, "hs-ann", "hs-pw");
  AddUser(5, "CRD-1234", "card-pw");
  core_.SetDefault(Reply::Json(R"({"card_prefix":"CRD-"})"));
  struct {
    const char* method;
    const char* path;
    std::string wrong;
    std::string failure;  // the answer to the wrong password
    std::string right;
  } cases[] = {
      {"POST", "/login", R"({"login":"ann","password":"x"})", Err("User or password is incorrect"),
       R"({"login":"ann","password":"ann-pw"})"},
      {"POST", "/login_phone", R"({"mobile_telephone":"+7 900 111","password":"x"})",
       Err("User login or password is incorrect"), R"({"mobile_telephone":"+7 900 111","password":"ann-pw"})"},
      {"POST", "/login_hotspot", R"({"login":"hs-ann","password":"x"})", Err("User or password is incorrect"),
       R"({"login":"hs-ann","password":"hs-pw"})"},
      {"POST", "/captive_login", R"({"login":"1234","password":"x"})", Err("User or password is incorrect"),
       R"({"login":"1234","password":"card-pw"})"},
      {"POST", "/captive_portal/mikrotik/login", R"({"login":"hs-ann","password":"x","ip_address":"10.0.0.1"})",
       Err("User or password is incorrect"), R"({"login":"hs-ann","password":"hs-pw","ip_address":"10.0.0.1"})"},
      {"PUT", "/captive_portal/client_login_action", R"({"login":"ann","password":"x"})",
       Err("There is unregistered client: ann"), R"({"login":"ann","password":"ann-pw"})"},
  };
  int net = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::internal::SetLoginFailureRate(1, std::chrono::hours(1));
    const std::vector<std::string> from = {"X-Real-Ip: 2001:db8:5:" + std::to_string(++net) + "::1"};
    const std::vector<std::string> sibling = {"X-Real-Ip: 2001:db8:5:" + std::to_string(net) + "::2"};
    auto res = Client(server_->port()).Do(c.method, "/customer_api" + std::string(c.path), from, c.wrong);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.failure);
    const size_t coreCalls = core_.count();
    for (const std::string& body : {c.wrong, c.right}) {
      res = Client(server_->port()).Do(c.method, "/customer_api" + std::string(c.path), sibling, body);
      EXPECT_EQ(res.status, 429) << body;
      EXPECT_EQ(res.body, kTooMany);
      EXPECT_EQ(res.headers.Get("Retry-After"), "3600");
      EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    }
    // Nothing was asked for the refused ones (the card login asks the core first).
    EXPECT_EQ(core_.count(), coreCalls);
  }
}

}  // namespace
}  // namespace logintest
