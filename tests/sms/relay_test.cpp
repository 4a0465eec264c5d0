// The SMS relay over the portal's routing table: the order of its checks, the smsc call it makes
// with its caller's credentials, and what its log lines leave out.
#include <gtest/gtest.h>

#include <string>

#include "api/http/settings.h"
#include "api/fixture.h"
#include "support/standin.h"

namespace {

using apitest::Client;
using apitest::LogCapture;
using apitest::ScopedEnv;
using support::Reply;

std::string Err(const std::string& msg) { return "{\"error\":\"" + msg + "\"}\n"; }

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_.SetDefault(Reply::Json(R"({"cnt":1,"id":9})"));
    // Held for the fixture's life so the URL stays set whenever a test re-reads settings.
    url_ = std::make_unique<ScopedEnv>("smsc_service_url", (gw_.url() + "/send?").c_str());
    http::settings = http::ReadSettings();
    server_ = std::make_unique<apitest::Server>(api::routingTable(), /*probes=*/false);
  }
  apitest::Response Get(const std::string& query) {
    return Client(server_->port()).Do("GET", "/customer_api/sms/send_smsc" + query);
  }

  // Declared first, so it is destroyed after the server and the environment override.
  support::StandIn gw_;
  std::unique_ptr<ScopedEnv> url_;
  std::unique_ptr<apitest::Server> server_;
};

TEST_F(Relay, ChecksInOrder) {
  const std::string all = "&login=L&password=P&sender=S&to=T&msg=M";
  struct {
    const char* enabled;
    const char* token;  // smsc_special_url_token
    std::string query;
    std::string error;
  } cases[] = {
      {nullptr, "tk", "?token=tk" + all, "Not enabled"},
      {"YES", "tk", "?token=tk" + all, "Not enabled"},
      {"yes", "tk", "?" + all.substr(1), "Not found token in request"},
      // An unset token admits nobody, also a caller who sends an empty one.
      {"yes", nullptr, "?token=" + all, "Token is invalid"},
      {"yes", "", "?token=" + all, "Token is invalid"},
      {"yes", "tk", "?token=tk2" + all, "Token is invalid"},
      {"yes", "tk", "?token=TK" + all, "Token is invalid"},
      {"yes", "tk", "?token=tk&password=P&sender=S&to=T&msg=M", "Not found login in request"},
      {"yes", "tk", "?token=tk&login=L&sender=S&to=T&msg=M", "Not found password in request"},
      {"yes", "tk", "?token=tk&login=L&password=P&to=T&msg=M", "Not found sender in request"},
      {"yes", "tk", "?token=tk&login=L&password=P&sender=S&msg=M", "Not found to in request"},
      {"yes", "tk", "?token=tk&login=L&password=P&sender=S&to=T", "Not found msg in request"},
  };
  // Each case fails exactly one check: enabled must be exactly "yes", the token must match letter
  // for letter, and each of the five fields must be present.
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Both variables are set for this iteration only; a null value leaves one unset.
    ScopedEnv enabled("smsc_special_url_enabled", c.enabled), token("smsc_special_url_token", c.token);
    http::settings = http::ReadSettings();
    auto res = Get(c.query);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Err(c.error));
  }
  // No case reaches the gateway.
  EXPECT_EQ(gw_.count(), 0u);
}

TEST_F(Relay, SendsWithTheCallersCredentialsAndKeepsThemOutOfTheLog) {
  ScopedEnv enabled("smsc_special_url_enabled", "yes"), token("smsc_special_url_token", "t0ken-x");
  http::settings = http::ReadSettings();
  LogCapture log;
  // Empty values count as present.
  auto res = Get("?token=t0ken-x&login=relay-login&password=relay-pw&sender=Shop&to=%2B7900&msg=code+4711&mes=");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "OK");
  // login and password go on as login and psw, to and msg as phones and mes; the caller's own
  // empty mes is not used.
  EXPECT_EQ(gw_.last().target,
            "/send?login=relay-login&psw=relay-pw&phones=%2B7900&mes=code+4711&fmt=3&sender=Shop&cost=3");
  // Neither the token, the credentials nor the message digits may appear anywhere in the log.
  for (const char* secret : {"t0ken-x", "relay-login", "relay-pw", "4711"})
    EXPECT_EQ(log.Raw().find(secret), std::string::npos) << secret << "\n" << log.Raw();
  EXPECT_EQ(log.With("SMS (smsc) sended").size(), 1u);

  gw_.SetDefault(Reply::Json(R"({"error_code":3,"error":"no money"})"));
  res = Get("?token=t0ken-x&login=L&password=P&sender=&to=1&msg=");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Err("Send sms failed"));
  // smsc error 3 is logged as low balance, while the caller gets only the generic message.
  EXPECT_EQ(log.With("Send sms (smsc) error: Low balance, error: no money").size(), 1u);
}

}  // namespace
