// Tariffs of accounts, tariff offers per group, service-link credentials, subscriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "support/db_fixture.h"

namespace {

using domain::Tarrif;
using testsupport::DbTest;

// Adds nothing to DbTest; each test seeds the billing tables it needs and reads them back.
class TariffQueriesTest : public DbTest {};

TEST_F(TariffQueriesTest, AccountTariffCarriesCurrentAndNextDatesApart) {
  // Each date column holds its own number, 101 to 103 for the current tariff and 201 to 203 for
  // the next. Each field below therefore shows which tariff row and which column filled it.
  tdb().Exec("INSERT INTO tariffs (id, name, comments, create_date, change_date, expire_date) VALUES "
             "(1, 'Basic', 'now', 101, 102, 103), (2, 'Premium', 'next', 201, 202, 203)");
  // Link 15 ties account 100 to tariff 1 now and tariff 2 next, and the lookup reports the link's
  // id as TariffLinkID.
  tdb().Exec("INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id) VALUES (15, 100, 1, 2)");
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (1, 100)");

  auto list = db().FindUserTarrifsViaAccID(100);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const domain::Tariffv2& t = (*list)[0];
  EXPECT_EQ(t.ID, 1);
  EXPECT_EQ(t.AccountID, 100);
  EXPECT_EQ(t.Name, "Basic");
  EXPECT_EQ(t.NextTariffName, "Premium");
  EXPECT_EQ(t.TariffLinkID, 15);
  EXPECT_EQ(t.CurrentTariffComment, "now");
  EXPECT_EQ(t.NextTariffComment, "next");
  EXPECT_EQ(t.CurrentTariffCreateDate, 101);
  EXPECT_EQ(t.CurrentTariffChangeDate, 102);
  EXPECT_EQ(t.CurrentTariffExpireDate, 103);
  EXPECT_EQ(t.NextTariffCreateDate, 201);
  EXPECT_EQ(t.NextTariffChangeDate, 202);
  EXPECT_EQ(t.NextTariffExpireDate, 203);
}

TEST_F(TariffQueriesTest, CustomerTariffsFollowTheLinksNotTheirDeletionMarks) {
  tdb().Exec("INSERT INTO tariffs (id, name, is_deleted) VALUES (1, 'Basic', 0), (2, 'Old', 1)");
  tdb().Exec("INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id, is_deleted) VALUES "
             "(10, 100, 1, 2, 0), "   // listed, though the next tariff is deleted
             "(11, 101, 2, 1, 0), "   // account whose customer link is deleted: listed
             "(12, 100, 1, 1, 1), "   // deleted link
             "(13, 100, 1, 99, 0)");  // next tariff row missing
  // Customer 1's link to account 101 is deleted, and account 100 is also linked to customer 2.
  tdb().Exec("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (1, 100, 0), (1, 101, 1), "
             "(2, 100, 0)");

  auto list = db().FindUserTarrifsViaUserID(1);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Only links 10 and 11 remain, in that order. The lookup follows the link rows, so neither the
  // deleted users_accounts row nor tariff 2's deletion mark removes link 11.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].TariffLinkID, 10);
  EXPECT_EQ((*list)[0].ID, 1);
  EXPECT_EQ((*list)[0].Name, "Basic");
  EXPECT_EQ((*list)[0].NextTariffName, "Old");
  EXPECT_EQ((*list)[0].AccountID, 100);
  EXPECT_EQ((*list)[1].TariffLinkID, 11);

  // Account 100 is linked to two customers: one row per link.
  auto byAccount = db().FindUserTarrifsViaAccID(100);
  // Link 13 has no next tariff row, so both rows come from link 10: once for customer 1 and once
  // for customer 2.
  ASSERT_TRUE(byAccount.has_value()) << byAccount.error().message;
  EXPECT_EQ(byAccount->size(), 2u);
}

// Seeds one fixed set of tariffs, offer settings and service prices for every test in this group,
// and flattens the results for comparison.
class TariffOffersTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Tariff 0 exists in the billing database and is never offered.
    tdb().Exec("SET @saved_mode = @@SESSION.sql_mode");
    tdb().Exec("SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_AUTO_VALUE_ON_ZERO')");
    tdb().Exec("INSERT INTO tariffs (id, name, comments, is_deleted) VALUES "
               "(0, 'Zero', '', 0), (1, 'Both', 'c1', 0), (2, 'Only2', 'c2', 0), (3, 'Gone', '', 1), "
               "(4, 'Locked', '', 0), (5, 'Off', '', 0)");
    tdb().Exec("SET SESSION sql_mode = @saved_mode");
    // Group 1 has setting 1 enabled and setting 4 disabled; group 2 has settings 2 and 3, both
    // enabled.
    tdb().Exec("INSERT INTO switch_tariff_settings (id, group_id, is_enabled) VALUES "
               "(1, 1, 1), (2, 2, 1), (3, 2, 1), (4, 1, 0)");
    // Setting 1 offers tariffs 0, 1, 3 and 4. Of these, tariff 0 is never offered, 3 is deleted
    // and 4 has unallow_changing set. Settings 2 and 3 both offer tariff 1, and setting 2 also
    // offers tariff 2. Tariff 5 sits only under the disabled setting 4.
    tdb().Exec("INSERT INTO switch_tariff_data (switch_tariff_settings_id, tariff_id, unallow_changing) VALUES "
               "(1, 0, 0), (1, 1, 0), (2, 1, 0), (3, 1, 0), (2, 2, 0), (1, 3, 0), (1, 4, 1), (4, 5, 0)");
    // Tariff 1: periodic 100 + once 20.5; a deleted link and a deleted periodic row do not count.
    tdb().Exec("INSERT INTO tariffs_services_link (tariff_id, service_id, is_deleted) VALUES "
               "(1, 10, 0), (1, 11, 0), (1, 12, 1), (1, 13, 0)");
    tdb().Exec("INSERT INTO periodic_services_data (id, cost, is_deleted) VALUES (10, 100, 0), (12, 1000, 0), "
               "(13, 1000, 1)");
    tdb().Exec("INSERT INTO once_service_data (id, cost) VALUES (11, 20.5)");
  }

  // Flattens each offer to (ID, Name, Cost, GroupID), so a whole list, order included, is compared
  // in one expectation.
  static std::vector<std::tuple<int32_t, std::string, std::string, int32_t>> Rows(const std::vector<Tarrif>& list) {
    std::vector<std::tuple<int32_t, std::string, std::string, int32_t>> out;
    for (const auto& t : list) out.emplace_back(t.ID, t.Name, t.Cost, t.GroupID);
    return out;
  }
};

TEST_F(TariffOffersTest, ListedPerGroupInTheOrderOfTheGroups) {
  auto list = db().GetTariffs({"2", "1"});
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Tariff 1 is opened twice for group 2: listed once, its cost not doubled.
  using Row = std::tuple<int32_t, std::string, std::string, int32_t>;
  // Group 2 comes first, as asked: tariff 1 at "120.5", then tariff 2, which has no services, at
  // "0". Group 1 then lists only tariff 1, since its other tariffs are excluded as traced in
  // SetUp.
  EXPECT_EQ(Rows(*list), (std::vector<Row>{{1, "Both", "120.5", 2}, {2, "Only2", "0", 2}, {1, "Both", "120.5", 1}}));
  EXPECT_EQ((*list)[0].Comments, "c1");
}

TEST_F(TariffOffersTest, GroupIdThatIsNotANumberGivesGroupZero) {
  // The server reads " 2" as group 2; as a number of ours it is not one.
  auto list = db().GetTariffs({" 2"});
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // The two rows are group 2's offers, tariffs 1 and 2; only the GroupID written into them falls
  // back to 0.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].GroupID, 0);
  EXPECT_EQ((*list)[1].GroupID, 0);
}

TEST_F(TariffOffersTest, NoGroupsGiveAnEmptyList) {
  // An empty group list and a group without settings both succeed with an empty list rather than
  // an error.
  auto list = db().GetTariffs({});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  auto unknown = db().GetTariffs({"77"});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->empty());
}

// A link is the customer's while its account is: linked to the customer in users_accounts now
// and not deleted, whatever the link row's own user id still says.
TEST_F(TariffQueriesTest, UserSlinkBelongsOnlyToItsLiveOwner) {
  tdb().Exec("INSERT INTO accounts (id, is_deleted) VALUES (100, 0), (101, 0), (102, 1), (200, 0)");
  tdb().Exec("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (1, 100, 0), (1, 101, 1), "
             "(2, 101, 0), (1, 102, 0), (2, 200, 0)");
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id, is_deleted) VALUES "
             "(5, 1, 100, 1, 0), (6, 2, 200, 1, 0), (7, 1, 100, 1, 1), (9, 1, 101, 1, 0), (10, 1, 102, 1, 0), "
             "(11, 1, 0, 1, 0)");
  // Only slink 5 passes. Slink 6 belongs to customer 2 and 7 is deleted, while 8 does not exist.
  // Slink 9's account is tied to customer 1 only by a deleted row, 10's account is deleted, and 11
  // has account 0. Text that is not a number gives false.
  struct Case {
    const char* slink;
    bool expected;
  } cases[] = {{"5", true},   {"6", false},  {"7", false},   {"8", false}, {"9", false},
               {"10", false}, {"11", false}, {"abc", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(db().HasUserSlink(1, c.slink), c.expected) << c.slink;
}

TEST_F(TariffQueriesTest, IpGroupCredentialsLeaveOutEmptyNamesAndDeletedRows) {
  // Customer 9 owns service links 1 to 4, of which link 4 is deleted; link 5 belongs to customer
  // 8.
  tdb().Exec("INSERT INTO service_links (id, user_id, service_id, is_deleted) VALUES "
             "(1, 9, 1, 0), (2, 9, 1, 0), (3, 9, 1, 0), (4, 9, 1, 1), (5, 8, 1, 0)");
  tdb().Exec("INSERT INTO iptraffic_service_links (id, ip_group_id, is_deleted) VALUES "
             "(1, 100, 0), (2, 200, 0), (3, 300, 1), (4, 100, 0), (5, 100, 0)");
  tdb().Exec("INSERT INTO ip_groups (ip_group_id, uname, upass, is_deleted) VALUES "
             "(100, 'login1', 'pass1', 0), (200, '', 'nameless', 0), (300, 'login3', 'pass3', 0)");
  auto list = db().FindLoginPassIPgroups(9);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Only slink 1 qualifies: 2's ip group has an empty login, 3's iptraffic link is deleted, 4's
  // service link is deleted and 5 is another customer's. Ip group 100, reached again through 4 and
  // 5, adds no rows.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].SlinkID, 1);
  EXPECT_EQ((*list)[0].Login, "login1");
  EXPECT_EQ((*list)[0].Password, "pass1");
}

TEST_F(TariffQueriesTest, HotspotCredentialsOfLiveLinks) {
  tdb().Exec("INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES "
             "(1, 'a', 'pa', 0), (2, 'b', 'pb', 1), (3, 'c', 'pc', 0)");
  auto list = db().GetHSslinks();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // The deleted link 2 is left out, and the other two come back as 1 then 3.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Login, "a");
  EXPECT_EQ((*list)[0].Password, "pa");
  EXPECT_EQ((*list)[1].Login, "c");
}

TEST_F(TariffQueriesTest, SubscriptionsOfOneCustomerByColumnName) {
  // Every column of row 1 holds a distinct value, so each field below checks its own column
  // mapping; customer 6's row must not appear.
  tdb().Exec("INSERT INTO customer_subscriptions (id, customer_id, `date`, last_pay_date, amount, service_name, "
             "service_customer_id, service_key, service_type) VALUES "
             "(1, 5, 1000, 2000, 9.99, 'tv', 'cust-1', 'key-1', 3), (2, 6, 0, 0, 0, 'other', '', '', 0)");
  auto list = db().GetCustomerSubscriptions(5);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const domain::Subscription& s = (*list)[0];
  EXPECT_EQ(s.ID, 1);
  EXPECT_EQ(s.CustomerID, 5);
  EXPECT_EQ(s.Date, 1000);
  EXPECT_EQ(s.LastPayDate, 2000);
  EXPECT_DOUBLE_EQ(s.Amount, 9.99);
  EXPECT_EQ(s.ServiceName, "tv");
  EXPECT_EQ(s.ServiceCustomerID, "cust-1");
  EXPECT_EQ(s.ServiceKey, "key-1");
  EXPECT_EQ(s.ServiceType, 3);
}

TEST_F(TariffQueriesTest, CaptiveTariffOfAPhone) {
  tdb().Exec("INSERT INTO captive_users (user_phone, captive_tariff_id) VALUES ('79001112233', 4), "
             "('79001112233', 5)");
  // Two rows share the phone. The one with tariff 4, inserted first, is returned, and an unknown
  // phone gives the no-rows error.
  auto found = db().GetCaptiveTariffByUser("79001112233");
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, 4);
  auto none = db().GetCaptiveTariffByUser("70000000000");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().IsNoRows());
}

TEST_F(TariffQueriesTest, FailingListReadsLeaveNoConnectionInUse) {
  // With the hotspot table renamed, GetHSslinks fails on every call while the other two reads
  // still run against existing tables.
  tdb().Exec("RENAME TABLE hotspot_service_links TO hotspot_service_links_away");
  // Counts any unexpected outcome: GetHSslinks succeeding, the tariff list failing, or
  // HasUserSlink returning true for user 1 with no links seeded.
  int surprises = 0;
  testing::internal::CaptureStdout();  // each failure logs a line
  // Fifty rounds interleave failed and successful reads, so a connection held back by each failure
  // would accumulate.
  for (int i = 0; i < 50; ++i) {
    surprises += db().GetHSslinks().has_value();
    surprises += !db().FindUserTarrifsViaUserID(1).has_value();
    surprises += db().HasUserSlink(1, "1");
  }
  testing::internal::GetCapturedStdout();
  tdb().Exec("RENAME TABLE hotspot_service_links_away TO hotspot_service_links");
  EXPECT_EQ(surprises, 0);
  // Idle equal to open shows that no failed read left a connection checked out of the pool.
  EXPECT_EQ(db().pool().IdleCount(), db().pool().OpenCount());
}

}  // namespace
