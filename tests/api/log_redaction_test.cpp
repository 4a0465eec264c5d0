// Secrets in request URIs and bodies stay out of the log.
#include "fixture.h"
#include "web/request_helpers.h"

namespace {

using apitest::Client;
using apitest::LogCapture;

TEST(LogURI, HidesValuesOfSecretParameters) {
  struct {
    const char* uri;
    const char* want;
  } cases[] = {
      {"/customer_api/sms/send_smsc?token=s3cr3t&phone=79001234567&mes=hi",
       "/customer_api/sms/send_smsc?token=***&phone=79001234567&mes=hi"},
      {"/a?password=x&pass=y&dpass=z&key=k&apikey=1&api_key=2&secret=3&sign=4&signature=5&hash=6",
       "/a?password=***&pass=***&dpass=***&key=***&apikey=***&api_key=***&secret=***&sign=***&signature=***&hash=***"},
      // Case, separators and escapes in the name do not hide a secret.
      {"/a?SignatureValue=AB&Access-Token=t&t%6Fken=v&client_secret=c&API%5FKEY=k",
       "/a?SignatureValue=***&Access-Token=***&t%6Fken=***&client_secret=***&API%5FKEY=***"},
      {"/oauth_callback/google?state=s&code=4%2F0Ab", "/oauth_callback/google?state=s&code=***"},
      {"/a?sid_customer=abc&x=1", "/a?sid_customer=***&x=1"},
      // Ordinary parameters, empty pairs and a name without a value stay as they are.
      {"/a?account=12&sum=10.00&&txn_id=5&token", "/a?account=12&sum=10.00&&txn_id=5&token"},
      {"/no/query", "/no/query"},
      {"/a?", "/a?"},
      {"/a?token=", "/a?token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::LogURI(c.uri), c.want) << c.uri;
}

// A long URI is logged by its head and its length: a flood of 16 KiB queries must not write
// them whole, twice a request.
TEST(LogURI, CutsALongURIToItsHeadAndLength) {
  const std::string prefix = "/customer_api/callbacks/osmp/qiwi?token=s3cr3t&";
  const std::string uri = prefix + std::string(12000, 'a');
  // The log writes the "&" as six bytes.
  EXPECT_EQ(http::LogURI(uri), "/customer_api/callbacks/osmp/qiwi?token=***&" +
                                   std::string(common::kLoggedBytes - prefix.size() - 5, 'a') + "... (" +
                                   std::to_string(uri.size()) + " bytes)");
}

// Whether the relay is built or not, its token never reaches the log file.
TEST(LogRedaction, SmsRelayTokenNeverReachesTheLog) {
  const std::string target = "/customer_api/sms/send_smsc?token=Tk-9f8e7d6c5b4a&phone=79001234567&mes=code+1234";
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "route mounted" : "route not built");
    apitest::Server server(api::routingTable(), /*probes=*/built);
    LogCapture log;
    for (const char* method : {"GET", "POST"}) Client(server.port()).Do(method, target);
    std::string raw = log.Raw();
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(raw.find("Tk-9f8e7d6c5b4a"), std::string::npos) << raw;
    EXPECT_NE(raw.find("send_smsc?token=***\\u0026phone=79001234567"), std::string::npos) << raw;
  }
}

TEST(LogRedaction, NotFoundLogsTheBodyLengthOnly) {
  apitest::Server server(api::routingTable(), false);
  LogCapture log;
  Client(server.port()).Do("POST", "/customer_api/nowhere", {"Content-Type: application/x-www-form-urlencoded"},
                           "login=ann&password=hunter2");
  auto msgs = log.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].starts_with("Request error: not found, ip: ")) << msgs[0];
  EXPECT_EQ(msgs[1], "Body: 26 bytes");
  EXPECT_EQ(log.Raw().find("hunter2"), std::string::npos);
}

}  // namespace
