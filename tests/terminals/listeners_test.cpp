// The extra terminal listeners: which systems get a port, when the listeners are reopened, what
// each port serves, the bounded stop and TLS, on loopback ports against the real database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "common/log.h"
#include "payments/terminals/listeners/osmp_server.h"
#include "support/ports.h"
#include "support/tls_fixtures.h"
#include "terminals/fixture.h"
#include "terminals/test_log.h"
#include "web/http_client.h"

namespace {

using namespace osmptest;
using osmp_server::setNewOSMPSettings;

// Counts matches, including overlapping ones, because the search resumes one byte after each
// match.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A terminal system asking for `port`.
core::PaymentSystem OnPort(const std::string& name, const std::string& port, Params more = {}, int64_t id = 7) {
  // The order of the base settings matters: Data[0] is Port and Data[2] is OSMPFLAG, and tests
  // edit them by index. `more` is appended after them. The default id is 7, and WhatAPortServes
  // gives each system on its list its own id.
  Params p = {{"Port", port}, {"OSMPFLAG", "1"}, {"Authorization type", "Account ID"}, {"Internal currency ID", "643"},
              {"Payment method ID", "5"}, {"Turn on inet after payment(1,0)", "1"}};
  p.insert(p.end(), more.begin(), more.end());
  return System(name, p, id);
}

class ListenersTest : public OsmpTest {
 protected:
  // api_port is set to "1", the same port the apiPort system asks for in the first test.
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    LogPath();
    ::setenv("api_port", "1", 1);
    AddCustomer(1, 1001, "alice");
  }
  // Applying an empty list closes every extra port. The stop bound is restored because
  // StopIsBounded lowers it. Both happen before the base TearDown drops the database.
  void TearDown() override {
    setNewOSMPSettings({});
    osmp_server::internal::SetStopBound(osmp_server::kStopBound);
    OsmpTest::TearDown();
  }

  // Applies `list` as the reload task does and makes it the list the handlers read.
  void Apply(const std::vector<core::PaymentSystem>& list) {
    // The list is set first, so handlers on ports that setNewOSMPSettings opens read the same
    // systems.
    SetSystems(list);
    setNewOSMPSettings(list);
  }

  // The log written by what `f` does.
  template <class F>
  std::string Logged(F f) {
    // Measures the log size before f runs, so only the text that f appends is returned.
    const size_t from = ReadLog().size();
    f();
    return ReadLog().substr(from);
  }

  // "status body" of a request to a port, or "refused" when nothing answers there.
  std::string Ask(const std::string& port, const std::string& target, const std::string& method = "GET",
                  const std::string& body = "") {
    // A fresh connection for each request makes the answer come from whatever listens on the port
    // now, not from a connection kept from before.
    auto r = client_.Do(method, "http://127.0.0.1:" + port + target, {}, body, {.fresh_connection = true});
    // No response at all is reported as "refused".
    if (!r) return "refused";
    return std::to_string(r->status) + " " + r->body;
  }

  web::HttpClient client_;
};

// get_info for account 1001, the customer SetUp adds; a port that serves it answers "200
// status=0".
const std::string kGetInfo = "/customer_api/callbacks/osmp/kassiranet?uact=get_info&cid=1001";

// Of the first four systems only kassira gets a port: flag01 has OSMPFLAG "01" rather than "1",
// apiPort asks for the API port, and disabled has the port "no".
TEST_F(ListenersTest, WhichSystemsGetAPortAndWhenPortsReopen) {
  const std::string p1 = support::FreePortText(), p2 = support::FreePortText(), p3 = support::FreePortText();
  const auto kassira = OnPort("KassiraNet", p1);
  auto flag01 = OnPort("Unikassa", p2);
  flag01.Data[2].Value = "01";  // OSMPFLAG
  const auto apiPort = OnPort("PSCB", "1");
  auto disabled = OnPort("PSCB EC", p3);
  disabled.Data[0].Value = "no";

  // One apply logs one opening header and opens p1 once.
  std::string log = Logged([&] { Apply({kassira, flag01, apiPort, disabled}); });
  EXPECT_EQ(Occurrences(log, "Opening additional terminal payments ports"), 1u);
  EXPECT_EQ(Occurrences(log, "Opening additional port: " + p1), 1u);
  EXPECT_EQ(Ask(p1, kGetInfo), "200 status=0");
  EXPECT_EQ(Ask(p2, kGetInfo), "refused");
  EXPECT_EQ(Ask(p3, kGetInfo), "refused");

  // By the steps below, a changed set of ports, or another order of the systems sharing one port,
  // reopens the listeners. Reordering systems that sit on different ports does not.
  struct Step {
    const char* name;
    std::vector<core::PaymentSystem> list;
    bool reopens;
  } steps[] = {
      {"the same list again", {kassira, flag01, apiPort, disabled}, false},
      {"a second port", {kassira, OnPort("Unikassa", p2)}, true},
      {"the same ports in another order", {OnPort("Unikassa", p2), kassira}, false},
      {"two systems on one port", {kassira, OnPort("PSCB", p1)}, true},
      {"the systems of that port in another order", {OnPort("PSCB", p1), kassira}, true},
  };
  for (const auto& s : steps) {
    log = Logged([&] { Apply(s.list); });
    EXPECT_EQ(Occurrences(log, "Was found new settings, additional terminal payments ports will be reopened"),
              s.reopens ? 1u : 0u)
        << s.name;
    // p1 keeps serving after every step, whether the listeners were reopened or not.
    EXPECT_EQ(Ask(p1, kGetInfo), "200 status=0") << s.name;
  }

  // A passphrase on one of two systems of a port: the list is refused, the old port serves on.
  log = Logged([&] { Apply({kassira, OnPort("PSCB", p1, {{"Private key passphrase", "x"}})}); });
  EXPECT_EQ(Occurrences(log, "Settings has equal port and different certificate settings"), 1u);
  // The refused list closes nothing, so the previous listener stays up.
  EXPECT_EQ(Occurrences(log, "Closing port"), 0u);
  EXPECT_EQ(Ask(p1, kGetInfo), "200 status=0");

  // A list that selects nothing closes every port.
  log = Logged([&] { Apply({flag01}); });
  EXPECT_EQ(Occurrences(log, "Closing port: " + p1), 1u);
  EXPECT_EQ(Ask(p1, kGetInfo), "refused");
}

// Six systems share p1, each with its own id. The log must show three rejections: the unknown
// name, a second system claiming /pay/abc on the same port, and the non-numeric port.
TEST_F(ListenersTest, WhatAPortServes) {
  const std::string p1 = support::FreePortText(), p2 = support::FreePortText();
  const std::string log = Logged([&] {
    Apply({OnPort("KassiraNet", p1, {{"Custom URL", "/pay/abc"}}), OnPort("NoSuchTerminal", p1, {}, 8),
           OnPort("UzumBankUZ", p1, {{"Custom URL", "/uzum"}}, 9), OnPort("CKassa", p1, {}, 10),
           OnPort("PSCB", p1, {{"Custom URL", "/pay/abc"}}, 11), OnPort("Unikassa", "port", {}, 12),
           OnPort("Unikassa", p2, {}, 13)});
  });
  EXPECT_EQ(Occurrences(log, "Unknown terminal payment system: NoSuchTerminal"), 1u);
  EXPECT_EQ(Occurrences(log, "Path /pay/abc already mounted on port " + p1), 1u);
  EXPECT_EQ(Occurrences(log, "Port is not a number in 1-65535: 'port'"), 1u);

  // Where the expected answer is "200 " with an empty body, the request reached the port without
  // the handler's "status=0". This holds for the moved KassiraNet default path and for GET on the
  // CKassa route.
  struct Case {
    const char* name;
    std::string port, method, target, answer;
  } cases[] = {
      {"custom URL", p1, "GET", "/pay/abc?uact=get_info&cid=1001", "200 status=0"},
      {"default path of a moved system", p1, "GET", kGetInfo, "200 "},
      {"Uzum keeps its default paths", p1, "POST", "/customer_api/callbacks/osmp/uzumbankuz/check", "*"},
      {"GET on a POST route", p1, "GET", "/customer_api/callbacks/osmp/ckassa", "200 "},
      {"another port of the same list", p2, "GET", "/customer_api/callbacks/osmp/unikassa?uact=get_info&cid=1001",
       "200 status=0"},
  };
  for (const auto& c : cases) {
    const std::string got = Ask(c.port, c.target, c.method);
    // "*": the handler's own answer, whatever it says.
    if (c.answer == "*") {
      // Only requires some body after the four characters of "200 ", or any other status with
      // text.
      EXPECT_TRUE(got != "refused" && got.size() > 4) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.name;
    }
  }
  // QIWI is not mounted on p1, so this is logged as not found. The log gives only the body size
  // ("password=hunter2" is 16 bytes), never its text.
  const std::string more = Logged([&] { Ask(p1, "/customer_api/callbacks/osmp/qiwi", "POST", "password=hunter2"); });
  EXPECT_EQ(Occurrences(more, "Request error: not found"), 1u);
  EXPECT_EQ(Occurrences(more, "Body: 16 bytes"), 1u);
  EXPECT_EQ(Occurrences(more, "hunter2"), 0u);
}

// A request stuck in the core holds a reload no longer than the stop bound; its connection is
// closed and the port freed.
TEST_F(ListenersTest, StopIsBounded) {
  // Lowers the bound to 500 ms so the test stays short. The core never answers, so the payment
  // request hangs inside the handler.
  osmp_server::internal::SetStopBound(std::chrono::milliseconds(500));
  core_.NeverAnswer();
  const std::string p1 = support::FreePortText();
  Apply({OnPort("KassiraNet", p1)});
  auto stuck = std::async(std::launch::async, [&] {
    return Ask(p1, "/customer_api/callbacks/osmp/kassiranet?uact=payment&cid=1001&sum=5&trans=1&term=2");
  });
  // Waits until the core has the request, so the reload below stops the port while the handler is
  // still running.
  ASSERT_TRUE(core_.WaitForRequests(1, std::chrono::seconds(30)));
  // The core's own time-out is a minute: well beyond this wait.
  auto reload = std::async(std::launch::async, [&] { setNewOSMPSettings({}); });
  // The reload must finish well within 30 s, far below the core's time-out, which shows the bound
  // is kept.
  ASSERT_EQ(reload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The stuck client's connection was closed, and the port no longer accepts.
  EXPECT_EQ(stuck.get(), "refused");
  EXPECT_EQ(Ask(p1, kGetInfo), "refused");
  // Let the handler end before the database goes away.
  const size_t before = Occurrences(ReadLog(), "Payment created but not sent to core");
  // Stopping the core ends the hung call. The loop then polls for up to 300 × 100 ms = 30 s until
  // the handler logs the unsent payment.
  core_.Stop();
  for (int i = 0; i < 300 && Occurrences(ReadLog(), "Payment created but not sent to core") == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(Occurrences(ReadLog(), "Payment created but not sent to core"), before);
}

// TLS fixtures made once per run by the committed script.
const std::string& TlsDir() { return support::TlsFixtureDir(); }

// "status body" over TLS trusting the test CA, with a client certificate when given.
std::string AskTls(const std::string& port, const std::string& client = "") {
  // Runs tls_get.py, found two directories above the PORTAL_TEST_SCHEMA path and then under
  // terminals/. It passes the URL, the CA file and optionally a client certificate and key, and
  // returns all of the script's output; if popen fails, the result is empty.
  const char* schema = std::getenv("PORTAL_TEST_SCHEMA");
  const auto script = std::filesystem::path(schema).parent_path().parent_path() / "terminals" / "tls_get.py";
  std::string cmd = "python3 '" + script.string() + "' 'https://127.0.0.1:" + port + kGetInfo + "' " + TlsDir() +
                    "/ca.pem";
  if (!client.empty()) cmd += " " + TlsDir() + "/" + client + ".pem " + TlsDir() + "/" + client + ".key";
  std::string out;
  // Reads until fread returns 0, so output of any length is collected before pclose.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

TEST_F(ListenersTest, Tls) {
  const std::string d = TlsDir();
  // The system's trusted authorities are the test CA here.
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  // Every system here is KassiraNet with server.pem; only the key file and the extra settings
  // differ, one setup per port.
  auto tls = [&](const std::string& port, const std::string& key, Params more = {}) {
    Params p = {{"Certificate file path", d + "/server.pem"}, {"Certificate private key file path", d + "/" + key}};
    p.insert(p.end(), more.begin(), more.end());
    return OnPort("KassiraNet", port, p);
  };
  const std::string plainKey = support::FreePortText(), clientCert = support::FreePortText(), rsaRight = support::FreePortText(), rsaWrong = support::FreePortText(),
                    rsaNoPhrase = support::FreePortText(), rsaOnPlain = support::FreePortText(), pkcs8 = support::FreePortText(), noFile = support::FreePortText();
  const std::string log = Logged([&] {
    Apply({tls(plainKey, "server.key"), tls(clientCert, "server.key", {{"Check client certificate", "1"}}),
           tls(rsaRight, "server_rsa_enc.key", {{"Use RSA private key file", "1"}, {"Private key passphrase", "right-phrase"}}),
           tls(rsaWrong, "server_rsa_enc.key", {{"Use RSA private key file", "1"}, {"Private key passphrase", "wrong"}}),
           tls(rsaNoPhrase, "server_rsa.key", {{"Use RSA private key file", "1"}}),
           tls(rsaOnPlain, "server_rsa.key", {{"Use RSA private key file", "1"}, {"Private key passphrase", "x"}}),
           tls(pkcs8, "server.key", {{"Use RSA private key file", "1"}}), tls(noFile, "missing.key")});
  });
  // Both certificate setups open secure ports; the client-check one is logged with its own
  // message.
  EXPECT_EQ(Occurrences(log, "Opening additional secure port: " + plainKey), 1u);
  EXPECT_EQ(Occurrences(log, "Opening additional secure port with check client certificate: " + clientCert), 1u);
  EXPECT_EQ(Occurrences(log, "error decrypting pem file: no DEK-Info header in block"), 1u);
  // This message comes from the PKCS#8 key given with the RSA flag.
  EXPECT_EQ(Occurrences(log, "Unknown key type: PRIVATE KEY want: RSA PRIVATE KEY"), 1u);
  EXPECT_EQ(Occurrences(log, "Certificate private key file not found in path: " + d + "/missing.key"), 1u);

  struct Case {
    const char* name;
    std::string port, client, answer;
  } cases[] = {
      {"server certificate", plainKey, "", "200 status=0"},
      {"client certificate of the trusted CA", clientCert, "client_ca", "200 status=0"},
      {"no client certificate", clientCert, "", "ERROR"},
      {"client certificate of another CA", clientCert, "client_other_ca", "ERROR"},
      {"encrypted PKCS#1 key, right passphrase", rsaRight, "", "200 status=0"},
      {"encrypted PKCS#1 key, wrong passphrase", rsaWrong, "", "ERROR"},
      {"plain PKCS#1 key", rsaNoPhrase, "", "200 status=0"},
      {"passphrase on a plain key", rsaOnPlain, "", "ERROR"},
      {"PKCS#8 key with the RSA flag", pkcs8, "", "ERROR"},
      {"missing key file", noFile, "", "ERROR"},
  };
  for (const auto& c : cases) {
    const std::string got = AskTls(c.port, c.client);
    // Only the start of the output is compared, so a success must begin with "200 status=0" and a
    // refusal with "ERROR".
    EXPECT_TRUE(got.starts_with(c.answer)) << c.name << ": " << got;
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
