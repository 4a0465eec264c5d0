// What the billing system changes after a login reaches the session at its next request: an
// account moved to another customer, a deleted account still linked, a deleted customer. Driven
// through the served routes, session gate included.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "selfservice/fixture.h"

namespace {

using namespace selfservice;
using apitest::Client;

const std::string kNotPermitted = "{\"error\":\"Request is not permitted\"}\n";

// Customer 10 holds accounts 501, 502 and 503, with service link 70 on 501 and 75 on 503;
// customer 20 holds account 601. The session is taken before the billing system changes anything.
class AfterLoginTest : public SelfServiceTest {
 protected:
  void SetUp() override {
    SelfServiceTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<apitest::Server>(api::routingTable(), /*probes=*/false);
    http::services.db = db_;
    AddCustomer(10, {{501}, {502}, {503}});
    AddCustomer(20, {{601}});
    tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (70, 10, 501, 1), "
               "(75, 10, 503, 1), (80, 20, 601, 1)");
    web::ResponseWriter ignored;
    sid_ = http::createSession(ignored, Session(10));
    core_.SetDefault(Reply::Json("{\"shaping\":1}"));
  }

  apitest::Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Client(server_->port()).Do(method, "/customer_api/auth" + path, {"Cookie: sid_customer=" + sid_}, body);
  }

  // The account ids of the profile's answer.
  static std::vector<int64_t> ProfileAccounts(const std::string& body) {
    std::vector<int64_t> ids;
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "profile: " << body;
      return ids;
    }
    const auto& accounts = v.as_object().at("accounts");
    if (accounts.is_array())
      for (const auto& a : accounts.as_array()) ids.push_back(a.as_object().at("id").as_int64());
    return ids;
  }

  std::unique_ptr<apitest::Server> server_;
  std::string sid_;
};

struct Call {
  const char* what;
  const char* method;
  std::string path, body;
};

const Call kTurbo75{"turbo mode on link 75 (account 503)", "POST", "/turbomode", R"({"slink_id":75,"tms_id":3})"};
const Call kTurbo70{"turbo mode on link 70 (account 501)", "POST", "/turbomode", R"({"slink_id":70,"tms_id":3})"};
const Call kShaping75{"shaping of link 75", "GET", "/servicelinks/slink_shaping?slink_id=75", ""};
const Call kPromised503{"promised payment on 503", "POST", "/promisedpayment", R"({"account_id":503,"value":1})"};
const Call kPromised501{"promised payment on 501", "POST", "/promisedpayment", R"({"account_id":501,"value":1})"};
const Call kProfile{"profile", "GET", "/profile", ""};

struct Expect {
  Call call;
  int status;
  std::string body;                 // exact; empty for the profile, whose accounts are compared
  bool coreAsked;
  std::vector<int64_t> accounts{};  // the profile's accounts
};

TEST_F(AfterLoginTest, ChangesOfTheBillingSystemReachTheSessionAtItsNextRequest) {
  struct Case {
    const char* what;
    const char* change;
    std::vector<Expect> expect;
  };
  const std::vector<int64_t> remaining = {501, 502};
  const std::vector<Case> cases = {
      // Only the account's link to its owner moves; the link rows keep the first customer's id.
      {"account 503 moved to customer 20",
       "UPDATE users_accounts SET uid = 20 WHERE account_id = 503",
       {{kTurbo75, 400, Err("User has not slink 75"), false},
        {kShaping75, 400, Err("User has not slink 75"), false},
        {kPromised503, 400, Err("Account does not belong to customer"), false},
        {kTurbo70, 200, kOK, true},
        {kPromised501, 200, kOK, true},
        {kProfile, 200, "", false, remaining}}},
      {"account 503 deleted, still linked to the customer",
       "UPDATE accounts SET is_deleted = 1 WHERE id = 503",
       {{kTurbo75, 400, Err("User has not slink 75"), false},
        {kShaping75, 400, Err("User has not slink 75"), false},
        {kPromised503, 400, Err("Account does not belong to customer"), false},
        {kTurbo70, 200, kOK, true},
        {kPromised501, 200, kOK, true},
        {kProfile, 200, "", false, remaining}}},
      {"customer 10 deleted",
       "UPDATE users SET is_deleted = 1 WHERE id = 10",
       {{kPromised501, 401, kNotPermitted, false},
        {kTurbo70, 401, kNotPermitted, false},
        {kShaping75, 401, kNotPermitted, false},
        {kProfile, 401, kNotPermitted, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Before the change every request passes.
    auto before = Do("GET", "/profile");
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(ProfileAccounts(before.body), (std::vector<int64_t>{501, 502, 503}));
    tdb().Exec(c.change);
    for (const auto& e : c.expect) {
      SCOPED_TRACE(e.call.what);
      core_.ClearRequests();
      auto res = Do(e.call.method, e.call.path, e.call.body);
      EXPECT_EQ(res.status, e.status) << res.body;
      if (e.call.path == "/profile" && e.status == 200)
        EXPECT_EQ(ProfileAccounts(res.body), e.accounts);
      else
        EXPECT_EQ(res.body, e.body);
      EXPECT_EQ(core_.count(), e.coreAsked ? 1u : 0u);
    }
    // Back as it was, with a fresh session, for the next case.
    tdb().Exec("UPDATE users_accounts SET uid = 10 WHERE account_id = 503");
    tdb().Exec("UPDATE accounts SET is_deleted = 0");
    tdb().Exec("UPDATE users SET is_deleted = 0");
    web::ResponseWriter ignored;
    sid_ = http::createSession(ignored, Session(10));
  }
}

// A deleted customer's session ends as an expired one does: the browser is told to drop the id,
// and the session stays ended even if the customer is restored.
TEST_F(AfterLoginTest, SessionOfADeletedCustomerEnds) {
  web::ResponseWriter ignored;
  const std::string other = http::createSession(ignored, Session(10));
  tdb().Exec("UPDATE users SET is_deleted = 1 WHERE id = 10");
  auto res = Do("POST", "/promisedpayment", R"({"account_id":501,"value":1})");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kNotPermitted);
  EXPECT_TRUE(res.headers.Get("Set-Cookie").starts_with("sid_customer=" + sid_ + "; Expires=")) << res.headers.Get("Set-Cookie");
  EXPECT_FALSE(http::AuthUsers.cache->Get(sid_));

  tdb().Exec("UPDATE users SET is_deleted = 0 WHERE id = 10");
  EXPECT_EQ(Do("GET", "/profile").status, 401);
  EXPECT_EQ(core_.count(), 0u);
  // Every other session of the customer ended with it.
  EXPECT_FALSE(http::AuthUsers.cache->Get(other));
}

// A customer who cannot be read is not a deleted one: the session stays, and nothing is done.
TEST_F(AfterLoginTest, UnreadableCustomerIsAnInternalErrorNotTheEnd) {
  tdb().Exec("RENAME TABLE users TO users_away");
  auto res = Do("POST", "/promisedpayment", R"({"account_id":501,"value":1})");
  tdb().Exec("RENAME TABLE users_away TO users");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"Internal error\"}\n");
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  EXPECT_EQ(core_.count(), 0u);

  res = Do("POST", "/promisedpayment", R"({"account_id":501,"value":1})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kOK);
  EXPECT_EQ(core_.count(), 1u);
}

}  // namespace
