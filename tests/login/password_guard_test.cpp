// Failed password checks bounded at every level of a source and per login name: a guesser,
// however many of its addresses, /64s or /56s it uses, and however many networks guess one
// login together, gets a few failures and then waits; other networks, other customers and
// successes are not held back by it.
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/process.h"

namespace logintest {
namespace {

using namespace std::chrono_literals;

const std::string kTooMany = Err(std::string(http::kTooManyFailedLogins));

std::string Fmt(const char* format, int i) {
  char text[64];
  std::snprintf(text, sizeof text, format, i);
  return text;
}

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
  static void ExpectRefused(const Response& res) {
    EXPECT_EQ(res.status, 429) << res.body;
    EXPECT_EQ(res.body, kTooMany);
    EXPECT_TRUE(res.headers.Has("Retry-After"));
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  }
  // After ann logged in at home (203.0.113.5) and `own` from 198.18.0.1 to 198.18.19.1 in turn,
  // with the table of remembered logins shrunk below their count and 3 failures a login: both
  // paces spent, ann is still let in from home, and `own` from its last few addresses only.
  void ExpectOnlyOwnAddressesForgotten(const std::string& own, const std::string& password) {
    constexpr int kOwn = static_cast<int>(http::kTrustedAddressesPerLogin);
    for (const std::string& login : {std::string("ann"), own})
      for (int i = 0; i < 3; ++i) EXPECT_EQ(LoginFrom(Fmt("10.9.%d.1", i), "wrong", login).status, 400);
    ExpectRefused(LoginFrom("198.51.100.20", "ann-pw"));

    EXPECT_EQ(LoginFrom("203.0.113.5", "ann-pw").status, 200);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      auto res = LoginFrom(Fmt("198.18.%d.1", i), password, own);
      if (i < 20 - kOwn)
        ExpectRefused(res);
      else
        EXPECT_EQ(res.status, 200);
    }
  }
};

TEST(SourceLevels, EveryLevelOfWhatOnePartyHolds) {
  const struct {
    const char* address;
    std::vector<std::string> keys;  // finest first
  } cases[] = {
      {"192.0.2.9", {"192.0.2.9", "192.0.2.0/24"}},
      {"::ffff:192.0.2.9", {"192.0.2.9", "192.0.2.0/24"}},
      {"2001:db8:1:2ab:1:2:3:4", {"2001:db8:1:2ab::/64", "2001:db8:1:200::/56", "2001:db8:1::/48"}},
      {"2001:0DB8:0001:02AB::", {"2001:db8:1:2ab::/64", "2001:db8:1:200::/56", "2001:db8:1::/48"}},
      {"not an address", {"not an address", "(no address)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<std::string> keys;
    for (const auto& s : http::SourceLevels(c.address)) keys.push_back(s.key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(http::SubscriberNetwork(c.address), c.keys.front());
    EXPECT_EQ(http::SiteNetwork(c.address), c.keys.back());
  }
  const std::string embedded("192.0.2.9\0junk", 14);
  EXPECT_EQ(http::SiteNetwork(embedded), "(no address)");
  EXPECT_EQ(http::SubscriberNetwork(std::string(500, 'x')), std::string(http::kMaxAddressLength, 'x'));
}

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

// Wrong passwords spread over what one party holds, or over many networks against one login:
// only the allowance of the level they share is checked, the right password from the same
// prefix is then refused too, and another customer from an unrelated network logs in. Address
// level 2 failures, /56 4, /24 and /48 8, a login name 8 (SetLoginFailureRate(2, ...)).
TEST_F(PasswordGuard, GuessesSpreadOverAPrefixOrOverNetworksAreBoundedByWhatTheyShare) {
  AddUser(2, "bob", "bob-pw");
  struct {
    const char* name;
    const char* guesser;  // the address of the i-th wrong password
    bool oneLogin;        // every wrong password for ann (as she might be spelt), else for a new name each
    int checked;          // wrong passwords answered 400; the others 429
    const char* right;    // ann's right password then comes from here
  } rows[] = {
      {"addresses of one /64", "2001:db8:10:1::%x", false, 2, "2001:db8:10:1::ffff"},
      {"/64s of one /56", "2001:db8:20:1%02x::1", false, 4, "2001:db8:20:1ff::1"},
      {"/56s of one /48", "2001:db8:30:%02x00::1", false, 8, "2001:db8:30:ff00::1"},
      {"addresses of one /24", "10.5.7.%d", false, 8, "10.5.7.250"},
      {"IPv4-mapped addresses of one /24", "::ffff:10.5.8.%d", false, 8, "10.5.8.250"},
      {"many networks, one login", "2001:db8:4%03x::1", true, 8, "198.51.100.7"},
      {"many IPv4 networks, one login", "10.%d.0.1", true, 8, "2001:db8:ffff::1"},
  };
  const char* spellings[] = {"ann", "ANN", "Ann ", "aNn\\t"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::internal::SetLoginFailureRate(2, std::chrono::hours(1));
    int checked = 0;
    for (int i = 1; i <= 24; ++i) {
      const std::string login = row.oneLogin ? spellings[i % 4] : "guess-" + std::to_string(i);
      auto res = LoginFrom(Fmt(row.guesser, i), "wrong", login);
      if (res.status == 400) {
        ++checked;
      } else {
        SCOPED_TRACE(i);
        ExpectRefused(res);
      }
    }
    EXPECT_EQ(checked, row.checked);
    ExpectRefused(LoginFrom(row.right, "ann-pw"));
    auto other = LoginFrom("192.0.2.33", "bob-pw", "bob");
    EXPECT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(WhoAmI(Sid(other)), "2|bob|Name bob");
  }
}

// A network at its bound stays there however many other networks fail, the sources table full
// of them or not; nothing the others do frees it.
TEST_F(PasswordGuard, ANetworkAtItsBoundStaysThereWhateverOthersFail) {
  http::internal::SetLoginFailureRate(3, std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LoginFrom("2001:db8:77:1::" + std::to_string(i + 1), "wrong").status, 400);
  ExpectRefused(LoginFrom("2001:db8:77:1::9", "wrong"));

  // 12,000 wrong passwords, each from a /48 of its own and for a name of its own: more sources
  // at every level than the table holds.
  constexpr int kThreads = 8, kEach = 1500;
  std::atomic<int> checked{0}, refused{0}, other{0};
  std::vector<std::thread> spray;
  for (int t = 0; t < kThreads; ++t)
    spray.emplace_back([&, t] {
      Client client(server_->port());
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        const std::string body = R"({"login":"spray-)" + std::to_string(n) + R"(","password":"wrong"})";
        const auto res = client.Do("POST", "/customer_api/login", {"X-Real-Ip: " + Fmt("2001:db9:%x::1", n)}, body);
        (res.status == 400 ? checked : res.status == 429 ? refused : other)++;
      }
    });
  for (auto& t : spray) t.join();
  EXPECT_EQ(checked + refused, kThreads * kEach);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(checked.load(), 9'000);

  ExpectRefused(LoginFrom("2001:db8:77:1::10", "wrong"));
  ExpectRefused(LoginFrom("2001:db8:77:1::11", "ann-pw"));
}

// The login name's pace: past its burst a wrong password from any network is refused and the
// customer's own right one waits at most one refill; from a network where the customer has
// logged in before the pace does not hold the customer at all. One warning per login and
// episode, the name quoted.
TEST_F(PasswordGuard, TheCustomerGetsInAtTheLoginsPace) {
  constexpr auto kRefill = 2s;
  http::internal::SetLoginFailureAllowance({{{1000, 1ms}, {1000, 1ms}, {1000, 1ms}}}, {3, kRefill});
  EXPECT_EQ(LoginFrom("203.0.113.5", "ann-pw").status, 200);  // her home network
  LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LoginFrom("10.9." + std::to_string(i) + ".1", "wrong").status, 400);
  for (int i = 3; i < 6; ++i) ExpectRefused(LoginFrom("10.9." + std::to_string(i) + ".1", "wrong", "ANN"));

  auto away = LoginFrom("198.51.100.20", "ann-pw");
  ExpectRefused(away);
  EXPECT_LE(std::stoi(away.headers.Get("Retry-After")), 2);
  EXPECT_EQ(LoginFrom("203.0.113.5", "ann-pw").status, 200);
  ASSERT_TRUE(support::WaitUntil([&] { return LoginFrom("198.51.100.20", "ann-pw").status == 200; }, kRefill + 20s));

  EXPECT_EQ(log.With("Logins of "),
            (std::vector<std::string>{R"(Logins of "ann" refused: over 3 failed at once and one per 2000 ms)"}));
  EXPECT_TRUE(log.With("Logins from network").empty());
}


// A party inside a /24, or in a few /56s of a /48, keeps the site's bound spent with wrong
// passwords, each try taken as soon as one is let through: for unknown logins, or for its own
// account at its own addresses, where that account is remembered. The site's other customers are
// not shut out by it: one at a remembered address and one at a new address of the site each get
// in on every try, while the party's failures for unknown logins stay within the site's pace.
// The production figures ten times as fast, the party's 40 s as 4 s.
TEST_F(PasswordGuard, ASiteKeptSpentStillLetsItsOtherCustomersIn) {
  AddUser(3, "ivan", "ivan-pw");
  AddUser(4, "mallory", "mallory-pw");
  constexpr auto kSiteRefill = 150ms;
  constexpr int kSiteBurst = 24;
  struct {
    const char* name;
    std::function<std::string(int)> party;  // the address of its i-th try
    const char* home;                       // ivan's, remembered
    std::function<std::string(int)> fresh;  // ann's i-th try, each from a new address of the site
    bool ownAccount;                        // the party guesses mallory, its own, else unknown logins
  } rows[] = {
      {"IPv4: 8 addresses of the /24", [](int i) { return Fmt("10.20.30.%d", 200 + i % 8); }, "10.20.30.7",
       [](int i) { return Fmt("10.20.30.%d", 100 + i); }, false},
      {"IPv6: /64s of 4 /56s of the /48", [](int i) { return Fmt("2001:db8:20:%x::1", (1 + i % 4) << 8 | (i & 0xff)); },
       "2001:db8:20:7007::7", [](int i) { return Fmt("2001:db8:20:%x::5", (0x80 + i) << 8); }, false},
      {"IPv4: 8 addresses of the /24, its own account remembered at each",
       [](int i) { return Fmt("10.20.31.%d", 200 + i % 8); }, "10.20.31.7",
       [](int i) { return Fmt("10.20.31.%d", 100 + i); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::internal::SetLoginFailureAllowance({{{6, 600ms}, {12, 300ms}, {kSiteBurst, kSiteRefill}}}, {10, 600ms});
    ASSERT_EQ(LoginFrom(row.home, "ivan-pw", "ivan").status, 200);
    if (row.ownAccount)
      for (int i = 0; i < 8; ++i) ASSERT_EQ(LoginFrom(row.party(i), "mallory-pw", "mallory").status, 200);

    std::atomic<bool> stop{false};
    std::atomic<int> checked{0}, refused{0}, other{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread party([&] {
      Client client(server_->port());
      for (int i = 0; !stop; ++i) {
        const std::string login = row.ownAccount ? "mallory" : "made-up-" + std::to_string(i);
        const std::string body = R"({"login":")" + login + R"(","password":"wrong"})";
        const auto res = client.Do("POST", "/customer_api/login", {"X-Real-Ip: " + row.party(i)}, body);
        (res.status == 400 ? checked : res.status == 429 ? refused : other)++;
      }
    });
    if (!support::WaitUntil([&] { return refused > 0; }, 30s)) {
      stop = true;
      party.join();
      FAIL() << "the site's bound was never spent";
    }
    const int refusedBefore = refused;
    const auto until = std::chrono::steady_clock::now() + 4s;
    std::vector<int> home, fresh;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      home.push_back(LoginFrom(row.home, "ivan-pw", "ivan").status);
      fresh.push_back(LoginFrom(row.fresh(i), "ann-pw").status);
      std::this_thread::sleep_for(100ms);
    }
    const int refusedDuring = refused - refusedBefore;
    stop = true;
    party.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(home, std::vector<int>(home.size(), 200));
    EXPECT_EQ(fresh, std::vector<int>(fresh.size(), 200));
    // The party was refused all along, and got no more than the site's pace.
    EXPECT_GT(refusedDuring, 0);
    EXPECT_EQ(other.load(), 0);
    if (!row.ownAccount) EXPECT_LE(checked.load(), kSiteBurst + elapsed / kSiteRefill + 1);
  }
}

// Each customer's remembered addresses are its own last few: one account logging in from more
// networks than that, and than the whole table holds, forgets its own oldest, never another's.
TEST_F(PasswordGuard, OneAccountsLoginsForgetOnlyItsOwnAddresses) {
  AddUser(2, "bob", "bob-pw");
  http::internal::SetLoginFailureAllowance({{{1000, 1ms}, {1000, 1ms}, {1000, 1ms}}}, {3, std::chrono::hours(1)});
  http::internal::SetTrustedLoginTableSize(8);
  ASSERT_EQ(LoginFrom("203.0.113.5", "ann-pw").status, 200);  // ann's home
  for (int i = 0; i < 20; ++i) ASSERT_EQ(LoginFrom(Fmt("198.18.%d.1", i), "bob-pw", "bob").status, 200);
  ExpectOnlyOwnAddressesForgotten("bob", "bob-pw");
}

// A number registered at the captive portal is one registration however it is spelt, and its
// logins are remembered as that one login's: a party logging its own account's number in at the
// captive password routes under ever new spellings, from more networks than the table holds,
// replaces only that account's own addresses. Another customer, her pace spent by others, is
// still let in from home; the party's account keeps its last few addresses, at /login as well.
TEST_F(PasswordGuard, ARegisteredNumbersSpellingsForgetOnlyItsOwnAddresses) {
  AddUser(2, "79005550099", "own-pw");
  core_.SetDefault(Reply::Json(R"({"user_id":0})"));
  ASSERT_EQ(Post("/captive_portal/mikrotik/register", R"({"phone":"79005550099","tariff_data_id":1})").status, 200);
  const struct {
    const char* method;
    const char* path;
  } routes[] = {
      {"PUT", "/captive_portal/client_login_action"},
      {"POST", "/captive_portal/mikrotik/login"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    http::internal::SetLoginFailureAllowance({{{1000, 1ms}, {1000, 1ms}, {1000, 1ms}}}, {3, std::chrono::hours(1)});
    http::internal::SetTrustedLoginTableSize(8);
    ASSERT_EQ(LoginFrom("203.0.113.5", "ann-pw").status, 200);  // ann's home
    // "7-9005550099", "79-005550099", ...: 10 spellings, each twice, from 20 networks.
    for (int i = 0; i < 20; ++i) {
      std::string spelt = "79005550099";
      spelt.insert(1 + i % 10, i < 10 ? "-" : " ");
      const std::vector<std::string> from = {"X-Real-Ip: " + Fmt("198.18.%d.1", i)};
      auto res = Client(server_->port()).Do(route.method, "/customer_api" + std::string(route.path), from,
                                            R"({"login":")" + spelt + R"(","password":"own-pw","ip_address":"10.0.0.1"})");
      ASSERT_EQ(res.status, 200) << spelt << " " << res.body;
    }
    ExpectOnlyOwnAddressesForgotten("79005550099", "own-pw");
  }
}

// Spelt with the first vowel accented.
std::string Accented(std::string login) {
  static const std::pair<char, const char*> accents[] = {{'a', "á"}, {'e', "é"}, {'i', "í"}, {'o', "ó"}, {'u', "ú"}};
  for (size_t i = 0; i < login.size(); ++i)
    for (const auto& [plain, accented] : accents)
      if (login[i] == plain) return login.substr(0, i) + accented + login.substr(i + 1);
  return login;
}

// Once a login's pace is spent, a login that exists and one that does not, spent the same way,
// get the same answer on every password route, however spelt: the refusal tells nothing of who
// exists, and no spelling the customer tables take for the login escapes its count.
TEST_F(PasswordGuard, APacedLoginIsRefusedAlikeWhetherItExistsHoweverSpelt) {
  AddUser(3, "ivan", "ivan-pw");
  AddHotspotLink(30, 3, "hsivan", "hs-pw");
  struct {
    const char* method;
    const char* path;
    std::function<std::string(const std::string&)> body;
    const char* existing;
    const char* missing;
  } routes[] = {
      {"POST", "/login", [](const std::string& l) { return R"({"login":")" + l + R"(","password":"wrong"})"; },
       "ivan", "nosuchuser"},
      {"POST", "/login_hotspot", [](const std::string& l) { return R"({"login":")" + l + R"(","password":"wrong"})"; },
       "hsivan", "nosuchuser"},
      {"POST", "/captive_portal/mikrotik/login",
       [](const std::string& l) { return R"({"login":")" + l + R"(","password":"wrong","ip_address":"10.0.0.1"})"; },
       "hsivan", "nosuchuser"},
      {"PUT", "/captive_portal/client_login_action",
       [](const std::string& l) { return R"({"login":")" + l + R"(","password":"wrong"})"; }, "ivan", "nosuchuser"},
  };
  const std::function<std::string(const std::string&)> spellings[] = {
      [](const std::string& l) { return l; },
      [](const std::string& l) {
        std::string up = l;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up;
      },
      Accented,
      [](const std::string& l) { return Accented(l) + "  "; },
  };
  int net = 0;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.path);
    http::internal::SetLoginFailureAllowance({{{1000, 1ms}, {1000, 1ms}, {1000, 1ms}}}, {3, std::chrono::hours(1)});
    auto ask = [&](const std::string& login) {
      const std::vector<std::string> from = {"X-Real-Ip: " + Fmt("10.41.%d.1", ++net)};
      return Client(server_->port()).Do(route.method, "/customer_api" + std::string(route.path), from, route.body(login));
    };
    for (const char* login : {route.existing, route.missing})
      for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(login).status, 400) << login;
    int n = 0;
    for (const auto& spell : spellings) {
      SCOPED_TRACE(n++);
      const auto existing = ask(spell(route.existing)), missing = ask(spell(route.missing));
      ExpectRefused(existing);
      ExpectRefused(missing);
      EXPECT_EQ(existing.headers.Get("Retry-After"), missing.headers.Get("Retry-After"));
    }
  }
}

// Spellings that the customer tables' collation takes as one login share one key, so one count;
// others keep keys of their own.
TEST_F(PasswordGuard, LoginKeysJoinWhatTheCollationJoins) {
  const std::pair<const char*, const char*> pairs[] = {
      {"ivan", "IVAN"},     {"olga", "ólgà"},     {"hsolga", "HSÔLGÄ"}, {"nosuchuser", "nósúchüsér"},
      {"zoe", "ZOË"},       {"ñandu", "NANDU"},   {"çelik", "celik"},   {"łukasz", "lukasz"},
      {"иван", "ИВАН"},     {"ёлка", "Елка"},     {"ольга", "ОЛЬГА"},   {"σοφία", "ΣΟΦΙΑ"},
      {"ivan", "ivan   "},  {"ivan", "ivana"},    {"ivan", "ivan1"},    {"olga", "olha"},
      {"иван", "ivan"},     {"ann", "anne"},      {"ngọc", "NGOC"},     {"đức", "duc"},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " / " + b);
    const auto same = tdb().Scalar(std::string("SELECT _utf8mb4'") + a + "' COLLATE utf8mb4_general_ci = _utf8mb4'" + b +
                                   "' COLLATE utf8mb4_general_ci");
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(http::LoginKey(a) == http::LoginKey(b), *same == "1");
  }
}

}  // namespace
}  // namespace logintest
