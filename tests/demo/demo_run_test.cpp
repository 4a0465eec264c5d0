// The local run as the README shows it: the demo billing core beside the portal, over a private
// database holding the demo data set. The README's commands run as they stand (only the ports and
// the database are this test's) and must print exactly what the README says they print.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "common/crypto.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "support/ports.h"
#include "web/http_client.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 30s;

// scripts/test names the schema file of the source tree.
fs::path SourceRoot() {
  const char* schema = std::getenv("PORTAL_TEST_SCHEMA");
  return schema ? fs::path(schema).parent_path().parent_path().parent_path() : fs::path();
}

std::string DemoCoreBinary() { return (fs::path(support::PortalBinary()).parent_path() / "demo_core").string(); }

support::ProcessResult Bash(const std::string& script) {
  support::ProcessOptions o;
  o.args = {"-c", script};
  o.inheritEnv = true;
  return support::RunProcess("/bin/bash", o, kDeadline);
}

// The README's indented code blocks, each as its lines without the indent.
std::vector<std::vector<std::string>> CodeBlocks(const std::string& text) {
  std::vector<std::vector<std::string>> blocks;
  std::istringstream in(text);
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.starts_with("    ")) {
      if (!open) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      open = true;
    } else {
      open = false;
    }
  }
  return blocks;
}

// The demo walk-through: the block of commands (the one that starts with the QIWI check) and the
// block right after it, which shows what they print.
struct Walkthrough {
  std::vector<std::string> commands;
  std::string printed;
};

Walkthrough ReadWalkthrough(const std::string& readme) {
  auto blocks = CodeBlocks(readme);
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    if (!blocks[i][0].starts_with("curl -s 'http://127.0.0.1:8080/customer_api/callbacks/osmp/qiwi?command=check"))
      continue;
    Walkthrough w{blocks[i], ""};
    for (const auto& line : blocks[i + 1]) w.printed += line + "\n";
    return w;
  }
  return {};
}

// Replaces every `from` in `s`; fails the test when there is none.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()), ++n)
    s.replace(at, from.size(), to);
  EXPECT_GT(n, 0u) << "'" << from << "' not in: " << s;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class DemoRun : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(SourceRoot().empty()) << "PORTAL_TEST_SCHEMA is not set (run through scripts/test)";
    const auto& c = tdb().Config();
    auto load = Bash("mariadb --no-defaults -h" + c.Host + " -P" + c.Port + " -u" + c.Username + " -p" +
                     c.Password + " -D" + c.Name + " < " + (SourceRoot() / "scripts/demo.sql").string());
    ASSERT_EQ(load.status, 0) << load.err;

    support::ProcessOptions core;
    core.args = {"--port", "0"};
    core_ = std::make_unique<support::Process>(DemoCoreBinary(), core);
    std::smatch m;
    static const std::regex listens("Demo billing core listens on http://127\\.0\\.0\\.1:(\\d+)/api\n");
    ASSERT_TRUE(support::WaitUntil(
        [&] {
          coreOut_ = core_->Stdout();
          return std::regex_search(coreOut_, m, listens);
        },
        kDeadline))
        << core_->Stdout() << core_->Stderr();
    corePort_ = m[1];

    apiPort_ = support::FreePortText();
    // Everything comes from the environment, as scripts/run hands the demo core's address over.
    std::ofstream(dir_ / "config.env").flush();
    support::ProcessOptions o;
    o.args = {"-c", dir_ / "config.env"};
    o.workDir = dir_.path();
    o.env = {{"log_file_path", "console"},
             {"db_user", c.Username},
             {"db_pass", c.Password},
             {"db_name", c.Name},
             {"db_host", c.Host},
             {"db_port", c.Port},
             {"db_charset", "utf8mb4"},
             {"api_ip", "127.0.0.1"},
             {"api_port", apiPort_},
             {"verificator_file_path", dir_.path() + "/"},
             {"core_rest_api_host", "127.0.0.1"},
             {"core_rest_api_port", corePort_},
             {"core_token", ""},
             {"settings_reload_delay", "0"},
             {"session_lifetime", "24"},
             {"payment_orders_checker_delay", "0"},
             {"sms_service", "mock"},
             {"notifications_workers_pool_size", "1"}};
    portal_ = std::make_unique<support::Process>(support::PortalBinary(), o);
    ASSERT_TRUE(support::WaitUntil(
        [&] { return portal_->Stdout().find("Customer portal started: ") != std::string::npos; }, kDeadline))
        << portal_->Stdout() << portal_->Stderr();
    // The list arrives from the core on a task of its own: wait until QIWI is switched on.
    ASSERT_TRUE(support::WaitUntil(
        [&] {
          auto r = client_.Get(Url("/customer_api/callbacks/osmp/qiwi?command=check&account=0&txn_id=0&sum=0"));
          return r && r->body.find("Payment system disabled") == std::string::npos;
        },
        kDeadline))
        << portal_->Stdout();
  }

  void TearDown() override {
    for (auto* p : {portal_.get(), core_.get()}) {
      if (!p) continue;
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(kDeadline), 0) << p->Stdout() << p->Stderr();
    }
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + apiPort_ + path; }

  // True once the demo core has printed `line`.
  bool CorePrinted(const std::string& line) {
    return support::WaitUntil([&] { return core_->Stdout().find(line + "\n") != std::string::npos; }, kDeadline);
  }

  support::TempDir dir_;
  std::unique_ptr<support::Process> core_, portal_;
  std::string coreOut_, corePort_, apiPort_;
  web::HttpClient client_;
};

TEST_F(DemoRun, ReadmeWalkthroughPrintsWhatTheReadmeShows) {
  const std::string readme = support::ReadFile((SourceRoot() / "README.md").string());
  Walkthrough w = ReadWalkthrough(readme);
  ASSERT_EQ(w.commands.size(), 3u) << "the README's QIWI walk-through block is missing or changed";

  const auto& c = tdb().Config();
  std::vector<std::string> commands, outputs;
  std::string printed;
  for (std::string cmd : w.commands) {
    if (cmd.starts_with("curl ")) {
      ReplaceAll(cmd, "127.0.0.1:8080", "127.0.0.1:" + apiPort_);
    } else {
      ReplaceAll(cmd, " -h127.0.0.1 ", " -h" + c.Host + " ");
      ReplaceAll(cmd, " -P33306 ", " -P" + c.Port + " ");
      ReplaceAll(cmd, " -uportal ", " -u" + c.Username + " ");
      ReplaceAll(cmd, " -pportal ", " -p" + c.Password + " ");
      ReplaceAll(cmd, " -Dportal ", " -D" + c.Name + " ");
    }
    auto r = Bash(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
    printed += r.out;
    commands.push_back(cmd);
    outputs.push_back(r.out);
  }
  EXPECT_EQ(printed, w.printed);

  // The booking line the README quotes, printed by the demo core once.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, std::regex("`(Booking: [^`]*)`"))) << "no booking line in the README";
  const std::string booking = m[1];
  EXPECT_TRUE(CorePrinted(booking)) << core_->Stdout();

  // The pay repeated gets the same answer and books nothing.
  EXPECT_EQ(Bash(commands[1]).out, outputs[1]);
  EXPECT_EQ(Count(core_->Stdout(), "Booking: "), 1u) << core_->Stdout();
}

// Every protocol the demo core switches on books a payment for alice on the portal's own port.
TEST_F(DemoRun, EveryDemoProtocolBooks) {
  const std::string soap =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:PerformTransactionArguments>"
      "<password>payme-demo</password><username>payme</username><amount>50000</amount>"
      "<parameters><paramKey>clientid</paramKey><paramValue>1001</paramValue></parameters>"
      "<transactionId>p-1</transactionId><transactionTime>2024-03-01T12:00:00Z</transactionTime>"
      "</uws:PerformTransactionArguments></soapenv:Body></soapenv:Envelope>";
  const std::string uzum =
      R"({"serviceId":5,"timestamp":1709294400000,"transId":"u-1","params":{"account":1001},"amount":25000})";
  struct Case {
    const char* name;
    std::string method, path, auth, body, answered, booking;
  } cases[] = {
      {"QIWI", "GET", "/customer_api/callbacks/osmp/qiwi?command=pay&account=1001&txn_id=7&sum=12.5", "", "",
       "<result>0</result><comment>OK</comment>",
       "Booking: account 1001, amount 12.50, method 1, comment \"Payment from qiwi_push\""},
      {"Payme", "POST", "/customer_api/callbacks/osmp/payme", "", soap, "<errorMsg>Success</errorMsg><status>0</status>",
       "Booking: account 1001, amount 500.00, method 2, comment \"Payment from Payme\""},
      {"Uzum Bank", "POST", "/customer_api/callbacks/osmp/uzumbankuz/create",
       "Basic " + common::crypto::Base64Encode("uzum:uzum-demo"), uzum, R"("status":"CREATED")",
       "Booking: account 1001, amount 250.00, method 3, comment \"Payment from UzumBankUZ\""},
      {"Kaspi Bank", "GET",
       "/customer_api/callbacks/osmp/kaspibank?command=pay&txn_id=9&txn_date=20240301120000&account=1001&sum=40",
       "", "", R"("result":0)", "Booking: account 1001, amount 40.00, method 4, comment \"Payment from KaspiBank\""},
  };
  for (const auto& c : cases) {
    web::Headers h;
    if (!c.auth.empty()) h.Set("Authorization", c.auth);
    auto r = client_.Do(c.method, Url(c.path), h, c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_NE(r->body.find(c.answered), std::string::npos) << c.name << ": " << r->body;
    EXPECT_TRUE(CorePrinted(c.booking)) << c.name << ":\n" << core_->Stdout();
  }
  // One stored order each (Uzum Bank keeps its own in state 2 until the bank confirms).
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE personal_account_id = 1001"),
            "4");
}

// What the demo core cannot take is refused in the core's error form, never answered as done, and
// scripts/run's probe tells a core that answers from a port where nothing listens.
TEST_F(DemoRun, DemoCoreRefusesWhatItDoesNotServe) {
  const std::string core = "http://127.0.0.1:" + corePort_;
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"booking not JSON", "/api/tariffing/payments", "account=1001", 400, "Invalid booking: "},
      {"account as text", "/api/tariffing/payments", R"({"account_id":"1001","payment_incurrency":5})", 400,
       "Invalid booking: "},
      {"operation of the real core", "/api/customer/move_funds", R"({"account_id_from":1001})", 404,
       "Not served by the demo core: POST /api/customer/move_funds"},
  };
  for (const auto& c : cases) {
    auto r = client_.Post(core + c.path, {}, c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"" + c.error)) << c.name << ": " << r->body;
  }
  EXPECT_EQ(Count(core_->Stdout(), "Booking: "), 0u) << core_->Stdout();

  const std::string lib = ". '" + (SourceRoot() / "scripts/lib.sh").string() + "'; portal_core_answers 127.0.0.1 ";
  EXPECT_EQ(Bash(lib + corePort_).status, 0);
  EXPECT_EQ(Bash(lib + support::FreePortText()).status, 1);
}

TEST(DemoCoreCommandLine, BadArgumentsEndWithTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "x"}, {"--port", "70000"}, {"--bogus"}}) {
    support::ProcessOptions o;
    o.args = args;
    auto r = support::RunProcess(DemoCoreBinary(), o, kDeadline);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

}  // namespace
