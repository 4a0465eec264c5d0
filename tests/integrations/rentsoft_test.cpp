// Rentsoft: the signed frame address and the partner's calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/http/rentsoft.h"
#include "integrations/fixture.h"

namespace {

using integrationtest::IntegrationTest;
using integrationtest::Reply;

// Adds to the integration fixture a partner switch, a session cookie and a partner call. TearDown
// hands the Rentsoft random and clock sources back to the real ones before the base teardown, so a
// fixed value set by one test never reaches the next.
class RentsoftTest : public IntegrationTest {
 protected:
  void TearDown() override {
    http::internal::SetRentsoftRandom(nullptr);
    http::internal::SetRentsoftClock(nullptr);
    IntegrationTest::TearDown();
  }
  // The default key "k3y" matches Partner's default apikey, so a bare PartnerOn() followed by
  // Partner() passes the key check.
  void PartnerOn(const std::string& key = "k3y") {
    Setting("rentsoft_is_enabled", "1");
    Setting("rentsoft_api_key", key);
  }
  // Makes a session with createSession instead of a login route. INSERT IGNORE keeps any users row
  // already made by Customer for the same id, so it may be called after Customer.
  std::string SessionCookie(int64_t id, int64_t basicAccount) {
    // The session gate reads the customer's row.
    tdb().Exec("INSERT IGNORE INTO users (id, login) VALUES (" + std::to_string(id) + ", 'u" + std::to_string(id) + "')");
    auto u = std::make_shared<domain::User>();
    u->ID = id;
    u->BasicAccount = basicAccount;
    // Only the session id that createSession returns is used; it is shaped into a Cookie header
    // line for Do.
    web::ResponseWriter w;
    return "Cookie: sid_customer=" + http::createSession(w, u);
  }
  // Puts apikey and method in the query and the items in the body. An empty body still reaches the
  // handler.
  integrationtest::Response Partner(const std::string& method, const std::string& body,
                                    const std::string& apikey = "k3y") {
    return Do("POST", "/customer_api/integrations/rentsoft?apikey=" + apikey + "&method=" + method, {}, body);
  }
};

// With random and clock fixed, the address is fixed too, so the expected ag_sign pins down which
// query fields the signature covers.
TEST_F(RentsoftTest, FrameAddressIsSignedOverExactlyItsQuery) {
  Setting("rentsoft_is_enabled", "1");
  Setting("rentsoft_secret", "s3cr3t");
  Setting("rentsoft_domain", "prov");
  http::internal::SetRentsoftRandom([] { return 123456789; });
  http::internal::SetRentsoftClock([] { return 1700000000; });
  // User 5 with basic account 55: ag_uuid shows 5 by default and 55 in account-id mode.
  const std::string cookie = SessionCookie(5, 55);

  auto res = Do("GET", "/customer_api/auth/rentsoft_url", {cookie});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            "https://prov.rentsoft.ru/2.01/iframe/?ag_uuid=5&ag_rnd=123456789&ag_timestamp=1700000000"
            "&ag_sign=63411d5aa3cab62b8f175fe2e447e2a1");

  // Account-id mode names the basic account; the frame domain is a deployment setting.
  Setting("rentsoft_is_aid_instead_of_uid", "1");
  http::internal::SetRentsoftRandom([] { return 7; });
  http::internal::SetRentsoftClock([] { return 1700000001; });
  // http::settings is read once in SetUp, so it must be read again for the environment's frame
  // domain to apply. The kelm5_settings row added above takes effect without that reread.
  apitest::ScopedEnv frame("rentsoft_frame_domain", "frames.example");
  http::settings = http::ReadSettings();
  res = Do("GET", "/customer_api/auth/rentsoft_url", {cookie});
  EXPECT_EQ(res.body,
            "https://prov.frames.example/2.01/iframe/?ag_uuid=55&ag_rnd=7&ag_timestamp=1700000001"
            "&ag_sign=dc0ba4d31d0cef065f74784565e5130a");

  // The real source: a fresh number below 10^9 each time.
  http::internal::SetRentsoftRandom(nullptr);
  // The clock is still fixed at 1700000001, so the two bodies can differ only through ag_rnd and
  // the signature that follows from it.
  const std::string a = Do("GET", "/customer_api/auth/rentsoft_url", {cookie}).body;
  const std::string b = Do("GET", "/customer_api/auth/rentsoft_url", {cookie}).body;
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.find("&ag_rnd=") != std::string::npos);
}

TEST_F(RentsoftTest, SwitchAndFrameAddressFollowTheSettings) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string enabled;  // "rentsoft_is_enabled" answer
    int urlStatus;
  };
  // The is_enabled answer follows the flag alone, and "yes" counts as on. The URL also needs a
  // non-empty secret and a non-empty domain, and answers 400 when either is missing or empty.
  const std::vector<Case> cases = {
      {{}, "0", 400},
      {{{"rentsoft_is_enabled", "0"}, {"rentsoft_secret", "s"}, {"rentsoft_domain", "d"}}, "0", 400},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_secret", ""}, {"rentsoft_domain", "d"}}, "1", 400},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_secret", "s"}}, "1", 400},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_secret", "s"}, {"rentsoft_domain", ""}}, "1", 400},
      {{{"rentsoft_is_enabled", "yes"}, {"rentsoft_secret", "s"}, {"rentsoft_domain", "d"}}, "1", 200},
  };
  const std::string cookie = SessionCookie(5, 55);
  // Each case starts from an empty kelm5_settings, so rows from the previous case do not count.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    tdb().Truncate({"kelm5_settings"});
    for (const auto& [k, v] : cases[i].settings) Setting(k, v);
    auto enabled = Do("GET", "/customer_api/auth/rentsoft_is_enabled", {cookie});
    EXPECT_EQ(enabled.status, 200);
    EXPECT_EQ(enabled.body, cases[i].enabled);
    auto url = Do("GET", "/customer_api/auth/rentsoft_url", {cookie});
    EXPECT_EQ(url.status, cases[i].urlStatus);
    if (cases[i].urlStatus == 400) {
      EXPECT_EQ(url.body, "{\"error\":\"Rentsoft disabled\"}\n");
    }
  }
}

TEST_F(RentsoftTest, PartnerCallIsGatedBySwitchKeyAndMethodAndTheKeyIsNeverLogged) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string query;
    int status;
    std::string body;
  };
  const std::string off = "{\"error\":\"Rentsoft disabled\"}\n";
  // As the table stands, an empty configured key counts as switched off and a wrong apikey is
  // refused. A query without apikey, without method, or with a method such as refund answers 200
  // with an empty body.
  const std::vector<Case> cases = {
      {{}, "apikey=s3cretkey&method=canCharge", 400, off},
      {{{"rentsoft_is_enabled", "0"}, {"rentsoft_api_key", "s3cretkey"}}, "apikey=s3cretkey&method=canCharge", 400, off},
      {{{"rentsoft_is_enabled", "1"}}, "apikey=s3cretkey&method=canCharge", 400, off},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_api_key", ""}}, "apikey=&method=canCharge", 400, off},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_api_key", "s3cretkey"}}, "method=canCharge", 200, ""},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_api_key", "s3cretkey"}}, "apikey=s3cretkez&method=canCharge", 400,
       "{\"error\":\"Apikey is invalid\"}\n"},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_api_key", "s3cretkey"}}, "apikey=s3cretkey", 200, ""},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_api_key", "s3cretkey"}}, "apikey=s3cretkey&method=refund", 200, ""},
      {{{"rentsoft_is_enabled", "1"}, {"rentsoft_api_key", "s3cretkey"}}, "apikey=s3cretkey&method=canCharge", 200,
       ""},
  };
  apitest::LogCapture log;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    tdb().Truncate({"kelm5_settings"});
    for (const auto& [k, v] : cases[i].settings) Setting(k, v);
    auto res = Do("POST", "/customer_api/integrations/rentsoft?" + cases[i].query, {}, "");
    EXPECT_EQ(res.status, cases[i].status);
    EXPECT_EQ(res.body, cases[i].body);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  }
  EXPECT_EQ(log.Raw().find("s3cretkey"), std::string::npos) << log.Raw();
  EXPECT_EQ(core_.count(), 0u);
}

// The body is logged before anything is checked, so an unauthenticated caller chooses it: only
// its head reaches the log, with credential values hidden.
TEST_F(RentsoftTest, BodyLineIsCutAndMasked) {
  // 100 000 'c' bytes follow the key. The logged line must stay under 4200 bytes, yet still end
  // with the full body length.
  const std::string body = "uuid0=5&apikey=K3y-In-Body&comment0=" + std::string(100'000, 'c');
  apitest::LogCapture log;
  auto res = Do("POST", "/customer_api/integrations/rentsoft?apikey=x&method=charge", {}, body);
  EXPECT_EQ(res.status, 400);
  // Exactly one Body line is written, even though the call is refused with 400.
  const auto lines = log.With("Body:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Body:\"uuid0=5&apikey=***&comment0=ccc")) << lines[0].substr(0, 100);
  EXPECT_TRUE(lines[0].ends_with("c... (" + std::to_string(body.size()) + " bytes)\""));
  EXPECT_LT(lines[0].size(), 4200u);
  EXPECT_EQ(log.Raw().find("K3y-In-Body"), std::string::npos);
}

// Items 0 to 10 in one body: names that begin alike ("txid1", "txid10"), a comment that holds
// "uuid", amounts that are no whole numbers or below 0, funds at the edge (also 0 of 0) and a
// core refusal.
TEST_F(RentsoftTest, ChargeAndCanChargeAnswerEveryItemOnItsOwnLine) {
  PartnerOn();
  // Customer 5 has 9.99 and no credit, so item 0's 10 is short. Customer 6 has 9.5 plus 0.5
  // credit, exactly 10, so item 1's 10 passes. Customer 7 is below zero, yet item 3 fails on its
  // amount of 0.
  Customer(5, 55, 9.99, 0);
  Customer(6, 66, 9.5, 0.5);
  Customer(7, 77, -0.5, 0);
  // Item 2 is no whole number, items 3 and 4 are 0 and below, uuid5 is not numeric, uuid6 is
  // unknown and item 7 has no amount. All of these fail before the core is asked.
  const std::vector<std::string> items = {
      "uuid0=5&txid0=t0&amount0=10",
      "uuid1=6&txid1=t1&amount1=10&comment1=has uuid inside&serviceKey1=k1&serviceName1=n1",
      "uuid2=6&txid2=t2&amount2=10.5",
      "uuid3=7&txid3=t3&amount3=0",
      "uuid4=6&txid4=t4&amount4=-3",
      "uuid5=abc&txid5=t5&amount5=1",
      "uuid6=999&txid6=t6&amount6=1",
      "uuid7=6&txid7=t7",
      "uuid8=6&txid8=t8&amount8=2",
      "uuid9=6&txid9=t9&amount9=1",
      "uuid10=6&txid10=t10&amount10=3",
  };
  std::string body;
  for (const auto& it : items) body += (body.empty() ? "" : "&") + it;

  struct Case {
    std::string method;
    std::string refused;  // what item 8 answers
    size_t coreCalls;
  };
  // canCharge asks the core nothing, so item 8 is OK. charge makes four core calls, for items 1,
  // 8, 9 and 10. Item 8 is the second and meets the queued 400, whose error text is echoed as the
  // item's error.
  for (const Case& c : {Case{"canCharge", "OK", 0}, Case{"charge", "Not enough", 4}}) {
    SCOPED_TRACE(c.method);
    core_.ClearRequests();
    core_.Enqueue(Reply::Json("{}"));
    core_.Enqueue(Reply::Json(R"({"error":"Not enough"})", 400));
    core_.Enqueue(Reply::Json("{}"));
    core_.Enqueue(Reply::Json("{}"));
    auto res = Partner(c.method, body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body,
              "txid0=t0\nerror0=USER_NO_MONEY\n"
              "txid1=t1\nerror1=OK\n"
              "txid2=t2\nerror2=USER_ERRORS\n"
              "txid3=t3\nerror3=USER_ERRORS\n"
              "txid4=t4\nerror4=USER_ERRORS\n"
              "txid5=t5\nerror5=USER_UNKNOWN_UUID\n"
              "txid6=t6\nerror6=USER_UNKNOWN_UUID\n"
              "txid7=t7\nerror7=USER_ERRORS\n"
              "txid8=t8\nerror8=" + c.refused + "\n"
              "txid9=t9\nerror9=OK\n"
              "txid10=t10\nerror10=OK\n");
    ASSERT_EQ(core_.count(), c.coreCalls);
    if (c.coreCalls == 0) continue;
    auto calls = core_.requests();
    // Item 1's comment holds "uuid" and still stays a comment. Items without service fields send
    // empty strings.
    EXPECT_EQ(calls[0].path, "/customer/custom_service_payment");
    EXPECT_EQ(calls[0].body,
              R"({"user_id":6,"mark":"t1","service_key":"k1","service_name":"n1","comment":"has uuid inside","amount":10})");
    EXPECT_EQ(calls[1].body,
              R"({"user_id":6,"mark":"t8","service_key":"","service_name":"","comment":"","amount":2})");
    EXPECT_EQ(calls[3].body,
              R"({"user_id":6,"mark":"t10","service_key":"","service_name":"","comment":"","amount":3})");
  }
}

// A charge of nothing is no charge: refused like an amount that is no whole number, and the
// core is asked nothing.
TEST_F(RentsoftTest, ChargeOfNothingIsRefused) {
  PartnerOn();
  Customer(6, 66, 20, 0);
  struct Case {
    const char* amount;
    const char* error;
    size_t coreCalls;
  };
  // "0", "00" and "-0" all read as zero and are refused before the core. Only "1" makes a core
  // call, and only for charge.
  for (const Case& c : {Case{"0", "USER_ERRORS", 0}, Case{"00", "USER_ERRORS", 0}, Case{"-0", "USER_ERRORS", 0},
                        Case{"1", "OK", 1}}) {
    for (const char* method : {"canCharge", "charge"}) {
      SCOPED_TRACE(std::string(method) + " " + c.amount);
      core_.ClearRequests();
      auto res = Partner(method, std::string("uuid0=6&txid0=t0&amount0=") + c.amount);
      EXPECT_EQ(res.body, std::string("txid0=t0\nerror0=") + c.error + "\n");
      EXPECT_EQ(core_.count(), std::string(method) == "charge" ? c.coreCalls : 0u);
    }
  }
}

// The answer is one line per value: a line break in anything it echoes cannot add a line, and a
// charge whose txid cannot be echoed on its own line is not made.
TEST_F(RentsoftTest, LineBreaksInEchoedValuesAddNoLines) {
  PartnerOn();
  Customer(6, 66, 20, 0);
  struct Case {
    const char* method;
    std::string body;
    std::string answer;
    size_t coreCalls;
  };
  // A CR or LF in an echoed value comes back as %0D or %0A. charge and canCharge refuse such an
  // item with USER_ERRORS and no core call, while item 1 in the second case still charges.
  // uncharge still revokes and answers OK. getUserInfo echoes its uuid0 encoded the same way.
  const std::vector<Case> cases = {
      {"charge", "uuid0=6&txid0=a\r\nerror0=OK&amount0=1", "txid0=a%0D%0Aerror0=OK\nerror0=USER_ERRORS\n", 0},
      {"charge", "uuid0=6&txid0=a\nb&amount0=1&uuid1=6&txid1=c&amount1=1",
       "txid0=a%0Ab\nerror0=USER_ERRORS\ntxid1=c\nerror1=OK\n", 1},
      {"canCharge", "uuid0=6&txid0=a\rb&amount0=1", "txid0=a%0Db\nerror0=USER_ERRORS\n", 0},
      {"uncharge", "uuid0=6&txid0=a\r\nerror0=OK", "txid0=a%0D%0Aerror0=OK\nerror0=OK\n", 1},
      {"getUserInfo", "a=x\nerror0=OK", "uuid0=x%0Aerror0\nerror0=USER_ERRORS\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.body));
    core_.ClearRequests();
    auto res = Partner(c.method, c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(core_.count(), c.coreCalls);
  }
  // The core's own text, too.
  core_.ClearRequests();
  // The core's error text is echoed on the error line with its LF encoded as well.
  core_.Enqueue(Reply::Json(R"({"error":"No money\nerror0=OK"})", 400));
  EXPECT_EQ(Partner("charge", "uuid0=6&txid0=t&amount0=1").body, "txid0=t\nerror0=No money%0Aerror0=OK\n");
}

TEST_F(RentsoftTest, AccountIdModeChargesAndRevokesAccountsAndRepeatsReachTheCore) {
  PartnerOn();
  Setting("rentsoft_is_aid_instead_of_uid", "1");
  Customer(5, 55, 9.99, 0);
  Customer(6, 66, 20, 0);

  // In account-id mode, uuid 66 is customer 6's account with 20, charged 5. Account 55 holds 9.99,
  // short of 10. 6 names no account here, so it is unknown. Only item 0 reaches the core.
  auto charged = Partner("charge", "uuid0=66&txid0=a&amount0=5&uuid1=55&txid1=b&amount1=10&uuid2=6&txid2=c&amount2=1");
  EXPECT_EQ(charged.body, "txid0=a\nerror0=OK\ntxid1=b\nerror1=USER_NO_MONEY\ntxid2=c\nerror2=USER_UNKNOWN_UUID\n");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().path, "/customer/custom_service_payment_account");
  EXPECT_EQ(core_.last().body,
            R"({"account_id":66,"mark":"a","service_key":"","service_name":"","comment":"","amount":5})");

  // The same txid twice: the portal keeps no record of them, the core sees both.
  core_.ClearRequests();
  // A revoke sends amount 0 and the comment "Payment revoke". The repeated txid "a" makes two core
  // calls.
  auto revoked = Partner("uncharge", "uuid0=66&txid0=a&uuid1=66&txid1=a&uuid2=6&txid2=z");
  EXPECT_EQ(revoked.body, "txid0=a\nerror0=OK\ntxid1=a\nerror1=OK\ntxid2=z\nerror2=USER_UNKNOWN_UUID\n");
  ASSERT_EQ(core_.count(), 2u);
  for (const auto& call : core_.requests()) {
    EXPECT_EQ(call.path, "/customer/custom_service_revoke_account");
    EXPECT_EQ(call.body,
              R"({"account_id":66,"mark":"a","service_key":"","service_name":"","comment":"Payment revoke","amount":0})");
  }

  // Without account-id mode, uuid 6 is a user id and the revoke goes to the user route. The core's
  // error text becomes the item's error.
  tdb().Truncate({"kelm5_settings"});
  PartnerOn();
  core_.ClearRequests();
  core_.Enqueue(Reply::Json(R"({"error":"No such payment"})", 400));
  auto byCustomer = Partner("uncharge", "uuid0=6&txid0=q");
  EXPECT_EQ(byCustomer.body, "txid0=q\nerror0=No such payment\n");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().path, "/customer/custom_service_revoke");
  EXPECT_EQ(core_.last().body,
            R"({"user_id":6,"mark":"q","service_key":"","service_name":"","comment":"Payment revoke","amount":0})");
}

TEST_F(RentsoftTest, UserInfoDescribesEachPartWithTheFirstMatchingSetting) {
  PartnerOn();
  Customer(6, 66, 9.5, 0.5, "", /*juridical=*/1);
  tdb().Exec("INSERT INTO users_groups_link (user_id, group_id) VALUES (6, 4)");
  // Period end in mid-month: its day is the 15th in every time zone.
  tdb().Exec("INSERT INTO discount_periods (static_id, start_date, end_date, is_expired) VALUES (3, 0, 1710504000, 0)");
  // Three rows share period 3. Row 1 is for group 9, row 2 for the customer's group 4 with tariffs
  // 100 and 101, and row 3 for group 0. The answer follows row 2: timeShift 2, postpaid 1, tariff
  // 100. amount0 is 9.5 balance plus 0.5 credit, which gives 10.
  tdb().Exec("INSERT INTO rentsoft_settings (id, accounting_period_id, group_id, is_post_paid, time_shift, is_enabled) "
             "VALUES (1, 3, 9, 0, 5, 1), (2, 3, 4, 1, 2, 1), (3, 3, 0, 0, 7, 1)");
  tdb().Exec("INSERT INTO rentsoft_settings_tariffs (rentsoft_setting_id, tariff_id) VALUES (2, 100), (2, 101), (1, 102)");
  tdb().Exec("INSERT INTO tariffs (id, name) VALUES (100, 'A'), (101, 'B'), (102, 'C')");
  tdb().Exec("INSERT INTO account_tariff_link (account_id, tariff_id, next_tariff_id) VALUES (66, 102, 102), "
             "(66, 100, 100)");

  // uuid 999 and the unnamed value "abc" both come back as unknown; "abc" is echoed as item 2.
  auto res = Partner("getUserInfo", "uuid0=6&uuid1=999&x=abc");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            "uuid0=6\nperiodStartDay0=15\ntimeShift0=2\namount0=10\ntariffId0=100\nisJuridical0=1\nisPostpaid0=1\n"
            "error0=OK\n"
            "uuid1=999\nerror1=USER_UNKNOWN_UUID\n"
            "uuid2=abc\nerror2=USER_UNKNOWN_UUID\n");

  // With no settings rows, a known customer gets USER_ERRORS.
  tdb().Truncate({"rentsoft_settings"});
  EXPECT_EQ(Partner("getUserInfo", "uuid0=6").body, "uuid0=6\nerror0=USER_ERRORS\n");
}

TEST(RentsoftBodyTest, PairsAreMatchedByExactName) {
  // txid1 and txid10 are kept apart, and values are neither percent- nor plus-decoded. Items is 2:
  // uuid0 and uuid1 are present, while uuid2 appears only inside comment1's value.
  auto body = http::ParseRentsoftBody("uuid1=a&txid10=x&txid1=y&comment1=uuid2 p%20q+r&uuid0=\xD0&=v&novalue");
  EXPECT_EQ(body.Value("txid1"), "y");
  EXPECT_EQ(body.Value("txid10"), "x");
  EXPECT_EQ(body.Value("comment1"), "uuid2 p%20q+r");
  EXPECT_EQ(body.Value("uuid0"), "\xC3\x90");  // each byte widened to its character
  EXPECT_EQ(body.Value("uuid2"), "");
  EXPECT_EQ(body.Items(), 2u);
}

}  // namespace
