// Google sign-in against a stand-in provider: the start redirect and its signed state, the code
// exchange and profile read, and the redirect back to the web portal with or without a session.
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "api/oauth.h"
#include "fixture.h"

namespace logintest {
namespace {

class OAuth : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    provider_.SetHandler([this](web::ResponseWriter& w, web::Request& r) {
      w.Header().Set("Content-Type", "application/json");
      if (r.Path() == "/token") w.Write(R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600})");
      else if (r.Path() == "/profile" && r.Header().Get("Authorization") == "Bearer tok-1") w.Write(profile_);
      else w.WriteHeader(401);
    });
    // The state is signed under this secret, so it is set before the server starts; TearDown
    // empties it so no later test inherits it.
    api::SetSessionSecret("test-secret");
    Serve("yes");
  }
  void TearDown() override {
    api::SetSessionSecret("");
    LoginTest::TearDown();
  }
  // The ScopedEnv locals hold their variables only until Serve returns, so StartServer must run
  // within this call. The enabled value is passed through as given, and AllowedListAndSwitch shows
  // that "Yes" does not switch sign-in on.
  void Serve(const char* enabled) {
    apitest::ScopedEnv on("oauth_google_is_enabled", enabled), id("oauth_google_client_id", "cid"),
        secret("oauth_google_client_secret", "csecret"),
        api("web_customer_portal_api_url", "https://api.example.org/customer_api/"),
        auth("oauth_google_auth_url", (provider_.url() + "/auth").c_str()),
        token("oauth_google_token_url", (provider_.url() + "/token").c_str()),
        profile("oauth_google_profile_url", (provider_.url() + "/profile").c_str());
    StartServer();
  }
  // The state and the cookie of a started sign-in.
  std::pair<std::string, std::string> Begin() {
    auto res = Get("/oauth/google");
    EXPECT_EQ(res.status, 307);
    std::smatch m;
    const std::string location = res.headers.Get("Location");
    // redirect_uri is the api URL set in Serve with oauth_callback/google appended,
    // percent-encoded; the state is whatever follows this prefix.
    const std::string prefix = provider_.url() +
                               "/auth?client_id=cid&redirect_uri=https%3A%2F%2Fapi.example.org%2Fcustomer_api%2F"
                               "oauth_callback%2Fgoogle&response_type=code&scope=email&state=";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    // std::min keeps substr from throwing when Location is shorter than the prefix: pos then
    // equals size, the state comes out empty, and the failed expectation above reports why.
    const std::string state = location.substr(std::min(prefix.size(), location.size()));
    const std::string cookie = res.headers.Get("Set-Cookie");
    // The state cookie's value is the state, a dot, then further text, which
    // BadStateAnswersAnEmpty200 alters to break the check.
    EXPECT_TRUE(cookie.starts_with(std::string(api::kStateCookie) + "=" + state + ".")) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    // Only name=value, cut at the first semicolon, is returned, ready to send back as a Cookie
    // header.
    return {state, cookie.substr(0, cookie.find(';'))};
  }
  Response Complete(const std::string& state, const std::string& cookie) {
    // The code is sent percent-encoded; the exchange must forward it decoded as the/code.
    return Get("/oauth_callback/google?state=" + state + "&code=the%2Fcode", {"Cookie: " + cookie});
  }
  void SetEmail(int64_t id, const std::string& email) {
    tdb().Exec("UPDATE users SET email = '" + email + "' WHERE id = " + std::to_string(id));
  }

  support::StandIn provider_;
  // The handler reads this member on each request, so a test may swap the profile between
  // sign-ins.
  std::string profile_ = R"({"id":"1","email":"ann@example.org","verified_email":true})";
  // Lives as long as the fixture, so the final redirects to the portal are built from it.
  apitest::ScopedEnv portal_{"web_customer_portal_url", "https://portal.example.org/"};
};

TEST_F(OAuth, SignInMakesASessionAndHandsItsIdToThePortal) {
  AddUser(1, "ann", "pw");
  SetEmail(1, "ann@example.org");
  auto [state, cookie] = Begin();
  auto res = Complete(state, cookie);
  EXPECT_EQ(res.status, 303);
  std::smatch m;
  const std::string location = res.headers.Get("Location");
  // The session id travels in the URL fragment as 36 hex digits and dashes.
  ASSERT_TRUE(std::regex_match(location, m, std::regex(R"(https://portal\.example\.org/#/login\?sid_customer=([0-9a-f-]{36}))")))
      << location;
  EXPECT_EQ(WhoAmI(m[1]), "1|ann|Name ann");
  bool sessionCookie = false, cleared = false;
  for (auto& v : res.headers.Values("Set-Cookie")) {
    sessionCookie |= v.starts_with("sid_customer=" + std::string(m[1]));
    cleared |= v.starts_with(std::string(api::kStateCookie) + "=;");
  }
  EXPECT_TRUE(sessionCookie);
  EXPECT_TRUE(cleared);

  // Exactly two provider calls: first the token exchange, whose form fields are checked below,
  // then the profile read.
  auto calls = provider_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/token");
  std::map<std::string, std::string> form;
  for (auto& [k, v] : web::ParseForm(calls[0].body)) form[k] = v;
  EXPECT_EQ(form["code"], "the/code");
  EXPECT_EQ(form["client_id"], "cid");
  EXPECT_EQ(form["client_secret"], "csecret");
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], "https://api.example.org/customer_api/oauth_callback/google");
  EXPECT_EQ(calls[1].path, "/profile");
}

TEST_F(OAuth, BadStateAnswersAnEmpty200) {
  AddUser(1, "ann", "pw");
  SetEmail(1, "ann@example.org");
  auto [state, cookie] = Begin();
  std::string tampered = cookie;
  // Toggles the last character between 0 and 1, so the cookie always differs from the one issued.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  struct {
    const char* name;
    std::string state, cookie;
  } cases[] = {
      {"other state", state + "0", cookie},
      {"no cookie", state, "x=1"},
      {"signature", state, tampered},
      {"no state", "", cookie},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Complete(c.state, c.cookie);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.headers.Has("Location"));
  }
  // Every bad state is answered before the provider is contacted.
  EXPECT_EQ(provider_.count(), 0u);
  // A state signed under another key is refused as well.
  api::SetSessionSecret("other");
  EXPECT_EQ(Complete(state, cookie).body, "");
  EXPECT_EQ(provider_.count(), 0u);
}

TEST_F(OAuth, NoSessionForAnAddressThatIsSharedUnknownOrUnverified) {
  AddUser(1, "ann", "pw");
  AddUser(2, "bob", "pw");
  SetEmail(1, "shared@example.org");
  SetEmail(2, "shared@example.org");
  AddUser(3, "cid", "pw");
  SetEmail(3, "ann@example.org");
  struct {
    const char* name;
    std::string profile;
  } cases[] = {
      {"shared", R"({"email":"shared@example.org","verified_email":true})"},
      {"unknown", R"({"email":"zed@example.org","verified_email":true})"},
      {"unverified", R"({"email":"ann@example.org","verified_email":false})"},
      {"unverified, openid form", R"({"email":"ann@example.org","email_verified":false})"},
      {"no address", R"({"verified_email":true})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile_ = c.profile;
    auto [state, cookie] = Begin();
    auto res = Complete(state, cookie);
    EXPECT_EQ(res.status, 303);
    // A refused sign-in lands on the portal URL without its trailing slash and sets no session
    // cookie.
    EXPECT_EQ(res.headers.Get("Location"), "https://portal.example.org");
    for (auto& v : res.headers.Values("Set-Cookie")) EXPECT_FALSE(v.starts_with("sid_customer=")) << v;
  }
  // The openid field email_verified alone counts as verified.
  profile_ = R"({"email":"ann@example.org","email_verified":true})";
  auto [state, cookie] = Begin();
  EXPECT_NE(Complete(state, cookie).headers.Get("Location").find("sid_customer="), std::string::npos);
}

TEST_F(OAuth, AllowedListAndSwitch) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto res = Client(server_->port()).Do(method, "/customer_api/allowed_oauth");
    EXPECT_EQ(res.body, "[\"google\"]\n") << method;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  }
  auto res = Get("/oauth/github");
  EXPECT_EQ(res.status, 400);
  EXPECT_FALSE(res.headers.Has("Location"));
  // With no secret, the start is refused before any state cookie is issued.
  api::SetSessionSecret("");
  res = Get("/oauth/google");
  EXPECT_EQ(res.status, 400);
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));

  // Serve restarts the server; "Yes" does not enable sign-in, so the list is empty and the start
  // answers an empty 200.
  Serve("Yes");
  EXPECT_EQ(Get("/allowed_oauth").body, "[]\n");
  res = Get("/oauth/google");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
}

}  // namespace
}  // namespace logintest
