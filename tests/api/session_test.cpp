// Sessions, the session gate and the request log of gated routes.
#include <regex>
#include <set>

#include "fixture.h"
#include "support/db_fixture.h"

namespace {

using apitest::Client;
using apitest::LogCapture;

// "Mon, 02 Jan 2006 15:04:05 GMT" -> Unix seconds.
int64_t ParseHttpDate(const std::string& s) {
  // Zero-initialising tm leaves any field strptime does not set (such as tm_isdst) at zero. timegm
  // reads the fields as UTC, so the result does not depend on the machine's time zone.
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The test fails if the text does not match the format or has characters after "GMT", but the
  // function still returns whatever was parsed.
  EXPECT_TRUE(end && *end == '\0') << s;
  return static_cast<int64_t>(timegm(&tm));
}

// Splits "sid_customer=VALUE; Expires=DATE; SameSite=Lax" into VALUE and the Unix time of DATE.
// Nothing else may follow: the page must be able to read the id (no HttpOnly).
std::pair<std::string, int64_t> ParseCookie(const std::string& header) {
  // The pattern is anchored at both ends, so any extra attribute such as HttpOnly or Path makes
  // the match fail. Being static, it is compiled once for all calls.
  static const std::regex re(R"(^sid_customer=([^;]*); Expires=([^;]+); SameSite=Lax$)");
  std::smatch m;
  if (!std::regex_match(header, m, re)) {
    // On a mismatch the test is marked failed but goes on with an empty value and time 0, so the
    // later expectations report their own differences.
    ADD_FAILURE() << "cookie: " << header;
    return {};
  }
  return {m[1], ParseHttpDate(m[2])};
}

// The customers of the gate's tests, as rows of the test database: the gate reads the
// customer's row at every request.
std::shared_ptr<const domain::User> MakeUser(const std::string& login) {
  auto u = std::make_shared<domain::User>();
  // Ids 1 and 2 match the rows SetUp inserts for ann and bob; any other login gets 0, which has no
  // row.
  u->ID = login == "ann" ? 1 : login == "bob" ? 2 : 0;
  u->Login = login;
  u->Password = "pw";
  return u;
}

// The gate in front of a stand-in for a customer route.
class Gate : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Stops here when the database fixture failed, so no server is started without its database.
    if (HasFatalFailure()) return;
    std::vector<api::Route> table = {
        {api::RouteGroup::protectedRoute, "/profile", {"GET"}, "GetProfile",
         [this](web::ResponseWriter& w, web::Request& r) {
           // Records what the gate attached to the request. A non-null value shows the handler ran
           // with a customer; a value left reset shows the handler was never reached.
           seen = http::SessionUser(r);
           w.Write("hello " + (seen ? seen->Login : std::string("nobody")));
         }},
    };
    server = std::make_unique<apitest::Server>(table);
    // services is global state; TearDown resets it to its default so later tests do not see this
    // test's database.
    http::services.db = db_;
    tdb().Exec("INSERT INTO users (id, login) VALUES (1, 'ann'), (2, 'bob')");
  }
  void TearDown() override { http::services = {}; }

  apitest::Response Get(const std::vector<std::string>& headers) {
    // The test reaches the handler of the "/profile" entry through this full path.
    return Client(server->port()).Do("GET", "/customer_api/auth/profile", headers);
  }
  std::string Login(const std::string& login) {
    web::ResponseWriter w;
    // The writer is thrown away and only the returned id is kept; createSession stores the user in
    // AuthUsers.cache, as the tests below check.
    return http::createSession(w, MakeUser(login));
  }

  std::unique_ptr<apitest::Server> server;
  std::shared_ptr<const domain::User> seen;
};

TEST_F(Gate, FindsTheSessionInCookieOrHeader) {
  std::string ann = Login("ann"), bob = Login("bob");
  // Both spellings of the protocol header appear because HTTP header names are case-insensitive.
  // The cookie is consulted first and decides alone, even with a dead id. Among several
  // sid_customer values the last counts, while only the first protocol header counts and its whole
  // value, commas included, is the id.
  struct {
    const char* name;
    std::vector<std::string> headers;
    const char* who;  // "" for a refusal
  } cases[] = {
      {"header alone", {"Sec-WebSocket-Protocol: " + ann}, "ann"},
      {"cookie wins over header", {"Sec-Websocket-Protocol: " + bob, "Cookie: sid_customer=" + ann}, "ann"},
      {"a dead cookie still wins over a live header", {"Sec-Websocket-Protocol: " + bob, "Cookie: sid_customer=gone"}, ""},
      {"last cookie wins", {"Cookie: a=1; sid_customer=" + bob + "; sid_customer=" + ann}, "ann"},
      {"last cookie header wins", {"Cookie: sid_customer=" + ann, "Cookie: x=1; sid_customer=" + bob}, "bob"},
      {"first header counts", {"Sec-Websocket-Protocol: " + ann, "Sec-Websocket-Protocol: " + bob}, "ann"},
      {"a comma list is one id", {"Sec-Websocket-Protocol: " + ann + ", chat"}, ""},
      {"nothing presented", {}, ""},
      {"unknown id", {"Cookie: sid_customer=0b7c0e6a-8f1e-4c1e-9a53-2d3c8c0e9a11"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case: a refused case must leave seen null, and the previous case may have
    // set it.
    seen.reset();
    auto res = Get(c.headers);
    if (std::string(c.who).empty()) {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, "{\"error\":\"Request is not permitted\"}\n");
      EXPECT_EQ(seen, nullptr);
    } else {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, std::string("hello ") + c.who);
      // A successful request does not send the cookie again.
      EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    }
  }
}

// The handler gets the very record the store holds, not a copy.
TEST_F(Gate, HandlerSharesTheStoredUser) {
  auto user = MakeUser("ann");
  web::ResponseWriter w;
  std::string sid = http::createSession(w, user);
  Get({"Cookie: sid_customer=" + sid});
  // Compares addresses, not contents: equal pointers show the object from the store reached the
  // handler.
  EXPECT_EQ(seen.get(), user.get());
}

TEST_F(Gate, RefusalSendsBackTheIdAlreadyExpired) {
  // A refusal echoes whatever id was presented, in the form ParseCookie checks. No id gives an
  // empty value, and a header value with a comma and a space comes back wrapped in double quotes.
  struct {
    std::vector<std::string> headers;
    const char* cookie_value;
  } cases[] = {
      {{}, ""},
      {{"Cookie: sid_customer=stale-id"}, "stale-id"},
      {{"Sec-Websocket-Protocol: a, b"}, "\"a, b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie_value);
    // before and the second NowUnix call bracket the request, so Expires must lie 168 hours
    // (604,800 s) before a moment inside it. For example, a request at 1,000,000 gives about
    // 395,200.
    int64_t before = apitest::NowUnix();
    auto res = Get(c.headers);
    ASSERT_EQ(res.status, 401);
    auto cookies = res.headers.Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    auto [value, expires] = ParseCookie(cookies[0]);
    EXPECT_EQ(value, c.cookie_value);
    EXPECT_GE(expires, before - 168 * 3600);
    EXPECT_LE(expires, apitest::NowUnix() - 168 * 3600);
  }
}

TEST_F(Gate, ExpiredSessionIsRefused) {
  std::string sid = Login("ann");
  // Overwrites the entry with a 1 ms lifetime; the 5 ms sleep lets it lapse before the request.
  http::AuthUsers.cache->Set(sid, MakeUser("ann"), std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Get({"Cookie: sid_customer=" + sid}).status, 401);
}

// A request shortly before the end renews the session for a whole lifetime.
TEST_F(Gate, RequestRenewsTheSession) {
  std::string sid = Login("ann");
  auto user = *http::AuthUsers.cache->Get(sid);
  // Shortening the entry to one minute makes a renewal visible. Afterwards the expiration, in
  // nanoseconds, must be at least SESSION_LIFETIME hours past before, at 3,600,000,000,000 ns per
  // hour.
  http::AuthUsers.cache->Set(sid, user, std::chrono::minutes(1));
  int64_t before = http::AuthUsers.cache->NowNs();
  ASSERT_EQ(Get({"Cookie: sid_customer=" + sid}).status, 200);
  auto item = http::AuthUsers.cache->GetWithExpiration(sid);
  ASSERT_TRUE(item);
  EXPECT_GE(item->Expiration, before + int64_t(http::SESSION_LIFETIME) * 3600'000'000'000);
  // Renewal keeps the same user object in the entry.
  EXPECT_EQ(item->Object.get(), user.get());
}

TEST_F(Gate, LogsOneRequestLineAndOneGateLine) {
  std::string sid = Login("ann");
  {
    LogCapture log;
    Get({"Cookie: sid_customer=" + sid});
    auto msgs = log.Messages();
    // Each gated request gives exactly two lines: the request line, then the gate's verdict.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_TRUE(msgs[0].starts_with("Request ip: \"127.0.0.1:")) << msgs[0];
    EXPECT_TRUE(msgs[0].ends_with("\", method: GET, url: \"/customer_api/auth/profile\"")) << msgs[0];
    EXPECT_TRUE(msgs[1].starts_with("Accepted, user: \"ann\", ip: \"127.0.0.1:")) << msgs[1];
    EXPECT_TRUE(msgs[1].ends_with("\", method: GET, url: \"/customer_api/auth/profile\"")) << msgs[1];
    // The session id must appear nowhere in the raw log output, even for an accepted request.
    EXPECT_EQ(log.Raw().find(sid), std::string::npos);
  }
  {
    LogCapture log;
    // Appending "x" turns the live id into an unknown one. X-Real-Ip replaces the socket address
    // in both lines.
    Get({"Cookie: sid_customer=" + sid + "x", "X-Real-Ip: 10.1.2.3"});
    auto msgs = log.Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], R"(Request ip: "10.1.2.3", method: GET, url: "/customer_api/auth/profile")");
    EXPECT_TRUE(msgs[1].starts_with("Request declined, sid_customer: ")) << msgs[1];
    EXPECT_TRUE(msgs[1].ends_with(R"(, ip: "10.1.2.3")")) << msgs[1];
    // Not even a refused id is logged.
    EXPECT_EQ(log.Raw().find(sid), std::string::npos);
  }
}

TEST(CreateSession, SetsTheCookieAndStoresTheUser) {
  // ScopedEnv sets session_lifetime for this test only; the InitHttp call after it is what reads
  // the value into SESSION_LIFETIME.
  apitest::ScopedEnv env("session_lifetime", "48");
  apitest::InitHttp();
  auto user = MakeUser("ann");
  web::ResponseWriter w;
  int64_t before = apitest::NowUnix();
  std::string sid = http::createSession(w, user);
  int64_t after = apitest::NowUnix();

  // The expected form is a version-4 UUID in lower-case hex: the "4" marks the version and [89ab]
  // the variant nibble.
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << sid;
  auto cookies = w.Header().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  auto [value, expires] = ParseCookie(cookies[0]);
  EXPECT_EQ(value, sid);
  EXPECT_GE(expires, before + 48 * 3600);
  EXPECT_LE(expires, after + 48 * 3600);

  auto stored = http::AuthUsers.cache->GetWithExpiration(sid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Object.get(), user.get());
  // Expiration is in nanoseconds; dividing by 10^9 makes it comparable with the Unix seconds in
  // before.
  EXPECT_GE(stored->Expiration / 1'000'000'000, before + 48 * 3600);
  // createSession only sets the header, leaving the status and body to the caller.
  EXPECT_FALSE(w.Written()) << "the caller writes the answer";
}

TEST(CreateSession, IdsAreFreshEachTime) {
  apitest::InitHttp();
  std::set<std::string> ids;
  // One customer each: one customer's sessions have a bound of their own.
  for (int i = 0; i < 200; ++i) {
    auto u = std::make_shared<domain::User>();
    u->ID = 100 + i;
    web::ResponseWriter w;
    ids.insert(http::createSession(w, u));
  }
  EXPECT_EQ(ids.size(), 200u);
  // All 200 entries remain in the cache, so no session displaced another.
  EXPECT_EQ(http::AuthUsers.cache->Items().size(), 200u);
}

TEST(SessionLifetime, OnlyAWholeNumberAboveZeroCounts) {
  struct {
    const char* value;
    int64_t hours;
  } cases[] = {{"48", 48}, {"+12", 12}, {"1", 1}, {nullptr, 24}, {"", 24}, {"48h", 24}, {" 48", 24},
               {"4.5", 24}, {"0", 24}, {"-5", 24}, {"99999999999999999999", 24}};
  for (const auto& c : cases) {
    // Only a plain decimal above zero that fits is taken, with a leading "+" allowed. An unset,
    // empty, suffixed, padded, fractional, zero, negative or overflowing value falls back to 24
    // hours.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    apitest::ScopedEnv env("session_lifetime", c.value);
    apitest::InitHttp();
    EXPECT_EQ(http::SESSION_LIFETIME, c.hours);
    web::ResponseWriter w;
    std::string sid = http::createSession(w, MakeUser("u"));
    auto item = http::AuthUsers.cache->GetWithExpiration(sid);
    ASSERT_TRUE(item);
    // Checks the stored expiry, not just the variable: it must be within 2 s of hours × 3600 from
    // now. For example, 48 hours gives 172,800 s.
    EXPECT_NEAR(double(item->Expiration / 1'000'000'000 - apitest::NowUnix()), double(c.hours * 3600), 2.0);
  }
}

TEST(GetCacheUserLogin, UnknownSessionFails) {
  apitest::InitHttp();
  auto got = http::GetCacheUserLogin("nope");
  ASSERT_FALSE(got);
  // The error names the sid that was looked up.
  EXPECT_EQ(got.error(), "There is no user with sid nope");
}

}  // namespace
