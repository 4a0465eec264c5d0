// The statistics endpoints: answers, refusals and where the rows come from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "statistics/fixture.h"

namespace {

using stattest::StatTest;
using ::testing::HasSubstr;

class EndpointsTest : public StatTest {
 protected:
  // List checks for status 200 and the JSON content type, then parses the body. A body that parses
  // to something other than an array yields an empty array, so the callers' size checks fail
  // instead of throwing.
  static boost::json::array List(const web::ResponseWriter& w) {
    EXPECT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/json");
    auto v = boost::json::parse(w.Body());
    return v.is_array() ? v.as_array() : boost::json::array{};
  }
};

// The short list returns the 100 newest rows. Payment i carries amount i at now_ - 10000 + i, so
// the first entry is +250.00 and the hundredth is +151.00. After InitialFill the cache gives the
// same array, and another customer's account gets an empty list.
TEST_F(EndpointsTest, ShortListIsTheHundredNewestFromTheDatabaseOrTheCache) {
  auto user = Customer(1, {5});
  // An empty list is written as "[]" followed by a newline.
  EXPECT_EQ(Call(http::GetStatistics, "", user).Body(), "[]\n");
  std::string rows;
  for (int i = 1; i <= 250; ++i)
    rows += fmt::format("{}(5, {}, {}, 1)", i > 1 ? ", " : "", now_ - 10000 + i, i);
  tdb().Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES " + rows);

  auto fromDb = List(Call(http::GetStatistics, "", user));
  ASSERT_EQ(fromDb.size(), 100u);
  EXPECT_EQ(fromDb[0].at("payment_incurrency"), "+250.00");
  EXPECT_EQ(fromDb[99].at("payment_incurrency"), "+151.00");

  // InitialFill returns only after the fill, and isDone is already set right afterwards.
  reports_cache::internal::InitialFill(now_);
  ASSERT_TRUE(reports_cache::isDone.load());
  auto fromCache = List(Call(http::GetStatistics, "", user));
  // Comparing JSON arrays checks every field and the order of the rows.
  EXPECT_EQ(fromCache, fromDb);
  EXPECT_EQ(Call(http::GetStatistics, "", Customer(2, {6})).Body(), "[]\n");
}

// Each handler answers a refusal with status 400 and the body {"error": message} followed by a
// newline, and it logs the same message to stdout. The grouped-traffic case gives both dates but
// no group_type, and it still gets the "missing" message.
TEST_F(EndpointsTest, RefusalsAnswer400WithTheMessage) {
  struct Case {
    void (*handler)(web::ResponseWriter&, web::Request&);
    const char* query;
    const char* error;
  } cases[] = {
      {http::GetBlockStatistics, "range=24", "Url Param 'range' has unsupported, value in [1,3,6,12] allowed"},
      {http::GetFullStatistics, "start_date=1", "Url Param 'start_date' or 'end_date' is missing"},
      {http::GetSessionsStatistics, "", "Url Param 'start_date' or 'end_date' is missing"},
      {http::GetTrafficStatistics, "start_date=0&end_date=0",
       "startDate less than year ago. Max report timerange is year"},
      {http::GetTelephony, "range=7", "Url Param 'range' has unsupported, value in [1,3,6,12] allowed"},
      {http::GetTrafficStatisticsGrouped, "start_date=1&end_date=2",
       "Url Param 'start_date' or 'end_date' is missing"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto w = Call(c.handler, c.query, Customer(1, {5}));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Status(), 400) << c.query;
    EXPECT_EQ(w.Body(), std::string("{\"error\":\"") + c.error + "\"}\n") << c.query;
    EXPECT_THAT(log, HasSubstr(c.error)) << c.query;
  }
}

// Each report answers with a JSON list, and tables with no matching rows give an empty list. When
// the sessions table is missing, the handler still answers 200, with "[]".
TEST_F(EndpointsTest, ReportsAnswerListsAndAFailedReadIsAnEmptyList) {
  auto user = Customer(1, {5});
  Session("dhs_sessions_log", 1, 5, now_ - 100);
  tdb().Exec(fmt::format("INSERT INTO tel_sessions_log (account_id, recv_date, User_Name) VALUES (5, {}, 'c')",
                         now_ - 100));
  EXPECT_EQ(List(Call(http::GetSessionsStatistics, "range=1", user)).size(), 1u);
  EXPECT_EQ(List(Call(http::GetTelephony, "range=1", user)).size(), 1u);
  EXPECT_EQ(List(Call(http::GetTrafficStatistics, "range=1", user)).size(), 0u);
  EXPECT_EQ(List(Call(http::GetBlockStatistics, "range=1", user)).size(), 0u);

  tdb().Exec("RENAME TABLE dhs_sessions_log TO dhs_sessions_log_away");
  auto failed = Call(http::GetSessionsStatistics, "range=1", user);
  tdb().Exec("RENAME TABLE dhs_sessions_log_away TO dhs_sessions_log");
  EXPECT_EQ(failed.Status(), 200);
  EXPECT_EQ(failed.Body(), "[]\n");
}

TEST_F(EndpointsTest, GroupedTrafficTakesAnyDatesAndAnswersNullForAnUnknownGrouping) {
  auto user = Customer(1, {5});
  // The row is dated two years back, beyond the one-year limit that the range rules apply to the
  // other reports.
  const int64_t old = now_ - 2 * 31557600;
  tdb().Exec(fmt::format("INSERT INTO discount_transactions_iptraffic_all (account_id, slink_id, bytes, discount_date, "
                         "ipid) VALUES (5, 3, 10, {}, 16777343)",
                         old));
  const std::string dates = fmt::format("start_date={}&end_date={}", old - 10, old + 10);
  auto byIp = List(Call(http::GetTrafficStatisticsGrouped, dates + "&group_type=ip", user));
  ASSERT_EQ(byIp.size(), 1u);
  // The stored ipid comes back as this dotted text.
  EXPECT_EQ(byIp[0].at("IPaddress"), "1.0.0.127");
  EXPECT_EQ(List(Call(http::GetTrafficStatisticsGrouped, dates + "&group_type=day", user)).size(), 1u);
  auto week = Call(http::GetTrafficStatisticsGrouped, dates + "&group_type=week", user);
  EXPECT_EQ(week.Status(), 200);
  // An unknown grouping is not refused: the answer is 200 with the body "null".
  EXPECT_EQ(week.Body(), "null\n");
}

// Once the cache is filled, range=12 returns every cached row, even one just inside the year,
// newest first.
TEST_F(EndpointsTest, AYearRangeFromTheCacheIsEveryCachedRow) {
  auto user = Customer(1, {5});
  Payment("payment_transactions", 5, now_ - 31557600 + 50, 1, 1);
  Payment("payment_transactions", 5, now_ - 100, 2, 1);
  reports_cache::internal::InitialFill(now_);
  // A year back from a later "now" would leave the first row out; the cache still has it.
  auto rows = List(Call(http::GetFullStatistics, "range=12", user));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("payment_incurrency"), "+2.00");  // newest first from the cache
}

// A customer's reports beyond the per-customer bound are answered busy at once, over all of
// that customer's sessions; another customer's report, and that of a hotspot guest who is a
// link of the first customer, run meanwhile, and a finished report makes room again.
TEST_F(EndpointsTest, ReportsOfOneCustomerAtOnceAreBounded) {
  // All report threads and the test thread share these. inside counts calls that reached the
  // wrapped body, and release lets them finish.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  // A call that LimitReports refuses never reaches the body, so inside counts only admitted calls.
  web::Handler held = http::LimitReports([&](web::ResponseWriter& w, web::Request&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // The wait gives up mu while blocked, so other admitted calls and the test thread can still
    // take it.
    cv.wait(lock, [&] { return release; });
    w.Write("[]\n");
  });
  auto call = [&](std::shared_ptr<const domain::User> user) {
    web::Request r("GET", "/customer_api/auth/traffic?range=1", {}, "", "127.0.0.1:40000");
    r.SetValue(http::kSessionKey, user);
    web::ResponseWriter w;
    held(w, r);
    return w;
  };
  auto ivan = Customer(1, {5});
  std::vector<std::thread> running;
  // Each thread builds its own Customer(1, {5}), yet all of them count toward the one customer's
  // bound.
  for (int i = 0; i < http::kReportsPerCustomer; ++i)
    running.emplace_back([&] { EXPECT_EQ(call(Customer(1, {5})).Status(), 200); });
  {
    std::unique_lock lock(mu);
    // The 30-second limit turns a stuck limiter into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == http::kReportsPerCustomer; }));
  }
  // Every slot is held, so this extra call for customer 1 gets 503 at once, and inside stays
  // unchanged.
  auto busy = call(ivan);
  EXPECT_EQ(busy.Status(), 503);
  EXPECT_EQ(busy.Body(), "Too many reports at once\n");
  EXPECT_EQ(inside, http::kReportsPerCustomer) << "the refused report ran";

  // The guest shares uid 1 with ivan, but with these three hotspot fields set it is admitted next
  // to ivan's full set of calls.
  auto guest = Customer(1, {5});
  guest->IsSendKeepAlive = true;
  guest->HotspotLogin = "guest1";
  guest->HotspotLinkID = 51;
  std::thread olga([&] { EXPECT_EQ(call(Customer(2, {6})).Status(), 200); });
  std::thread visitor([&] { EXPECT_EQ(call(guest).Status(), 200); });
  {
    std::unique_lock lock(mu);
    // Released whatever came, so that no thread is left waiting.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == http::kReportsPerCustomer + 2; }));
    release = true;
    cv.notify_all();
  }
  for (auto& t : running) t.join();
  olga.join();
  visitor.join();
  // By now all admitted calls have returned and freed their slots, and release stays true, so this
  // call for ivan goes through with 200.
  EXPECT_EQ(call(ivan).Status(), 200);
}

}  // namespace
