// Accounts, service links and the bonus total.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "support/db_fixture.h"

namespace {

using domain::Account;
using domain::Service;
using testsupport::DbTest;
using ::testing::HasSubstr;

// Fixture helpers that build each INSERT by joining their arguments into the SQL text as they are,
// so any extra values must already be written as SQL literals, quotes included.
class AccountQueriesTest : public DbTest {
 protected:
  // With both extra strings empty only the id column is written: AddAccount(20) gives "INSERT INTO
  // accounts (id) VALUES (20)". AddAccount(11, "block_id", "7") gives "(id, block_id) VALUES (11,
  // 7)". The two lists must name the same number of entries.
  void AddAccount(int64_t id, const std::string& extra_columns = "", const std::string& extra_values = "") {
    tdb().Exec("INSERT INTO accounts (id" + (extra_columns.empty() ? "" : ", " + extra_columns) + ") VALUES (" +
               std::to_string(id) + (extra_values.empty() ? "" : ", " + extra_values) + ")");
  }
  // Links customer uid to an account in users_accounts; deleted defaults to 0, which is a live
  // link.
  void Link(int64_t uid, int64_t account, int deleted = 0) {
    tdb().Exec("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (" + std::to_string(uid) + ", " +
               std::to_string(account) + ", " + std::to_string(deleted) + ")");
  }
  // The login is 'u' followed by the id, so each id gets its own login. basicAccount need not name
  // an existing accounts row, and later tests use that to model a missing basic account.
  void AddUser(int64_t id, int64_t basicAccount) {
    tdb().Exec("INSERT INTO users (id, login, basic_account) VALUES (" + std::to_string(id) + ", 'u" +
               std::to_string(id) + "', " + std::to_string(basicAccount) + ")");
  }
};

// Account 10 has no block (block_id 0) and account 11 points at blocks_info row 7 of type 2. Both
// are linked to customer 1, and the list is expected in id order.
TEST_F(AccountQueriesTest, BlockTypeIsMinusOneInTheListAndZeroInTheSingleRead) {
  AddAccount(10, "balance, credit, int_status, vat_rate, external_id, block_id", "100.5, 20, 1, 0.2, 'ext-10', 0");
  AddAccount(11, "block_id", "7");
  tdb().Exec("INSERT INTO blocks_info (id, account_id, block_type) VALUES (7, 11, 2)");
  Link(1, 10);
  Link(1, 11);

  auto list = db().FindUserAccountsViaID(1);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  const Account& a = (*list)[0];
  EXPECT_EQ(a.ID, 10);
  EXPECT_EQ(a.Balance, 100.5);
  EXPECT_EQ(a.Credit, 20);
  EXPECT_EQ(a.InternetStatus, 1);
  EXPECT_DOUBLE_EQ(a.VatRate, 0.2);
  EXPECT_EQ(a.ExternalID, "ext-10");
  EXPECT_EQ(a.BlockID, 0);
  // With no block the list reports block type -1 rather than 0.
  EXPECT_EQ(a.BlockType, -1);
  EXPECT_EQ((*list)[1].ID, 11);
  EXPECT_EQ((*list)[1].BlockID, 7);
  EXPECT_EQ((*list)[1].BlockType, 2);

  // The single read by account id is expected to fill the other columns but leave ID and BlockType
  // at zero, unlike the list entry for the same account.
  auto one = db().FindAccountViaAccountID(10);
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_EQ(one->ID, 0);
  EXPECT_EQ(one->BlockType, 0);
  EXPECT_EQ(one->Balance, 100.5);
  EXPECT_EQ(one->ExternalID, "ext-10");
  // The single read does not look the block up either.
  auto blocked = db().FindAccountViaAccountID(11);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->BlockID, 7);
  EXPECT_EQ(blocked->BlockType, 0);
}

// Each case starts from two accounts linked to customer 2, one blocked by blocks_info row 5. It
// checks that the list works, then breaks one row, and expects the whole list to fail with the
// no-rows message rather than skip the broken account.
TEST_F(AccountQueriesTest, ListFailsOnADeletedAccountOrAMissingBlock) {
  struct Case {
    const char* name;
    const char* setup;
  } cases[] = {
      {"deleted_account", "UPDATE accounts SET is_deleted = 1 WHERE id = 21"},
      {"missing_account", "DELETE FROM accounts WHERE id = 21"},
      {"deleted_block", "UPDATE blocks_info SET is_deleted = 1"},
      {"missing_block", "DELETE FROM blocks_info"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's rows so that the same fixed ids can be inserted again.
    tdb().TruncateAll();
    AddAccount(20);
    AddAccount(21, "block_id", "5");
    tdb().Exec("INSERT INTO blocks_info (id, account_id, block_type) VALUES (5, 21, 1)");
    Link(2, 20);
    Link(2, 21);
    // Confirms that the setup alone lists fine, so the failure below comes only from the case's
    // change.
    ASSERT_TRUE(db().FindUserAccountsViaID(2).has_value()) << c.name;
    tdb().Exec(c.setup);
    auto list = db().FindUserAccountsViaID(2);
    ASSERT_FALSE(list.has_value()) << c.name;
    EXPECT_EQ(list.error().message, "sql: no rows in result set") << c.name;
  }
}

// The list of the accounts that are still the customer's leaves such an account out; a block
// that cannot be found and a failing database still fail it.
TEST_F(AccountQueriesTest, LiveListLeavesOutADeletedOrMissingAccount) {
  // ok says whether the call should succeed; ids gives the expected account ids, in order, when it
  // does.
  struct Case {
    const char* name;
    const char* setup;
    bool ok;
    std::vector<int64_t> ids;
  } cases[] = {
      {"deleted_account", "UPDATE accounts SET is_deleted = 1 WHERE id = 21", true, {20}},
      {"missing_account", "DELETE FROM accounts WHERE id = 21", true, {20}},
      {"all_deleted", "UPDATE accounts SET is_deleted = 1", true, {}},
      {"missing_block", "DELETE FROM blocks_info", false, {}},
  };
  // Same rows as the previous test, but the case's change is applied before the first read.
  for (const auto& c : cases) {
    tdb().TruncateAll();
    AddAccount(20);
    AddAccount(21, "block_id", "5");
    tdb().Exec("INSERT INTO blocks_info (id, account_id, block_type) VALUES (5, 21, 1)");
    Link(2, 20);
    Link(2, 21);
    tdb().Exec(c.setup);
    auto list = db().FindLiveUserAccounts(2);
    ASSERT_EQ(list.has_value(), c.ok) << c.name;
    // A failing case has no list to compare, so the ids check is skipped.
    if (!list) continue;
    std::vector<int64_t> ids;
    for (const auto& a : *list) ids.push_back(a.ID);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // Renaming the table makes the query itself fail. It is renamed back before any assertion, so a
  // failing ASSERT cannot leave the table missing for later tests.
  tdb().Exec("RENAME TABLE accounts TO accounts_away");
  auto failed = db().FindLiveUserAccounts(2);
  tdb().Exec("RENAME TABLE accounts_away TO accounts");
  ASSERT_FALSE(failed.has_value());
  // A database failure must be reported as an error that is not the no-rows kind, which the live
  // list would otherwise absorb.
  EXPECT_FALSE(failed.error().IsNoRows());
}

// A link with is_deleted 1 is skipped, so the call succeeds with an empty list instead of a
// no-rows error.
TEST_F(AccountQueriesTest, DeletedLinksAreNotListed) {
  AddAccount(30);
  Link(3, 30, /*deleted=*/1);
  auto list = db().FindUserAccountsViaID(3);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_TRUE(list->empty());
}

// Account 40 is marked deleted and 99 does not exist; the single read of either is expected to
// give a no-rows error.
TEST_F(AccountQueriesTest, SingleReadsOfMissingOrDeletedAccountsAreNoRow) {
  AddAccount(40, "is_deleted, external_id", "1, 'ext-40'");
  AddAccount(41, "external_id", "'ext-41'");
  for (int64_t id : {40, 99}) {
    auto a = db().FindAccountViaAccountID(id);
    ASSERT_FALSE(a.has_value()) << id;
    EXPECT_TRUE(a.error().IsNoRows()) << id;
  }
  auto deleted = db().FindUserAccountViaExternalID("ext-40");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().IsNoRows());

  auto byExternal = db().FindUserAccountViaExternalID("ext-41");
  ASSERT_TRUE(byExternal.has_value()) << byExternal.error().message;
  EXPECT_EQ(byExternal->ID, 41);
  EXPECT_EQ(byExternal->ExternalID, "");  // only the id is read
}

// Customer 5's basic account 50 exists, customer 6's basic account 60 has no row, and customer 7
// has no users row at all.
TEST_F(AccountQueriesTest, SirServiceNeedsALiveLinkAndTheBasicAccountRow) {
  AddAccount(50);
  AddUser(5, 50);
  AddUser(6, 60);  // basic account row missing
  tdb().Exec("INSERT INTO service_links (user_id, account_id, service_id, is_deleted) VALUES "
             "(5, 50, 900, 0), (5, 50, 901, 1), (6, 60, 900, 0)");
  struct Case {
    int64_t service, user;
    bool expected;
  } cases[] = {{900, 5, true}, {901, 5, false}, {902, 5, false}, {900, 6, false}, {900, 7, false}};
  // Only service 900 for customer 5 holds. Link 901 is deleted, 902 has no link, customer 6 lacks
  // the basic account row and customer 7 does not exist. Every case is still a successful call
  // that returns false, not an error.
  for (const auto& c : cases) {
    auto has = db().FindSIRServiceViaUserID(c.service, c.user);
    ASSERT_TRUE(has.has_value()) << has.error().message;
    EXPECT_EQ(*has, c.expected) << c.service << "/" << c.user;
  }
}

TEST_F(AccountQueriesTest, BonusCountsRowsBurningNowOrLater) {
  // With no rows the total is expected to be 0; a failed call would show -1 through value_or.
  EXPECT_EQ(db().GetTotalBonus(1).value_or(-1), 0);
  // The boundary is the current second: retried if the clock ticks between insert and read.
  for (int attempt = 0; attempt < 5; ++attempt) {
    tdb().Truncate({"user_bonus"});
    // One row burns exactly now with 2.5 charged, one burnt a second ago, one burns in an hour,
    // and one belongs to user 2. The expected 12.5 is (10 - 2.5) + 5: the row burning now counts,
    // the past row and user 2's row do not, and charged is taken off amount.
    long long now = static_cast<long long>(std::time(nullptr));
    tdb().Exec("INSERT INTO user_bonus (user_id, amount, charged, burn_time) VALUES "
               "(1, 10, 2.5, " + std::to_string(now) + "), "
               "(1, 100, 0, " + std::to_string(now - 1) + "), "
               "(1, 5, 0, " + std::to_string(now + 3600) + "), "
               "(2, 1000, 0, " + std::to_string(now + 3600) + ")");
    auto total = db().GetTotalBonus(1);
    // If the second changed after the insert, the row stamped now may already count as past, so
    // this attempt is thrown away and retried.
    if (static_cast<long long>(std::time(nullptr)) != now) continue;
    ASSERT_TRUE(total.has_value()) << total.error().message;
    EXPECT_DOUBLE_EQ(*total, 12.5);
    return;
  }
  FAIL() << "the clock kept ticking during the read";
}

// Adds customer 7, whose basic account 70 has sale tax 0.1 and VAT 0.2, plus three services and
// two turbo settings shared by the tests below.
class ServiceQueriesTest : public AccountQueriesTest {
 protected:
  void SetUp() override {
    AccountQueriesTest::SetUp();
    AddAccount(70, "sale_tax_rate, vat_rate", "0.1, 0.2");
    AddUser(7, 70);
    // 500: IP traffic (type 3) with a turbo mode; 501: another type that a turbo setting names
    // all the same; 502: not periodic.
    tdb().Exec("INSERT INTO services_data (id, service_name, service_type) VALUES "
               "(500, 'Internet', 3), (501, 'TV', 2), (502, 'Setup', 1)");
    tdb().Exec("INSERT INTO periodic_services_data (id, cost) VALUES (500, 100), (501, 50)");
    // 502 gets only a once-service cost and no periodic row.
    tdb().Exec("INSERT INTO once_service_data (id, cost) VALUES (502, 7.5)");
    // Setting 1 names IP-traffic service 500 and setting 2 names service 501. Both name
    // once-service 502, whose cost 7.5 becomes the turbo cost.
    tdb().Exec("INSERT INTO turbo_mode_settings (id, iptraf_service_id, once_service_id, name, duration, "
               "incoming_limit, outgoing_limit, incoming_rate, outgoing_rate) VALUES "
               "(1, 500, 502, 'Turbo', 3600, 10, 20, 30, 40), (2, 501, 502, 'Not for TV', 60, 1, 1, 1, 1)");
  }
};

TEST_F(ServiceQueriesTest, TurboFieldsAreValidOnlyForServiceTypeThree) {
  // Links 80 to 82 are live and 83 is a deleted copy of 80. Only link 80 gets a turbo link, to
  // setting 1.
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id, tariff_link_id, is_deleted) VALUES "
             "(80, 7, 70, 500, 8, 0), (81, 7, 70, 501, 8, 0), (82, 7, 70, 502, 8, 0), (83, 7, 70, 500, 8, 1)");
  tdb().Exec("INSERT INTO turbo_mode_links (slink_id, tms_id) VALUES (80, 1)");
  tdb().Exec("INSERT INTO periodic_service_links (id, cost_coef) VALUES (80, NULL), (81, 0.5)");

  // Expected are the periodic links 80 and 81 only, in id order.
  auto list = db().FindServicesViaUserID(7);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);  // the once-service and the deleted link are not listed
  const Service& inet = (*list)[0];
  EXPECT_EQ(inet.ID, 80);
  EXPECT_EQ(inet.ServiceID, 500);
  EXPECT_EQ(inet.TariffLinkID, 8);
  EXPECT_EQ(inet.Name, "Internet");
  EXPECT_EQ(inet.Cost, 100);
  // Both taxes multiply the cost: 100 * (1 + 0.1) * (1 + 0.2) = 132.
  EXPECT_DOUBLE_EQ(inet.CostWithTaxes, 100 * 1.1 * 1.2);
  EXPECT_EQ(inet.PeriodicCostCoef, 1);  // NULL reads as 1
  EXPECT_EQ(inet.TurboID, common::Nullable<int64_t>(1));
  EXPECT_EQ(inet.TurboName, common::Nullable<std::string>("Turbo"));
  EXPECT_EQ(inet.TurboDuration, common::Nullable<int64_t>(3600));
  EXPECT_EQ(inet.TurboLinkSettingID, common::Nullable<int64_t>(1));
  EXPECT_EQ(inet.TurboCost, common::Nullable<double>(7.5));
  EXPECT_EQ(inet.TurboIncomingLimit, common::Nullable<int64_t>(10));
  EXPECT_EQ(inet.TurboOutgoingLimit, common::Nullable<int64_t>(20));
  EXPECT_EQ(inet.TurboIncomingRate, common::Nullable<int64_t>(30));
  EXPECT_EQ(inet.TurboOutgoingRate, common::Nullable<int64_t>(40));
  EXPECT_EQ(inet.DiscountPeriodStart, 0);

  const Service& tv = (*list)[1];
  EXPECT_EQ(tv.ID, 81);
  EXPECT_EQ(tv.PeriodicCostCoef, 0.5);
  // Service 501 is of type 2, so every turbo field stays invalid even though setting 2 names it.
  EXPECT_FALSE(tv.TurboID.valid);
  EXPECT_FALSE(tv.TurboName.valid);
  EXPECT_FALSE(tv.TurboDuration.valid);
  EXPECT_FALSE(tv.TurboLinkSettingID.valid);
  EXPECT_FALSE(tv.TurboCost.valid);
  EXPECT_FALSE(tv.TurboIncomingLimit.valid);
  EXPECT_FALSE(tv.TurboOutgoingRate.valid);
}

// Customer 8's basic account 88 has no accounts row. The link is expected to be dropped, and the
// list comes back empty instead of failing.
TEST_F(ServiceQueriesTest, CustomerWithoutBasicAccountRowHasNoServices) {
  AddUser(8, 88);
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (84, 8, 88, 500)");
  auto list = db().FindServicesViaUserID(8);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_TRUE(list->empty());
}

// A NULL service_name on one listed service fails the whole list, and the error text quotes the
// column name.
TEST_F(ServiceQueriesTest, AServiceWithoutNameFailsTheList) {
  tdb().Exec("UPDATE services_data SET service_name = NULL WHERE id = 501");
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (80, 7, 70, 500), "
             "(81, 7, 70, 501)");
  auto list = db().FindServicesViaUserID(7);
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().message, HasSubstr("\"service_name\""));
}

// Only links of account 70 that have a periodic link carrying an existing discount period (id 3)
// are expected.
TEST_F(ServiceQueriesTest, AccountServicesAreOnlyThoseWithADiscountPeriod) {
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id, tariff_link_id) VALUES "
             "(90, 7, 70, 500, 9), (91, 7, 70, 501, 9), (92, 7, 70, 500, 9), (93, 7, 71, 500, 9)");
  tdb().Exec("INSERT INTO discount_periods (id, start_date, end_date) VALUES (3, 1700000000, 1702592000)");
  // 91 has a periodic link without a period, 92 none at all; 93 is another account's.
  tdb().Exec("INSERT INTO periodic_service_links (id, cost_coef, discount_period_id) VALUES "
             "(90, NULL, 3), (91, 0.5, 0), (93, 1, 3)");

  auto list = db().FindServicesViaAccountID(70);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const Service& s = (*list)[0];
  EXPECT_EQ(s.ID, 90);
  EXPECT_EQ(s.TariffLinkID, 9);
  EXPECT_EQ(s.ServiceID, 500);
  EXPECT_EQ(s.Name, "Internet");
  EXPECT_EQ(s.Cost, 100);
  EXPECT_EQ(s.PeriodicCostCoef, 1);
  EXPECT_EQ(s.DiscountPeriodStart, 1700000000);
  EXPECT_EQ(s.DiscountPeriodEnd, 1702592000);
  // The by-account list does not fill the taxed cost, so it stays 0.
  EXPECT_EQ(s.CostWithTaxes, 0);
  EXPECT_FALSE(s.TurboID.valid);
}

// Mixes successful and failing reads 100 times. A connection not handed back on any path, failures
// included, would leave the idle count below the open count.
TEST_F(AccountQueriesTest, RepeatedReadsLeaveNoConnectionInUse) {
  AddAccount(1);
  AddUser(1, 1);
  tdb().Exec("INSERT INTO service_links (user_id, service_id) VALUES (1, 5)");
  // Account 404 has no accounts row, so both the list and the single read of it fail.
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (1, 1), (1, 404)");  // 404 fails the list
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(db().FindSIRServiceViaUserID(5, 1).value_or(false));
    ASSERT_TRUE(db().GetTotalBonus(1).has_value());
    ASSERT_FALSE(db().FindUserAccountsViaID(1).has_value());
    ASSERT_FALSE(db().FindAccountViaAccountID(404).has_value());
  }
  EXPECT_EQ(db().pool().IdleCount(), db().pool().OpenCount());
}

}  // namespace
