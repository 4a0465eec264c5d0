// The handler workers under traffic that waits: visitors and customers on a core that does not
// answer leave partners and the health route their workers; a stalled database answers a whole
// queue of partner checks within its bound; one customer's flood, a few logins or made-up
// sessions leave the gated routes to the others; one partner's slow bookings leave its family to
// the other partners; a full lane's refusals are logged once per episode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "faults/chat_socket.h"
#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "faults/slow_core.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "terminals/booking_rows.h"
#include "web/http_client.h"
#include "web/server.h"

namespace {

using faults::Call;
using faults::SlowCore;
using faults::Timed;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kPartnerAccount = 8950;

// Customers c1..c3, ivan, olga and a partner's payer (password = login), each with an account
// of its own; the partner pays into the payer's account 8950. One statement each.
std::vector<std::string> Customers() {
  std::string accounts = "INSERT INTO accounts (id, external_id) VALUES ";
  std::string users = "INSERT INTO users (id, login, password, encrypted, basic_account, full_name) VALUES ";
  std::string links = "INSERT INTO users_accounts (uid, account_id) VALUES ";
  const std::vector<std::string> logins = {"payer", "c1", "c2", "c3", "ivan", "olga"};
  for (size_t i = 0; i < logins.size(); ++i) {
    const std::string uid = std::to_string(950 + i), account = std::to_string(kPartnerAccount + i);
    const std::string sep = i ? ", " : "";
    accounts += sep + "(" + account + ", '')";
    users += sep + "(" + uid + ", '" + logins[i] + "', '" + logins[i] + "', 0, " + account + ", '" + logins[i] + "')";
    links += sep + "(" + uid + ", " + account + ")";
  }
  return {accounts, users, links};
}



std::string QiwiCheck(const std::string& txn) {
  return "/customer_api/callbacks/osmp/qiwi?command=check&txn_id=" + txn + "&account=" +
         std::to_string(kPartnerAccount) + "&sum=10";
}

bool CheckedOk(const Timed& t) {
  return t.status == 200 && t.body.find("<result>0</result>") != std::string::npos;
}

// The payment-system list reaches the terminal handlers a moment after the start-up line.
bool CheckedOnceReady(const std::string& url) {
  Timed last;
  const bool ok = support::WaitUntil([&] { return CheckedOk(last = Call("GET", url + QiwiCheck("warm"))); }, 30s);
  EXPECT_TRUE(ok) << last.status << " " << last.body;
  return ok;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The head of a terminal pay of 1 to the partner's account (routes "qiwi", "kaspibank").
std::string PayHead(const std::string& route, int txn) {
  return "GET /customer_api/callbacks/osmp/" + route + "?command=pay&txn_date=20240301120000&account=" +
         std::to_string(kPartnerAccount) + "&txn_id=" + std::to_string(txn) + "&sum=1 HTTP/1.1\r\n";
}

// A request written on a connection of its own and left there, its answer unread.
std::unique_ptr<faults::RawConnection> Leave(uint16_t port, const std::string& head, const std::string& body = "") {
  auto c = std::make_unique<faults::RawConnection>(port);
  std::string raw = head + "Host: 127.0.0.1\r\n";
  if (!body.empty()) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  EXPECT_TRUE(c->Send(raw + "\r\n" + body));
  return c;
}

class WorkerLanes : public testsupport::DbTest {
 protected:
  void StartPortal(uint16_t corePort) {
    for (const std::string& sql : Customers()) tdb().Exec(sql);
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               corePort);
    portal_->Set("is_login_via_login", "yes");
    portal_->Set("is_login_via_hotspot", "yes");
    ASSERT_TRUE(portal_->Start());
  }

  // The customer's session cookie ("" when the login failed); a hotspot guest's through its
  // own login route.
  std::string Login(const std::string& login, const std::string& route = "/customer_api/login") {
    web::Headers json;
    json.Set("Content-Type", "application/json");
    const Timed t = Call("POST", portal_->url() + route, json,
                         R"({"login":")" + login + R"(","password":")" + login + R"("})");
    EXPECT_EQ(t.status, 200) << t.body;
    if (t.status != 200) return "";
    return "sid_customer=" + std::string(boost::json::parse(t.body).at("sid_customer").as_string());
  }

  std::unique_ptr<faults::Portal> portal_;
};

// Every worker the visitors' and the customers' routes may hold waits on a core that does not
// answer (captive logins ask it for the card prefix, the contracts route for the contracts):
// a partner's check and the health route are answered at once all the same.
TEST_F(WorkerLanes, VisitorsAndCustomersOnASilentCoreLeavePartnersTheirWorkers) {
  SlowCore core({"/api/settings/card_prefix", "/api/users/contracts"}, 0ms);
  StartPortal(core.port());
  const uint16_t port = portal_->port();
  ASSERT_TRUE(CheckedOnceReady(portal_->url()));

  // Four gated requests each of six customers, each customer's part: the gated lane's 24 workers.
  std::vector<std::unique_ptr<faults::RawConnection>> held;
  for (const std::string login : {"c1", "c2", "c3", "ivan", "olga", "payer"}) {
    const std::string cookie = Login(login);
    ASSERT_FALSE(cookie.empty());
    for (int i = 0; i < 4; ++i)
      held.push_back(Leave(port, "GET /customer_api/auth/contracts HTTP/1.1\r\nCookie: " + cookie + "\r\n"));
  }
  ASSERT_TRUE(core.WaitArrived("/api/users/contracts", 24)) << portal_->Output();
  // As many captive logins as the server has workers.
  for (int i = 0; i < 64; ++i)
    held.push_back(Leave(port, "POST /customer_api/captive_login HTTP/1.1\r\n", R"({"login":"x","password":"y"})"));
  ASSERT_TRUE(core.WaitArrived("/api/settings/card_prefix", 16)) << portal_->Output();
  std::this_thread::sleep_for(500ms);  // any more of them that could start have started

  for (int i = 0; i < 3; ++i) {
    const Timed check = Call("GET", portal_->url() + QiwiCheck("f" + std::to_string(i)));
    EXPECT_TRUE(CheckedOk(check)) << check.status << " " << check.body;
    EXPECT_LT(check.took, 1s) << "check " << i << ": " << Ms(check.took) << " ms";
    const Timed health = Call("GET", portal_->url() + "/customer_api/");
    EXPECT_EQ(health.body, "{}\n");
    EXPECT_LT(health.took, 1s) << "health " << i << ": " << Ms(health.took) << " ms";
  }
  core.Release();
}

// One customer on 600 connections of a gated route whose core call takes 1 s: another
// customer's profile and chat handshake are answered at once. The flood's refused connections
// come back a second later, as a client that retries would.
TEST_F(WorkerLanes, OneCustomersFloodLeavesTheGatedRoutesToTheOthers) {
  SlowCore core({"/api/users/contracts"}, 1000ms);
  StartPortal(core.port());
  const std::string ivan = Login("ivan"), olga = Login("olga");
  ASSERT_FALSE(ivan.empty());
  ASSERT_FALSE(olga.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> tries{0}, refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 600; ++i) {
    flood.emplace_back([&] {
      web::HttpClientOptions o;
      o.total_timeout = 60s;
      web::HttpClient client(o);
      web::Headers cookie;
      cookie.Set("Cookie", ivan);
      while (!stop) {
        auto res = client.Get(portal_->url() + "/customer_api/auth/contracts", cookie);
        ++tries;
        if (res && res->status != 503) continue;
        ++refused;
        for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(100ms);
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, flood};
  ASSERT_TRUE(support::WaitUntil([&] { return tries >= 600; }, 60s)) << tries;
  EXPECT_GT(refused, 0);  // the flood is larger than the customer's part

  web::Headers cookie;
  cookie.Set("Cookie", olga);
  for (int i = 0; i < 5; ++i) {
    const Timed profile = Call("GET", portal_->url() + "/customer_api/auth/profile", cookie);
    EXPECT_EQ(profile.status, 200) << profile.body;
    EXPECT_LT(profile.took, 3s) << "profile " << i << ": " << Ms(profile.took) << " ms";
    std::this_thread::sleep_for(200ms);
  }
  const auto sent = Clock::now();
  faults::ChatSocket chat(portal_->port(), olga);
  EXPECT_TRUE(chat.status().starts_with("HTTP/1.1 101")) << chat.status();
  EXPECT_LT(Clock::now() - sent, 3s);
}

// A request that loops on keep-alive until stopped; a refused one (503) comes back a second
// later, as a client that retries would.
class Looper {
 public:
  Looper(std::string url, std::function<std::string()> cookie, std::chrono::milliseconds pause = 0ms)
      : thread_([this, url = std::move(url), cookie = std::move(cookie), pause] {
          web::HttpClientOptions o;
          o.total_timeout = 60s;
          web::HttpClient client(o);
          while (!stop_) {
            web::Headers h;
            h.Set("Cookie", cookie());
            auto res = client.Get(url, h);
            const int status = res ? res->status : 0;
            ++statuses_[status == 200 ? 0 : status == 401 ? 1 : status == 503 ? 2 : 3];
            const auto wait = status == 503 ? 1000ms : pause;
            for (auto waited = 0ms; waited < wait && !stop_; waited += 50ms) std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Looper() { Stop(); }
  // Asks it to end after the request it is in.
  void Signal() { stop_ = true; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Answers so far: 401, 503.
  int declined() const { return statuses_[1]; }
  int busy() const { return statuses_[2]; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> statuses_[4] = {};
  std::thread thread_;
};

// Loopers that are all asked to end before any is waited for, so that those still running do
// not keep the portal busy while the first ones end.
struct Loopers : std::vector<std::unique_ptr<Looper>> {
  ~Loopers() { Stop(); }
  void Stop() {
    for (auto& l : *this) l->Signal();
    for (auto& l : *this) l->Stop();
  }
};

// Two customers and two hotspot guests of the first on 30 connections each of a gated route
// whose core call takes 20 s, and 600 connections presenting a made-up session each time:
// another customer's profile is answered at once every time. The made-up sessions are refused
// 401 before they take a place, and one customer's guests run within that customer's part.
TEST_F(WorkerLanes, FewLoginsAndMadeUpSessionsLeaveTheGatedRoutesToTheOthers) {
  SlowCore core({"/api/users/contracts"}, 20000ms);
  // Two hotspot guests of c1 (user 951).
  for (const std::string id : {"9501", "9502"}) {
    tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (" + id + ", 951, 1)");
    tdb().Exec("INSERT INTO hotspot_service_links (id, login, password) VALUES (" + id + ", 'g" + id + "', 'g" + id +
               "')");
  }
  StartPortal(core.port());
  const std::string url = portal_->url() + "/customer_api/auth/contracts";
  std::vector<std::string> keys = {Login("c1"), Login("c2"), Login("g9501", "/customer_api/login_hotspot"),
                                   Login("g9502", "/customer_api/login_hotspot")};
  const std::string olga = Login("olga");
  for (const std::string& k : keys) ASSERT_FALSE(k.empty());
  ASSERT_FALSE(olga.empty());

  // The exact answer the session gate gives, and no worker asked for it.
  const std::string forged = "sid_customer=00000000-0000-4000-8000-000000000000";
  web::Headers h;
  h.Set("Cookie", forged);
  web::HttpClient client(faults::PartnerClientOptions());
  auto declined = client.Get(url, h);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status, 401);
  EXPECT_EQ(declined->body, "{\"error\":\"Request is not permitted\"}\n");
  EXPECT_TRUE(declined->headers.Get("Set-Cookie").starts_with(forged + "; Expires="))
      << declined->headers.Get("Set-Cookie");

  Loopers customers, madeUp;
  for (const std::string& k : keys)
    for (int i = 0; i < 30; ++i) customers.push_back(std::make_unique<Looper>(url, [k] { return k; }));
  std::atomic<uint64_t> n{0};
  for (int i = 0; i < 600; ++i)
    madeUp.push_back(std::make_unique<Looper>(
        url, [&n] { return fmt::format("sid_customer=made-up-{:012}", n++); }, 500ms));
  ASSERT_TRUE(core.WaitArrived("/api/users/contracts", 8)) << portal_->Output();
  std::this_thread::sleep_for(2s);  // the made-up sessions come in many times over

  // At rest an answer takes milliseconds, and the old lanes made it wait for the core (20 s);
  // the bound leaves room for a loaded machine.
  web::Headers cookie;
  cookie.Set("Cookie", olga);
  Clock::duration worst{};
  for (int i = 0; i < 6; ++i) {
    const Timed profile = Call("GET", portal_->url() + "/customer_api/auth/profile", cookie);
    EXPECT_EQ(profile.status, 200) << profile.body;
    EXPECT_LT(profile.took, 6s) << "profile " << i << ": " << Ms(profile.took) << " ms";
    worst = std::max(worst, profile.took);
    std::this_thread::sleep_for(500ms);
  }
  std::cout << "the other customer's profile: worst " << Ms(worst) << " ms\n";
  int madeUpBusy = 0, madeUpDeclined = 0;
  madeUp.Stop();
  for (const auto& l : madeUp) {
    madeUpBusy += l->busy();
    madeUpDeclined += l->declined();
  }
  EXPECT_GT(madeUpDeclined, 600);
  EXPECT_EQ(madeUpBusy, 0) << "made-up sessions took places";
  core.Release();
  customers.Stop();
}

// One terminal partner's pays wait 20 s each on the core's booking, 40 of them at once: another
// partner's check is answered at once, on the workers of the family that one protocol leaves.
TEST_F(WorkerLanes, OnePartnersSlowBookingsLeaveTheFamilyToTheOthers) {
  SlowCore core({"/api/tariffing/payments"}, 20000ms,
                faults::SystemListJson({{"QIWI", osmptest::QiwiParams()}, {"KaspiBank", osmptest::Kaspi().settings}}));
  StartPortal(core.port());
  ASSERT_TRUE(CheckedOnceReady(portal_->url()));
  std::vector<std::unique_ptr<faults::RawConnection>> pays;
  for (int i = 0; i < 40; ++i) pays.push_back(Leave(portal_->port(), PayHead("kaspibank", 70000 + i)));
  ASSERT_TRUE(core.WaitArrived("/api/tariffing/payments", 12)) << portal_->Output();
  std::this_thread::sleep_for(500ms);  // any more of them that could start have started

  for (int i = 0; i < 3; ++i) {
    const Timed check = Call("GET", portal_->url() + QiwiCheck("k" + std::to_string(i)));
    EXPECT_TRUE(CheckedOk(check)) << check.status << " " << check.body;
    EXPECT_LT(check.took, 5s) << "check " << i << ": " << Ms(check.took) << " ms";
  }
  core.Release();
}

// One universal QIWI partner's pays wait 20 s each on the core's booking, 40 of them at once,
// on one spelling of its route or spread over both (with and without the final slash): both
// count as its one route, so another protocol's check is answered at once in either case.
TEST_F(WorkerLanes, OnePartnersSpellingsOfItsRouteAreOneShare) {
  struct Case {
    const char* name;
    std::vector<std::string> routes;
  } cases[] = {
      {"one spelling", {"universal_qiwi/shopA"}},
      {"both spellings", {"universal_qiwi/shopA", "universal_qiwi/shopA/"}},
  };
  for (const std::string& sql : Customers()) tdb().Exec(sql);
  const auto& c = tdb().Config();
  int n = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const int first = 71000 + 100 * n++;
    SlowCore core({"/api/tariffing/payments"}, 20000ms,
                  faults::SystemListJson({{"QIWI", osmptest::QiwiParams()}, {"Universal qiwi", osmptest::QiwiParams()}}));
    faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
    ASSERT_TRUE(portal.Start());
    ASSERT_TRUE(CheckedOnceReady(portal.url()));
    std::vector<std::unique_ptr<faults::RawConnection>> pays;
    for (int i = 0; i < 40; ++i)
      pays.push_back(Leave(portal.port(), PayHead(row.routes[i % row.routes.size()], first + i)));
    ASSERT_TRUE(core.WaitArrived("/api/tariffing/payments", 12)) << portal.Output();
    std::this_thread::sleep_for(500ms);  // any more of them that could start have started

    // At rest a check takes milliseconds; with the family's workers all held it waits for a
    // booking (20 s).
    for (int i = 0; i < 3; ++i) {
      const Timed check = Call("GET", portal.url() + QiwiCheck(std::string("s") + std::to_string(i)));
      EXPECT_TRUE(CheckedOk(check)) << check.status << " " << check.body;
      EXPECT_LT(check.took, 5s) << "check " << i << ": " << Ms(check.took) << " ms";
    }
    EXPECT_LE(core.Arrived("/api/tariffing/payments"), 12);
    core.Release();
  }
}

// A partner family's lane full of pays waiting on the core's bookings, and 200 more pays: each
// is refused 503 at once, and the log says so in a line or two, not in one line per refusal.
TEST_F(WorkerLanes, FullLaneRefusalsAreLoggedOncePerEpisode) {
  SlowCore core({"/api/tariffing/payments"}, 0ms,
                faults::SystemListJson({{"QIWI", osmptest::QiwiParams()}, {"KaspiBank", osmptest::Kaspi().settings}}));
  StartPortal(core.port());
  ASSERT_TRUE(CheckedOnceReady(portal_->url()));
  const auto pay = [&](const std::string& route, int txn) { return Leave(portal_->port(), PayHead(route, txn)); };
  // The family's 16 running and 256 waiting, no protocol beyond three quarters of them.
  std::vector<std::unique_ptr<faults::RawConnection>> held;
  for (int i = 0; i < 204; ++i) held.push_back(pay("kaspibank", 80000 + i));
  for (int i = 0; i < 68; ++i) held.push_back(pay("qiwi", 80000 + i));
  ASSERT_TRUE(core.WaitArrived("/api/tariffing/payments", 16)) << portal_->Output();
  std::this_thread::sleep_for(1s);  // every one of them has its place
  const auto busyLines = [&] {
    const std::string out = portal_->Output();
    int lines = 0;
    for (size_t at = out.find("Server busy"); at != std::string::npos; at = out.find("Server busy", at + 1)) ++lines;
    return lines;
  };
  const int before = busyLines();

  for (int i = 0; i < 200; ++i) {
    auto c = pay("qiwi", 90000 + i);
    EXPECT_EQ(c->StatusLine(), "HTTP/1.1 503 Service Unavailable") << i;
  }
  EXPECT_EQ(before, 0);
  EXPECT_GE(busyLines(), 1);
  EXPECT_LE(busyLines(), 2) << "one line per refusal";
  core.Release();
}

// The database stops answering (SIGSTOP) under 200 partner checks at once: each is answered
// within three read bounds, since a check that waited out its bound in the queue fails at once
// instead of waiting for the database in its turn.
TEST(WorkerLanesStall, StalledDatabaseAnswersAQueueOfChecksWithinItsBound) {
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_worker_lanes");
  for (const std::string& sql : Customers()) ASSERT_TRUE(mariadb.Sql(sql, db.name));
  faults::BookingCore core;
  faults::Portal portal(db, core.port());
  portal.Set("db_read_timeout", "5");
  portal.Set("db_connect_timeout", "2");
  ASSERT_TRUE(portal.Start());
  ASSERT_TRUE(CheckedOnceReady(portal.url()));

  constexpr int kChecks = 200;
  std::vector<Timed> answers(kChecks);
  {
    faults::Silence silence(mariadb);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChecks; ++i)
      threads.emplace_back([&, i] { answers[i] = Call("GET", portal.url() + QiwiCheck("s" + std::to_string(i))); });
    for (auto& t : threads) t.join();
  }
  int unanswered = 0;
  Clock::duration longest{};
  for (const Timed& t : answers) {
    if (t.status == 0) ++unanswered;
    longest = std::max(longest, t.took);
  }
  EXPECT_EQ(unanswered, 0);
  EXPECT_LT(longest, 15s) << "the longest wait: " << Ms(longest) << " ms";
  // The database back, checks are served again.
  EXPECT_TRUE(support::WaitUntil([&] { return CheckedOk(Call("GET", portal.url() + QiwiCheck("after"))); }, 30s));
}

}  // namespace
