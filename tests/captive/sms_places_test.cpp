// The registration SMS gateway's places on a clock of the test's own: a venue whose guests retry
// as told keeps its turn beside one address of its network that asks sooner than told, and beside
// a few that ask new numbers past the network's allowance, and so do guests behind one address.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "caches/captive/registration_bounds.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks and gateway answers in time order; at one instant the answers come first, as the place
// of an answered call is free before its sender asks again.
class Simulation {
 public:
  explicit Simulation(Clock::duration gatewayTakes) : takes_(gatewayTakes) {}

  // Asks at `at` for `phone` from `client`; `then` learns the answer's time and whether a place
  // was given (answered once the gateway is done), else the Retry-After.
  using Then = std::function<void(Clock::duration answered, std::optional<std::chrono::seconds> retry)>;
  void Ask(Clock::duration at, std::string phone, std::string client, Then then) {
    events_.emplace(std::make_tuple(at, 1, seq_++), [=, this] {
      const auto retry = captive::internal::TakeRegistrationSmsPlaceAt(phone, client, start_ + at);
      if (retry) return then(at, retry);
      events_.emplace(std::make_tuple(at + takes_, 0, seq_++), [=, this] {
        captive::internal::FreeRegistrationSmsPlaceAt(start_ + at, start_ + at + takes_);
        then(at + takes_, std::nullopt);
      });
    });
  }
  void RunUntil(Clock::duration end) {
    while (!events_.empty() && std::get<0>(events_.begin()->first) <= end) {
      auto next = std::move(events_.begin()->second);
      events_.erase(events_.begin());
      next();
    }
  }

 private:
  // Past the real clock, so that the portal's own sweeper finds nothing of it idle.
  const Clock::time_point start_ = Clock::now() + 1h;
  const Clock::duration takes_;
  std::map<std::tuple<Clock::duration, int, int>, std::function<void()>> events_;
  int seq_ = 0;
};

// A visitor of a fresh /24 or a guest of the venue, from its first try on.
struct Visitor {
  std::string name, client;
  Clock::duration first;
  std::optional<Clock::duration> registered;
  std::string tries;
};

// Asks for `phone` at `at`, and again at each Retry-After it is told, for up to 120 s from its
// first try.
void AskAsTold(Simulation& sim, Visitor& who, const std::string& phone, Clock::duration at) {
  sim.Ask(at, phone, who.client, [&sim, &who, phone](Clock::duration answered, std::optional<std::chrono::seconds> retry) {
    who.tries += " " + (retry ? std::to_string(retry->count()) + "s" : std::string("sent")) + "@" +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(answered).count());
    if (!retry) who.registered = answered;
    else if (answered - who.first < 120s) AskAsTold(sim, who, phone, answered + *retry);
  });
}

// One of three /24s (10.88.`network`.0) that ask again at once when answered and at their
// Retry-After when refused, from a new address with a new number (`fresh`) each time, until `end`.
void PartyAsks(Simulation& sim, const std::function<std::string()>& fresh, const int& numbers, int network,
               Clock::duration at, Clock::duration end) {
  if (at > end) return;
  const std::string client = "10.88." + std::to_string(network) + "." + std::to_string(numbers % 250 + 1);
  sim.Ask(at, fresh(), client,
          [&sim, &fresh, &numbers, network, end](Clock::duration answered, std::optional<std::chrono::seconds> retry) {
            PartyAsks(sim, fresh, numbers, network, answered + (retry ? Clock::duration(*retry) : Clock::duration::zero()),
                      end);
          });
}

// Six visitors of fresh /24s 15 s apart from 5 s, then the venue's guests at `guests` 30 s apart
// from `guestsFrom`.
std::vector<Visitor> VisitorsAndGuests(const std::vector<std::string>& guests, Clock::duration guestsFrom) {
  std::vector<Visitor> visitors;
  for (int v = 0; v < 6; ++v)
    visitors.push_back(
        {"visitor " + std::to_string(v), "192.0." + std::to_string(v + 1) + ".7", 5s + v * 15s, std::nullopt, ""});
  for (size_t g = 0; g < guests.size(); ++g)
    visitors.push_back({"venue guest " + std::to_string(g), guests[g], guestsFrom + g * 30s, std::nullopt, ""});
  return visitors;
}

void ExpectEachRegisteredWithin75s(const std::vector<Visitor>& visitors) {
  for (const auto& who : visitors)
    EXPECT_TRUE(who.registered && *who.registered - who.first <= 75s)
        << who.name << " (" << who.client << ", first try at "
        << std::chrono::duration_cast<std::chrono::seconds>(who.first).count() << " s):" << who.tries;
}

// A 20 s gateway; three /24s that ask again at once when answered and at their Retry-After when
// refused, from a new address with a new number each time; one address of the venue's /24 that
// asks 20 times at once every minute, a new number each; six visitors of fresh /24s 15 s apart
// and three of the venue's guests 30 s apart, each retrying at its Retry-After. Each is answered
// registered within 75 s of its first try, whenever in the minute the hasty address asks, and
// whether the guests have addresses of their own, share one address, or share the hasty one.
TEST(RegistrationSmsPlaces, AVenueKeepsItsTurnBesideOneHastyAddress) {
  struct Row {
    const char* name;
    std::vector<std::string> guests;  // the venue guests' addresses
    const char* hasty;                // the hasty address, or none
  };
  const std::vector<Row> rows = {
      {"guests at three addresses", {"10.250.1.21", "10.250.1.22", "10.250.1.23"}, "10.250.1.99"},
      {"guests behind one address", {"10.250.1.50", "10.250.1.50", "10.250.1.50"}, "10.250.1.99"},
      {"guests behind the hasty address", {"10.250.1.99", "10.250.1.99", "10.250.1.99"}, "10.250.1.99"},
      {"guests behind one address, no hasty address", {"10.250.1.50", "10.250.1.50", "10.250.1.50"}, nullptr},
  };
  for (const Row& row : rows)
    for (auto phase = 0s; phase < 60s; phase += 5s) {
      SCOPED_TRACE(std::string(row.name) + ", the hasty address at " + std::to_string(phase.count()) + " s");
      captive::internal::ResetRegistrationSmsPlaces();
      Simulation sim(20s);
      int numbers = 0;
      const std::function<std::string()> fresh = [&] { return "7980" + std::to_string(1'000'000 + numbers++); };
      const auto end = 240s;
      for (int n = 0; n < 3; ++n) PartyAsks(sim, fresh, numbers, n, 0s, end);
      if (row.hasty)
        for (auto at = phase; at < end; at += 60s)
          for (int i = 0; i < 20; ++i) sim.Ask(at, fresh(), row.hasty, [](auto, auto) {});

      std::vector<Visitor> visitors = VisitorsAndGuests(row.guests, 10s);
      for (auto& who : visitors) AskAsTold(sim, who, fresh(), who.first);

      sim.RunUntil(end);
      ExpectEachRegisteredWithin75s(visitors);
    }
  captive::internal::ResetRegistrationSmsPlaces();
}

// The same gateway and the same three /24s; six visitors of fresh networks 15 s apart; three
// guests of a venue 30 s apart from 20 s, each retrying at its Retry-After; and six other
// addresses of the venue's network (a /24, or /64s of a /48) that each ask a new number every
// 45 s and never come back as told: all at once, or spread over the minute. What they spend of
// the network's allowance costs them, never the guests: each guest's first refused ask is told
// when to come back, and every guest and visitor is registered within 75 s of its first try.
TEST(RegistrationSmsPlaces, AVenueKeepsItsTurnBesideAddressesAskingNewNumbers) {
  struct Row {
    const char* name;
    std::function<std::string(int)> venue;  // the venue network's address `n`
    std::vector<int> guests;                 // the guests' `n`
    std::vector<Clock::duration> first;      // when each of the six asks first
  };
  auto v4 = [](int n) { return "10.250.1." + std::to_string(n); };
  auto v6 = [](int n) { return "2001:db8:250:" + std::to_string(n) + "::7"; };
  const std::vector<Clock::duration> atOnce(6, 0s), atOnceLater(6, 25s);
  const std::vector<Clock::duration> spread = {0s, 10s, 20s, 30s, 40s, 50s};
  const std::vector<Row> rows = {
      {"IPv4, the six at once", v4, {21, 22, 23}, atOnce},
      {"IPv4, the six at once from 25 s", v4, {21, 22, 23}, atOnceLater},
      {"IPv4, the six spread over the minute", v4, {21, 22, 23}, spread},
      {"IPv4, guests behind one address, the six at once", v4, {50, 50, 50}, atOnce},
      {"IPv6, the six at once", v6, {21, 22, 23}, atOnce},
      {"IPv6, the six spread over the minute", v6, {21, 22, 23}, spread},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    captive::internal::ResetRegistrationSmsPlaces();
    Simulation sim(20s);
    int numbers = 0;
    const std::function<std::string()> fresh = [&] { return "7981" + std::to_string(1'000'000 + numbers++); };
    const auto end = 240s;
    for (int n = 0; n < 3; ++n) PartyAsks(sim, fresh, numbers, n, 0s, end);
    int sixRefused = 0;
    for (int a = 0; a < 6; ++a)
      for (auto at = row.first[a]; at <= 225s; at += 45s)
        sim.Ask(at, fresh(), row.venue(101 + a), [&](auto, std::optional<std::chrono::seconds> retry) {
          sixRefused += retry.has_value();
        });

    std::vector<std::string> guests;
    for (int g : row.guests) guests.push_back(row.venue(g));
    std::vector<Visitor> visitors = VisitorsAndGuests(guests, 20s);
    for (auto& who : visitors) AskAsTold(sim, who, fresh(), who.first);

    sim.RunUntil(end);
    ExpectEachRegisteredWithin75s(visitors);
    // Else the six never met a busy gateway and prove nothing.
    EXPECT_GT(sixRefused, 0);
  }
  captive::internal::ResetRegistrationSmsPlaces();
}

}  // namespace
