// Bank notifications that book under the order lock, behind a core that is slow to book: the
// notifications of different orders are decided side by side, each answered within the core's
// time plus the lock's bound, and a repeat of one whose order is being booked gets its
// protocol's retry answer after the bound and books nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "acquirers/fixture.h"
#include "common/crypto.h"
#include "payments/acquirers/chronopay.h"
#include "payments/acquirers/robokassa.h"

namespace {

using namespace acqtest;
using Clock = std::chrono::steady_clock;

constexpr int64_t kChronoID = 41, kRoboID = 42;
// The core takes this long over each booking.
constexpr auto kCoreDelay = std::chrono::seconds(8);
// The order lock's bound in this test.
constexpr auto kLockBound = std::chrono::seconds(1);
// What a loaded machine may add to an answer (the database reads and writes of one notification).
constexpr auto kSlack = std::chrono::seconds(6);

class NotificationLockFaults : public AcqTest {
 protected:
  void SetUp() override {
    AcqTest::SetUp();
    if (HasFatalFailure()) return;
    bound_ = paymentsystems::OrderLocks::requestWaitBound;
    paymentsystems::OrderLocks::requestWaitBound = kLockBound;
    web::HttpClientOptions patient;
    patient.total_timeout = std::chrono::seconds(60);
    core::internal::SetClientOptions(patient);
    const Params booking = {{"Internal currency ID", "643"}, {"Payment method ID", "12"},
                            {"Turn on inet after payment(1,0)", "1"}};
    SetSystems({System("ChronoPay", With(booking, {{"Secret key", "sk"}}), kChronoID),
                System("Robokassa", With(booking, {{"Password init payment", "p1"}, {"Password check payment", "p2"}}),
                       kRoboID)});
    support::Reply slow = support::Reply::Json("{}");
    slow.delay = kCoreDelay;
    core_.SetDefault(slow);
  }
  void TearDown() override {
    paymentsystems::OrderLocks::requestWaitBound = bound_;
    AcqTest::TearDown();
  }

  static web::ResponseWriter Get(void (*handler)(web::ResponseWriter&, web::Request&), const std::string& target) {
    web::Request r("GET", target, {}, "", "203.0.113.9:5000");
    web::ResponseWriter w;
    handler(w, r);
    return w;
  }
  static web::ResponseWriter Chrono(int64_t id) {
    const std::string trx = "cp-" + std::to_string(id);
    return Get(callbacks::ChronoPay, "/customer_api/callbacks/chronopay?order_id=" + std::to_string(id) +
                                         "&transaction_type=Purchase&transaction_id=" + trx +
                                         "&total=100.00&customer_id=c-1&sign=" +
                                         common::crypto::Md5Hex("skc-1" + trx + "Purchase100.00"));
  }
  static web::ResponseWriter Robo(int64_t id) {
    const std::string inv = std::to_string(id);
    return Get(callbacks::Robokassa, "/customer_api/callbacks/robokassa?OutSum=100.00&InvId=" + inv +
                                         "&SignatureValue=" + common::crypto::Md5Hex("100.00:" + inv + ":p2"));
  }

  std::chrono::milliseconds bound_{};
};

struct Answered {
  web::ResponseWriter w;
  Clock::duration after;
};

TEST_F(NotificationLockFaults, DifferentOrdersAreBookedSideBySide) {
  struct Protocol {
    const char* name;
    std::function<int64_t()> order;
    std::function<web::ResponseWriter(int64_t)> notify;
    std::function<bool(const web::ResponseWriter&, int64_t)> booked;
    std::function<bool(const web::ResponseWriter&)> retry;  // the protocol's answer that makes the bank repeat
  };
  const Protocol protocols[] = {
      {"ChronoPay", [&] { return AddOrder(42, 100, "", 2, "ChronoPay", 60, kChronoID); }, Chrono,
       [](const web::ResponseWriter& w, int64_t) { return w.Status() == 200 && w.Body() == "OK"; },
       [](const web::ResponseWriter& w) {
         return w.Status() == 400 && w.Body() == "{\"error\":\"Internal error\"}\n";
       }},
      {"Robokassa", [&] { return AddOrder(42, 100, "", 2, "robokassa", 60, kRoboID); }, Robo,
       [](const web::ResponseWriter& w, int64_t id) { return w.Body() == "OK" + std::to_string(id); },
       [](const web::ResponseWriter& w) { return w.Status() == 200 && w.Body().empty(); }},
  };

  // Three orders of each protocol, notified at once; then a repeat of each protocol's first one
  // while its booking is held by the core.
  std::vector<std::vector<int64_t>> ids;
  std::vector<std::vector<std::future<Answered>>> calls;
  const auto start = Clock::now();
  auto timed = [start](std::function<web::ResponseWriter()> f) {
    return std::async(std::launch::async, [start, f] {
      web::ResponseWriter w = f();
      return Answered{std::move(w), Clock::now() - start};
    });
  };
  for (const Protocol& p : protocols) {
    ids.emplace_back();
    calls.emplace_back();
    for (int i = 0; i < 3; ++i) ids.back().push_back(p.order());
    for (int64_t id : ids.back()) calls.back().push_back(timed([&p, id] { return p.notify(id); }));
  }
  // Poll until every booking has reached the core, then repeat the first notification of each.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Bookings() < 6 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Bookings(), 6u) << "the notifications did not reach the core side by side";
  std::vector<std::future<Answered>> repeats;
  for (size_t p = 0; p < std::size(protocols); ++p) {
    const Protocol& proto = protocols[p];
    const int64_t first = ids[p][0];
    repeats.push_back(timed([&proto, first] { return proto.notify(first); }));
  }

  const auto limit = kCoreDelay + kLockBound + kSlack;
  for (size_t p = 0; p < std::size(protocols); ++p) {
    SCOPED_TRACE(protocols[p].name);
    for (size_t i = 0; i < ids[p].size(); ++i) {
      Answered a = calls[p][i].get();
      EXPECT_TRUE(protocols[p].booked(a.w, ids[p][i])) << a.w.Status() << " " << a.w.Body();
      EXPECT_LT(a.after, limit) << "notification " << i << " answered after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(a.after).count() << " ms";
      EXPECT_EQ(OrderField(ids[p][i], "state"), "1");
    }
    Answered repeat = repeats[p].get();
    EXPECT_TRUE(protocols[p].retry(repeat.w)) << repeat.w.Status() << " " << repeat.w.Body();
  }
  EXPECT_EQ(Bookings(), 6u);
}

}  // namespace
