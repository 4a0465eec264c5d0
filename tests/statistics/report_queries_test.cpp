// Payments-and-charges and block reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "common/money.h"
#include "support/reports.h"

namespace {

using testsupport::ReportTest;

// Line keeps the four fields compared in these tests. The defaulted == lets vectors of lines be
// compared directly, and operator<< prints a line readably when a check fails.
struct Line {
  int64_t account;
  std::string event;
  int64_t date;
  std::string amount;
  bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Line& l) {
  return o << "{" << l.account << ", " << l.event << ", " << l.date << ", " << l.amount << "}";
}

// Lines records a failed query as a test failure and returns an empty list for it, so the
// comparison that follows fails as well.
std::vector<Line> Lines(const db::Result<std::vector<domain::Statistics>>& got) {
  std::vector<Line> out;
  EXPECT_TRUE(got.has_value()) << got.error().message;
  if (got)
    for (const auto& s : *got) out.push_back({s.AccountID, s.EventName, s.Date, s.PaymentInCurrency});
  return out;
}

// The sign is always written and there are always two decimals. -0.004 keeps its minus as "-0.00",
// and 0.125 gives "+0.12".
TEST(AmountTextTest, SignedWithTwoDecimals) {
  struct Case {
    double amount;
    const char* text;
  } cases[] = {{150, "+150.00"}, {-30.5, "-30.50"}, {12, "+12.00"},  {0, "+0.00"},
               {0.004, "+0.00"}, {-0.004, "-0.00"}, {0.125, "+0.12"}, {1e6, "+1000000.00"}};
  for (const auto& c : cases) EXPECT_EQ(common::money::FormatSigned2(c.amount), c.text) << c.amount;
}

// Methods 1 and 2 are Cash and Card. Service 11 has no name and service 12 is marked deleted.
class StatisticsTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    if (HasFatalFailure()) return;
    now_ = static_cast<int64_t>(std::time(nullptr));
    tdb().Exec("INSERT INTO payment_methods (id, name) VALUES (1, 'Cash'), (2, 'Card')");
    tdb().Exec(
        "INSERT INTO services_data (id, service_name, is_deleted) VALUES (10, 'Internet', 0), (11, NULL, 0), "
        "(12, 'Old TV', 1)");
  }
  int64_t now_ = 0;
};

// The short list (live tables, joins) and the period list (lookup maps) name things differently.
TEST_F(StatisticsTest, ShortAndPeriodListsNameMethodsAndServicesTheirOwnWay) {
  const int64_t t = now_ - 1000;
  Payment("payment_transactions", 5, t, 150, 1);
  Charge("discount_transactions_all", 5, t, 30.5, 10);      // same date: after the payment
  Payment("payment_transactions", 5, t + 10, 20, 99);       // method without a name
  Charge("discount_transactions_all", 5, t + 20, -12, 10);  // money given back
  Charge("discount_transactions_all", 5, t + 30, 1, 11);    // service name NULL
  Charge("discount_transactions_all", 5, t + 40, 2, 77);    // no such service
  Charge("discount_transactions_all", 5, t + 50, 3, 12);    // deleted service
  Charge("discount_transactions_all", 5, t + 60, 4, 0, 0, 7);  // no link, charge type 7
  Charge("discount_transactions_all", 5, t + 70, 0, 10);       // nothing charged
  Charge("discount_transactions_all", 5, t + 80, 5, 10, 0, 3); // no link, other charge type
  Payment("payment_transactions", 6, t, 1, 1);                 // another customer's account
  Payment("payment_transactions", 5, now_ - 7889400 - 5, 1, 1);  // older than the short list

  // The short list runs newest first, and at the same date the payment comes before the charge. A
  // refund shows as "Payment revoke" with a plus sign. A null, missing or linkless service shows
  // as "Payment", while a deleted service keeps its name. The unnamed method at t + 10, the zero
  // charge, the type-3 charge, the other account and the old payment are all left out.
  EXPECT_EQ(Lines(db().GetUserStatistics(*Customer(1, {5}))),
            (std::vector<Line>{{5, "Payment", t + 60, "-4.00"},  // no service row
                               {5, "Old TV", t + 50, "-3.00"},
                               {5, "Payment", t + 40, "-2.00"},
                               {5, "Payment", t + 30, "-1.00"},
                               {5, "Payment revoke", t + 20, "+12.00"},
                               {5, "Cash", t, "+150.00"},
                               {5, "Internet", t, "-30.50"}}));

  // The period list runs oldest first. The unnamed method, the missing service, the deleted
  // service and the linkless charge all get "", while the null service name is "Payment". The rows
  // at t + 70 and t + 80 lie past t + 61.
  EXPECT_EQ(Lines(db().GetFullUserStatistics(*Customer(1, {5}), {t - 1, t + 61})),
            (std::vector<Line>{{5, "Cash", t, "+150.00"},
                               {5, "Internet", t, "-30.50"},
                               {5, "", t + 10, "+20.00"},
                               {5, "Payment revoke", t + 20, "+12.00"},
                               {5, "Payment", t + 30, "-1.00"},
                               {5, "", t + 40, "-2.00"},
                               {5, "", t + 50, "-3.00"},
                               {5, "", t + 60, "-4.00"}}));
}

// Rows exactly at 100 or 200 are left out, and the pay_b archive is not read because its span lies
// outside the period. Rows from the archives and the live tables are merged oldest first across
// accounts 11, 12 and 5.
TEST_F(StatisticsTest, PeriodListsReadArchivesAndKeepTheBoundsOut) {
  LocalArchive(1, 7, "pay_a", "payment_transactions", 0, 150);
  LocalArchive(2, 1, "charge_a", "discount_transactions_all", 0, 150);
  LocalArchive(3, 7, "pay_b", "payment_transactions", 5000, 6000);  // outside the period
  Payment("pay_a", 5, 120, 1, 1);
  Payment("pay_a", 12, 130, 2, 2);
  Charge("charge_a", 11, 125, 3, 10);
  Payment("pay_b", 5, 160, 99, 1);  // would be inside, but its table is not selected
  Payment("payment_transactions", 5, 100, 4, 1);  // at the start: out
  Payment("payment_transactions", 5, 101, 5, 1);
  Payment("payment_transactions", 5, 199, 6, 1);
  Payment("payment_transactions", 5, 200, 7, 1);  // at the end: out
  Payment("payment_transactions", 13, 150, 8, 1);

  EXPECT_EQ(Lines(db().GetFullUserStatistics(*Customer(1, {11, 12, 5}), {100, 200})),
            (std::vector<Line>{{5, "Cash", 101, "+5.00"},
                               {5, "Cash", 120, "+1.00"},
                               {11, "Internet", 125, "-3.00"},
                               {12, "Card", 130, "+2.00"},
                               {5, "Cash", 199, "+6.00"}}));
  auto all = Lines(db().GetFullUserStatisticsAll({100, 200}));
  // The all-accounts read adds account 13. By date the rows run 101, 120, 125, 130, 150, 199, so
  // index 4 is account 13 at 150.
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(all.at(4), (Line{13, "Cash", 150, "+8.00"}));
  EXPECT_TRUE(Lines(db().GetFullUserStatistics(*Customer(1, {}), {100, 200})).empty());
}

// An archive table that does not exist is skipped rather than failing the report. With
// payment_methods renamed away, the row still comes back, with an empty method name.
TEST_F(StatisticsTest, ABrokenArchiveTableIsSkipped) {
  Archive(1, 7, "no_such_table", 0, 1000, false);
  Payment("payment_transactions", 5, 500, 4, 1);
  tdb().Exec("RENAME TABLE payment_methods TO payment_methods_away");
  auto got = Lines(db().GetFullUserStatistics(*Customer(1, {5}), {0, 1000}));
  tdb().Exec("RENAME TABLE payment_methods_away TO payment_methods");
  EXPECT_EQ(got, (std::vector<Line>{{5, "", 500, "+4.00"}}));
}

// Only accounts linked to uid 1 by a live link count, so the deleted link to account 6 is left
// out. The start at 100 sits on the bound and is out. The result is sorted here because its order
// is not checked.
TEST_F(StatisticsTest, BlocksOfTheCustomersLiveLinks) {
  Link(1, 5);
  Link(1, 6, /*deleted=*/1);
  Link(2, 7);
  tdb().Exec(
      "INSERT INTO blocks_info (account_id, block_type, start_date, expire_date) VALUES "
      "(5, 1, 150, 400), (5, 2, 120, 0), (5, 3, 100, 0), (6, 1, 150, 0), (7, 4, 110, 0), (9, 1, 150, 0)");
  auto mine = db().GetUserBlockStatistics(1, {100, 200});
  ASSERT_TRUE(mine.has_value()) << mine.error().message;
  ASSERT_EQ(mine->size(), 2u);
  std::sort(mine->begin(), mine->end(), [](const auto& a, const auto& b) { return a.BlockType < b.BlockType; });
  EXPECT_EQ(mine->at(0).BlockType, 1);
  EXPECT_EQ(mine->at(0).ExpireDate, 400);
  EXPECT_EQ(mine->at(1).BlockType, 2);

  // The all-customers read also keeps only blocks on accounts with a live link. Account 7 adds
  // 110, while the blocks of accounts 6 and 9 at 150 do not appear.
  auto all = db().GetUserBlockStatisticsAll({100, 200});
  ASSERT_TRUE(all.has_value()) << all.error().message;
  std::vector<int64_t> starts;
  for (const auto& b : *all) starts.push_back(b.StartDate);
  EXPECT_EQ(starts, (std::vector<int64_t>{110, 120, 150}));
}

}  // namespace
