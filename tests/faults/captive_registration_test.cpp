// The built portal against hotspot registrations that need no login: a "phone" of a mebibyte
// must cost neither memory that stays nor log space, and one network's flood must leave the
// visitors of other networks their registration SMS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "faults/portal_run.h"
#include "support/db_fixture.h"

namespace {

using namespace std::chrono_literals;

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
  auto post = [&](web::HttpClient& client, const std::string& phone, const std::string& address) {
    web::Headers h;
    h.Set("X-Real-Ip", address);
    auto res = client.Do("POST", portal_->url() + "/customer_api/captive_portal/mikrotik/register", h,
                         R"({"phone":")" + phone + R"(","tariff_data_id":0})");
    return res ? res->status : 0;
  };
  std::atomic<bool> over{false};
  std::atomic<int> floodRequests{0}, floodSent{0};
  const auto start = Clock::now();
  std::thread flood([&] {
    web::HttpClient client(faults::PartnerClientOptions());
    for (int i = 0; !over; ++i) {
      std::this_thread::sleep_until(start + i * 200ms);
      const int status = post(client, "7931" + std::to_string(1'000'000 + i), "198.18.7." + std::to_string(i % 20 + 1));
      ++floodRequests;
      if (status == 200) ++floodSent;
    }
  });
  web::HttpClient client(faults::PartnerClientOptions());
  int registered = 0;
  for (int v = 0; v < 10; ++v) {
    std::this_thread::sleep_until(start + 17s + v * 1s);
    const int status = post(client, "7932" + std::to_string(1'000'000 + v), "192.0." + std::to_string(10 + v) + ".7");
    registered += status == 200;
  }
  over = true;
  flood.join();
  const auto took = Clock::now() - start;
  EXPECT_GE(registered, 7);
  EXPECT_LE(floodSent.load(), 15 + took / 4s + 1) << "of " << floodRequests.load() << " in " << (took / 1ms) << " ms";
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

}  // namespace
