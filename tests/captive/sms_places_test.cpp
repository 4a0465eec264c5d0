// The registration SMS gateway's places on a clock of the test's own: a venue whose guests retry
// as told keeps its turn beside one address of its network that asks sooner than told, and beside
// a few that ask new numbers past the network's allowance, and so do guests behind one address.
// With every bound of a registration in the way, a sweep of the shapes a party of the venue's own
// network can take leaves each guest its turn, whether a place or the network's share of the SMS
// is what runs out, a party that does as guests do goes behind every guest that waited before it
// or had no SMS yet, and guests behind one address go before its newer numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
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
  // `allBounds`: each ask passes every bound of a registration that needs an SMS, as the routes
  // pass them; else only the gateway's places.
  explicit Simulation(Clock::duration gatewayTakes, bool allBounds = false)
      : takes_(gatewayTakes), allBounds_(allBounds) {}

  // Asks at `at` for `phone` from `client`; `then` learns the answer's time and whether a place
  // was given (answered once the gateway is done), else the Retry-After.
  using Then = std::function<void(Clock::duration answered, std::optional<std::chrono::seconds> retry)>;
  void Ask(Clock::duration at, std::string phone, std::string client, Then then) {
    Ask(at, std::move(phone), std::move(client), std::move(then), nullptr);
  }
  // As Ask, `reached` told at once when its SMS reaches the gateway.
  void Ask(Clock::duration at, std::string phone, std::string client, Then then,
           std::function<void(Clock::duration)> reached) {
    events_.emplace(std::make_tuple(at, 1, seq_++), [=, this] {
      std::optional<std::chrono::seconds> retry;
      if (allBounds_) {
        if (auto refused = captive::internal::RegisterWithSmsAt(phone, client, start_ + at)) {
          if (refused->status == 400) return;  // its number had an SMS within the minute: no retry helps
          retry = std::max(refused->retry, std::chrono::seconds(1));
        }
      } else {
        retry = captive::internal::TakeRegistrationSmsPlaceAt(phone, client, start_ + at);
      }
      if (retry) return then(at, retry);
      ++sent_;
      sentAt_.push_back(at);
      if (reached) reached(at);
      events_.emplace(std::make_tuple(at + takes_, 0, seq_++), [=, this] {
        captive::internal::FreeRegistrationSmsPlaceAt(start_ + at, start_ + at + takes_);
        then(at + takes_, std::nullopt);
      });
    });
  }
  // Runs `fn` at `at`, after the asks of that instant.
  void At(Clock::duration at, std::function<void()> fn) { events_.emplace(std::make_tuple(at, 2, seq_++), std::move(fn)); }
  int sent() const { return sent_; }
  // The SMS that reached the gateway before `at`.
  int sentBefore(Clock::duration at) const {
    return static_cast<int>(std::count_if(sentAt_.begin(), sentAt_.end(), [&](Clock::duration t) { return t < at; }));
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
  const bool allBounds_;
  std::map<std::tuple<Clock::duration, int, int>, std::function<void()>> events_;
  int seq_ = 0;
  int sent_ = 0;
  std::vector<Clock::duration> sentAt_;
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

// Every bound of a registration that needs an SMS back at the portal's own figures, the places,
// turns and told times forgotten.
void ResetAllBounds() {
  captive::internal::ResetRegistrationSmsPlaces();
  captive::internal::SetRegistrationSmsInterval(captive::kRegistrationSmsInterval);
  captive::internal::SetRegistrationSmsRate(captive::kRegistrationSmsPerMinute, 60'000ms / captive::kRegistrationSmsPerMinute);
  captive::internal::SetRegistrationRate(captive::kRegistrationBurst, captive::kRegistrationRefill);
  captive::internal::SetRegistrationNetworkRate(captive::kRegistrationNetworkBurst, captive::kRegistrationNetworkRefill);
}

// A party of the venue's own network, by its shape.
struct PartyShape {
  int addresses;
  Clock::duration gap;  // between one address's new numbers; zero: as often as its bounds let it
  bool halfRetried;     // every other refusal of each address retried as told
  bool v6;              // /64s of the venue's /48, else addresses of its /24
  bool spread;          // the addresses' first asks spread over their gap, else all at once
  Clock::duration gatewayTakes;
  bool busyNetworks;    // three other /24s keep the gateway busy
  int guests;
  Clock::duration guestsFrom, guestsApart;
  bool heedless = false;  // each address asks at its pace whatever it was told
  Clock::duration phase{};  // added to each address's first ask

  std::string Name() const {
    std::string name = std::to_string(addresses) + " addresses, ";
    name += gap == Clock::duration::zero() ? std::string("as often as their bounds let them")
                                           : "a new number every " + std::to_string(gap / 1ms) + " ms each";
    name += halfRetried ? ", half of the refusals retried as told" : ", never retrying";
    name += v6 ? ", /64s of the venue's /48" : ", IPv4";
    name += spread ? ", spread" : ", at once";
    name += ", gateway " + std::to_string(gatewayTakes / 1s) + " s";
    name += busyNetworks ? ", three busy networks" : "";
    name += heedless ? ", heedless of Retry-After" : "";
    name += phase > Clock::duration::zero() ? ", from " + std::to_string(phase / 1ms) + " ms" : "";
    return name;
  }
};

std::string VenueAddress(bool v6, int n) {
  if (!v6) return "10.250.1." + std::to_string(n);
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:250:%x::7", 0x100 + n);
  return text;
}

// The party of `shape`, from 0 s until `end`: each address a new number at its pace (after a refusal
// of its bounds no sooner than told), and, when it retries, every other refusal retried as told.
class Party {
 public:
  Party(Simulation& sim, const PartyShape& shape, const std::function<std::string()>& fresh, Clock::duration end)
      : sim_(sim), shape_(shape), fresh_(fresh), end_(end), states_(shape.addresses) {
    for (int a = 0; a < shape.addresses; ++a) {
      const Clock::duration first = shape.phase + (shape.spread ? Pace() * a / shape.addresses : Clock::duration::zero());
      sim.At(first, [this, a, first] { Tick(a, first); });
    }
  }

 private:
  struct State {
    int refusals = 0;
    Clock::duration nextNew{};  // its next new number no sooner than this
  };
  Clock::duration Pace() const { return shape_.gap == Clock::duration::zero() ? Clock::duration(1s) : shape_.gap; }
  void Tick(int a, Clock::duration at) {
    if (at > end_) return;
    State& st = states_[a];
    if (at < st.nextNew) return sim_.At(st.nextNew, [this, a, at = st.nextNew] { Tick(a, at); });
    Ask(a, fresh_(), at);
    sim_.At(at + Pace(), [this, a, next = at + Pace()] { Tick(a, next); });
  }
  void Ask(int a, const std::string& phone, Clock::duration at) {
    if (at > end_) return;
    sim_.Ask(at, phone, VenueAddress(shape_.v6, 101 + a),
             [this, a, phone](Clock::duration answered, std::optional<std::chrono::seconds> retry) {
               if (!retry) return;
               State& st = states_[a];
               if (!shape_.heedless) st.nextNew = std::max(st.nextNew, answered + Clock::duration(*retry));
               if (shape_.halfRetried && st.refusals++ % 2 == 0) Ask(a, phone, answered + *retry);
             });
  }

  Simulation& sim_;
  const PartyShape& shape_;
  const std::function<std::string()>& fresh_;
  const Clock::duration end_;
  std::vector<State> states_;
};

// The venue's guests, each asking one number at its first try and again at each Retry-After it is
// told.
std::vector<Visitor> GuestsOf(const PartyShape& shape) {
  std::vector<Visitor> visitors;
  for (int g = 0; g < shape.guests; ++g)
    visitors.push_back({"venue guest " + std::to_string(g), VenueAddress(shape.v6, 21 + g),
                        shape.guestsFrom + g * shape.guestsApart, std::nullopt, ""});
  return visitors;
}

// Asks as AskAsTold does, `registered` at the time its SMS reached the gateway, for up to `giveUp`
// from its first try.
void AskAsToldUntilReached(Simulation& sim, Visitor& who, const std::string& phone, Clock::duration at,
                           Clock::duration giveUp = 120s) {
  sim.Ask(
      at, phone, who.client,
      [&sim, &who, phone, giveUp](Clock::duration answered, std::optional<std::chrono::seconds> retry) {
        if (!retry) return;
        who.tries += " " + std::to_string(retry->count()) + "s@" +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(answered).count());
        if (answered - who.first < giveUp) AskAsToldUntilReached(sim, who, phone, answered + *retry, giveUp);
      },
      [&who](Clock::duration reached) {
        who.registered = reached;
        who.tries += " sent@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(reached).count());
      });
}

// One row: the party beside the venue's guests (and, with busy networks, three /24s that keep the
// gateway busy), every bound of the portal at its own figures.
// Returns the SMS that reached the gateway before the guests' first try.
int RunRow(const PartyShape& shape, std::vector<Visitor>& visitors) {
  ResetAllBounds();
  Simulation sim(shape.gatewayTakes, /*allBounds=*/true);
  int numbers = 0;
  const std::function<std::string()> fresh = [&] { return "7982" + std::to_string(1'000'000 + numbers++); };
  const auto end = shape.guestsFrom + (shape.guests - 1) * shape.guestsApart + 90s;
  if (shape.busyNetworks)
    for (int n = 0; n < 3; ++n) PartyAsks(sim, fresh, numbers, n, 0s, end);
  Party party(sim, shape, fresh, end);
  visitors = GuestsOf(shape);
  for (auto& who : visitors)
    sim.At(who.first, [&sim, &who, &fresh] { AskAsToldUntilReached(sim, who, fresh(), who.first); });
  sim.RunUntil(end);
  return sim.sentBefore(shape.guestsFrom);
}

// A party of the venue's own network, of every shape the bounds let one take: however many
// addresses, however often each asks a new number, whether or not it retries as told, IPv4 or
// IPv6, at once or spread, beside three networks that keep a 20 s or 45 s gateway busy. Each of
// the venue's three guests, asking one number and retrying it as told, reaches the gateway within
// 75 s of its first try, and so does each visitor of another network. Every value of every
// dimension is covered; the full product of all of them (448 rows) is run. Then the party, spread
// over its gap from one of three phases, heeding its Retry-After or not, beside a 2 s gateway,
// where what it runs out of first is the network's share of the SMS (15 at once, then one every
// 4 s): five guests 3 s apart from 30 s, when a party that has the share first has spent it (two
// requests a second from 8 addresses did), each within 75 s too (480 rows).
TEST(RegistrationSmsPlaces, EveryShapeOfAPartyLeavesTheGuestsTheirTurn) {
  std::vector<PartyShape> shapes;
  for (const int n : {1, 6, 16, 20, 32, 64, 100})
    for (const auto gap : {Clock::duration::zero(), Clock::duration(3s), Clock::duration(10s), Clock::duration(45s)})
      for (const bool half : {false, true})
        for (const bool v6 : {false, true})
          for (const bool spread : {false, true})
            for (const auto takes : {20s, 45s})
              // As many guests 30 s apart as the venue's turn on the gateway can serve within 75 s
              // beside three networks that always wait: three at 20 s, two at 45 s.
              shapes.push_back({n, gap, half, v6, spread, takes, /*busyNetworks=*/true, takes == 20s ? 3 : 2, 20s, 30s});
  const size_t shareRowsFrom = shapes.size();
  for (const int n : {1, 8, 16, 32, 100})
    for (const auto gap : {Clock::duration::zero(), Clock::duration(500ms), Clock::duration(4s), Clock::duration(10s)})
      for (const bool half : {false, true})
        for (const bool v6 : {false, true})
          for (const bool heedless : {false, true})
            for (const auto phase : {Clock::duration::zero(), Clock::duration(137ms), Clock::duration(300ms)})
              shapes.push_back({n, gap, half, v6, /*spread=*/true, 2s, false, 5, 30s, 3s, heedless, phase});
  // The share: 15 at once, then one every 4 s; spent by the guests' first try once this many
  // reached the gateway before it.
  const int shareBy30s = static_cast<int>(captive::kRegistrationSmsPerMinute / captive::kRegistrationSmsNetworkShare) + 30 / 4;
  int shareSpent = 0;
  std::vector<std::string> failed;
  for (size_t r = 0; r < shapes.size(); ++r) {
    const PartyShape& shape = shapes[r];
    std::vector<Visitor> visitors;
    const int before = RunRow(shape, visitors);
    if (r >= shareRowsFrom && before >= shareBy30s) ++shareSpent;
    std::string late;
    for (const auto& who : visitors)
      if (!who.registered || *who.registered - who.first > 75s)
        late += "\n  " + who.name + " (first try at " + std::to_string(who.first / 1s) + " s):" + who.tries;
    if (!late.empty()) failed.push_back(shape.Name() + late);
  }
  std::string all;
  for (const auto& f : failed) all += "\n" + f;
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << shapes.size() << " rows with a guest late:" << all;
  // Else no 2 s row had the share spent when the guests came, and they prove nothing of it.
  EXPECT_GT(shareSpent, 0);
  ResetAllBounds();
}

// A party of 64 or 100 addresses of the venue's network registering new numbers at 30 a second in
// all (each within its own bound, past the network's), a 2 s gateway, and five guests of the venue
// 3 s apart from the party's first second, each retrying as told: every guest reaches the gateway
// within 75 s, though the party spends the network's registrations.
TEST(RegistrationSmsPlaces, AManyAddressPartyLeavesTheGuestsTheNetworksRegistrations) {
  for (const int n : {64, 100})
    for (const bool v6 : {false, true})
      for (const bool half : {false, true})
        for (const bool busy : {false, true}) {
          const PartyShape shape{n, std::chrono::duration_cast<Clock::duration>(1s) * n / 30, half, v6, false, 2s,
                                 busy, 5, 1s, 3s};
          SCOPED_TRACE(shape.Name());
          std::vector<Visitor> visitors;
          RunRow(shape, visitors);
          ExpectEachRegisteredWithin75s(visitors);
        }
  ResetAllBounds();
}

// A party whose addresses do exactly as guests do: each asks one number, retries it as told until
// its SMS reaches the gateway, then asks the next. No time can be promised to a guest then, the
// gateway's pace being the limit, but the order can: each guest of the venue reaches the gateway
// before every party address that began to wait after it, and before any that already had an SMS.
TEST(RegistrationSmsPlaces, GuestsGoBeforeAPartyThatBeganLaterOrHadAnSms) {
  struct Wait {
    Clock::duration began;
    bool hadOne;  // its address had an SMS before
  };
  for (const int n : {6, 16, 32})
    for (const bool v6 : {false, true}) {
      const PartyShape shape{n, 0s, true, v6, false, 20s, /*busyNetworks=*/true, 3, 20s, 30s};
      SCOPED_TRACE(std::to_string(n) + " addresses as guests" + (v6 ? ", IPv6" : ", IPv4"));
      ResetAllBounds();
      Simulation sim(shape.gatewayTakes, /*allBounds=*/true);
      int numbers = 0;
      const std::function<std::string()> fresh = [&] { return "7983" + std::to_string(1'000'000 + numbers++); };
      const auto end = 900s;
      for (int k = 0; k < 3; ++k) PartyAsks(sim, fresh, numbers, k, 0s, end);
      // Each party SMS at the gateway: when, and the wait it ended.
      std::vector<std::pair<Clock::duration, Wait>> partySent;
      std::vector<int> hadOne(n, 0);
      std::function<void(int, std::string, Wait, Clock::duration)> ask = [&](int a, std::string phone, Wait wait,
                                                                              Clock::duration at) {
        if (at > end) return;
        sim.Ask(
            at, phone, VenueAddress(v6, 101 + a),
            [&, a, phone, wait](Clock::duration answered, std::optional<std::chrono::seconds> retry) {
              if (retry) return ask(a, phone, wait, answered + *retry);
              // Sent: the next number at once.
              ask(a, fresh(), Wait{answered, hadOne[a] > 0}, answered);
            },
            [&, a, wait](Clock::duration reached) {
              partySent.emplace_back(reached, wait);
              ++hadOne[a];
            });
      };
      for (int a = 0; a < n; ++a) ask(a, fresh(), Wait{0s, false}, 0s);
      std::vector<Visitor> guests = GuestsOf(shape);
      for (auto& who : guests)
        sim.At(who.first, [&sim, &who, &fresh, end] { AskAsToldUntilReached(sim, who, fresh(), who.first, end); });
      sim.RunUntil(end);

      int guestsServed = 0;
      for (const auto& who : guests) {
        if (!who.name.starts_with("venue")) continue;
        const Clock::duration until = who.registered.value_or(end);
        guestsServed += who.registered.has_value();
        for (const auto& [at, wait] : partySent)
          if (at > who.first && at < until)
            EXPECT_TRUE(wait.began < who.first && !wait.hadOne)
                << who.name << " (first try at " << who.first / 1s << " s) waited while a party address that "
                << (wait.hadOne ? "had an SMS" : "began to wait later") << " (at " << wait.began / 1s
                << " s) got one at " << at / 1s << " s:" << who.tries;
      }
      // Else the guests were never served and the order proves nothing.
      EXPECT_EQ(guestsServed, shape.guests);
    }
  ResetAllBounds();
}

// Guests behind the venue's one address (an IPv4 address behind NAT, or one IPv6 /64), each asking
// one number and retrying it as told, beside none, one or two phones behind that same address that
// ask a new number every 2.5 or 3 s and at once after each SMS of their own is answered, never retrying: a
// 20 s gateway kept busy by three /24s, three guests 30 s apart, or a 2 s gateway and five guests
// 3 s apart (the network's share spent by the phones too). Each guest's SMS reaches the gateway
// before that of every number of its address that began to wait after its first try, and within
// 75 s of that try; five guests 2 s apart at the busy gateway go in the order they came.
TEST(RegistrationSmsPlaces, GuestsBehindOneAddressGoBeforeItsNewerNumbers) {
  struct Row {
    int phones;
    bool v6;
    Clock::duration gatewayTakes;
    int guests;
    Clock::duration guestsFrom, guestsApart;
    bool within75s;  // five guests 2 s apart at a 20 s gateway: the order only
    Clock::duration phase;  // the phones' first ask
  };
  std::vector<Row> rows;
  for (const bool v6 : {false, true}) {
    for (const int phones : {1, 2})
      for (auto phase = 0ms; phase < 2500ms; phase += 500ms) {
        rows.push_back({phones, v6, 20s, 3, 20s, 30s, true, phase});
        rows.push_back({phones, v6, 2s, 5, 30s, 3s, true, phase});
      }
    rows.push_back({0, v6, 20s, 3, 20s, 30s, true, 0s});
    rows.push_back({0, v6, 20s, 5, 20s, 2s, false, 0s});
  }
  auto address = [](bool v6, int n) {
    return v6 ? "2001:db8:250:7::" + std::to_string(n) : std::string("10.250.1.50");
  };
  for (const Row& row : rows) {
    const std::string name = std::to_string(row.phones) + " phones, " + (row.v6 ? "one /64" : "one IPv4 address") +
                             ", gateway " + std::to_string(row.gatewayTakes / 1s) + " s, " +
                             std::to_string(row.guests) + " guests " + std::to_string(row.guestsApart / 1s) +
                             " s apart, the phones from " + std::to_string(row.phase / 1ms) + " ms";
    SCOPED_TRACE(name);
    ResetAllBounds();
    Simulation sim(row.gatewayTakes, /*allBounds=*/true);
    int numbers = 0;
    const std::function<std::string()> fresh = [&] { return "7986" + std::to_string(1'000'000 + numbers++); };
    const auto end = row.guestsFrom + (row.guests - 1) * row.guestsApart + 90s;
    if (row.gatewayTakes == 20s)
      for (int n = 0; n < 3; ++n) PartyAsks(sim, fresh, numbers, n, 0s, end);
    // Each SMS of the address at the gateway: when, and when its number began to wait.
    std::vector<std::pair<Clock::duration, Clock::duration>> reached;
    std::function<void(int, Clock::duration)> phone = [&](int p, Clock::duration at) {
      if (at > end) return;
      sim.Ask(
          at, fresh(), address(row.v6, 31 + p),
          [&, p](Clock::duration answered, std::optional<std::chrono::seconds> retry) {
            if (!retry) phone(p, answered);  // its SMS answered: another number at once
          },
          [&, at](Clock::duration when) { reached.emplace_back(when, at); });
    };
    for (int p = 0; p < row.phones; ++p)
      for (auto at = row.phase + p * 700ms; at <= end; at += p == 0 ? Clock::duration(2500ms) : Clock::duration(3s))
        sim.At(at, [&phone, p, at] { phone(p, at); });
    std::vector<Visitor> guests;
    for (int g = 0; g < row.guests; ++g)
      guests.push_back({"guest " + std::to_string(g), address(row.v6, 21 + g), row.guestsFrom + g * row.guestsApart,
                        std::nullopt, ""});
    for (auto& who : guests) sim.At(who.first, [&sim, &who, &fresh] { AskAsToldUntilReached(sim, who, fresh(), who.first); });
    sim.RunUntil(end);

    for (const auto& who : guests) {
      if (who.registered) reached.emplace_back(*who.registered, who.first);
      if (row.within75s)
        EXPECT_TRUE(who.registered && *who.registered - who.first <= 75s)
            << who.name << " (first try at " << who.first / 1s << " s):" << who.tries;
    }
    for (const auto& who : guests) {
      const Clock::duration until = who.registered.value_or(end);
      for (const auto& [at, began] : reached)
        EXPECT_FALSE(began > who.first && at < until)
            << who.name << " (first try at " << who.first / 1s << " s) waited while a number of its address that "
            << "began to wait at " << began / 1ms << " ms reached the gateway at " << at / 1ms << " ms:" << who.tries;
    }
  }
  ResetAllBounds();
}

// What a guest was told stays its own however many other numbers ask while it is due: the
// gateway's places held by four other networks, a guest of a venue is told when to come back, then
// new numbers ask (one every 2 s from the guest's own address or /64, each within the address's
// allowance, more than an address kept before; a
// /24's every other address; 600 /64s of other /56s of the venue's /48, past what a network keeps;
// 20,000 addresses of 40 other /48s, past what the portal keeps); at its told time the guest's ask
// is still a retry as told.
TEST(RegistrationSmsPlaces, AGuestsToldTimeOutlastsEveryOtherAsk) {
  struct Row {
    const char* name;
    std::string guest;
    std::function<std::string(int)> other;  // the other asking address `i`
    int others;
    Clock::duration apart{};  // between the others' asks; none: within the second
  };
  auto v6 = [](const char* prefix, int i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%x::7", prefix, i);
    return std::string(text);
  };
  const std::vector<Row> rows = {
      {"new numbers of the guest's own address", "10.250.1.21", [](int) { return std::string("10.250.1.21"); }, 5, 2s},
      {"new numbers of the guest's own /64", "2001:db8:250:7::7",
       [](int i) { return "2001:db8:250:7::" + std::to_string(100 + i); }, 5, 2s},
      {"254 addresses of the venue's /24", "10.250.1.21", [](int i) { return "10.250.1." + std::to_string(i % 254 + 1); },
       254},
      {"600 /64s of other /56s of the venue's /48", "2001:db8:250:7::7",
       [&](int i) { return v6("2001:db8:250:1", 0x100 + i); }, 600},
      {"20,000 addresses of 40 other /48s", "2001:db8:250:7::7",
       [&](int i) { return v6(("2001:db8:" + std::to_string(300 + i / 500) + ":").c_str(), i % 500); }, 20'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    captive::internal::ResetRegistrationSmsPlaces();
    const auto start = Clock::now() + 1h;
    for (int n = 0; n < captive::kRegistrationSmsInFlight; ++n)
      ASSERT_FALSE(captive::internal::TakeRegistrationSmsPlaceAt("7984000000" + std::to_string(n),
                                                                 "192.0." + std::to_string(n + 1) + ".7", start));
    const std::string phone = "79841234567";
    const auto told = captive::internal::TakeRegistrationSmsPlaceAt(phone, row.guest, start);
    ASSERT_TRUE(told);
    for (int i = 0; i < row.others; ++i)
      captive::internal::TakeRegistrationSmsPlaceAt("7985" + std::to_string(1'000'000 + i), row.other(i),
                                                    start + (row.apart > Clock::duration::zero()
                                                                 ? i * row.apart
                                                                 : Clock::duration(std::chrono::milliseconds(i % 1000))));
    ASSERT_LT(row.apart * (row.others - 1), *told);  // all of them while the guest's told time is due
    EXPECT_TRUE(captive::RetryAsTold(captive::SmsSenderOf(row.guest), phone, start + *told));
  }
  captive::internal::ResetRegistrationSmsPlaces();
}

// Every number one address asked, by its number: its first ask, when its SMS reached the gateway,
// and until when it was last told to come back.
class AddressNumbers {
 public:
  void Asked(const std::string& phone, Clock::duration at) { of_.try_emplace(phone, Number{at, std::nullopt, at}); }
  void Told(const std::string& phone, Clock::duration until) { of_[phone].toldUntil = until; }
  void Reached(const std::string& phone, Clock::duration at) { of_[phone].reached = at; }
  // The place of `phone` in its address's order at `at`: the numbers first asked before it that
  // still wait there (no SMS yet, and told a time not past by the claim margin).
  int Before(const std::string& phone, Clock::duration at) const {
    const Clock::duration first = of_.at(phone).first;
    return static_cast<int>(std::count_if(of_.begin(), of_.end(), [&](const auto& n) {
      const Number& o = n.second;
      return o.first < first && !(o.reached && *o.reached <= at) &&
             o.toldUntil + captive::kRegistrationSmsClaimMargin >= at;
    }));
  }

 private:
  struct Number {
    Clock::duration first;
    std::optional<Clock::duration> reached;
    Clock::duration toldUntil;
  };
  std::map<std::string, Number> of_;
};

// Phones behind the guests' one address (a venue behind NAT), each asking a new number every
// `gap` (the flood: 20 a second), retrying all, half or none of them as told, until `stop`; then
// gone, retries too.
struct PhonesShape {
  int phones;
  Clock::duration gap;
  int retried;  // of every two numbers
  Clock::duration gatewayTakes;
  Clock::duration stop;

  std::string Name() const {
    return std::to_string(phones) + " phones, a new number every " + std::to_string(gap / 1ms) + " ms each, " +
           (retried == 2 ? "all" : retried == 1 ? "half" : "none") + " retried as told, gateway " +
           std::to_string(gatewayTakes / 1s) + " s" +
           (gatewayTakes == 20s ? " kept busy by three /24s" : "") + ", gone at " + std::to_string(stop / 1s) + " s";
  }
  // New numbers a second that the phones keep asking for.
  double Kept() const { return phones * retried / 2.0 / std::chrono::duration<double>(gap).count(); }
};

// One row: the phones beside three guests of their address (20 s, 50 s and 80 s; with phones that
// go at 60 s, 20 s, 65 s and 80 s), each asking one number and retrying it as told, every bound at
// the portal's own figures. Each Retry-After a guest is told past what its place in the address's
// order allows goes into `overTold`.
std::vector<Visitor> RunPhonesRow(const PhonesShape& shape, std::vector<std::string>& overTold) {
  ResetAllBounds();
  Simulation sim(shape.gatewayTakes, /*allBounds=*/true);
  int serial = 0;
  const std::function<std::string()> fresh = [&] { return "7987" + std::to_string(1'000'000 + serial++); };
  const std::string address = "10.250.1.50";
  std::vector<Visitor> guests;
  for (const auto first : shape.stop < 100s ? std::vector<Clock::duration>{20s, 65s, 80s}
                                            : std::vector<Clock::duration>{20s, 50s, 80s})
    guests.push_back({"guest at " + std::to_string(first / 1s) + " s", address, first, std::nullopt, ""});
  const auto end = guests.back().first + 90s;
  if (shape.gatewayTakes == 20s)
    for (int n = 0; n < 3; ++n) PartyAsks(sim, fresh, serial, n, 0s, end);
  AddressNumbers numbers;

  // A phone's number, asked at `at` and again as told while `retry`.
  std::function<void(std::string, bool, Clock::duration)> phoneAsk = [&](std::string phone, bool retry,
                                                                         Clock::duration at) {
    if (at >= shape.stop || at > end) return;
    numbers.Asked(phone, at);
    sim.Ask(
        at, phone, address,
        [&, phone, retry](Clock::duration answered, std::optional<std::chrono::seconds> told) {
          if (!told) return;
          numbers.Told(phone, answered + *told);
          if (retry) phoneAsk(phone, retry, answered + *told);
        },
        [&, phone](Clock::duration reached) { numbers.Reached(phone, reached); });
  };
  for (int p = 0; p < shape.phones; ++p)
    for (auto [at, k] = std::pair{shape.gap * p / shape.phones, 0}; at < std::min(shape.stop, end); at += shape.gap, ++k)
      sim.At(at, [&, at, k] { phoneAsk(fresh(), k % 2 < shape.retried, at); });

  // A guest's number, asked at `at` and again as told.
  // `before`: its place when it came, the numbers before it then, of which the address keeps so many.
  std::function<void(Visitor&, std::string, int, Clock::duration)> guestAsk = [&](Visitor& who, std::string phone,
                                                                                 int before, Clock::duration at) {
    sim.Ask(
        at, phone, address,
        [&, phone, before](Clock::duration answered, std::optional<std::chrono::seconds> told) {
          if (!told) return;
          who.tries += " " + std::to_string(told->count()) + "s@" + std::to_string(answered / 1s) + "(place " +
                       std::to_string(before) + ")";
          numbers.Told(phone, answered + *told);
          // The gateway's longest wait, or the address's registrations for its place and one more.
          const auto allowed = std::max<Clock::duration>(captive::kRegistrationSmsBusyRetry,
                                                         (before + 1) * captive::kRegistrationRefill + 1s);
          if (*told > allowed)
            overTold.push_back(shape.Name() + ", " + who.name + ": told " + std::to_string(told->count()) +
                               " s at " + std::to_string(answered / 1s) + " s with " + std::to_string(before) +
                               " numbers before it:" + who.tries);
          if (answered - who.first < 150s) guestAsk(who, phone, before, answered + *told);
        },
        [&, phone](Clock::duration reached) {
          numbers.Reached(phone, reached);
          who.registered = reached;
          who.tries += " sent@" + std::to_string(reached / 1s);
        });
  };
  for (auto& who : guests) {
    const std::string phone = fresh();
    sim.At(who.first, [&guestAsk, &numbers, &who, phone] {
      numbers.Asked(phone, who.first);
      const int kept = static_cast<int>(captive::kRegistrationsOwedPerAddress);
      guestAsk(who, phone, std::min(numbers.Before(phone, who.first), kept), who.first);
    });
  }
  sim.RunUntil(end);
  return guests;
}

// One to four phones behind the guests' one address, each asking a new number every 1.5, 3 or 6 s
// and retrying all, half or none of them as told; one device asking 20 a second and never
// retrying; and phones at 1.5 s retrying all that go after a minute: beside a 20 s gateway kept
// busy by three /24s, or a 2 s gateway. Each guest, asking one number and retrying it as told, is
// told no more than its own place in its address's order lets: the gateway's longest wait, or one
// of the address's registrations for each number that waited before it when it came (of the 8
// the address keeps) and one for its own, never what the phones' retries spent. Where the numbers
// the phones keep asking for (those they retry) come slower than what the address gets (a 2 s
// gateway: the network's share, one every 4 s; a busy 20 s gateway: the network's turn, none to
// spare), phones that retry none at their pace included, and from the time the phones went, each
// guest reaches the gateway within 75 s. (The device at 20 a second takes what frees first come:
// the told places only.)
TEST(RegistrationSmsPlaces, PhonesBehindTheGuestsAddressLeaveEachGuestItsPlace) {
  const auto end = 1000s;  // phones that never go
  std::vector<PhonesShape> shapes;
  for (const auto takes : {20s, 2s}) {
    for (const int phones : {1, 2, 3, 4})
      for (const auto gap : {Clock::duration(1500ms), Clock::duration(3s), Clock::duration(6s)})
        for (const int retried : {2, 1, 0}) shapes.push_back({phones, gap, retried, takes, end});
    shapes.push_back({1, 50ms, 0, takes, end});
    for (const int phones : {1, 2, 4}) shapes.push_back({phones, 1500ms, 2, takes, 60s});
  }
  std::vector<std::string> overTold, late;
  for (const PhonesShape& shape : shapes) {
    const std::vector<Visitor> guests = RunPhonesRow(shape, overTold);
    const double gets = shape.gatewayTakes == 20s ? 0.0 : 0.25;
    for (const auto& who : guests) {
      Clock::duration from = who.first;
      if (shape.gap < 1s) continue;  // the flood: its numbers take what frees first come
      if (shape.retried > 0 && shape.Kept() >= gets) {
        if (shape.stop >= end) continue;
        from = std::max(from, shape.stop);
      }
      if (!who.registered || *who.registered - from > 75s)
        late.push_back(shape.Name() + ", " + who.name + ":" + who.tries);
    }
  }
  std::string all;
  for (const auto& f : overTold) all += "\n  " + f;
  EXPECT_TRUE(overTold.empty()) << overTold.size() << " answers told past their place:" << all;
  all.clear();
  for (const auto& f : late) all += "\n  " + f;
  EXPECT_TRUE(late.empty()) << late.size() << " guests late:" << all;
  ResetAllBounds();
}

}  // namespace
