// The per-network registration bound on a clock of the test's own: a party of many addresses
// that keeps its network spent leaves each of the network's sources that has not registered in
// the episode its registration from the part kept for them, and the network's total stays its
// allowance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/fixture.h"
#include "caches/captive/registration_bounds.h"
#include "common/source_debt.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Hex(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", n);
  return text;
}

TEST(RegistrationNetworkBound, APartyLeavesSourcesThatHaveNotRegisteredTheirPart) {
  struct Row {
    const char* name;
    const char* network;                     // as the log names it
    std::function<std::string(int)> party;   // the party's 100 addresses
    std::function<std::string(int)> fresh;   // addresses of the network that have not registered
    std::string beside;                      // a source the party's level holds, or none
  };
  const std::vector<Row> rows = {
      {"IPv4 /24", "10.60.1.0/24", [](int i) { return "10.60.1." + std::to_string(i + 1); },
       [](int k) { return "10.60.1." + std::to_string(120 + k); }, ""},
      // A /48's parts are its /56s: the party's /64s all lie in its first /56, and a /64 beside them
      // there is the party's.
      {"IPv6 /48", "2001:db8:60::/48", [](int i) { return "2001:db8:60:" + Hex(i + 1) + "::1"; },
       [](int k) { return "2001:db8:60:" + std::to_string(k + 1) + "00::1"; }, "2001:db8:60:ff::1"},
  };
  const int64_t kept = common::KeptPart(captive::kRegistrationNetworkBurst);
  ASSERT_GT(kept, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    captive::internal::SetRegistrationNetworkRate(captive::kRegistrationNetworkBurst,
                                                  captive::kRegistrationNetworkRefill);
    apitest::LogCapture log;
    // Past the real clock, so that the portal's own sweeper finds nothing of it paid off.
    const auto start = Clock::now() + 1h;
    auto take = [&](const std::string& client, Clock::duration at) {
      return captive::TakeNetworkRegistration(client, "", start + at) == Clock::duration::zero();
    };
    // The party: 30 a second in all from its 100 addresses for 20 s, past the network's 20 a second.
    // Others ask at the instant of its last ask, after it.
    int passed = 0, asked = 0;
    Clock::duration at{}, last{};
    auto partyUntil = [&](Clock::duration end) {
      for (; at < end; at += std::chrono::duration_cast<Clock::duration>(1s) / 30, ++asked)
        passed += take(row.party(asked % 100), last = at);
    };
    partyUntil(20s);
    const auto allowance = captive::kRegistrationNetworkBurst + 20s / captive::kRegistrationNetworkRefill;
    EXPECT_LT(passed, asked) << "the party never spent the network";
    EXPECT_LE(passed, allowance);

    // At the brink, as many sources that have not registered as the kept part get in at once;
    // one more does not, nor does the party, nor a source of the party's level.
    for (int k = 0; k < kept; ++k) EXPECT_TRUE(take(row.fresh(k), last)) << row.fresh(k);
    EXPECT_FALSE(take(row.fresh(static_cast<int>(kept)), last)) << "the network's total stays its allowance";
    EXPECT_FALSE(take(row.party(0), last));
    if (!row.beside.empty()) EXPECT_FALSE(take(row.beside, last)) << row.beside;

    // While the party goes on, a guest a second at a new source: what the network pays off goes
    // to them first.
    for (int k = 0; k < 10; ++k) {
      partyUntil(at + 1s);
      EXPECT_TRUE(take(row.fresh(50 + k), last)) << "guest " << k << " at " << row.fresh(50 + k);
    }
    // Refusals and passes took turns for half a minute: one warning line.
    EXPECT_EQ(log.With(std::string("Captive registrations from network \"") + row.network + "\" refused").size(), 1u);

    // Once the network is paid off a new episode begins: a source that registered in the last one
    // is new to it, and reaches past what one that spends in this one may.
    last += captive::kRegistrationNetworkBurst * captive::kRegistrationNetworkRefill + 1s;
    for (int k = 0; k < captive::kRegistrationNetworkBurst - kept; ++k) EXPECT_TRUE(take(row.party(1), last)) << k;
    EXPECT_FALSE(take(row.party(1), last));
    EXPECT_TRUE(take(row.fresh(0), last));
  }
  captive::internal::SetRegistrationNetworkRate(captive::kRegistrationNetworkBurst,
                                                captive::kRegistrationNetworkRefill);
}

// The party again, 100 addresses at 30 a second in all, each every 3.3 s; beside it five guests of
// the network, each registering a new number every 10 s from the party's first second on: each
// has spent less than the party's addresses, so each attempt passes, and the party's are the ones
// refused. The network's total stays its allowance.
TEST(RegistrationNetworkBound, AddressesThatSpentLessThanTheOthersPassWhileAPartySpendsIt) {
  struct Row {
    const char* name;
    std::function<std::string(int)> party, guest;
  };
  const std::vector<Row> rows = {
      {"IPv4 /24", [](int i) { return "10.61.1." + std::to_string(i + 1); },
       [](int g) { return "10.61.1." + std::to_string(200 + g); }},
      {"IPv6 /56s of a /48", [](int i) { return "2001:db8:61:" + Hex(i + 1) + "00::1"; },
       [](int g) { return "2001:db8:61:" + Hex(0xc8 + g) + "00::1"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    captive::internal::SetRegistrationNetworkRate(captive::kRegistrationNetworkBurst,
                                                  captive::kRegistrationNetworkRefill);
    const auto start = Clock::now() + 1h;
    auto take = [&](const std::string& client, Clock::duration at) {
      return captive::TakeNetworkRegistration(client, "", start + at) == Clock::duration::zero();
    };
    int partyPassed = 0, partyAsked = 0, guestsPassed = 0;
    std::string refusedGuests;
    const auto slot = std::chrono::duration_cast<Clock::duration>(1s) / 30;
    for (Clock::duration at = 0s; at < 60s; at += slot, ++partyAsked) {
      partyPassed += take(row.party(partyAsked % 100), at);
      // A guest every 2 s in turn, each every 10 s, from 1 s on.
      if (at >= Clock::duration(1s) && (partyAsked % 60) == 30) {
        const int g = partyAsked / 60 % 5;
        if (take(row.guest(g), at))
          ++guestsPassed;
        else
          refusedGuests += " " + row.guest(g) + "@" + std::to_string(at / 1ms) + "ms";
      }
    }
    EXPECT_TRUE(refusedGuests.empty()) << "refused:" << refusedGuests;
    EXPECT_LT(partyPassed, partyAsked * 3 / 4) << "the party never spent the network";
    EXPECT_GT(guestsPassed, 0);
    const auto allowance = captive::kRegistrationNetworkBurst + 60s / captive::kRegistrationNetworkRefill;
    EXPECT_LE(partyPassed + guestsPassed, allowance + 1);
  }
  captive::internal::SetRegistrationNetworkRate(captive::kRegistrationNetworkBurst,
                                                captive::kRegistrationNetworkRefill);
}

}  // namespace
