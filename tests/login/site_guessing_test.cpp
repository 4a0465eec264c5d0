// The built portal with its own figures against a party that keeps a whole site (an IPv4 /24,
// an IPv6 /48) at its failed-password bound: the site's customers who do not fail still log in,
// at home at once and at a new address of the site within the bound's kept part.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SiteGuessing : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    tdb().Exec("INSERT INTO users (id, login, password, full_name) VALUES (1, 'olga', 'olga-pw', 'Olga'), "
               "(2, 'ivan', 'ivan-pw', 'Ivan')");
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               core_.port());
    portal_->Set("is_login_via_login", "yes");
    ASSERT_TRUE(portal_->Start());
  }

  // A login from `address` (X-Real-Ip, as the proxy sets it); its status, 0 when unanswered.
  int Login(web::HttpClient& client, const std::string& login, const std::string& password,
            const std::string& address) {
    web::Headers h;
    h.Set("X-Real-Ip", address);
    auto res = client.Do("POST", portal_->url() + "/customer_api/login", h,
                         R"({"login":")" + login + R"(","password":")" + password + R"("})");
    return res ? res->status : 0;
  }

  faults::BookingCore core_;
  std::unique_ptr<faults::Portal> portal_;
  web::HttpClient client_{faults::PartnerClientOptions()};
};

TEST_F(SiteGuessing, ASiteKeptSpentLetsInItsCustomersWhoDoNotFail) {
  const struct {
    const char* site;
    std::vector<std::string> attacker;  // addresses of the site the party holds
    std::string home;                   // olga's remembered address of the site
    std::string fresh;                  // ivan's first address of the site
  } rows[] = {
      {"IPv4 /24",
       {"10.20.30.200", "10.20.30.201", "10.20.30.202", "10.20.30.203", "10.20.30.204", "10.20.30.205",
        "10.20.30.206", "10.20.30.207"},
       "10.20.30.7",
       "10.20.30.9"},
      {"IPv6 /48",
       {"2001:db8:20:100::1", "2001:db8:20:101::1", "2001:db8:20:200::1", "2001:db8:20:201::1",
        "2001:db8:20:300::1", "2001:db8:20:301::1", "2001:db8:20:400::1", "2001:db8:20:401::1"},
       "2001:db8:20:700::7",
       "2001:db8:20:900::9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.site);
    ASSERT_EQ(Login(client_, "olga", "olga-pw", r.home), 200);  // remembered from now on

    // The party takes every failure the site allows as it comes free, for 40 s.
    std::atomic<bool> stop{false};
    std::atomic<int> charged{0}, refused{0}, other{0};
    std::thread party([&] {
      web::HttpClient client(faults::PartnerClientOptions());
      for (int i = 0; !stop; ++i) {
        const int status =
            Login(client, "made-up-" + std::to_string(i), "guess", r.attacker[i % r.attacker.size()]);
        (status == 400 ? charged : status == 429 ? refused : other)++;
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto start = Clock::now();
    // The site is spent once the party is refused.
    while (refused == 0 && Clock::now() - start < 20s) std::this_thread::sleep_for(100ms);
    EXPECT_GT(refused.load(), 0) << "the party never spent the site's bound";

    int home = 0, homeIn = 0;
    std::optional<Clock::duration> freshIn;
    const auto freshFrom = Clock::now();
    while (Clock::now() - start < 40s) {
      ++home;
      if (Login(client_, "olga", "olga-pw", r.home) == 200) ++homeIn;
      if (!freshIn && Login(client_, "ivan", "ivan-pw", r.fresh) == 200) freshIn = Clock::now() - freshFrom;
      std::this_thread::sleep_for(2s);
    }
    stop = true;
    party.join();
    EXPECT_EQ(homeIn, home) << "the remembered customer was refused";
    ASSERT_TRUE(freshIn.has_value()) << "the customer at a new address never got in";
    EXPECT_LT(*freshIn, 30s);
    EXPECT_EQ(other.load(), 0);
    // The party's guessing stayed bounded: the site's 24 at once, one per 1.5 s after.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LE(charged.load(), 24 + took.count() / 1500 + 2) << "refused: " << refused.load();
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

}  // namespace
