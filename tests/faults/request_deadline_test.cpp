// A visitors' queue behind a slow core, through the running portal: a request taken up after
// its deadline answers its error without calling the core, and a request whose client has gone
// is dropped before its handler runs; a customer's login behind such a queue is answered soon.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults/portal_run.h"
#include "faults/slow_core.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "web/http_client.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kCardPrefix = "/api/settings/card_prefix";
const std::string kCaptiveLogin = R"({"login":"x","password":"y"})";

using faults::SlowCore;
using faults::Timed;

Timed Post(const std::string& url, const std::string& body, std::chrono::seconds patience) {
  web::Headers json;
  json.Set("Content-Type", "application/json");
  return faults::Call("POST", url, json, body, patience);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Captive logins written on connections of their own, their answers unread; the connections
// close with this object. They come from a network of their own (their failed logins hold back
// logins from it), not the customer's.
std::vector<std::unique_ptr<faults::RawConnection>> Visitors(uint16_t port, int n) {
  const std::string raw = "POST /customer_api/captive_login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "X-Real-Ip: 10.9.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(kCaptiveLogin.size()) + "\r\n\r\n" + kCaptiveLogin;
  std::vector<std::unique_ptr<faults::RawConnection>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<faults::RawConnection>(port));
    EXPECT_TRUE(out.back()->open() && out.back()->Send(raw)) << "visitor " << i;
  }
  return out;
}

class RequestDeadline : public testsupport::DbTest {
 protected:
  void StartPortal(uint16_t corePort, int dbReadTimeout) {
    tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (8960, '')");
    tdb().Exec(
        "INSERT INTO users (id, login, password, encrypted, basic_account, full_name) "
        "VALUES (960, 'olga', 'olga', 0, 8960, 'olga')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (960, 8960)");
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               corePort);
    portal_->Set("is_login_via_login", "yes");
    portal_->Set("db_read_timeout", std::to_string(dbReadTimeout));
    ASSERT_TRUE(portal_->Start());
  }

  std::unique_ptr<faults::Portal> portal_;
};

// 60 captive logins wait in the visitors' lane while the card prefix takes 20 s: the queued
// ones, taken up after their deadline (db_read_timeout = 10 s), answer at once without calling
// the core, and a 61st is answered within three bounds instead of after every call before it.
TEST_F(RequestDeadline, AQueueBehindASlowCoreIsAnsweredWithinItsDeadline) {
  SlowCore core({kCardPrefix}, 20s);
  StartPortal(core.port(), 10);
  const auto waiting = Visitors(portal_->port(), 60);
  ASSERT_TRUE(support::WaitUntil([&] { return core.Arrived(kCardPrefix) > 0; }, 30s)) << portal_->Output();

  const Timed last = Post(portal_->url() + "/customer_api/captive_login", kCaptiveLogin, 90s);
  EXPECT_EQ(last.status, 400) << last.body;
  EXPECT_LT(last.took, 30s) << "the 61st login took " << Seconds(last.took) << " s";
}

// Visitors that send a captive login and leave (reset) after a while, with the card prefix slow: their
// requests still in the queue are dropped when a worker takes them up, so the core gets only
// the calls of those already running, and a customer's login sent behind them is answered
// soon. One case as the flood was met (the deadline passes too); one where the clients leave
// long before their deadline, which alone would not spare the core.
TEST_F(RequestDeadline, RequestsOfClientsThatLeftCallNothing) {
  struct Case {
    const char* name;
    int dbReadTimeout;  // s: the visitors' lane deadline
    std::chrono::milliseconds cardPrefix;
    std::chrono::milliseconds leaveAfter;
    std::chrono::milliseconds loginAfter;  // from the flood's start
    std::chrono::seconds loginBound;
  };
  const Case cases[] = {
      {"slow core past the deadline", 10, 20s, 5s, 10s, 25s},
      {"clients gone well before the deadline", 30, 3s, 1s, 5s, 12s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowCore core({kCardPrefix}, c.cardPrefix);
    StartPortal(core.port(), c.dbReadTimeout);
    if (HasFatalFailure()) return;

    const auto start = Clock::now();
    {
      const auto flood = Visitors(portal_->port(), 300);
      std::this_thread::sleep_until(start + c.leaveAfter);
      // A FIN alone is no leave (the client may still read); a reset is.
      for (const auto& visitor : flood) visitor->Abort();
    }
    std::this_thread::sleep_until(start + c.loginAfter);
    const Timed login = Post(portal_->url() + "/customer_api/login", R"({"login":"olga","password":"olga"})",
                             c.loginBound + 30s);
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_LT(login.took, c.loginBound) << "olga's login took " << Seconds(login.took) << " s";
    EXPECT_LT(core.Arrived(kCardPrefix), 100);

    portal_.reset();
    tdb().TruncateAll();
  }
}

}  // namespace
