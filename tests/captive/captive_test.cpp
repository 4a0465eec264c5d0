// The hotspot keep-alive registry: the two registries, their load from the hotspot service
// links and the idle sweeper, against the test database and a stand-in for the billing core.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/fixture.h"
#include "api/http/captive.h"
#include "caches/captive/captive.h"
#include "caches/captive/number_logins.h"
#include "caches/captive/registration_bounds.h"
#include "core/internal.h"
#include "support/db_fixture.h"
#include "support/standin.h"

namespace {

using namespace std::chrono;
using support::Reply;

const system_clock::time_point kNow = system_clock::time_point(seconds(1714554000));

captive::HotSpotUserPtr Record(const std::string& login, const std::string& key, const std::string& ip,
                               system_clock::time_point lastUpdate) {
  auto u = std::make_shared<core::HotSpotUser>();
  u->Login = login;
  u->Password = "pw-" + login;
  u->Key = key;
  u->IPaddress = ip;
  u->LastUpdate = lastUpdate;
  return u;
}

class Registry : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    apitest::LogPath();
    core::internal::SetCoreRestApi(core_.url());
    core::internal::SetCoreToken("tok");
    core_.SetDefault(Reply::Json(R"({"result":"ok"})"));
    // Sweeps happen only when a test asks for them.
    captive::internal::SetSweepInterval(hours(1));
    StartRegistry();
  }
  // Init, then the wait for its first sweep, which runs at once.
  void StartRegistry() {
    const uint64_t before = captive::internal::SweepCount();
    captive::Init(db_);
    for (int i = 0; i < 500 && captive::internal::SweepCount() == before; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GT(captive::internal::SweepCount(), before) << "no sweep at start";
  }
  void TearDown() override { core::internal::SetCoreToken(""); }

  // The close bodies of the sweep, in any order.
  std::multiset<std::string> Sweep(system_clock::time_point now) {
    core_.ClearRequests();
    captive::internal::Sweep(now);
    std::multiset<std::string> out;
    for (const auto& r : core_.requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/settings/close_hs_session");
      EXPECT_EQ(r.headers.Get("Cookie"), "token=tok");
      out.insert(r.body);
    }
    return out;
  }

  support::StandIn core_;
};

std::string Close(const std::string& key, const std::string& ip) {
  return R"({"key":")" + key + R"(","ip_address":")" + ip + "\"}";
}

TEST_F(Registry, SweepClosesSessionsIdleForNinetySeconds) {
  captive::SetCacheLoggedCaptiveUser(Record("fresh", "k1", "10.0.0.1", kNow - seconds(89)));
  captive::SetCacheLoggedCaptiveUser(Record("idle", "k2", "10.0.0.2", kNow - seconds(90)));
  // Whole seconds count: 89.9 s ago is 90 s in whole seconds of both times.
  captive::SetCacheLoggedCaptiveUser(Record("almost", "k3", "10.0.0.3", kNow - milliseconds(89100)));
  captive::SetCacheLoggedCaptiveUser(Record("old", "k4", "10.0.0.4", kNow - hours(5)));
  captive::SetCacheLoggedCaptiveUser(Record("no address", "k5", "", kNow - hours(5)));
  captive::SetCacheLoggedCaptiveUser(Record("no key", "", "10.0.0.6", kNow - hours(5)));
  captive::SetCacheLoggedCaptiveUser(Record("never seen", "", "", system_clock::time_point{}));
  // A registration entry that no keep-alive placed among the watched users is not swept.
  captive::SetTryRegistryCustomer(Record("visitor", "k8", "10.0.0.8", kNow - hours(5)));

  EXPECT_EQ(Sweep(kNow), (std::multiset<std::string>{Close("k2", "10.0.0.2"), Close("k3", "10.0.0.3"),
                                                     Close("k4", "10.0.0.4")}));
}

TEST_F(Registry, IdleSessionIsClosedAgainUntilRefreshed) {
  auto rec = Record("guest", "k1", "10.0.0.1", kNow - seconds(120));
  captive::SetCacheLoggedCaptiveUser(rec);
  // The core refusing the close changes nothing either.
  core_.SetDefault(Reply::Json(R"({"result":"OK"})"));
  EXPECT_EQ(Sweep(kNow).size(), 1u);
  EXPECT_EQ(Sweep(kNow + seconds(60)).size(), 1u);
  EXPECT_EQ(captive::GetCacheCaptiveUser("guest"), rec);

  captive::Change(rec, [&](core::HotSpotUser& u) { u.LastUpdate = kNow + seconds(60); });
  EXPECT_TRUE(Sweep(kNow + seconds(120)).empty());
  EXPECT_EQ(Sweep(kNow + seconds(150)).size(), 1u);
}

// A keep-alive places the registration record among the watched users; a later change made
// through the registration registry is what the sweeper sees.
TEST_F(Registry, ARecordSharedByBothRegistriesIsOneRecord) {
  auto rec = Record("+70001", "k1", "10.0.0.1", kNow - hours(1));
  captive::SetTryRegistryCustomer(rec);
  captive::SetCacheLoggedCaptiveUser(captive::GetTryRegistryCustomer("+70001"));

  EXPECT_TRUE(captive::ChangeTryRegistryCustomer("+70001", [](core::HotSpotUser& u) {
    u.IPaddress = "10.9.9.9";
    u.Key = "k2";
  }));
  EXPECT_EQ(Sweep(kNow), (std::multiset<std::string>{Close("k2", "10.9.9.9")}));
  EXPECT_EQ(captive::Copy(captive::GetCacheCaptiveUser("+70001")).IPaddress, "10.9.9.9");

  bool ran = false;
  EXPECT_FALSE(captive::ChangeTryRegistryCustomer("+79999", [&](core::HotSpotUser&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(Registry, StoringReplacesAndUpdatingNeedsAnEntry) {
  auto first = Record("+70001", "", "", kNow);
  captive::UpdTryRegistryCustomer(first);
  EXPECT_EQ(captive::GetTryRegistryCustomer("+70001"), nullptr);

  captive::SetTryRegistryCustomer(first);
  auto second = Record("+70001", "k", "10.0.0.1", kNow);
  captive::UpdTryRegistryCustomer(second);
  EXPECT_EQ(captive::GetTryRegistryCustomer("+70001"), second);
  // The registries are apart: nothing went to the watched users.
  EXPECT_EQ(captive::GetCacheCaptiveUser("+70001"), nullptr);

  auto third = Record("+70001", "k3", "10.0.0.3", kNow);
  captive::SetTryRegistryCustomer(third);
  EXPECT_EQ(captive::GetTryRegistryCustomer("+70001"), third);
}

TEST_F(Registry, FillLoadsTheLiveHotspotLinks) {
  tdb().Exec("INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES "
             "(1, 'a', 'p1', 0), (2, 'b', 'p2', 1), (3, 'a', 'p3', 0), (4, 'c', 'p4', 0)");
  captive::FillCacheUsers();

  EXPECT_EQ(captive::GetCacheCaptiveUser("b"), nullptr);
  auto a = captive::GetCacheCaptiveUser("a");
  ASSERT_NE(a, nullptr);
  auto u = captive::Copy(a);
  EXPECT_EQ(u.Login, "a");
  EXPECT_EQ(u.Password, "p3");  // the later of two links with one login
  EXPECT_EQ(u.Key, "");
  EXPECT_EQ(u.IPaddress, "");
  EXPECT_EQ(u.ClientTariffID, 0);
  EXPECT_EQ(u.LastUpdate, system_clock::time_point{});
  EXPECT_NE(captive::GetCacheCaptiveUser("c"), nullptr);
  // Loaded records carry no key and no address: nothing to close.
  EXPECT_TRUE(Sweep(kNow).empty());
}

// Whose a number is, by its digits however either is written: a live hotspot link's login or a
// live customer's, a customer before a link and the lowest customer id of several. Rows added
// after the load are found at the next lookup; a login deleted after it holds its number until
// the index is rebuilt.
TEST_F(Registry, ANumbersOwnerIsFoundByItsDigitsHoweverEitherIsSpelt) {
  tdb().Exec("INSERT INTO users (id, login, is_deleted) VALUES (12, 'owner', 0), (13, 'gone', 1), "
             "(20, '+7 (900) 555-02-02', 0), (21, '8-900-555-04-04', 0), (22, '79005550606', 0), "
             "(23, '7 900 555 06 06', 0), (24, '+7 900 555 07 07', 1), (25, '+1234567890123456789012', 0), "
             "(26, 'ann79005550808', 0)");
  tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (90, 12, 1), (91, 12, 1), (92, 12, 1), "
             "(93, 12, 1), (94, 13, 1), (95, 12, 1)");
  tdb().Exec("INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES "
             "(90, '79009990000', 'p', 0), (91, '+7 (900) 999-00-01', 'p', 0), (92, 'hs79009990002', 'p', 0), "
             "(93, '79009990003', 'p', 1), (94, '79009990004', 'p', 0), (95, '(7) 900-555-06-06', 'p', 0)");
  captive::StartNumberLogins(db_);
  // Added after the load: read at the lookup.
  tdb().Exec("INSERT INTO users (id, login) VALUES (30, '+7 (900) 555-09-09')");
  tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (96, 12, 1)");
  tdb().Exec("INSERT INTO hotspot_service_links (id, login, password) VALUES (96, '7-900-999-00-06', 'p')");

  using Kind = captive::NumberOwner::Kind;
  const struct {
    const char* phone;
    Kind kind;
    int64_t customer;
  } cases[] = {
      {"79009990000", Kind::Link, 0},          {"+7 (900) 999-00-00", Kind::Link, 0},
      {"79009990001", Kind::Link, 0},          {"7900999000", Kind::Free, 0},
      {"790099900000", Kind::Free, 0},         {"079009990000", Kind::Free, 0},
      {"79009990002", Kind::Free, 0},          {"79009990003", Kind::Free, 0},
      {"79009990004", Kind::Free, 0},          {"79005550202", Kind::Customer, 20},
      {"89005550404", Kind::Customer, 21},     {"+8 (900) 555 04 04", Kind::Customer, 21},
      {"79005550404", Kind::Free, 0},          {"79005550606", Kind::Customer, 22},
      {"79005550707", Kind::Free, 0},          {"1234567890123456789012", Kind::Customer, 25},
      {"79005550808", Kind::Free, 0},          {"79005550909", Kind::Customer, 30},
      {"79009990006", Kind::Link, 0},          {"not a number", Kind::Free, 0},
  };
  for (const auto& c : cases) {
    auto owner = captive::FindNumberOwner(c.phone);
    ASSERT_TRUE(owner.has_value()) << c.phone << ": " << owner.error().message;
    EXPECT_EQ(owner->kind, c.kind) << c.phone;
    EXPECT_EQ(owner->customerID, c.customer) << c.phone;
  }

  tdb().Exec("UPDATE hotspot_service_links SET is_deleted = 1 WHERE id = 90");
  tdb().Exec("UPDATE users SET login = 'renamed' WHERE id = 20");
  EXPECT_EQ(captive::FindNumberOwner("79009990000")->kind, Kind::Link);
  ASSERT_TRUE(captive::internal::RebuildNumberLogins());
  EXPECT_EQ(captive::FindNumberOwner("79009990000")->kind, Kind::Free);
  EXPECT_EQ(captive::FindNumberOwner("79005550202")->kind, Kind::Free);
  EXPECT_EQ(captive::FindNumberOwner("79005550909")->customerID, 30);
  EXPECT_EQ(captive::FindNumberOwner("79009990006")->kind, Kind::Link);
}

// Never loaded (the database was away at start), the index answers an error, not "free"; the
// refresher loads it once the database is back.
TEST_F(Registry, AnIndexNeverLoadedIsAnErrorUntilTheRefresherLoadsIt) {
  tdb().Exec("INSERT INTO users (id, login) VALUES (20, '+7 (900) 555-02-02')");
  tdb().Exec("RENAME TABLE users TO users_away");
  captive::StartNumberLogins(db_);
  EXPECT_FALSE(captive::FindNumberOwner("79005550202").has_value());
  tdb().Exec("RENAME TABLE users_away TO users");
  db::Result<captive::NumberOwner> owner;
  for (int i = 0; i < 100 && !(owner = captive::FindNumberOwner("79005550202")); ++i)
    std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->customerID, 20);
}

TEST_F(Registry, FillFailureIsLoggedAndLeavesTheRegistryEmpty) {
  tdb().Exec("INSERT INTO hotspot_service_links (id, login, password) VALUES (1, 'a', 'p1')");
  tdb().Exec("RENAME TABLE hotspot_service_links TO hotspot_service_links_away");
  apitest::LogCapture log;
  captive::FillCacheUsers();
  tdb().Exec("RENAME TABLE hotspot_service_links_away TO hotspot_service_links");

  EXPECT_EQ(log.With("Captive cache init Error: ").size(), 1u);
  EXPECT_EQ(captive::GetCacheCaptiveUser("a"), nullptr);
  captive::SetCacheLoggedCaptiveUser(Record("a", "", "", kNow));
  EXPECT_NE(captive::GetCacheCaptiveUser("a"), nullptr);
}

TEST_F(Registry, InitStartsAPeriodicSweeper) {
  captive::internal::SetSweepInterval(milliseconds(50));
  captive::Init(db_);
  captive::SetCacheLoggedCaptiveUser(Record("guest", "k1", "10.0.0.1", system_clock::now() - hours(1)));
  EXPECT_TRUE(core_.WaitForRequests(3, seconds(5)));
  EXPECT_EQ(core_.last().body, Close("k1", "10.0.0.1"));

  // A new Init stops that sweeper and starts from empty registries.
  captive::internal::SetSweepInterval(hours(1));
  StartRegistry();
  EXPECT_EQ(captive::GetCacheCaptiveUser("guest"), nullptr);
  core_.ClearRequests();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(core_.count(), 0u);
}

// A core that is slow to close must not hold up logins and keep-alives.
TEST_F(Registry, NoCoreCallUnderTheRegistryLock) {
  Reply slow = Reply::Json(R"({"result":"ok"})");
  slow.delay = seconds(3);
  core_.SetDefault(slow);
  captive::SetCacheLoggedCaptiveUser(Record("guest", "k1", "10.0.0.1", kNow - hours(1)));
  std::thread sweep([] { captive::internal::Sweep(kNow); });
  ASSERT_TRUE(core_.WaitForRequests(1));

  auto registryWork = std::async(std::launch::async, [] {
    captive::SetCacheLoggedCaptiveUser(Record("other", "", "", kNow));
    captive::SetTryRegistryCustomer(Record("visitor", "", "", kNow));
    return captive::Copy(captive::GetCacheCaptiveUser("guest")).Key;
  });
  EXPECT_EQ(registryWork.wait_for(seconds(1)), std::future_status::ready);
  EXPECT_EQ(registryWork.get(), "k1");
  sweep.join();
}

// Processor time of the calling thread.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Anyone can register numbers: the registry keeps the newest up to its bound.
TEST_F(Registry, RegistrationRegistryKeepsTheNewestUpToItsBound) {
  const auto now = system_clock::now();
  for (size_t i = 0; i <= captive::kMaxRegistrations; ++i)
    captive::SetTryRegistryCustomer(Record("r" + std::to_string(i), "", "", now));
  EXPECT_EQ(captive::GetTryRegistryCustomer("r0"), nullptr);
  EXPECT_NE(captive::GetTryRegistryCustomer("r1"), nullptr);
  EXPECT_NE(captive::GetTryRegistryCustomer("r" + std::to_string(captive::kMaxRegistrations)), nullptr);
  // A store again makes an entry the newest.
  captive::SetTryRegistryCustomer(Record("r1", "", "", now));
  captive::SetTryRegistryCustomer(Record("one more", "", "", now));
  EXPECT_NE(captive::GetTryRegistryCustomer("r1"), nullptr);
  EXPECT_EQ(captive::GetTryRegistryCustomer("r2"), nullptr);
}

// A registration (its SMS limit and its store) costs the same however many numbers came
// before: of 30,000 registrations of distinct numbers, the last fifth takes at most four times as
// long as the first. A cost that grew with the numbers stored would make it about nine times (12
// times was seen); tables that outgrow the processor's caches, on a loaded machine of two cores,
// have made it 2.4 times. The time is the thread's processor time, and each fifth is judged by its
// median batch, so that neither other work of a loaded machine nor one slow batch decides.
TEST_F(Registry, RegistrationCostDoesNotGrowWithTheNumbersStored) {
  captive::internal::SetRegistrationSmsInterval(seconds(60));
  constexpr size_t kTotal = 30'000, kBatch = 250, kBatches = kTotal / kBatch, kFifth = kBatches / 5;
  // The cost of the numbers' table is measured, not the portal's SMS bound nor one network's
  // share of it.
  captive::internal::SetRegistrationSmsRate(kTotal * captive::kRegistrationSmsNetworkShare, std::chrono::milliseconds(1));
  const auto now = system_clock::now();
  std::vector<double> batches;
  for (size_t b = 0; b < kBatches; ++b) {
    std::vector<captive::HotSpotUserPtr> records;
    for (size_t i = 0; i < kBatch; ++i) records.push_back(Record(std::to_string(79'000'000'000 + b * kBatch + i), "", "", now));
    const double start = ThreadSeconds();
    for (auto& r : records) {
      ASSERT_TRUE(captive::internal::AllowRegistrationSms(r->Login, "192.0.2.1"));
      captive::SetTryRegistryCustomer(std::move(r));
    }
    batches.push_back(ThreadSeconds() - start);
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double first = median({batches.begin(), batches.begin() + kFifth});
  const double last = median({batches.end() - kFifth, batches.end()});
  EXPECT_LE(last, 4 * first) << "seconds per " << kBatch << " registrations: first fifth " << first << ", last "
                             << last;
  EXPECT_NE(captive::GetTryRegistryCustomer("79000000000"), nullptr);
}

}  // namespace
