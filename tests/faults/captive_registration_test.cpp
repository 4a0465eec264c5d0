// The built portal against hotspot registrations that need no login: a "phone" of a mebibyte
// must cost neither memory that stays nor log space.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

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

}  // namespace
