// A core that reads a money-moving call and dies before answering gets it exactly once: the
// outcome is unknown, and nothing may book it a second time behind the caller's back.
#include <functional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/internal.h"
#include "core_fixture.h"
#include "support/dropping_upstream.h"

#include <gtest/gtest.h>

namespace {

struct MoneyCall {
  const char* request_line;
  // True when the call reported what a lost answer must be reported as.
  std::function<bool()> call;
};

bool NotAvailable(const core::CoreResult& r) { return !r.ok && r.message == core::kCoreNotAvailable; }

TEST(CoreNoResend, DroppedMoneyCallReachesTheCoreOnce) {
  const std::vector<MoneyCall> calls = {
      {"POST /api/tariffing/payments HTTP/1.1",
       [] {
         core::CorePayment p;
         p.AccountID = 7;
         p.PaymentIncurrency = common::money::Hundredths(10000);
         return coretest::BookOrder(p) == core::BookingOutcome::Unknown;
       }},
      {"POST /api/customer/move_funds HTTP/1.1",
       [] { return NotAvailable(core::MoveFunds({.AccountIDFrom = 1, .AccountIDTo = 2, .Amount = common::money::Hundredths(500)})); }},
      {"POST /api/customer/promised_payments HTTP/1.1",
       [] { return NotAvailable(core::PromisedPayment({.UserID = 1, .AccountID = 2, .Value = common::money::Hundredths(500)})); }},
      {"POST /api/customer/card_payment HTTP/1.1",
       [] { return NotAvailable(core::CardPayment({.UserID = 1, .AccountID = 2, .CardID = 3, .Secret = ""})); }},
      {"DELETE /api/customer/x HTTP/1.1", [] { return NotAvailable(core::coreDeleteRequest("/customer/x")); }},
  };
  for (const MoneyCall& c : calls) {
    SCOPED_TRACE(c.request_line);
    support::DroppingUpstream upstream;
    core::internal::SetClientOptions({});
    core::internal::SetCoreRestApi(upstream.url() + "/api");
    // A read first, so that a live connection to the core waits in the client's cache.
    auto warm = core::internal::Call("GET", "/settings/card_prefix");
    ASSERT_TRUE(warm && warm->status == 200);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(upstream.dropped(), std::vector<std::string>{c.request_line});
  }
  core::internal::SetClientOptions({});
}

}  // namespace
