// The running portal started with proxy variables in its environment: its calls to the billing
// core, bookings first, go to the configured core address and never through that proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kAccount = 8981;

class CoreAddress : public testsupport::DbTest {};

TEST_F(CoreAddress, MoneyCallsGoToTheConfiguredCoreWhateverProxyTheEnvironmentNames) {
  tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (8981, '')");
  tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (981, 'payer', 8981, 'Payer')");
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (981, 8981)");

  faults::BookingCore core;
  // A proxy as an operator's network might offer one: it records what it is asked and passes it
  // on to the core, so a portal that used it would still look healthy.
  support::StandIn proxy;
  web::HttpClient onward(faults::PartnerClientOptions());
  proxy.SetHandler([&](web::ResponseWriter& w, web::Request& r) {
    const std::string query = r.RawQuery().empty() ? "" : "?" + r.RawQuery();
    web::Headers h;
    h.Set("Cookie", r.Header().Get("Cookie"));
    auto res = onward.Do(r.Method(), "http://127.0.0.1:" + std::to_string(core.port()) + r.Path() + query, h,
                         r.Body(), {.fresh_connection = true});
    if (!res) return w.WriteHeader(502);
    w.WriteHeader(res->status);
    w.Write(res->body);
  });

  const auto& c = tdb().Config();
  faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    portal.Set(name, proxy.url());
  ASSERT_TRUE(portal.Start());

  EXPECT_EQ(faults::QiwiPartner(portal.url()).Pay("proxied-1", kAccount), osmptest::Verdict::Paid) << portal.Output();
  EXPECT_EQ(core.Booked(kAccount), 1);
  std::string asked;
  for (const auto& r : proxy.requests()) asked += r.method + " " + r.target + "\n";
  EXPECT_EQ(proxy.count(), 0u) << "the proxy was asked:\n" << asked;
}

}  // namespace
