// The built portal behind nginx set up from the README's lines as printed ("Running in
// production"): a venue's guests behind one address keep the place the portal's own order gives
// them, whatever the proxy's zones do, and a client far past any venue's pace still meets the
// proxy's refusal before the portal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::filesystem::path SourceRoot() {
  const char* schema = std::getenv("PORTAL_TEST_SCHEMA");
  return std::filesystem::path(schema ? schema : "").parent_path().parent_path().parent_path();
}

// The README's nginx lines, without their indentation: the `http` block's, the shared file's
// (snippets/customer-portal.conf) and the `server` block's.
struct NginxLines {
  std::string http, snippet, server;
};

NginxLines ReadmeNginxLines() {
  std::ifstream in(SourceRoot() / "README.md");
  NginxLines lines;
  std::string* part = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (part == nullptr && !line.starts_with("    # http block")) continue;
    if (part != nullptr && !line.empty() && !line.starts_with("    ")) break;
    if (part == nullptr) part = &lines.http;
    if (line.starts_with("    # /etc/nginx/snippets/customer-portal.conf")) part = &lines.snippet;
    if (line.starts_with("    # server block")) part = &lines.server;
    *part += line.substr(std::min<size_t>(4, line.size())) + "\n";
  }
  return lines;
}

// A zone's figures as the README's lines give them: requests a second, and its location's burst.
struct Zone {
  double perSecond = 0;
  int burst = 0;
};

Zone ReadmeZone(const NginxLines& lines, const std::string& name) {
  Zone zone;
  std::smatch m;
  if (std::regex_search(lines.http, m, std::regex("zone=" + name + R"(:\S+ rate=(\d+)r/([sm]);)")))
    zone.perSecond = std::stod(m[1]) / (m[2] == "m" ? 60 : 1);
  if (std::regex_search(lines.server, m, std::regex("limit_req zone=" + name + R"( burst=(\d+))")))
    zone.burst = std::stoi(m[1]);
  return zone;
}

std::string NginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (std::filesystem::exists(p)) return p;
  return "nginx";
}

// nginx as a private process (its own prefix, configuration, pid and logs in a directory of its
// own; no daemon, no workers), with the README's lines in front of the portal at `portalPort`.
// Every client of the test connects from loopback: each sends the address it stands for in
// X-Real-Ip, which nginx takes as the client's own ($remote_addr, so the zones' key too), as if
// it had connected from there.
class ReadmeProxy {
 public:
  ReadmeProxy(const NginxLines& lines, uint16_t portalPort) : lines_(lines), portalPort_(portalPort) {}

  bool Start() {
    std::string snippet = lines_.snippet;
    const std::string upstream = "http://127.0.0.1:8080;";
    const size_t at = snippet.find(upstream);
    EXPECT_NE(at, std::string::npos) << "no proxy_pass line in the README's shared file:\n" << snippet;
    if (at == std::string::npos) return false;
    snippet.replace(at, upstream.size(), "http://127.0.0.1:" + std::to_string(portalPort_) + ";");
    std::filesystem::create_directories(dir_ / "snippets");
    std::ofstream(dir_ / "snippets/customer-portal.conf") << snippet;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      port_ = support::FreePort();
      WriteConfig();
      support::ProcessOptions options;
      options.args = {"-p", dir_.path() + "/", "-c", dir_ / "nginx.conf", "-e", dir_ / "error.log"};
      options.inheritEnv = true;
      process_ = std::make_unique<support::Process>(NginxBinary(), options);
      bool ended = false;
      const bool up = support::WaitUntil(
          [&] { return (ended = process_->Wait(0ms).has_value()) || faults::Answers(port_); }, 30s);
      if (up && !ended) return true;
      if (ErrorLog().find("Address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << "nginx did not start: " << process_->Stderr() << ErrorLog();
    return false;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ErrorLog() const { return support::ReadFile(dir_ / "error.log"); }

 private:
  void WriteConfig() {
    const std::string d = dir_.path();
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\n"
                                       << "error_log " << d << "/error.log;\n"
                                       << "events { worker_connections 1024; }\n"
                                       << "http {\n"
                                       << "access_log " << d << "/access.log;\n"
                                       << "client_body_temp_path " << d << "/body;\n"
                                       << "proxy_temp_path " << d << "/proxy;\n"
                                       << "fastcgi_temp_path " << d << "/fastcgi;\n"
                                       << "uwsgi_temp_path " << d << "/uwsgi;\n"
                                       << "scgi_temp_path " << d << "/scgi;\n"
                                       << lines_.http << "server {\n"
                                       << "listen 127.0.0.1:" << port_ << ";\n"
                                       << "set_real_ip_from 127.0.0.1;\nreal_ip_header X-Real-IP;\n"
                                       << lines_.server << "}\n}\n";
  }

  NginxLines lines_;
  uint16_t portalPort_;
  support::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<support::Process> process_;
};

// nginx's own refusal of a request past a zone: its 503 page, no Retry-After.
bool ProxyRefused(const web::HttpClient::Response& answer) {
  return answer.status == 503 && answer.body.find("<center>nginx") != std::string::npos;
}

class ReadmeProxyInFront : public testsupport::DbTest {
 protected:
  // The portal, its SMS gateway answering after `gatewayTakes`, and the README's nginx in front.
  void Start(std::chrono::milliseconds gatewayTakes) {
    auto reply = support::Reply::Json(R"({"cnt":1})");
    reply.delay = gatewayTakes;
    gateway_.SetDefault(reply);
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               core_.port());
    portal_->SmsGateway(gateway_.url());
    portal_->Set("is_login_via_login", "yes");
    const char* asan = std::getenv("ASAN_OPTIONS");
    portal_->Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8:detect_stack_use_after_return=0");
    ASSERT_TRUE(portal_->Start());
    lines_ = ReadmeNginxLines();
    ASSERT_NE(lines_.server.find("captive_portal/(register_client|mikrotik/register)"), std::string::npos)
        << "no registration location in the README's nginx lines";
    proxy_ = std::make_unique<ReadmeProxy>(lines_, portal_->port());
    ASSERT_TRUE(proxy_->Start());
  }

  // A request to `path` through the proxy from a client at `address`.
  web::HttpClient::Response Ask(web::HttpClient& client, const std::string& path, const std::string& body,
                                const std::string& address) {
    web::Headers h;
    h.Set("X-Real-Ip", address);
    auto res = client.Do("POST", proxy_->url() + path, h, body);
    return res ? *res : web::HttpClient::Response{};
  }
  web::HttpClient::Response Register(web::HttpClient& client, const std::string& phone, const std::string& address) {
    return Ask(client, "/customer_api/captive_portal/mikrotik/register", R"({"phone":")" + phone + R"(","tariff_data_id":0})",
               address);
  }

  using Run = faults::Run;

  faults::BookingCore core_;
  support::StandIn gateway_;
  std::unique_ptr<faults::Portal> portal_;
  NginxLines lines_;
  std::unique_ptr<ReadmeProxy> proxy_;
};

// A gateway that answers after 20 s, its places kept busy by three /24s; three guests behind a
// venue's one NAT address 30 s apart from 20 s, each retrying its own number as its Retry-After
// tells it (10 s without one, as after nginx's own 503); beside them two phones behind that
// address, each asking a new number every 3 s and never retrying, which keep the address's
// allowance (20 at once, then one every 3 s) spent from about a minute on. Behind the README's
// nginx the portal's order binds: each guest is registered within 75 s of its first try.
TEST_F(ReadmeProxyInFront, GuestsBehindOneAddressKeepThePortalsOrderBesideTwoPhones) {
  Start(20s);
  const std::string kVenue = "10.250.1.50";
  constexpr int kPartyNetworks = 3, kGuests = 3, kPhones = 2, kThreadsAPhone = 8;
  constexpr auto kPhoneGap = 3s;

  struct Visit {
    Clock::time_point firstTry{};
    bool registered = false;
    Clock::duration took{};
    std::string tries;
  };
  Run run;
  std::vector<Visit> visits(kGuests);
  std::atomic<int> numbers = 0, phonesRefusedByPortal = 0, phonesRefusedByProxy = 0;
  std::vector<std::thread> others, visiting;
  auto phone = [](char who, int i) { return "79" + std::string(1, who) + std::to_string(10'000'000 + i); };
  // Each /24 of the party: a new number from its next address at once after each answer, after a
  // refusal once its Retry-After has passed.
  for (int f = 0; f < kPartyNetworks; ++f)
    others.emplace_back([&, f] {
      web::HttpClient client(faults::PartnerClientOptions());
      if (!run.Pause(run.t0)) return;
      for (int i = 0;; ++i) {
        const auto answer =
            Register(client, phone('1', i * 8 + f), "10.88." + std::to_string(f) + "." + std::to_string(i % 250 + 1));
        const bool refused = answer.status == 503 || answer.status == 429;
        const int told = std::atoi(answer.headers.Get("Retry-After").c_str());
        if (!run.Pause(Clock::now() + (refused ? std::chrono::seconds(told) : 0s))) return;
      }
    });
  // Each phone's thread takes every kThreadsAPhone-th slot of its phone, so that an ask held on the
  // gateway leaves the phone its pace; a slot missed meanwhile is skipped.
  for (int p = 0; p < kPhones; ++p)
    for (int k = 0; k < kThreadsAPhone; ++k)
      others.emplace_back([&, p, k] {
        web::HttpClient client(faults::PartnerClientOptions());
        for (int j = 0;; ++j) {
          const auto slot = run.t0 + p * 1500ms + (j * kThreadsAPhone + k) * kPhoneGap;
          if (!run.Pause(slot)) return;
          if (Clock::now() > slot + kPhoneGap) continue;
          const auto answer = Register(client, phone('2', numbers++), kVenue);
          if (ProxyRefused(answer)) ++phonesRefusedByProxy;
          if (answer.status == 429 && answer.body.find("from this address") != std::string::npos)
            ++phonesRefusedByPortal;
        }
      });
  for (int g = 0; g < kGuests; ++g)
    visiting.emplace_back([&, g] {
      Visit& out = visits[g];
      out.firstTry = run.t0 + 20s + g * 30s;
      web::HttpClient client(faults::PartnerClientOptions());
      std::this_thread::sleep_until(out.firstTry);
      for (;;) {
        const auto answer = Register(client, phone('3', g), kVenue);
        const auto answered = Clock::now();
        out.tries += " " + std::to_string(answer.status) + (ProxyRefused(answer) ? "(nginx)" : "") + "@" +
                     run.Since(answered);
        if (answer.status == 200) {
          out.registered = true;
          out.took = answered - out.firstTry;
          return;
        }
        if (answer.status != 503 && answer.status != 429) return;  // its SMS went to the gateway and failed
        if (answered - out.firstTry > 80s) return;
        const int told = std::atoi(answer.headers.Get("Retry-After").c_str());
        std::this_thread::sleep_until(answered + std::chrono::seconds(told > 0 ? told : 10));
      }
    });
  for (auto& t : visiting) t.join();
  run.Stop();
  gateway_.Stop();  // the asks held there end with a failed send
  for (auto& t : others) t.join();

  std::cout << numbers.load() << " numbers of the phones, " << phonesRefusedByPortal.load()
            << " refused by the address's bound, " << phonesRefusedByProxy.load() << " by nginx\n";
  for (int g = 0; g < kGuests; ++g) {
    std::cout << "  guest " << g << ":" << visits[g].tries << "\n";
    EXPECT_TRUE(visits[g].registered && visits[g].took <= 75s) << "guest " << g << ":" << visits[g].tries;
  }
  // Else the phones never spent the address's allowance, and prove nothing of its order.
  EXPECT_GT(phonesRefusedByPortal.load(), 0);
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// Twelve guests of a venue behind one address, each a customer of its own, log in one after
// another: each is let in, as the portal counts only failed logins. Then a guesser behind that
// address: its failures meet the portal's own pace (past 6, `429` with Retry-After), never nginx's
// refusal first.
TEST_F(ReadmeProxyInFront, AVenuesGuestsLogInAndItsGuesserMeetsThePortalsPace) {
  constexpr int kGuests = 12, kGuesses = 9;
  for (int g = 1; g <= kGuests; ++g) {
    const std::string n = std::to_string(g), account = std::to_string(1000 + g);
    tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (" + account + ", '')");
    tdb().Exec("INSERT INTO users (id, login, password, basic_account, full_name) VALUES (" + n + ", 'guest-" + n +
               "', 'pass-" + n + "', " + account + ", 'Guest')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + n + ", " + account + ")");
  }
  Start(0ms);
  const std::string kVenue = "10.250.1.50";
  web::HttpClient client(faults::PartnerClientOptions());
  for (int g = 1; g <= kGuests; ++g) {
    const std::string n = std::to_string(g);
    const auto answer =
        Ask(client, "/customer_api/login", R"({"login":"guest-)" + n + R"(","password":"pass-)" + n + R"("})", kVenue);
    EXPECT_EQ(answer.status, 200) << "guest " << g << ": " << answer.body;
  }
  int paced = 0;
  for (int i = 0; i < kGuesses; ++i) {
    const auto answer =
        Ask(client, "/customer_api/login", R"({"login":"nobody-)" + std::to_string(i) + R"(","password":"guess"})", kVenue);
    EXPECT_FALSE(ProxyRefused(answer)) << "guess " << i;
    if (answer.status == 429 && !answer.headers.Get("Retry-After").empty()) ++paced;
  }
  // The portal's pace of an address: 6 at once, then one every 6 s.
  EXPECT_GE(paced, kGuesses - 7);
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// One client address far past any venue's pace (four times its zone's burst, as fast as 16
// connections go), at the captive registrations and at the logins: nginx refuses it past the
// zone's figures as the README's lines give them, so no more reaches the portal than those let
// through.
TEST_F(ReadmeProxyInFront, AFloodFromOneAddressMeetsTheProxysBound) {
  Start(0ms);
  struct Row {
    std::string zone, path;
    std::function<std::string(int)> body;
  };
  const std::vector<Row> table = {
      {"portal_register", "/customer_api/captive_portal/mikrotik/register",
       [](int i) { return R"({"phone":"7955)" + std::to_string(1'000'000 + i) + R"(","tariff_data_id":0})"; }},
      {"portal_login", "/customer_api/login",
       [](int i) { return R"({"login":"flood-)" + std::to_string(i) + R"(","password":"guess"})"; }},
  };
  constexpr int kThreads = 16;
  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    const Zone zone = ReadmeZone(lines_, row.zone);
    ASSERT_GT(zone.perSecond, 0) << row.zone << ": no limit_req_zone line in the README";
    ASSERT_GT(zone.burst, 0) << row.zone << ": no limit_req line in the README";
    const int asks = 4 * (zone.burst + 1);
    const std::string address = "10.77." + std::to_string(r) + ".9";
    std::atomic<int> next = 0, refused = 0, reached = 0, lost = 0;
    const auto start = Clock::now();
    std::vector<std::thread> flood;
    for (int k = 0; k < kThreads; ++k)
      flood.emplace_back([&] {
        web::HttpClient client(faults::PartnerClientOptions());
        for (int i; (i = next++) < asks;) {
          const auto answer = Ask(client, row.path, row.body(i), address);
          if (answer.status == 0) ++lost;
          else if (ProxyRefused(answer)) ++refused;
          else ++reached;
        }
      });
    for (auto& t : flood) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << row.zone << ": " << asks << " asks in " << seconds << " s, " << refused.load() << " refused by nginx, "
              << reached.load() << " reached the portal\n";
    EXPECT_EQ(lost.load(), 0) << row.zone;
    EXPECT_GT(refused.load(), 0) << row.zone;
    // The zone's burst and what it refilled while the flood lasted, one more for a refill at the edge.
    EXPECT_LE(reached.load(), zone.burst + 2 + static_cast<int>(std::ceil(zone.perSecond * seconds))) << row.zone;
    EXPECT_NE(proxy_->ErrorLog().find("limiting requests, excess:"), std::string::npos) << row.zone;
    EXPECT_NE(proxy_->ErrorLog().find("zone \"" + row.zone + "\", client: " + address), std::string::npos) << row.zone;
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

}  // namespace
