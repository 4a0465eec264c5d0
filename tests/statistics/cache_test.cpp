// The report cache: when it runs, what a fill takes, and the readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include "statistics/fixture.h"

namespace {

using stattest::StatTest;
using testsupport::ScopedEnv;

// Y is the span the cache keeps. The boundary test uses it twice: to place a row too old for the
// first fill, and to age a cached row out.
constexpr int64_t Y = reports_cache::kCachedPeriod;

// Dates keeps the rows in the order the reader returned them, so each comparison checks the order
// as well as the contents.
std::vector<int64_t> Dates(const std::vector<domain::Statistics>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.Date);
  return out;
}

class CacheTest : public StatTest {};

// Only the exact lowercase "true" starts the cache. Unset, empty, other letter cases, "1", "yes"
// and a leading space all leave it off. When it is on, isDone turns true once the background fill
// ends; when it is off, isDone stays false.
TEST_F(CacheTest, RunsOnlyWhenSwitchedOnWithExactlyTrue) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false}, {"TRUE", false}, {"True", false},
               {"1", false},          {"yes", false}, {" true", false}, {"true", true}};
  for (const auto& c : cases) {
    ScopedEnv env("use_report_cache", c.value);
    // Init runs once per case, and the Stop at the end of each pass comes before the next case's
    // Init.
    reports_cache::Init(tdb_->DB());
    EXPECT_EQ(reports_cache::internal::Running(), c.on) << c.value.value_or("(unset)");
    if (c.on) {
      // The fill runs apart from this thread, so isDone is polled for up to 30 seconds rather than
      // read once.
      EXPECT_TRUE(Eventually([] { return reports_cache::isDone.load(); }));
    } else {
      EXPECT_FALSE(reports_cache::isDone.load()) << c.value.value_or("(unset)");
    }
    reports_cache::internal::Stop();
  }
}

// report_cache_updater_timeout counts minutes and is taken only as a positive whole number. Unset,
// empty, zero, negative, non-numeric and fractional values all fall back to 60.
TEST_F(CacheTest, RefreshPeriodIsAWholeNumberOfMinutesAboveZero) {
  struct Case {
    std::optional<std::string> value;
    int64_t minutes;
  } cases[] = {{"15", 15}, {std::nullopt, 60}, {"", 60}, {"0", 60}, {"-5", 60}, {"ten", 60}, {"1.5", 60}};
  for (const auto& c : cases) {
    ScopedEnv env("report_cache_updater_timeout", c.value);
    EXPECT_EQ(reports_cache::internal::UpdaterMinutes(), c.minutes) << c.value.value_or("(unset)");
  }
}

TEST_F(CacheTest, ARowAtAFillBoundaryIsCachedOnce) {
  // T is set 100 seconds back from the wall clock, so every row up to T + 5, and both early
  // refresh points, lie in the past.
  const int64_t T = now_ - 100;
  Payment("payment_transactions", 5, T - Y, 1, 1);  // a year before the first fill: never
  Payment("payment_transactions", 5, T - 1, 1, 1);
  Payment("payment_transactions", 5, T, 1, 1);      // where the first fill ends and the next begins
  Payment("payment_transactions", 5, T + 5, 1, 1);
  // The first fill with T as its "now" takes T - 1 but neither T - Y nor T. Its span runs from
  // after T - Y up to, but not including, T.
  reports_cache::internal::InitialFill(T);
  EXPECT_EQ(Dates(reports_cache::FetchStatsViaUser(*Customer(1, {5}))), (std::vector<int64_t>{T - 1}));
  // The refresh starts where the fill ended, so T and T + 5 join. The reader answers newest first:
  // T + 5, T, T - 1.
  reports_cache::internal::Refresh(T + 10);
  EXPECT_EQ(Dates(reports_cache::FetchStatsViaUser(*Customer(1, {5}))), (std::vector<int64_t>{T + 5, T, T - 1}));
  // A refresh over a span with no new rows adds no second copy of T or T + 5.
  reports_cache::internal::Refresh(T + 20);
  EXPECT_EQ(Dates(reports_cache::FetchStatsViaUser(*Customer(1, {5}))), (std::vector<int64_t>{T + 5, T, T - 1}));
  // A year after T - 1, that row is dropped.
  reports_cache::internal::Refresh(T - 1 + Y);
  // At T - 1 + Y the oldest row reaches the kept span and is removed, while T and T + 5 stay.
  EXPECT_EQ(Dates(reports_cache::FetchStatsViaUser(*Customer(1, {5}))), (std::vector<int64_t>{T + 5, T}));
}

// When the sessions read fails during a refresh, the error is logged and the other reports of that
// refresh still land. The next refresh then reads the failed span again for sessions only.
TEST_F(CacheTest, APeriodWhoseReadFailedIsReadAgain) {
  const int64_t T = now_ - 100;
  reports_cache::internal::InitialFill(T);
  Session("dhs_sessions_log", 1, 5, T + 2);
  Payment("payment_transactions", 5, T + 3, 1, 1);
  // Renaming the sessions table makes only this refresh's sessions query fail. The name is
  // restored at once, before the next refresh.
  tdb().Exec("RENAME TABLE dhs_sessions_log TO dhs_sessions_log_away");
  testing::internal::CaptureStdout();
  reports_cache::internal::Refresh(T + 10);
  std::string log = testing::internal::GetCapturedStdout();
  tdb().Exec("RENAME TABLE dhs_sessions_log_away TO dhs_sessions_log");
  // The logged message is matched word for word, spelling included.
  EXPECT_THAT(log, testing::HasSubstr("Fail while getted  user sessions stat, err:"));
  auto user = Customer(1, {5});
  // The range text "12" makes the reader return every cached row, so an empty range works here.
  EXPECT_TRUE(reports_cache::FetchSessionsViaUser(*user, "12", {}).empty());
  EXPECT_EQ(reports_cache::FetchStatsViaUser(*user).size(), 1u);  // the other reports went on

  reports_cache::internal::Refresh(T + 20);
  auto sessions = reports_cache::FetchSessionsViaUser(*user, "12", {});
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].LastUpdateDate, static_cast<uint32_t>(T + 2));
  // The payment at T + 3 was already cached by the failed refresh. Reading it again would make two
  // rows, and the count stays 1.
  EXPECT_EQ(reports_cache::FetchStatsViaUser(*user).size(), 1u);  // read once only
}

// Session 1 gets a new update time inside the next refresh span. Its cached entry is replaced in
// place with the new Acct_Session_Time, not added as a third entry.
TEST_F(CacheTest, ASessionUpdatedLaterReplacesItsCachedState) {
  const int64_t T = now_ - 100;
  Session("dhs_sessions_log", 1, 5, T - 50);
  Session("dhs_sessions_log", 2, 5, T - 40);
  reports_cache::internal::InitialFill(T);
  tdb().Exec("UPDATE dhs_sessions_log SET last_update_date = " + std::to_string(T + 5) +
             ", Acct_Session_Time = 600 WHERE id = 1");
  reports_cache::internal::Refresh(T + 10);
  auto sessions = reports_cache::FetchSessionsViaUser(*Customer(1, {5}), "12", {});
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].ID, 1);  // keeps its place
  EXPECT_EQ(sessions[0].AcctSessionTime, 600u);
  EXPECT_EQ(sessions[1].ID, 2);
}

// Cached sessions have no receive date: sorted by it, they come in the customer's account order,
// whatever their update times.
TEST_F(CacheTest, SessionsComeInTheCustomersAccountOrder) {
  const int64_t T = now_ - 100;
  Session("dhs_sessions_log", 1, 5, T - 50);
  Session("dhs_sessions_log", 2, 6, T - 10);
  reports_cache::internal::InitialFill(T);
  // Each case gives the customer's account order and the IDs expected. With {5, 6} the answer is
  // 1, 2 and with {6, 5} it is 2, 1, even though session 2 is the newer one.
  struct Case {
    std::vector<int64_t> accounts, ids;
  } cases[] = {{{5, 6}, {1, 2}}, {{6, 5}, {2, 1}}};
  for (const auto& c : cases) {
    std::vector<int64_t> ids;
    for (const auto& s : reports_cache::FetchSessionsViaUser(*Customer(1, c.accounts), "12", {})) ids.push_back(s.ID);
    EXPECT_EQ(ids, c.ids);
  }
}

// The readers use only the customer's listed accounts: account 7 is another customer's, and
// account 5 adds nothing. With the texts "1" and "42" the range is strict, so only T - 200 lies
// between T - 300 and T - 100. With "12" every cached row comes back, bound rows included, newest
// first.
TEST_F(CacheTest, ReadersTakeTheCustomersAccountsAndTheRangeStrictly) {
  const int64_t T = now_ - 100;
  Payment("payment_transactions", 6, T - 300, 1, 1);
  Payment("payment_transactions", 6, T - 200, 2, 1);
  Payment("payment_transactions", 6, T - 100, 3, 1);
  Payment("payment_transactions", 7, T - 200, 4, 1);
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (1, 6), (2, 7)");
  tdb().Exec(fmt::format("INSERT INTO blocks_info (account_id, block_type, start_date) VALUES (6, 1, {}), (6, 2, {})",
                         T - 300, T - 200));
  reports_cache::internal::InitialFill(T);
  auto user = Customer(1, {5, 6});  // account 5 has nothing cached
  const domain::RangeDate range{T - 300, T - 100};
  EXPECT_EQ(Dates(reports_cache::FetchFullStatsViaUser(*user, "1", range)), (std::vector<int64_t>{T - 200}));
  EXPECT_EQ(Dates(reports_cache::FetchFullStatsViaUser(*user, "42", range)), (std::vector<int64_t>{T - 200}));
  EXPECT_EQ(Dates(reports_cache::FetchFullStatsViaUser(*user, "12", range)),
            (std::vector<int64_t>{T - 100, T - 200, T - 300}));
  // With "12" both blocks come back, newest start first, so block type 2 (at T - 200) leads. With
  // "3" only the block strictly inside the range is left.
  auto blocks = reports_cache::FetchBlockViaUser(*user, "12", range);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].BlockType, 2);
  EXPECT_TRUE(reports_cache::FetchBlockViaUser(*user, "3", range).size() == 1);
}

// While the first fill runs (held here by a table lock it waits for), requests read the
// database; once it is done, they read the cache.
TEST_F(CacheTest, RequestsReadTheDatabaseWhileTheCacheFills) {
  const auto& c = tdb().Config();
  // The lock is taken on a separate connection, so the fill's read of payment_transactions waits
  // on it until UNLOCK TABLES.
  soci::session locker(soci::mysql, fmt::format("host={} port={} dbname={} user={} password={}", c.Host, c.Port,
                                                c.Name, c.Username, c.Password));
  Session("dhs_sessions_log", 1, 5, now_ - 100);
  // The lock is taken before Init so the first fill is still running when the request at 161 is
  // served.
  locker << "LOCK TABLES payment_transactions WRITE";
  {
    // The variable is set only around Init. The fill goes on after the inner scope restores it.
    ScopedEnv on("use_report_cache", "true");
    reports_cache::Init(tdb_->DB());
  }
  auto user = Customer(1, {5});
  // Only payments are locked, so the sessions request can be answered from the database while
  // isDone is still false.
  auto during = Call(http::GetSessionsStatistics, "range=1", user);
  EXPECT_FALSE(reports_cache::isDone.load());
  EXPECT_THAT(during.Body(), testing::HasSubstr("\"id\":1,"));

  locker << "UNLOCK TABLES";
  ASSERT_TRUE(Eventually([] { return reports_cache::isDone.load(); }));
  // Session 2 is written after the fill. Its absence from the next answer shows that the answer
  // now comes from the cache.
  Session("dhs_sessions_log", 2, 5, now_ - 50);  // not cached: the next refresh is an hour away
  auto after = Call(http::GetSessionsStatistics, "range=1", user);
  EXPECT_THAT(after.Body(), testing::HasSubstr("\"id\":1,"));
  EXPECT_THAT(after.Body(), testing::Not(testing::HasSubstr("\"id\":2,")));
}

}  // namespace
