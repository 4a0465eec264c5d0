// The outgoing request functions of the acquirer clients.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/log.h"
#include "core/core_fixture.h"
#include "payments/acquirers/requests.h"
#include "support/standin.h"

namespace {

using namespace paymentsystems;

TEST(PaymentRequests, AnyStatusWithABodyIsAnAnswer) {
  support::StandIn partner;
  partner.Enqueue(support::Reply::Html500());
  // The first argument names the acquirer in the log lines, as in "Making Sberbank request".
  auto body = doGet("Sberbank", partner.url() + "/x?a=1");
  // A 500 with an HTML body still counts as an answer; on failure the error text is printed.
  ASSERT_TRUE(body) << body.error();
  EXPECT_NE(body->find("<html"), std::string::npos);
}

TEST(PaymentRequests, UnusableURLIsAnError) {
  // Neither URL can be parsed, so both calls return an error value without an answer.
  EXPECT_FALSE(doGet("Sberbank", "ht!tp://bad url"));
  EXPECT_FALSE(doPost("Alfabank", "::not a url::", "{}"));
}

TEST(PaymentRequests, FailuresAreLoggedAtTheLevelOfTheirFunction) {
  // A URL the client cannot parse is a request that cannot be built; a port where nobody listens
  // is one that cannot be sent. doGet reports both as errors, doGetWithHeaders both as info, the
  // posts the first as info and the second as an error.
  const std::string unbuildable = "http://127.0.0.1:99999/x?token=t";
  // Nothing is expected to listen on loopback port 1, so sending fails.
  const std::string unsendable = "http://127.0.0.1:1/x";
  struct Case {
    const char* what;
    std::function<Body(const std::string&)> call;
    const char* buildLevel;
    const char* sendLevel;
  };
  std::vector<Case> cases = {
      {"doGet", [](const std::string& u) { return doGet("Sberbank", u); }, "error", "error"},
      {"doGetWithHeaders", [](const std::string& u) { return doGetWithHeaders("BankOfMaldives", {{"a", "b"}}, u); },
       "info", "info"},
      {"doPost", [](const std::string& u) { return doPost("Alfabank", u, "{}"); }, "info", "error"},
      {"doPostWithHeaders", [](const std::string& u) { return doPostWithHeaders("PSCB", u, {}, "{}"); }, "info",
       "error"},
      {"doPostXML", [](const std::string& u) { return doPostXML("Webmoney", u, "<a></a>"); }, "info", "error"},
  };
  for (const auto& c : cases) {
    for (bool build : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (build ? " unbuildable" : " unsendable"));
      // The capture holds only the lines logged during this iteration.
      coretest::LogCapture log;
      auto body = c.call(build ? unbuildable : unsendable);
      ASSERT_FALSE(body);
      std::vector<std::string> failures;
      // Lines are matched by a message equal to the returned error text, so exactly one line must
      // carry it, at the expected level.
      for (const auto& l : log.Lines())
        if (l.msg == body.error()) failures.push_back(l.level);
      EXPECT_EQ(failures, std::vector<std::string>{build ? c.buildLevel : c.sendLevel});
      if (build) {
        // The parse error quotes the URL with its token value replaced by ***.
        EXPECT_TRUE(body.error().starts_with("parse \"http://127.0.0.1:99999/x?token=***\": ")) << body.error();
      }
    }
  }
}

TEST(PaymentRequests, SilentPartnerTimesOut) {
  web::HttpClientOptions fast;
  fast.total_timeout = std::chrono::milliseconds(300);
  // Client options are global, so the 300 ms total timeout applies to the next call.
  internal::SetClientOptions(fast);
  support::StandIn partner;
  // The server accepts the connection but never replies, so only the timeout ends the call.
  partner.NeverAnswer();
  auto body = doGet("Sberbank", partner.url() + "/status");
  // Default options are restored at once, so later tests do not inherit the short timeout.
  internal::SetClientOptions({});
  EXPECT_FALSE(body);
}

TEST(PaymentRequests, PostSendsBodyUnchangedWithItsContentType) {
  support::StandIn partner;
  // Nothing is queued, yet the server still answers and the call succeeds.
  ASSERT_TRUE(doPost("Tinkoff", partner.url() + "/init", "not json"));
  ASSERT_TRUE(doPostXML("Webmoney", partner.url() + "/xml", "<a>1</a>"));
  auto recs = partner.requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].body, "not json");
  // The content type comes from the function, not the body: doPost labels "not json" as JSON.
  EXPECT_EQ(recs[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(recs[1].headers.Get("Content-Type"), "application/xml");
  // A body that does not parse as JSON is logged as "null".
  EXPECT_EQ(logBody("not json"), "null");
}

TEST(PaymentRequests, HeaderListLaterPairWinsAndNamesAreCanonical) {
  support::StandIn partner;
  // Two spellings of Content-Type are given; only the later pair is sent, as a single value.
  ASSERT_TRUE(doPostWithHeaders("PSCB", partner.url() + "/p",
                                {{"content-type", "text/plain"}, {"Content-Type", "application/json"},
                                 {"x-api-key", "k"}},
                                "{}"));
  auto rec = partner.last();
  EXPECT_EQ(rec.headers.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(rec.headers.Get("X-Api-Key"), "k");
  // Each dash-separated part is capitalised and its rest lowercased: "x-api-KEY" becomes
  // "X-Api-Key".
  EXPECT_EQ(canonicalHeaderKey("x-api-KEY"), "X-Api-Key");
}

TEST(PaymentRequests, CertificateThatCannotBeLoadedSendsNothing) {
  support::StandIn partner;
  // Neither file exists, so the call fails and nothing reaches the server.
  auto body = doPostXMLWithCrt("BSPB", partner.url() + "/x", "<a/>", "/nonexistent/cert.pem", "/nonexistent/key.pem");
  EXPECT_FALSE(body);
  EXPECT_EQ(partner.count(), 0u);
}

// XML sent to a bank is logged as every other body is: its head only, and neither credentials
// nor card data in it.
TEST(PaymentRequests, OutgoingXmlBodiesAreCutAndMasked) {
  support::StandIn partner;
  // The body holds a password, a card number and 10000 filler characters.
  const std::string body = "<TKKPG><Request><Password>Pw-Secret-1</Password><Order><Pan>4111111111111111</Pan>"
                           "<Merchant>M1</Merchant><Description>" +
                           std::string(10000, 'd') + "</Description></Order></Request></TKKPG>";
  // Password and Pan contents become ***; other elements are logged as they are.
  const std::string logged = "Body: <TKKPG><Request><Password>***</Password><Order><Pan>***</Pan>"
                             "<Merchant>M1</Merchant><Description>";
  // The log line ends with "... (N bytes)", where N is the full body size.
  const std::string note = "... (" + std::to_string(body.size()) + " bytes)";
  struct Case {
    const char* name;
    std::function<void()> send;
  } cases[] = {
      {"doPostXML", [&] { ASSERT_TRUE(doPostXML("Webmoney", partner.url() + "/xml", body)); }},
      {"doPostXMLWithCrt",
       [&] {
         // The body is logged before the certificate is read; this one cannot be.
         EXPECT_FALSE(doPostXMLWithCrt("BSPB", partner.url() + "/x", body, "/nonexistent/c.pem", "/nonexistent/k.pem"));
       }},
  };
  for (const auto& c : cases) {
    coretest::LogCapture log;
    c.send();
    std::vector<std::string> lines;
    for (const auto& l : log.Lines())
      if (l.msg.starts_with("Body: ")) lines.push_back(l.msg);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(logged)) << c.name << ": " << lines[0].substr(0, 200);
    EXPECT_TRUE(lines[0].ends_with("d" + note)) << c.name;
    // The line stays under 4200 characters although the body is over 10000, so only its head is
    // logged.
    EXPECT_LT(lines[0].size(), 4200u) << c.name;
  }
  // Only doPostXML reaches the server; the certificate case fails before sending.
  ASSERT_EQ(partner.count(), 1u);
  EXPECT_EQ(partner.last().body, body) << "the bank gets the body unchanged";
}

TEST(PaymentRequests, CredentialsAreLeftOutOfLogLines) {
  // Values of password and token, including a percent-encoded one, are masked; userName and
  // orderId are kept.
  EXPECT_EQ(redactURL("https://bank/r.do?userName=shop&password=p%40ss&token=abc&orderId=5"),
            "https://bank/r.do?userName=shop&password=***&token=***&orderId=5");
  // logBody re-emits JSON with keys sorted and one item per line, and leaves out APIKey.
  EXPECT_EQ(logBody(R"({"b":1,"APIKey":"k","a":{"z":"x","y":[1,2]}})"),
            "{\n\"a\": {\n\"y\": [\n1,\n2\n],\n\"z\": \"x\"\n},\n\"b\": 1\n}");

  // End to end: nothing of a credential reaches the log file.
  char dir[] = "/tmp/paylogXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string prefix = std::string(dir) + "/";
  // Logging goes to a file in a fresh temporary directory, so the test can read back everything
  // written.
  ASSERT_TRUE(common::log::InitFile(prefix + "customer_portal.log"));
  support::StandIn partner;
  partner.Enqueue(support::Reply::Json("{}"));
  doGet("Sberbank", partner.url() + "/r.do?userName=shop&password=Very-Secret-1&token=Tok-Secret-2");
  doPost("Dahabshiil", partner.url() + "/p", R"({"apiKey":"Key-Secret-3","amount":1})");
  // The log is flushed before switching back to the console, so the file is complete and later
  // tests do not write to it.
  common::log::Flush();
  common::log::InitConsole();
  std::ifstream in(prefix + "customer_portal.log");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  // This proves the request was logged at all, so the missing secrets are not explained by an
  // empty log.
  EXPECT_NE(log.find("Making Sberbank request"), std::string::npos);
  for (const char* secret : {"Very-Secret-1", "Tok-Secret-2", "Key-Secret-3"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  std::remove((prefix + "customer_portal.log").c_str());
  rmdir(dir);
}

}  // namespace
