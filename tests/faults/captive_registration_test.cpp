// The built portal against hotspot registrations that need no login: a "phone" of a mebibyte
// must cost neither memory that stays nor log space, floods of one network or of many must
// leave the visitors of other networks their registration SMS, and a silent SMS gateway must
// leave the logins their workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <cstdio>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"

namespace {

using namespace std::chrono_literals;

// A Mikrotik registration of `phone` at `portal` by a client at `address` (X-Real-Ip, as the
// README's nginx sets it): the answer's status, the whole answer in `answer` when given.
// `route`: "mikrotik/register", or the plain "register_client" (with a tariff, which it needs).
int RegisterAt(web::HttpClient& client, faults::Portal& portal, const std::string& phone, const std::string& address,
               web::HttpClient::Response* answer = nullptr, const std::string& route = "mikrotik/register") {
  web::Headers h;
  h.Set("X-Real-Ip", address);
  const char* tariff = route == "register_client" ? "1" : "0";
  auto res = client.Do("POST", portal.url() + "/customer_api/captive_portal/" + route, h,
                       R"({"phone":")" + phone + R"(","tariff_data_id":)" + tariff + "}");
  if (res && answer) *answer = *res;
  return res ? res->status : 0;
}

class CaptiveRegistration : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               core_.port());
    // A small quarantine: the figures are about the portal, not about the sanitizer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    portal_->Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8:detect_stack_use_after_return=0");
    ASSERT_TRUE(portal_->Start());
  }

  int Register(web::HttpClient& client, const std::string& phone, const std::string& address,
               web::HttpClient::Response* answer = nullptr) {
    return RegisterAt(client, *portal_, phone, address, answer);
  }

  faults::BookingCore core_;
  std::unique_ptr<faults::Portal> portal_;
};

TEST_F(CaptiveRegistration, MebibytePhonesKeepNoMemoryAndLittleLog) {
  web::HttpClient client(faults::PartnerClientOptions());
  auto post = [&](const std::string& phone) {
    auto res = client.Do("POST", portal_->url() + "/customer_api/captive_portal/mikrotik/register", {},
                         R"({"phone":")" + phone + R"(","tariff_data_id":0})");
    return res ? res->status : 0;
  };
  ASSERT_EQ(post("79001234567"), 200);  // the route's own start-up costs come first
  const long rssBefore = faults::ResidentMiB(portal_->pid());
  const size_t logBefore = portal_->Output().size();

  for (int i = 0; i < 10; ++i) {
    std::string phone = std::to_string(10 + i);
    phone.resize(1u << 20, '9');
    EXPECT_NE(post(phone), 0) << i;
  }
  const long rssAfter = faults::ResidentMiB(portal_->pid());
  const size_t logAfter = portal_->Output().size();
  std::cout << "resident MiB " << rssBefore << " -> " << rssAfter << ", log bytes " << logBefore << " -> " << logAfter
            << "\n";
  EXPECT_LT(rssAfter - rssBefore, 30) << "MiB kept";
  EXPECT_LT(logAfter - logBefore, 1u << 20) << "log bytes";
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// 20 addresses of one /24 register fresh numbers at 5 a second (X-Real-Ip stands for the
// proxy's address of each); once a flood that had the portal's 60 SMS at once would have spent
// them (15 s), a visitor of another network comes every second. The flood gets its network's
// share (15 at once, then one every 4 s), and the visitors register.
TEST_F(CaptiveRegistration, OneNetworkFloodingLeavesOtherNetworksTheirSms) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> over{false};
  std::atomic<int> floodRequests{0}, floodSent{0};
  const auto start = Clock::now();
  std::thread flood([&] {
    web::HttpClient client(faults::PartnerClientOptions());
    for (int i = 0; !over; ++i) {
      std::this_thread::sleep_until(start + i * 200ms);
      const int status = Register(client, "7931" + std::to_string(1'000'000 + i), "198.18.7." + std::to_string(i % 20 + 1));
      ++floodRequests;
      if (status == 200) ++floodSent;
    }
  });
  web::HttpClient client(faults::PartnerClientOptions());
  int registered = 0;
  for (int v = 0; v < 10; ++v) {
    std::this_thread::sleep_until(start + 17s + v * 1s);
    const int status = Register(client, "7932" + std::to_string(1'000'000 + v), "192.0." + std::to_string(10 + v) + ".7");
    registered += status == 200;
  }
  over = true;
  flood.join();
  const auto took = Clock::now() - start;
  EXPECT_GE(registered, 7);
  EXPECT_LE(floodSent.load(), 15 + took / 4s + 1) << "of " << floodRequests.load() << " in " << (took / 1ms) << " ms";
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// Eight IPv6 /48s flood registrations at 20 a second each, every request from a new /64 with a
// new number, until the portal's allowance is spent; then a visitor of a fresh IPv4 /24 comes
// every 2 s. The visitors get their SMS from what the portal keeps for quiet networks, and the
// SMS sent stay within the portal's allowance (60 at once, then one a second).
TEST_F(CaptiveRegistration, QuietNetworksRegisterWhileManyNetworksFlood) {
  using Clock = std::chrono::steady_clock;
  constexpr int kNetworks = 8, kVisitors = 10;
  std::atomic<bool> over{false};
  std::atomic<int> floodRequests{0}, floodSent{0};
  const auto start = Clock::now();
  std::vector<std::thread> flood;
  for (int f = 0; f < kNetworks; ++f)
    flood.emplace_back([&, f] {
      web::HttpClient client(faults::PartnerClientOptions());
      char address[64];
      for (int i = 0; !over; ++i) {
        std::this_thread::sleep_until(start + i * 50ms + f * 6ms);
        std::snprintf(address, sizeof address, "2001:db8:a%x:%x::1", f, i & 0xffff);
        const int status = Register(client, "795" + std::to_string(f) + std::to_string(1'000'000 + i), address);
        ++floodRequests;
        if (status == 200) ++floodSent;
      }
    });
  web::HttpClient client(faults::PartnerClientOptions());
  int registered = 0;
  std::string refusals;
  for (int v = 0; v < kVisitors; ++v) {
    std::this_thread::sleep_until(start + 3s + v * 2s);
    const int status = Register(client, "7960" + std::to_string(1'000'000 + v), "100.64." + std::to_string(v) + ".7");
    registered += status == 200;
    if (status != 200) refusals += " " + std::to_string(status);
  }
  over = true;
  for (auto& t : flood) t.join();
  const auto took = Clock::now() - start;
  EXPECT_GE(registered, kVisitors - 1) << "refused:" << refusals;
  EXPECT_LE(floodSent.load() + registered, 60 + took / 1s + 1)
      << "flood " << floodSent.load() << " of " << floodRequests.load() << " in " << (took / 1ms) << " ms";
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// A silent SMS gateway holds the registrations that reach it: as many registrations as the
// routes without a session have workers (16), from networks of their own, leave those workers
// to the logins and the captive portal, which are answered at once; the registrations past
// the few that wait on the gateway are refused at once with 503 and Retry-After.
class SilentSmsGateway : public CaptiveRegistration {
 protected:
  void SetUp() override {
    gateway_.NeverAnswer();
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               core_.port());
    portal_->SmsGateway(gateway_.url());
    portal_->Set("is_login_via_login", "yes");
    ASSERT_TRUE(portal_->Start());
  }
  support::StandIn gateway_;
};

TEST_F(SilentSmsGateway, LeavesTheLoginsTheirWorkers) {
  constexpr int kRegistrations = 16;
  std::atomic<int> answered{0};
  std::vector<int> statuses(kRegistrations);
  std::vector<std::string> retryAfter(kRegistrations);
  std::vector<std::thread> registrations;
  for (int k = 0; k < kRegistrations; ++k)
    registrations.emplace_back([&, k] {
      web::HttpClient client(faults::PartnerClientOptions());
      web::HttpClient::Response res;
      statuses[k] = Register(client, std::to_string(79330000000 + k), "192.0." + std::to_string(10 + k) + ".7", &res);
      retryAfter[k] = res.headers.Get("Retry-After");
      ++answered;
    });
  // Every registration has either reached the gateway or been answered.
  const bool settled = support::WaitUntil(
      [&] { return gateway_.count() + static_cast<size_t>(answered.load()) >= size_t{kRegistrations}; }, 30s);
  EXPECT_TRUE(settled) << gateway_.count() << " at the gateway, " << answered.load() << " answered";

  web::HttpClientOptions patience;
  patience.total_timeout = 10s;
  web::HttpClient client(patience);
  const auto before = std::chrono::steady_clock::now();
  auto login = client.Do("POST", portal_->url() + "/customer_api/login", {}, R"({"login":"nobody","password":"x"})");
  auto tariffs = client.Do("GET", portal_->url() + "/customer_api/captive_portal/client_tariffs", {}, "");
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(login.has_value()) << "no answer to a login while registrations wait on the gateway";
  if (login) EXPECT_NE(login->status, 503) << login->body;
  EXPECT_TRUE(tariffs.has_value());
  if (tariffs) EXPECT_EQ(tariffs->status, 200) << tariffs->body;
  EXPECT_LT(waited, 5s);

  EXPECT_EQ(gateway_.count(), size_t{4});
  gateway_.Stop();  // the held registrations end with a failed send
  for (auto& t : registrations) t.join();
  int busy = 0;
  for (int k = 0; k < kRegistrations; ++k) {
    if (statuses[k] != 503) continue;
    ++busy;
    EXPECT_EQ(retryAfter[k], "10");
  }
  EXPECT_EQ(busy, kRegistrations - 4);
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// A slow SMS gateway (it answers after 2 s) while four IPv6 /48s flood registrations at 10 a
// second each, every request from a new /64 with a new number: the gateway's four places are
// shared by network, so a visitor of a fresh IPv4 /24, one a second for 30 s (as many visitors
// in flight as a 5 s gateway and one every 2 s give), still finds a place and registers.
class SlowSmsGateway : public CaptiveRegistration {
 protected:
  virtual std::chrono::milliseconds GatewayTakes() const { return 2s; }
  void SetUp() override {
    auto reply = support::Reply::Json(R"({"cnt":1})");
    reply.delay = GatewayTakes();
    gateway_.SetDefault(reply);
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               core_.port());
    portal_->SmsGateway(gateway_.url());
    ASSERT_TRUE(portal_->Start());
  }
  support::StandIn gateway_;
};

TEST_F(SlowSmsGateway, FloodingNetworksLeaveVisitorsAPlace) {
  using Clock = std::chrono::steady_clock;
  constexpr int kNetworks = 4, kVisitors = 30;
  std::atomic<bool> over{false};
  std::atomic<int> floodRequests{0}, floodSent{0};
  const auto start = Clock::now();
  // Each network's 10 a second come from 8 threads, so that one whose SMS waits on the gateway
  // leaves the network its pace.
  constexpr int kThreadsEach = 8;
  std::vector<std::thread> flood;
  for (int f = 0; f < kNetworks; ++f)
    for (int k = 0; k < kThreadsEach; ++k)
      flood.emplace_back([&, f, k] {
        web::HttpClient client(faults::PartnerClientOptions());
        char where[64];
        for (int j = 0; !over; ++j) {
          const int i = j * kThreadsEach + k;
          std::this_thread::sleep_until(start + i * 100ms + f * 25ms);
          std::snprintf(where, sizeof where, "2001:db8:b%x:%x::1", f, i & 0xffff);
          const int status = Register(client, "797" + std::to_string(f) + std::to_string(1'000'000 + i), where);
          ++floodRequests;
          if (status == 200) ++floodSent;
        }
      });
  std::atomic<int> registered{0};
  std::vector<int> statuses(kVisitors);
  std::vector<std::thread> visitors;
  for (int v = 0; v < kVisitors; ++v)
    visitors.emplace_back([&, v] {
      std::this_thread::sleep_until(start + 3s + v * 1s);
      web::HttpClient client(faults::PartnerClientOptions());
      statuses[v] = Register(client, "7980" + std::to_string(1'000'000 + v), "100.66." + std::to_string(v) + ".7");
      if (statuses[v] == 200) ++registered;
    });
  for (auto& t : visitors) t.join();
  over = true;
  for (auto& t : flood) t.join();
  std::string refusals;
  for (int v = 0; v < kVisitors; ++v)
    if (statuses[v] != 200) refusals += " " + std::to_string(v) + ":" + std::to_string(statuses[v]);
  EXPECT_GE(registered.load(), kVisitors * 9 / 10) << "refused:" << refusals << "; flood sent " << floodSent.load()
                                                   << " of " << floodRequests.load();
  EXPECT_GT(floodSent.load(), 0);  // the flood is served too, within its share
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// A gateway that answers after 20 s. Three visitors of fresh IPv4 /24s hold places when four
// IPv6 /48s start flooding registrations (4 a second each, every request from a new /64 with a
// new number), and a visitor comes every 7.5 s for a minute in all. A flooding network that was
// refused asked all the same: it is no newcomer when a visitor's place comes free, so the flood
// holds the one place past those kept for newcomers, and the visitors get the others.
class VerySlowSmsGateway : public SlowSmsGateway {
 protected:
  std::chrono::milliseconds GatewayTakes() const override { return 20s; }
};

TEST_F(VerySlowSmsGateway, RefusedFloodingNetworksNeverTakeTheNewcomersPlaces) {
  using Clock = std::chrono::steady_clock;
  constexpr int kNetworks = 4, kThreadsEach = 4, kVisitors = 10;
  constexpr auto kVisitorGap = 7500ms;  // at most three visitors on a 20 s gateway at once
  const auto start = Clock::now();
  std::atomic<int> registered{0};
  std::vector<int> statuses(kVisitors);
  std::vector<std::thread> visitors;
  for (int v = 0; v < kVisitors; ++v)
    visitors.emplace_back([&, v] {
      std::this_thread::sleep_until(start + v * kVisitorGap);
      web::HttpClient client(faults::PartnerClientOptions());
      statuses[v] = Register(client, "7981" + std::to_string(1'000'000 + v), "100.67." + std::to_string(v) + ".7");
      if (statuses[v] == 200) ++registered;
    });
  // The flood comes once the first three visitors' SMS wait on the gateway.
  EXPECT_TRUE(gateway_.WaitForRequests(3, 3 * kVisitorGap + 30s)) << gateway_.count();
  std::atomic<bool> over{false};
  std::atomic<int> floodRequests{0}, floodSent{0};
  const auto floodStart = Clock::now();
  std::vector<std::thread> flood;
  for (int f = 0; f < kNetworks; ++f)
    for (int k = 0; k < kThreadsEach; ++k)
      flood.emplace_back([&, f, k] {
        web::HttpClient client(faults::PartnerClientOptions());
        char where[64];
        for (int j = 0; !over; ++j) {
          const int i = j * kThreadsEach + k;
          std::this_thread::sleep_until(floodStart + i * 250ms + f * 60ms);
          if (over) break;
          std::snprintf(where, sizeof where, "2001:db8:c%x:%x::1", f, i & 0xffff);
          const int status = Register(client, "799" + std::to_string(f) + std::to_string(1'000'000 + i), where);
          ++floodRequests;
          if (status == 200) ++floodSent;
        }
      });
  // The flood ends with the last visitor's request, so that it takes no place after the visitors.
  std::this_thread::sleep_until(start + (kVisitors - 1) * kVisitorGap + 1s);
  over = true;
  for (auto& t : visitors) t.join();
  for (auto& t : flood) t.join();
  std::string refusals;
  for (int v = 0; v < kVisitors; ++v)
    if (statuses[v] != 200) refusals += " " + std::to_string(v) + ":" + std::to_string(statuses[v]);
  std::cout << "visitors registered " << registered.load() << " of " << kVisitors << ", flood sent "
            << floodSent.load() << " of " << floodRequests.load() << "\n";
  EXPECT_GE(registered.load(), kVisitors - 1) << "refused:" << refusals;
  EXPECT_GT(floodRequests.load(), 100);
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// A gateway that answers after 20 s, on one portal for each way a few networks can keep its
// places: one /24 flooding at 2 a second; four /24s at one a second each; one flooding and three
// asking once a minute (fresh each time, so they take places for the gateway's time). Visitors
// of fresh /24s, one that comes while every place is held, and two guests of one venue's /24
// retry as their Retry-After tells them: every one is registered within 60 s of its first try.
// The rows share nothing but the database, so they run at once.
class TwentySecondSmsGateway : public testsupport::DbTest {
 protected:
  using Clock = std::chrono::steady_clock;
  // A portal of its own and its SMS gateway stand-in.
  struct SlowPortal {
    support::StandIn gateway;
    std::unique_ptr<faults::Portal> portal;
  };
  // One portal a gateway time, each gateway answering after its time; started all at once.
  std::vector<std::unique_ptr<SlowPortal>> StartPortals(int corePort, const std::vector<std::chrono::milliseconds>& takes) {
    const auto& c = tdb().Config();
    std::vector<std::unique_ptr<SlowPortal>> portals;
    for (const auto took : takes) {
      auto& p = *portals.emplace_back(std::make_unique<SlowPortal>());
      auto reply = support::Reply::Json(R"({"cnt":1})");
      reply.delay = took;
      p.gateway.SetDefault(reply);
      p.portal = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                                  corePort);
      p.portal->SmsGateway(p.gateway.url());
      const char* asan = std::getenv("ASAN_OPTIONS");
      p.portal->Set("ASAN_OPTIONS",
                    std::string(asan ? asan : "") + ":quarantine_size_mb=8:detect_stack_use_after_return=0");
    }
    std::vector<std::thread> starts;
    for (auto& p : portals) starts.emplace_back([&p] { p->portal->Start(); });
    for (auto& t : starts) t.join();
    return portals;
  }

  using Run = faults::Run;

  // One of the /24s (10.88.`network`.0) that keep the gateway's places busy: a fresh number from its
  // next address at once after each answer, after a refusal once its Retry-After has passed, until
  // the run is over.
  static void KeepPlacesBusy(faults::Portal& portal, int network, const std::function<std::string(int)>& phone, Run& run) {
    web::HttpClient client(faults::PartnerClientOptions());
    if (!run.Pause(run.t0)) return;
    for (int i = 0;; ++i) {
      web::HttpClient::Response answer;
      const int status = RegisterAt(client, portal, phone(i * 8 + network),
                                    "10.88." + std::to_string(network) + "." + std::to_string(i % 250 + 1), &answer);
      const int told = std::atoi(answer.headers.Get("Retry-After").c_str());
      const bool refused = status == 503 || status == 429;
      if (!run.Pause(Clock::now() + (refused ? std::chrono::seconds(told) : 0s))) return;
    }
  }

  // A visitor's registration from its first try on.
  struct Visit {
    int first = 0;
    bool registered = false;
    Clock::time_point firstTry{}, reached{};  // reached: its SMS at the gateway
    Clock::time_point firstAnswered{};
    Clock::duration took{};
    std::string tries;
  };
  // Registers `phone` from `address` at `out.firstTry`, again at each Retry-After (10 s without
  // one) after a refusal, until registered, its SMS failed, or `giveUp` after the first try.
  static void RegisterAsTold(faults::Portal& portal, const std::string& phone, const std::string& address,
                             Clock::duration giveUp, Visit& out, const Run& run,
                             const std::string& route = "mikrotik/register") {
    web::HttpClient client(faults::PartnerClientOptions());
    std::this_thread::sleep_until(out.firstTry);
    for (;;) {
      web::HttpClient::Response answer;
      const int status = RegisterAt(client, portal, phone, address, &answer, route);
      const auto answered = Clock::now();
      if (out.tries.empty()) {
        out.first = status;
        out.firstAnswered = answered;
      }
      out.tries += " " + std::to_string(status) + "@" + run.Since(answered);
      if (status == 200) {
        out.registered = true;
        out.took = answered - out.firstTry;
        return;
      }
      if (status != 503 && status != 429) return;  // its SMS went to the gateway and failed
      if (answered - out.firstTry > giveUp) return;
      const int retry = std::atoi(answer.headers.Get("Retry-After").c_str());
      std::this_thread::sleep_until(answered + std::chrono::seconds(retry > 0 ? retry : 10));
    }
  }

  // A row's number: "79", the row, who asks ('1' a party, '2' the venue's other addresses, '3' a
  // visitor), then `i`.
  static std::string PhoneOf(size_t row, char who, int i) {
    return "79" + std::to_string(row) + who + std::to_string(1'000'000 + i);
  }

  // Six visitors of fresh /24s 15 s apart from 5 s, then the venue's `guests` 30 s apart from
  // `guestsFrom`, into `visits` (by address): each registers as told on a thread of `visiting`.
  static void VisitAsTold(faults::Portal& portal, size_t row, const std::vector<std::string>& guests,
                          Clock::duration guestsFrom, std::vector<std::pair<std::string, Visit>>& visits,
                          std::vector<std::thread>& visiting, Run& run, const std::string& route = "mikrotik/register") {
    for (int v = 0; v < 6; ++v) visits.push_back({"192.0." + std::to_string(v + 1) + ".7", {}});
    for (const auto& guest : guests) visits.push_back({guest, {}});
    for (size_t v = 0; v < visits.size(); ++v) {
      visits[v].second.firstTry = run.t0 + (v < 6 ? 5s + v * 15s : guestsFrom + (v - 6) * 30s);
      visiting.emplace_back([&portal, &visits, &run, row, v, route] {
        auto& [address, out] = visits[v];
        RegisterAsTold(portal, PhoneOf(row, '3', static_cast<int>(v)), address, 80s, out, run, route);
      });
    }
  }

  // One address of a party of the venue's network: a new number at `first` and every `gap` after,
  // and, when `halfRetried`, every other refusal retried as told; until the run is over. Counts
  // its refusals into `refused`.
  static void PartyAddress(faults::Portal& portal, const std::string& route, const std::string& address,
                           Clock::duration first, Clock::duration gap, bool halfRetried,
                           const std::function<std::string()>& phone, std::atomic<int>& refused, Run& run) {
    web::HttpClient client(faults::PartnerClientOptions());
    std::vector<std::pair<Clock::time_point, std::string>> retries;
    Clock::time_point next = run.t0 + first;
    int refusals = 0;
    for (;;) {
      auto soonest = std::min_element(retries.begin(), retries.end());
      const bool retry = soonest != retries.end() && soonest->first < next;
      if (!run.Pause(retry ? soonest->first : next)) return;
      std::string number;
      if (retry) {
        number = soonest->second;
        retries.erase(soonest);
      } else {
        number = phone();
        next += gap;
      }
      web::HttpClient::Response answer;
      const int status = RegisterAt(client, portal, number, address, &answer, route);
      if (status != 503 && status != 429) continue;
      ++refused;
      if (halfRetried && refusals++ % 2 == 0)
        retries.emplace_back(Clock::now() + std::chrono::seconds(std::atoi(answer.headers.Get("Retry-After").c_str())),
                             number);
    }
  }

  // Each visit of a row registered within 75 s of its first try, the first visit refused at first
  // (else the row never had every place held, and proves nothing of a venue that waits), and the
  // portal still running.
  static void ExpectEachVisitIn(const std::string& row, const std::vector<std::pair<std::string, Visit>>& visits,
                                faults::Portal& portal) {
    for (const auto& [address, out] : visits) {
      std::cout << "  " << address << ":" << out.tries << "\n";
      EXPECT_TRUE(out.registered && out.took <= 75s) << row << ", " << address << ":" << out.tries;
    }
    EXPECT_EQ(visits[0].second.first, 503) << row << ":" << visits[0].second.tries;
    EXPECT_TRUE(portal.Running()) << portal.Output().substr(0, 4096);
  }
};

TEST_F(TwentySecondSmsGateway, VisitorsRetryingAsToldGetInWhateverAFewNetworksDo) {
  struct Attack {
    std::string name;
    int flooding;  // /24s asking every `gap`, a new address and number each time
    std::chrono::milliseconds gap;
    int onceAMinute;  // /24s asking once every 61 s
  };
  const std::vector<Attack> attacks = {
      {"one /24 at 2 a second", 1, 500ms, 0},
      {"four /24s at one a second each", 4, 1000ms, 0},
      {"one flooding and three once a minute", 1, 500ms, 3},
  };
  struct Visitor {
    std::string name, address;
    std::chrono::milliseconds arrives;
  };
  // The first two and the attack hold every place when the third comes.
  const std::vector<Visitor> visitors = {
      {"fresh 1", "192.0.1.7", 2s},          {"fresh 2", "192.0.2.7", 2s},
      {"refused at first", "192.0.3.7", 4s}, {"venue guest 1", "10.250.1.21", 30s},
      {"venue guest 2", "10.250.1.22", 31s}, {"fresh 3", "192.0.4.7", 35s},
  };
  const size_t kRefusedAtFirst = 2;

  faults::BookingCore core;
  const auto rows = StartPortals(core.port(), std::vector<std::chrono::milliseconds>(attacks.size(), 20s));
  for (auto& row : rows) ASSERT_TRUE(row->portal->Running());

  struct Outcome {
    int first = 0;
    bool registered = false;
    Clock::duration took{};
    std::string tries;
  };
  std::vector<std::vector<Outcome>> outcomes(attacks.size(), std::vector<Outcome>(visitors.size()));
  std::vector<std::atomic<int>> attackRequests(attacks.size());
  std::mutex mu;
  std::condition_variable over;
  bool done = false;
  const auto t0 = Clock::now() + 1s;
  auto since = [&](Clock::time_point t) {
    const auto ms = (t - t0) / 1ms;
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + "s";
  };
  std::vector<std::thread> attackers, visiting;
  for (size_t r = 0; r < attacks.size(); ++r) {
    faults::Portal* portal = rows[r]->portal.get();
    const auto gap = attacks[r].gap;
    const int flooding = attacks[r].flooding;
    const std::string row = std::to_string(r);
    // Several threads to a flooding network, so that asks held on the gateway leave it its pace.
    constexpr int kThreadsEach = 6;
    for (int f = 0; f < flooding; ++f)
      for (int k = 0; k < kThreadsEach; ++k)
        attackers.emplace_back([&, portal, gap, flooding, r, f, k, row] {
          web::HttpClient client(faults::PartnerClientOptions());
          for (int j = 0;; ++j) {
            const int i = j * kThreadsEach + k;
            const auto slot = t0 + i * gap + f * gap / flooding;
            {
              std::unique_lock lock(mu);
              if (over.wait_until(lock, slot, [&] { return done; })) return;
            }
            if (Clock::now() > slot + gap) continue;  // held on the gateway past its turn
            RegisterAt(client, *portal, "79" + row + "1" + std::to_string(1'000'000 + i * 8 + f),
                       "10.88." + std::to_string(f) + "." + std::to_string(i % 250 + 1));
            ++attackRequests[r];
          }
        });
    for (int o = 0; o < attacks[r].onceAMinute; ++o)
      attackers.emplace_back([&, portal, r, o, row] {
        web::HttpClient client(faults::PartnerClientOptions());
        for (int m = 0;; ++m) {
          {
            std::unique_lock lock(mu);
            if (over.wait_until(lock, t0 + m * 61s, [&] { return done; })) return;
          }
          RegisterAt(client, *portal, "79" + row + "2" + std::to_string(1'000'000 + m * 8 + o),
                     "10.89." + std::to_string(o) + "." + std::to_string(m + 1));
          ++attackRequests[r];
        }
      });
    for (size_t v = 0; v < visitors.size(); ++v)
      visiting.emplace_back([&, portal, r, v, row] {
        const Visitor& who = visitors[v];
        Outcome& out = outcomes[r][v];
        const std::string phone = "79" + row + "3" + std::to_string(1'000'000 + v);
        web::HttpClient client(faults::PartnerClientOptions());
        const auto first = t0 + who.arrives;
        std::this_thread::sleep_until(first);
        for (;;) {
          web::HttpClient::Response answer;
          const int status = RegisterAt(client, *portal, phone, who.address, &answer);
          const auto answered = Clock::now();
          if (out.tries.empty()) out.first = status;
          out.tries += " " + std::to_string(status) + "@" + since(answered);
          if (status == 200) {
            out.registered = true;
            out.took = answered - first;
            return;
          }
          if (answered - first > 70s) return;
          const int retry = std::atoi(answer.headers.Get("Retry-After").c_str());
          std::this_thread::sleep_until(answered + std::chrono::seconds(retry > 0 ? retry : 10));
        }
      });
  }
  for (auto& t : visiting) t.join();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  over.notify_all();
  for (auto& row : rows) row->gateway.Stop();  // the attack's asks held there end with a failed send
  for (auto& t : attackers) t.join();

  for (size_t r = 0; r < attacks.size(); ++r) {
    std::cout << attacks[r].name << ": " << attackRequests[r].load() << " asks of the attack\n";
    for (size_t v = 0; v < visitors.size(); ++v) {
      const Outcome& out = outcomes[r][v];
      std::cout << "  " << visitors[v].name << ":" << out.tries << "\n";
      EXPECT_TRUE(out.registered && out.took <= 60s)
          << attacks[r].name << ", " << visitors[v].name << " (first try at " << visitors[v].arrives / 1s
          << " s):" << out.tries;
    }
    // Else the row never had every place held and proves nothing of a refused visitor.
    EXPECT_EQ(outcomes[r][kRefusedAtFirst].first, 503) << attacks[r].name << ":" << outcomes[r][kRefusedAtFirst].tries;
    EXPECT_TRUE(rows[r]->portal->Running()) << rows[r]->portal->Output().substr(0, 4096);
  }
}

// A gateway that answers after 20 s, and a party of four /24s that asks again the moment its
// own registration is answered and, after a refusal, 2.5 s later or exactly when told; every
// ask from a new address with a new number. Visitors of fresh /24s one every 15 s and a venue's
// guests (one /24) 30 s apart retry as their Retry-After tells them: each is registered within
// 75 s of its first try, with the party or without it. With a gateway slower than the request's
// deadline (calls cut at 30 s) the party has at most one place a network while a visitor waits,
// its networks' turns and no more. Each row is a portal of its own; the rows run at once.
TEST_F(TwentySecondSmsGateway, WhoeverWaitsGetsAPlaceBeforeThePartyGetsAnother) {
  using Clock = std::chrono::steady_clock;
  enum class Party { None, AfterTwoAndAHalf, AsTold };
  struct Visitor {
    std::string address;
    std::chrono::milliseconds arrives;  // its first try
  };
  struct Row {
    std::string name;
    Party party;
    std::vector<Visitor> visitors;
    std::chrono::milliseconds gatewayTakes;
  };
  std::vector<Visitor> visitorsAndVenue, visitors;
  for (int v = 0; v < 6; ++v) visitorsAndVenue.push_back({"192.0." + std::to_string(v + 1) + ".7", 5s + v * 15s});
  for (int g = 0; g < 3; ++g) visitorsAndVenue.push_back({"10.250.1." + std::to_string(21 + g), 10s + g * 30s});
  for (int v = 0; v < 7; ++v) visitors.push_back({"192.0." + std::to_string(v + 1) + ".7", 5s + v * 7500ms});
  const std::vector<Row> table = {
      {"party re-asking after 2.5 s", Party::AfterTwoAndAHalf, visitorsAndVenue, 20s},
      {"party re-asking as told", Party::AsTold, visitorsAndVenue, 20s},
      {"no party", Party::None, visitorsAndVenue, 20s},
      {"party re-asking after 2.5 s, gateway past the deadline", Party::AfterTwoAndAHalf, visitors, 45s},
  };
  const size_t kPastDeadline = 3;
  constexpr int kPartyNetworks = 4;

  faults::BookingCore core;
  std::vector<std::chrono::milliseconds> takes;
  for (const Row& row : table) takes.push_back(row.gatewayTakes);
  const auto portals = StartPortals(core.port(), takes);
  for (auto& p : portals) ASSERT_TRUE(p->portal->Running());

  Run run;
  const auto t0 = run.t0;
  auto pause = [&](Clock::time_point until) { return run.Pause(until); };

  std::vector<std::vector<Visit>> visits(table.size());
  for (size_t r = 0; r < table.size(); ++r) visits[r].resize(table[r].visitors.size());
  std::vector<std::atomic<int>> partyAsks(table.size());
  std::vector<std::thread> party, visiting;
  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    faults::Portal* portal = portals[r]->portal.get();
    if (row.party != Party::None)
      for (int f = 0; f < kPartyNetworks; ++f)
        party.emplace_back([&, portal, r, f, how = row.party] {
          web::HttpClient client(faults::PartnerClientOptions());
          if (!pause(t0)) return;
          for (int i = 0;; ++i) {
            web::HttpClient::Response answer;
            const int status = RegisterAt(client, *portal, PhoneOf(r, '1', i * 8 + f),
                                          "10.88." + std::to_string(f) + "." + std::to_string(i % 250 + 1), &answer);
            ++partyAsks[r];
            if (status != 503 && status != 429) {
              if (!pause(Clock::now())) return;
              continue;  // its registration answered: at once again
            }
            const int told = std::atoi(answer.headers.Get("Retry-After").c_str());
            const auto wait = how == Party::AsTold ? std::chrono::milliseconds(std::chrono::seconds(told)) : 2500ms;
            if (!pause(Clock::now() + wait)) return;
          }
        });
    const auto giveUp = r == kPastDeadline ? 120s : 80s;
    for (size_t v = 0; v < row.visitors.size(); ++v)
      visiting.emplace_back([&, portal, r, v, giveUp] {
        visits[r][v].firstTry = t0 + table[r].visitors[v].arrives;
        RegisterAsTold(*portal, PhoneOf(r, '3', static_cast<int>(v)), table[r].visitors[v].address, giveUp,
                       visits[r][v], run);
      });
  }
  // When each number reached its row's gateway, to the tenth of a second.
  std::vector<std::vector<std::pair<Clock::time_point, std::string>>> arrivals(table.size());
  std::thread watch([&] {
    while (pause(Clock::now() + 100ms))
      for (size_t r = 0; r < table.size(); ++r) {
        const auto seen = portals[r]->gateway.requests();
        for (size_t k = arrivals[r].size(); k < seen.size(); ++k) {
          const auto& q = seen[k].query;
          const auto at = q.find("phones=");
          arrivals[r].emplace_back(Clock::now(), at == std::string::npos ? "" : q.substr(at + 7, 11));
        }
      }
  });
  for (auto& t : visiting) t.join();
  run.Stop();
  watch.join();
  for (auto& p : portals) p->gateway.Stop();  // the party's asks held there end with a failed send
  for (auto& t : party) t.join();

  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    std::cout << row.name << ": " << partyAsks[r].load() << " asks of the party, " << arrivals[r].size()
              << " SMS at the gateway\n";
    for (size_t v = 0; v < row.visitors.size(); ++v) {
      Visit& out = visits[r][v];
      const std::string& who = row.visitors[v].address;
      std::cout << "  " << who << ":" << out.tries << "\n";
      if (r != kPastDeadline) {
        EXPECT_TRUE(out.registered && out.took <= 75s) << row.name << ", " << who << ":" << out.tries;
        continue;
      }
      // Past the deadline no SMS is answered: a visitor's place is its number at the gateway,
      // and while it waits each of the party's networks gets at most the one turn it had.
      const std::string phone = PhoneOf(r, '3', static_cast<int>(v));
      const auto own = std::find_if(arrivals[r].begin(), arrivals[r].end(), [&](auto& a) { return a.second == phone; });
      if (own == arrivals[r].end()) {
        ADD_FAILURE() << row.name << ", " << who << " never reached the gateway:" << out.tries;
        continue;
      }
      // Past one poll of the watcher, so that a place given just before the first try is not counted.
      const auto partyMeanwhile = std::count_if(arrivals[r].begin(), own, [&](auto& a) {
        return a.first >= out.firstTry + 200ms && a.second.starts_with("79" + std::to_string(r) + "1");
      });
      EXPECT_LE(partyMeanwhile, kPartyNetworks) << row.name << ", " << who << ":" << out.tries;
    }
    // Else the row never had every place held and proves nothing of a visitor that waits.
    if (row.party != Party::None) EXPECT_EQ(visits[r][0].first, 503) << row.name << ":" << visits[r][0].tries;
    EXPECT_TRUE(portals[r]->portal->Running()) << portals[r]->portal->Output().substr(0, 4096);
  }
}


// A gateway that answers after 20 s; three /24s that ask again the moment their registration is
// answered and at their Retry-After when refused, from a new address with a new number each
// time; one address inside the venue's /24 that asks 20 times at once every minute, a new number
// each (an impatient guest, or a party sitting in the venue). Visitors of fresh /24s 15 s apart
// and three of the venue's guests 30 s apart retry as their Retry-After tells them: each is
// registered within 75 s of its first try, the guests at addresses of their own or behind one
// address. Each row is a portal of its own; the rows run at once.
TEST_F(TwentySecondSmsGateway, AVenueKeepsItsTurnBesideOneHastyAddress) {
  struct Row {
    std::string name;
    std::vector<std::string> guests;
  };
  const std::vector<Row> table = {
      {"venue guests at three addresses", {"10.250.1.21", "10.250.1.22", "10.250.1.23"}},
      {"venue guests behind one address", {"10.250.1.50", "10.250.1.50", "10.250.1.50"}},
  };
  const std::string kHasty = "10.250.1.99";
  constexpr int kPartyNetworks = 3, kHastyAtOnce = 20, kPlaces = 4;

  faults::BookingCore core;
  const auto portals = StartPortals(core.port(), std::vector<std::chrono::milliseconds>(table.size(), 20s));
  for (auto& p : portals) ASSERT_TRUE(p->portal->Running());

  Run run;

  std::vector<std::vector<std::pair<std::string, Visit>>> visits(table.size());  // by address
  std::vector<std::atomic<int>> hastyRefused(table.size());
  std::vector<std::thread> others, visiting;
  for (size_t r = 0; r < table.size(); ++r) {
    faults::Portal* portal = portals[r]->portal.get();
    for (int f = 0; f < kPartyNetworks; ++f)
      others.emplace_back([&, portal, r, f] { KeepPlacesBusy(*portal, f, [&](int i) { return PhoneOf(r, '1', i); }, run); });
    // Every minute from 3 s on, when the party holds the places.
    for (int k = 0; k < kHastyAtOnce; ++k)
      others.emplace_back([&, portal, r, k] {
        web::HttpClient client(faults::PartnerClientOptions());
        for (int m = 0; run.Pause(run.t0 + 3s + m * 60s); ++m) {
          const int status = RegisterAt(client, *portal, PhoneOf(r, '2', m * kHastyAtOnce + k), kHasty);
          if (status == 503 || status == 429) ++hastyRefused[r];
        }
      });
    VisitAsTold(*portal, r, table[r].guests, 10s, visits[r], visiting, run);
  }
  for (auto& t : visiting) t.join();
  run.Stop();
  for (auto& p : portals) p->gateway.Stop();  // the asks held there end with a failed send
  for (auto& t : others) t.join();

  for (size_t r = 0; r < table.size(); ++r) {
    std::cout << table[r].name << ": " << hastyRefused[r].load() << " asks of the hasty address refused\n";
    ExpectEachVisitIn(table[r].name, visits[r], *portals[r]->portal);
    // Else the address never asked past its allowance, and proves nothing of a venue beside it.
    EXPECT_GE(hastyRefused[r].load(), kHastyAtOnce - kPlaces) << table[r].name;
  }
}

// The same gateway and the same three /24s; six visitors of fresh /24s 15 s apart; three guests of
// a venue 30 s apart from 20 s, each retrying as its Retry-After tells it; six other addresses of
// the venue's network (a /24, or /64s of its /48) that each ask a new number every 45 s and never
// come back as told, all at once or spread over the minute. What those six spend costs them, not
// the guests: each is registered within 75 s of its first try. Each row is a portal of its own;
// the rows run at once.
TEST_F(TwentySecondSmsGateway, AVenueKeepsItsTurnBesideAddressesAskingNewNumbers) {
  struct Row {
    std::string name;
    std::function<std::string(int)> venue;  // the venue network's address `n`
    std::vector<std::chrono::seconds> first;  // when each of the six asks first
  };
  auto v4 = [](int n) { return "10.250.1." + std::to_string(n); };
  auto v6 = [](int n) { return "2001:db8:250:" + std::to_string(n) + "::7"; };
  const std::vector<std::chrono::seconds> atOnce(6, 0s), spread = {0s, 10s, 20s, 30s, 40s, 50s};
  const std::vector<Row> table = {
      {"IPv4, the six at once", v4, atOnce},
      {"IPv4, the six spread over the minute", v4, spread},
      {"IPv6, the six at once", v6, atOnce},
  };
  constexpr int kPartyNetworks = 3, kSix = 6;

  faults::BookingCore core;
  const auto portals = StartPortals(core.port(), std::vector<std::chrono::milliseconds>(table.size(), 20s));
  for (auto& p : portals) ASSERT_TRUE(p->portal->Running());

  Run run;

  std::vector<std::vector<std::pair<std::string, Visit>>> visits(table.size());  // by address
  std::vector<std::atomic<int>> sixRefused(table.size());
  std::vector<std::thread> others, visiting;
  for (size_t r = 0; r < table.size(); ++r) {
    faults::Portal* portal = portals[r]->portal.get();
    for (int f = 0; f < kPartyNetworks; ++f)
      others.emplace_back([&, portal, r, f] { KeepPlacesBusy(*portal, f, [&](int i) { return PhoneOf(r, '1', i); }, run); });
    for (int a = 0; a < kSix; ++a)
      others.emplace_back([&, portal, r, a] {
        web::HttpClient client(faults::PartnerClientOptions());
        for (int m = 0; run.Pause(run.t0 + table[r].first[a] + m * 45s); ++m) {
          const int status = RegisterAt(client, *portal, PhoneOf(r, '2', m * kSix + a), table[r].venue(101 + a));
          if (status == 503 || status == 429) ++sixRefused[r];
        }
      });
    VisitAsTold(*portal, r, {table[r].venue(21), table[r].venue(22), table[r].venue(23)}, 20s, visits[r], visiting, run);
  }
  for (auto& t : visiting) t.join();
  run.Stop();
  for (auto& p : portals) p->gateway.Stop();  // the asks held there end with a failed send
  for (auto& t : others) t.join();

  for (size_t r = 0; r < table.size(); ++r) {
    std::cout << table[r].name << ": " << sixRefused[r].load() << " asks of the six refused\n";
    ExpectEachVisitIn(table[r].name, visits[r], *portals[r]->portal);
    // Else the six never met a busy gateway, and prove nothing of a venue beside them.
    EXPECT_GT(sixRefused[r].load(), 0) << table[r].name;
  }
}

// A gateway that answers after 20 s, kept busy by three /24s; six visitors of fresh /24s 15 s apart
// and three guests of a venue 30 s apart from 20 s, each retrying as its Retry-After tells it; and
// a party of the venue's own network (its /24, or /64s of its /48) at either registration route:
// 16 or 20 addresses each asking a new number every 8 or 10 s and never coming back as told (they
// fill the network's records), or 6 addresses every 3 s and 16 every 8 s that retry every other
// refusal as told (they wait beside the guests). What one address was told stays its own, and a
// freed place of the venue goes to the address that has waited longest without an SMS: each guest
// is registered within 75 s of its first try. Each row is a portal of its own; the rows run at once.
TEST_F(TwentySecondSmsGateway, APartyOfTheVenuesNetworkNeitherTakesNorOutwaitsTheGuests) {
  struct Row {
    std::string name, route;
    bool v6;
    int addresses;
    std::chrono::seconds gap;
    bool halfRetried;
  };
  const std::vector<Row> table = {
      {"20 addresses every 8 s, IPv4, mikrotik/register", "mikrotik/register", false, 20, 8s, false},
      {"16 /64s every 10 s, IPv6, register_client", "register_client", true, 16, 10s, false},
      {"6 addresses every 3 s, half retried, IPv4, register_client", "register_client", false, 6, 3s, true},
      {"16 /64s every 8 s, half retried, IPv6, mikrotik/register", "mikrotik/register", true, 16, 8s, true},
  };
  auto venue = [](bool v6, int n) {
    if (!v6) return "10.250.1." + std::to_string(n);
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:250:%x::7", 0x100 + n);
    return std::string(text);
  };
  constexpr int kPartyNetworks = 3;

  faults::BookingCore core;
  const auto portals = StartPortals(core.port(), std::vector<std::chrono::milliseconds>(table.size(), 20s));
  for (auto& p : portals) ASSERT_TRUE(p->portal->Running());

  Run run;

  std::vector<std::vector<std::pair<std::string, Visit>>> visits(table.size());  // by address
  std::vector<std::atomic<int>> partyRefused(table.size()), numbers(table.size());
  std::vector<std::thread> others, visiting;
  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    faults::Portal* portal = portals[r]->portal.get();
    for (int f = 0; f < kPartyNetworks; ++f)
      others.emplace_back([&, portal, r, f] { KeepPlacesBusy(*portal, f, [&](int i) { return PhoneOf(r, '1', i); }, run); });
    for (int a = 0; a < row.addresses; ++a)
      others.emplace_back([&, portal, r, a] {
        const Row& row = table[r];
        PartyAddress(*portal, row.route, venue(row.v6, 101 + a), row.gap * a / row.addresses, row.gap,
                     row.halfRetried, [&, r] { return PhoneOf(r, '2', numbers[r]++); }, partyRefused[r], run);
      });
    VisitAsTold(*portal, r, {venue(row.v6, 21), venue(row.v6, 22), venue(row.v6, 23)}, 20s, visits[r], visiting, run,
                row.route);
  }
  for (auto& t : visiting) t.join();
  run.Stop();
  for (auto& p : portals) p->gateway.Stop();  // the asks held there end with a failed send
  for (auto& t : others) t.join();

  for (size_t r = 0; r < table.size(); ++r) {
    std::cout << table[r].name << ": " << partyRefused[r].load() << " refusals of the party\n";
    ExpectEachVisitIn(table[r].name, visits[r], *portals[r]->portal);
    // Else the party never met a busy gateway, and proves nothing of a venue beside it.
    EXPECT_GT(partyRefused[r].load(), table[r].addresses) << table[r].name;
  }
}

// A gateway that answers after 2 s; a party of 100 addresses of a venue's network (its /24, or a /64
// in each of 100 /56s of its /48) registering new numbers at 30 a second in all, each address
// within its own bound, the network's spent; five guests of the venue from the party's first
// second on, 3 s apart, each retrying as its Retry-After tells it. What the network spends is
// charged to the addresses that spent it: each guest is registered within 75 s of its first try.
// Each row is a portal of its own; the rows run at once.
TEST_F(TwentySecondSmsGateway, AHundredAddressPartyLeavesTheGuestsTheNetworksRegistrations) {
  struct Row {
    std::string name, route;
    std::function<std::string(int)> party, guest;
  };
  auto slash56 = [](int n) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:250:%x00::7", n);
    return std::string(text);
  };
  const std::vector<Row> table = {
      {"IPv4 /24, mikrotik/register", "mikrotik/register", [](int a) { return "10.250.1." + std::to_string(101 + a); },
       [](int g) { return "10.250.1." + std::to_string(21 + g); }},
      {"IPv6 /56s of a /48, register_client", "register_client", [=](int a) { return slash56(1 + a); },
       [=](int g) { return slash56(0xc8 + g); }},
  };
  constexpr int kParty = 100, kGuests = 5, kThreads = 8;
  constexpr auto kSlot = std::chrono::microseconds(1'000'000 / 30);

  faults::BookingCore core;
  const auto portals = StartPortals(core.port(), std::vector<std::chrono::milliseconds>(table.size(), 2s));
  for (auto& p : portals) ASSERT_TRUE(p->portal->Running());

  Run run;
  std::vector<std::vector<Visit>> visits(table.size(), std::vector<Visit>(kGuests));
  std::vector<std::atomic<int>> partyAsks(table.size()), partyNetworkRefused(table.size());
  std::vector<std::thread> party, visiting;
  for (size_t r = 0; r < table.size(); ++r) {
    faults::Portal* portal = portals[r]->portal.get();
    // Each thread takes every kThreads-th slot; a slot missed while its thread waited on the
    // gateway is skipped, so the pace stays at most 30 a second.
    for (int k = 0; k < kThreads; ++k)
      party.emplace_back([&, portal, r, k] {
        web::HttpClient client(faults::PartnerClientOptions());
        for (int j = 0;; ++j) {
          const int i = j * kThreads + k;
          const auto slot = run.t0 + i * kSlot;
          if (!run.Pause(slot)) return;
          if (Clock::now() > slot + 1s) continue;
          web::HttpClient::Response answer;
          const int status = RegisterAt(client, *portal, PhoneOf(r, '1', i), table[r].party(i % kParty), &answer,
                                        table[r].route);
          ++partyAsks[r];
          if (status == 429 && answer.body.find("from this network") != std::string::npos) ++partyNetworkRefused[r];
        }
      });
    for (int g = 0; g < kGuests; ++g)
      visiting.emplace_back([&, portal, r, g] {
        visits[r][g].firstTry = run.t0 + 1s + g * 3s;
        RegisterAsTold(*portal, PhoneOf(r, '3', g), table[r].guest(g), 80s, visits[r][g], run, table[r].route);
      });
  }
  for (auto& t : visiting) t.join();
  run.Stop();
  for (auto& t : party) t.join();

  for (size_t r = 0; r < table.size(); ++r) {
    std::cout << table[r].name << ": " << partyAsks[r].load() << " asks of the party, " << partyNetworkRefused[r].load()
              << " refused for the network\n";
    for (int g = 0; g < kGuests; ++g) {
      const Visit& out = visits[r][g];
      std::cout << "  " << table[r].guest(g) << ":" << out.tries << "\n";
      EXPECT_TRUE(out.registered && out.took <= 75s) << table[r].name << ", " << table[r].guest(g) << ":" << out.tries;
    }
    // Else the party never spent the network, and proves nothing of the guests beside it.
    EXPECT_GT(partyNetworkRefused[r].load(), 0) << table[r].name;
    EXPECT_TRUE(portals[r]->portal->Running()) << portals[r]->portal->Output().substr(0, 4096);
  }
}

// A gateway that answers after 2 s; a party of 8 addresses of the venue's /24 asking a new number
// at 2 a second in all, never retrying, which spends the network's share of the SMS (15 at once,
// then one every 4 s) before the guests come; five guests of the venue 3 s apart from 30 s, each
// retrying as its Retry-After tells it. What the share frees goes to the guests that wait before
// the party's newer numbers: each is registered within 75 s of its first try, at either route.
// Each row is a portal of its own; the rows run at once.
TEST_F(TwentySecondSmsGateway, APartyThatSpentTheNetworksShareLeavesItToTheGuestsThatWait) {
  const std::vector<std::string> routes = {"mikrotik/register", "register_client"};
  constexpr int kParty = 8, kGuests = 5;

  faults::BookingCore core;
  const auto portals = StartPortals(core.port(), std::vector<std::chrono::milliseconds>(routes.size(), 2s));
  for (auto& p : portals) ASSERT_TRUE(p->portal->Running());

  Run run;
  std::vector<std::vector<Visit>> visits(routes.size(), std::vector<Visit>(kGuests));
  std::vector<std::atomic<int>> partyRefused(routes.size()), numbers(routes.size()), askedBefore(routes.size());
  std::vector<std::thread> party, visiting;
  for (size_t r = 0; r < routes.size(); ++r) {
    faults::Portal* portal = portals[r]->portal.get();
    for (int a = 0; a < kParty; ++a)
      party.emplace_back([&, portal, r, a] {
        PartyAddress(*portal, routes[r], "10.250.1." + std::to_string(101 + a), 500ms * a, 4s, false,
                     [&, r] { return PhoneOf(r, '2', numbers[r]++); }, partyRefused[r], run);
      });
    for (int g = 0; g < kGuests; ++g)
      visiting.emplace_back([&, portal, r, g] {
        visits[r][g].firstTry = run.t0 + 30s + g * 3s;
        if (g == 0) {
          std::this_thread::sleep_until(visits[r][g].firstTry);
          askedBefore[r] = numbers[r].load();
        }
        RegisterAsTold(*portal, PhoneOf(r, '3', g), "10.250.1." + std::to_string(21 + g), 80s, visits[r][g], run,
                       routes[r]);
      });
  }
  for (auto& t : visiting) t.join();
  run.Stop();
  for (auto& t : party) t.join();

  for (size_t r = 0; r < routes.size(); ++r) {
    std::cout << routes[r] << ": " << numbers[r].load() << " numbers of the party, " << askedBefore[r].load()
              << " before the guests, " << partyRefused[r].load() << " refused\n";
    for (int g = 0; g < kGuests; ++g) {
      const Visit& out = visits[r][g];
      std::cout << "  guest " << g << ":" << out.tries << "\n";
      EXPECT_TRUE(out.registered && out.took <= 75s) << routes[r] << ", guest " << g << ":" << out.tries;
      // The share frees one SMS every 4 s and each goes to the number that waited longest, so the
      // five guests, 3 s apart, are each served within their turns of it: a refilled share taken
      // by the party's next new ask first puts them a minute late.
      EXPECT_LE(out.took, 30s) << routes[r] << ", guest " << g << ":" << out.tries;
    }
    // Else the party never asked past the network's share (15 at once, then one every 4 s) before the
    // guests came, and proves nothing of it.
    EXPECT_GT(askedBefore[r].load(), 15 + 30 / 4) << routes[r];
    EXPECT_TRUE(portals[r]->portal->Running()) << portals[r]->portal->Output().substr(0, 4096);
  }
}

// A gateway that answers after 20 s, kept busy by three /24s; three guests behind the venue's one
// address (behind NAT, or one IPv6 /64) 30 s apart from 20 s, each retrying as its Retry-After
// tells it; and one or two phones behind that same address, each asking a new number every 2.5 or
// 3 s and at once after each SMS of its own, never retrying. The guest that waits goes first: each
// guest's SMS reaches the gateway before that of every number of its address asked after the
// guest was first answered, and within 75 s of its first try, at either route. Each row is a portal
// of its own; the rows run at once.
TEST_F(TwentySecondSmsGateway, GuestsBehindOneAddressGoBeforeItsNewerNumbers) {
  struct Row {
    std::string name, route;
    int phones;
    bool v6;
  };
  const std::vector<Row> table = {
      {"one phone, IPv4, mikrotik/register", "mikrotik/register", 1, false},
      {"two phones, IPv4, register_client", "register_client", 2, false},
      {"one phone, one /64, register_client", "register_client", 1, true},
      {"two phones, one /64, mikrotik/register", "mikrotik/register", 2, true},
  };
  auto address = [](bool v6, int n) { return v6 ? "2001:db8:250:7::" + std::to_string(n) : std::string("10.250.1.50"); };
  constexpr int kPartyNetworks = 3, kGuests = 3, kThreadsAPhone = 6;

  faults::BookingCore core;
  const auto portals = StartPortals(core.port(), std::vector<std::chrono::milliseconds>(table.size(), 20s));
  for (auto& p : portals) ASSERT_TRUE(p->portal->Running());

  Run run;
  std::vector<std::vector<Visit>> visits(table.size(), std::vector<Visit>(kGuests));
  // When each phone's number was asked.
  std::mutex asked;
  std::vector<std::map<std::string, Clock::time_point>> phoneAsked(table.size());
  std::vector<std::atomic<int>> numbers(table.size());
  std::vector<std::thread> others, visiting;
  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    faults::Portal* portal = portals[r]->portal.get();
    for (int f = 0; f < kPartyNetworks; ++f)
      others.emplace_back([&, portal, r, f] { KeepPlacesBusy(*portal, f, [&](int i) { return PhoneOf(r, '1', i); }, run); });
    for (int p = 0; p < row.phones; ++p)
      for (int k = 0; k < kThreadsAPhone; ++k)
        others.emplace_back([&, portal, r, p, k] {
          const Row& row = table[r];
          web::HttpClient client(faults::PartnerClientOptions());
          const auto gap = p == 0 ? 2500ms : 3000ms;
          auto ask = [&] {
            const std::string number = PhoneOf(r, '2', numbers[r]++);
            {
              std::lock_guard lock(asked);
              phoneAsked[r][number] = Clock::now();
            }
            return RegisterAt(client, *portal, number, address(row.v6, 31 + p), nullptr, row.route) == 200;
          };
          // Each thread every kThreadsAPhone-th slot of its phone; a slot missed while it waited on
          // the gateway is skipped.
          for (int j = 0;; ++j) {
            const auto slot = run.t0 + p * 700ms + (j * kThreadsAPhone + k) * gap;
            if (!run.Pause(slot)) return;
            if (Clock::now() > slot + gap) continue;
            if (ask()) ask();  // its SMS went: another number at once
          }
        });
    for (int g = 0; g < kGuests; ++g)
      visiting.emplace_back([&, portal, r, g] {
        visits[r][g].firstTry = run.t0 + 20s + g * 30s;
        RegisterAsTold(*portal, PhoneOf(r, '3', g), address(table[r].v6, 21 + g), 80s, visits[r][g], run,
                       table[r].route);
      });
  }
  for (auto& t : visiting) t.join();
  run.Stop();
  for (auto& p : portals) p->gateway.Stop();  // the asks held there end with a failed send
  for (auto& t : others) t.join();

  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    // The numbers at the gateway in the order they reached it.
    std::vector<std::string> order;
    for (const auto& q : portals[r]->gateway.requests()) {
      const auto at = q.query.find("phones=");
      if (at != std::string::npos) order.push_back(q.query.substr(at + 7, 11));
    }
    std::cout << row.name << ": " << numbers[r].load() << " numbers of the phones\n";
    for (int g = 0; g < kGuests; ++g) {
      const Visit& out = visits[r][g];
      std::cout << "  guest " << g << ":" << out.tries << "\n";
      EXPECT_TRUE(out.registered && out.took <= 75s) << row.name << ", guest " << g << ":" << out.tries;
      // A number asked once the guest had its first answer is surely newer, however late under load.
      const auto own = std::find(order.begin(), order.end(), PhoneOf(r, '3', g));
      auto numberAsked = phoneAsked[r];
      for (int h = 0; h < kGuests; ++h) numberAsked[PhoneOf(r, '3', h)] = visits[r][h].firstTry;
      for (auto it = order.begin(); it != own; ++it) {
        const auto phone = numberAsked.find(*it);
        if (phone != numberAsked.end())
          EXPECT_FALSE(phone->second > out.firstAnswered)
              << row.name << ", guest " << g << " waited while a number of its address asked "
              << (phone->second - out.firstTry) / 1ms << " ms after its first try reached the gateway:" << out.tries;
      }
    }
    EXPECT_TRUE(portals[r]->portal->Running()) << portals[r]->portal->Output().substr(0, 4096);
  }
}

// A gateway that answers after 20 s; three guests behind the venue's one address (behind NAT, or
// one IPv6 /64) at 20 s, 50 s and 80 s, each retrying as its Retry-After tells it; and one phone
// behind that same address asking a new number every 1.5 s and retrying each as told (under one
// request a second). What the phone's retries pass costs the address nothing more than their
// numbers' first asks: each guest is told no more than its place in its address's order lets (the
// gateway's longest wait, or one of the address's registrations for each number that waited
// before it when it came, of the 8 the address keeps, and one for its own), never what the
// phone's retries spent, at either route. (The phone presents more numbers than a 20 s gateway
// serves the address, so the guests after it wait their turn behind its numbers.) Each row is a
// portal of its own; the rows run at once.
TEST_F(TwentySecondSmsGateway, OnePhoneRetryingAsToldLeavesTheGuestsBehindItsAddressTheirPlace) {
  struct Row {
    std::string name, route, address;
  };
  const std::vector<Row> table = {
      {"IPv4 behind NAT, mikrotik/register", "mikrotik/register", "10.250.1.50"},
      {"one /64, register_client", "register_client", "2001:db8:250:7::50"},
  };
  const std::vector<Clock::duration> guestsAt = {20s, 50s, 80s};

  faults::BookingCore core;
  const auto portals = StartPortals(core.port(), std::vector<std::chrono::milliseconds>(table.size(), 20s));
  for (auto& p : portals) ASSERT_TRUE(p->portal->Running());

  // The numbers of a row's address: each one's first ask, whether its registration was answered,
  // and until when it was last told to come back.
  struct Number {
    Clock::time_point first, toldUntil;
    bool answered = false;
  };
  struct Address {
    std::mutex mu;
    std::map<std::string, Number> numbers;
    // The numbers first asked before `phone` that still wait at `at` (not answered, told a time
    // not past by the claim margin).
    int Before(const std::string& phone, Clock::time_point at) {
      std::lock_guard lock(mu);
      const auto first = numbers.at(phone).first;
      return static_cast<int>(std::count_if(numbers.begin(), numbers.end(), [&](const auto& n) {
        return n.second.first < first && !n.second.answered && n.second.toldUntil + 5s >= at;
      }));
    }
    void Asked(const std::string& phone, Clock::time_point at) {
      std::lock_guard lock(mu);
      numbers.try_emplace(phone, Number{at, at});
    }
    void Answered(const std::string& phone, int status, int told) {
      std::lock_guard lock(mu);
      if (status == 503 || status == 429)
        numbers[phone].toldUntil = Clock::now() + std::chrono::seconds(told);
      else
        numbers[phone].answered = true;
    }
  };
  std::vector<Address> addresses(table.size());

  Run run;
  std::vector<std::vector<Visit>> visits(table.size(), std::vector<Visit>(guestsAt.size()));
  std::vector<std::vector<std::string>> overTold(table.size());
  std::vector<std::thread> phone, visiting;
  // Asks for `number` from the row's address at once and again as told, until answered otherwise
  // or the run is over; `who`, a guest's visit, learns its tries and checks each wait it is told.
  auto ask = [&](size_t r, const std::string& number, Visit* who) {
    web::HttpClient client(faults::PartnerClientOptions());
    Address& at = addresses[r];
    at.Asked(number, Clock::now());
    // Its place when it came: the numbers before it then, of which the address keeps 8.
    const int before = std::min(at.Before(number, Clock::now()), 8);
    for (;;) {
      web::HttpClient::Response answer;
      const int status = RegisterAt(client, *portals[r]->portal, number, table[r].address, &answer, table[r].route);
      const auto answered = Clock::now();
      const int told = std::atoi(answer.headers.Get("Retry-After").c_str());
      at.Answered(number, status, told);
      const bool refused = status == 503 || status == 429;
      if (who) {
        if (who->tries.empty()) who->first = status;
        who->tries += " " + std::to_string(status) + (refused ? "(" + std::to_string(told) + "s)" : "") + "@" +
                      run.Since(answered) + "[" + std::to_string(before) + " before]";
        if (status == 200) {
          who->registered = true;
          who->took = answered - who->firstTry;
        }
        const auto allowed = std::max<Clock::duration>(10s, (before + 1) * 3s + 2s);
        if (refused && std::chrono::seconds(told) > allowed)
          overTold[r].push_back("told " + std::to_string(told) + " s at " + run.Since(answered) + " with " +
                                std::to_string(before) + " numbers before it");
        if (refused && answered - who->firstTry > 80s) return;
      }
      if (!refused || !run.Pause(answered + std::chrono::seconds(told))) return;
    }
  };
  for (size_t r = 0; r < table.size(); ++r) {
    // The phone: a new number every 1.5 s, each on a thread of its own, while the guests come.
    phone.emplace_back([&, r] {
      std::vector<std::thread> numbers;
      for (int i = 0; run.Pause(run.t0 + i * 1500ms); ++i)
        numbers.emplace_back([&, r, i] { ask(r, PhoneOf(r, '2', i), nullptr); });
      for (auto& t : numbers) t.join();
    });
    for (size_t g = 0; g < guestsAt.size(); ++g)
      visiting.emplace_back([&, r, g] {
        Visit& who = visits[r][g];
        who.firstTry = run.t0 + guestsAt[g];
        std::this_thread::sleep_until(who.firstTry);
        ask(r, PhoneOf(r, '3', static_cast<int>(g)), &who);
      });
  }
  for (auto& t : visiting) t.join();
  run.Stop();
  for (auto& p : portals) p->gateway.Stop();  // the asks held there end with a failed send
  for (auto& t : phone) t.join();

  for (size_t r = 0; r < table.size(); ++r) {
    std::cout << table[r].name << ": " << addresses[r].numbers.size() - guestsAt.size() << " numbers of the phone\n";
    for (size_t g = 0; g < guestsAt.size(); ++g) {
      const Visit& out = visits[r][g];
      std::cout << "  guest " << g << ":" << out.tries << "\n";
      // Else the guest never met a refusal and proves nothing.
      EXPECT_NE(out.first, 200) << table[r].name << ", guest " << g << ":" << out.tries;
    }
    for (const auto& o : overTold[r]) ADD_FAILURE() << table[r].name << ": a guest " << o;
    EXPECT_TRUE(portals[r]->portal->Running()) << portals[r]->portal->Output().substr(0, 4096);
  }
}

}  // namespace
