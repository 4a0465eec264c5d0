// Portal settings: named variables and the group-bound settings tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "support/db_fixture.h"

namespace {

using testsupport::DbTest;
using ::testing::HasSubstr;

// Adds nothing to DbTest. The tests seed their tables through tdb().Exec and then read them back
// through the getters, so each expectation follows from rows inserted in the same test.
class PortalSettingsTest : public DbTest {};

TEST_F(PortalSettingsTest, NamedVariableIsTheFirstLiveRow) {
  // Three rows share bonuses_is_enabled: a deleted 'old' first, then live 'yes' and 'no'. Getting
  // 'yes' shows two things: the deleted row is skipped even though it comes first, and of two live
  // rows the earlier inserted one wins.
  tdb().Exec("INSERT INTO kelm5_settings (variable, value, is_deleted) VALUES "
             "('bonuses_is_enabled', 'old', 1), ('bonuses_is_enabled', 'yes', 0), ('bonuses_is_enabled', 'no', 0), "
             "('24tv_is_enabled', '1', 1), ('sir_service_id', NULL, 0)");
  auto v = db().GetKelmSettings("bonuses_is_enabled");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(*v, "yes");

  // A variable whose only row is deleted and a variable with no row at all both give the no-rows
  // error.
  for (const char* absent : {"24tv_is_enabled", "rentsoft_secret"}) {
    auto none = db().GetKelmSettings(absent);
    ASSERT_FALSE(none.has_value()) << absent;
    EXPECT_TRUE(none.error().IsNoRows()) << absent;
  }
  // A live row whose value is NULL is not treated as missing. The read fails with a conversion
  // error that is not no-rows, so code that maps IsNoRows to "setting absent" sees this as a real
  // failure.
  auto null = db().GetKelmSettings("sir_service_id");
  ASSERT_FALSE(null.has_value());
  EXPECT_FALSE(null.error().IsNoRows());
  EXPECT_THAT(null.error().message, HasSubstr("converting NULL"));
}

// Unlike GetKelmSettings, the list getters report empty tables as success with an empty vector
// rather than as a no-rows error.
TEST_F(PortalSettingsTest, EmptyTablesGiveEmptyLists) {
  auto funds = db().GetMoveFundsSettings();
  auto promised = db().GetPromisedPaymentsSettings();
  auto independent = db().GetIndependentConnectServices();
  auto captive = db().GetCaptivePortalCTariffsSettings();
  auto rentsoft = db().GetRentsoftSettings();
  auto chat = db().GetChatSettings();
  auto profile = db().GetEditProfileSettings();
  // One combined ASSERT guards every dereference below: if any getter failed, the test stops
  // before -> touches an error result.
  ASSERT_TRUE(funds && promised && independent && captive && rentsoft && chat && profile);
  EXPECT_TRUE(funds->empty() && promised->empty() && independent->empty() && captive->empty() &&
              rentsoft->empty() && chat->empty() && profile->empty());
}

// Each table gets a row that is not enabled and rows inserted out of order, so the test shows both
// the filter and the ordering each getter applies.
TEST_F(PortalSettingsTest, ListsHoldEnabledRowsInTheirOrder) {
  tdb().Exec("INSERT INTO funds_flow_settings (id, group_id, priority, is_enabled) VALUES "
             "(1, 0, 5, 1), (2, 3, 9, 1), (3, 4, 7, 0), (4, 5, 1, 1)");
  tdb().Exec("INSERT INTO tech_support_chat_settings (id, group_id, is_enabled) VALUES (3, 30, 1), (1, 10, 1), "
             "(2, 20, 0)");
  tdb().Exec("INSERT INTO edit_profile_settings (id, group_id, is_enabled, available_fields) VALUES "
             "(2, 20, 1, 6), (1, 10, 1, 15), (3, 30, 2, 1)");

  // Funds rows are (id, group, priority, enabled): 1 (0, 5, 1), 2 (3, 9, 1), 3 (4, 7, 0), 4 (5, 1,
  // 1). Row 3 is disabled. The rest come back by falling priority, 9, 5, 1, which gives ids 2, 1,
  // 4.
  auto funds = db().GetMoveFundsSettings();
  ASSERT_TRUE(funds.has_value()) << funds.error().message;
  ASSERT_EQ(funds->size(), 3u);
  EXPECT_EQ((*funds)[0].ID, 2);
  EXPECT_EQ((*funds)[0].GroupID, 3);
  EXPECT_EQ((*funds)[0].Priority, 9);
  EXPECT_EQ((*funds)[1].ID, 1);
  EXPECT_EQ((*funds)[2].ID, 4);

  // Chat rows were inserted as ids 3, 1, 2. Id 2 is disabled, and the other two come back as 1
  // then 3, not in insertion order.
  auto chat = db().GetChatSettings();
  ASSERT_TRUE(chat.has_value()) << chat.error().message;
  ASSERT_EQ(chat->size(), 2u);
  EXPECT_EQ((*chat)[0].ID, 1);
  EXPECT_EQ((*chat)[0].GroupID, 10);
  EXPECT_EQ((*chat)[0].IsEnabled, 1);
  EXPECT_EQ((*chat)[1].ID, 3);

  // Profile row 3 has is_enabled 2 and is left out, so only the value 1 counts as enabled here.
  // The remaining rows come back as ids 1 then 2, each with its own available_fields.
  auto profile = db().GetEditProfileSettings();
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  ASSERT_EQ(profile->size(), 2u);
  EXPECT_EQ((*profile)[0].ID, 1);
  EXPECT_EQ((*profile)[0].AvailableFields, 15);
  EXPECT_EQ((*profile)[1].ID, 2);
}

TEST_F(PortalSettingsTest, PromisedPaymentCostComesFromItsOnceService) {
  // Once-service 70 prices the first settings row. Service 71 of the second row has no
  // once_service_data row, and the third row is disabled even though its priority 9 is the
  // highest.
  tdb().Exec("INSERT INTO once_service_data (id, cost) VALUES (70, 15.5)");
  tdb().Exec("INSERT INTO promised_payment_settings (id, group_id, priority, is_enabled, max_value, max_duration, "
             "interval_duration, min_balance, use_min_balance, free_balance, use_free_balance, service_id, flags) "
             "VALUES (1, 2, 1, 1, 500, 3, 30, -100, 1, 50, 0, 70, 4), (2, 0, 5, 1, 0, 0, 0, 0, 0, 0, 0, 71, 0), "
             "(3, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 70, 0)");
  auto list = db().GetPromisedPaymentsSettings();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Two enabled rows remain, ordered by falling priority: id 2 (priority 5) before id 1 (priority
  // 1). A setting whose service has no price row stays in the list with Cost 0 instead of being
  // dropped.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, 2);
  EXPECT_EQ((*list)[0].Cost, 0);  // no once-service 71
  const auto& p = (*list)[1];
  EXPECT_EQ(p.ID, 1);
  EXPECT_EQ(p.GroupID, 2);
  EXPECT_EQ(p.MaxValue, 500);
  EXPECT_EQ(p.MaxDuration, 3);
  EXPECT_EQ(p.IntervalDuration, 30);
  EXPECT_EQ(p.MinBalance, -100);
  EXPECT_EQ(p.UseMinBalance, 1);
  EXPECT_EQ(p.FreeBalance, 50);
  EXPECT_EQ(p.ServiceID, 70);
  EXPECT_EQ(p.Flags, 4);
  // Cost 15.5 is read from once_service_data through service_id 70, since the settings row has no
  // cost column of its own.
  EXPECT_EQ(p.Cost, 15.5);
}

TEST_F(PortalSettingsTest, IndependentServicesSumTheirServicesCosts) {
  // Services 20, 21 and 22 carry tariff 5, while service 10 carries tariff 0, so a setting can
  // reach prices either by service or by tariff.
  tdb().Exec("INSERT INTO services_data (id, service_name, tariff_id) VALUES (10, 's10', 0), (20, 's20', 5), "
             "(21, 's21', 5), (22, 's22', 5)");
  // Service 22's periodic price is deleted, so its 1000 must not show up in any sum.
  tdb().Exec("INSERT INTO periodic_services_data (id, cost, is_deleted) VALUES (10, 30, 0), (20, 100, 0), "
             "(22, 1000, 1)");
  tdb().Exec("INSERT INTO once_service_data (id, cost) VALUES (10, 2.5), (21, 7)");
  // 1 names service 10, 2 the services of tariff 5, 3 nothing that exists; 4 is disabled.
  tdb().Exec("INSERT INTO independent_connect_services (id, name, group_id, service_id, tariff_id, "
             "accounting_period_id, multiple_linking, is_bonus_enabled, is_can_be_disabled, is_enabled) VALUES "
             "(1, 'one', 2, 10, 0, 4, 1, 1, 0, 1), (2, 'tariff', 0, 0, 5, 4, 0, 0, 1, 1), "
             "(3, 'none', 0, 99, 0, 4, 0, 0, 0, 1), (4, 'off', 0, 10, 0, 4, 0, 0, 0, 0)");
  auto list = db().GetIndependentConnectServices();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Row 4 is disabled, leaving rows 1, 2 and 3. Keying them by ID checks them without relying on
  // list order, and the size check catches a duplicated ID collapsing in the map.
  ASSERT_EQ(list->size(), 3u);
  std::map<int64_t, domain::IndependentConnectServices> byID;
  for (const auto& s : *list) byID[s.ID] = s;
  ASSERT_EQ(byID.size(), 3u);
  // Setting 1 names service 10: periodic 30 plus once 2.5 gives "32.5", returned as text.
  EXPECT_EQ(byID[1].Cost, "32.5");
  EXPECT_EQ(byID[1].Name, "one");
  EXPECT_EQ(byID[1].GroupID, 2);
  EXPECT_EQ(byID[1].ServiceID, 10);
  EXPECT_EQ(byID[1].AccountingPeriodID, 4);
  EXPECT_EQ(byID[1].MultipleLinking, 1);
  EXPECT_EQ(byID[1].IsBonusEnabled, 1);
  // Setting 2 names tariff 5: periodic 100 of service 20 plus once 7 of service 21, with the
  // deleted periodic row of 22 left out, gives "107".
  EXPECT_EQ(byID[2].Cost, "107");
  EXPECT_EQ(byID[2].TariffID, 5);
  EXPECT_EQ(byID[2].IsCanBeDisabled, 1);
  // Setting 3 names service 99, which has no price rows, yet it is still listed with Cost "0".
  EXPECT_EQ(byID[3].Cost, "0");
}

TEST_F(PortalSettingsTest, OneIndependentServiceByIdEnabledOrNot) {
  tdb().Exec("INSERT INTO independent_connect_services (id, name, group_id, service_id, tariff_id, "
             "accounting_period_id, multiple_linking, is_enabled) VALUES (4, 'off', 3, 10, 0, 6, 1, 0)");
  // The single lookup returns row 4 although its is_enabled is 0, unlike the list getter, which
  // leaves such rows out.
  auto s = db().GetIndependentConnectService(4);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->ID, 4);
  EXPECT_EQ(s->GroupID, 3);
  EXPECT_EQ(s->ServiceID, 10);
  EXPECT_EQ(s->AccountingPeriodID, 6);
  EXPECT_EQ(s->MultipleLinking, 1);
  EXPECT_EQ(s->Name, "");  // not read
  EXPECT_EQ(s->Cost, "");

  // The capture must be closed before any ASSERT: an early return would otherwise leave stdout
  // captured.
  testing::internal::CaptureStdout();
  auto none = db().GetIndependentConnectService(5);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().IsNoRows());
  // Besides returning the no-rows error, a missing id writes an error log line ending in the
  // no-rows text.
  EXPECT_THAT(log, HasSubstr(" error sql: no rows in result set\n"));
}

TEST_F(PortalSettingsTest, CaptiveTariffsLeaveOutDeletedDisabledAndServicelessRows) {
  // Of the five tariffs, 2 is deleted and 4 is disabled. Tariff 5 links only to service 103, which
  // has no periodic price, and is left out as serviceless.
  tdb().Exec("INSERT INTO captive_portal_tariffs (id, name, tariff_id, accounting_period_id, group_id, is_enabled, "
             "is_deleted) VALUES (3, 'Day', 30, 1, 0, 1, 0), (1, 'Week', 10, 2, 5, 1, 0), "
             "(2, 'Deleted', 10, 2, 0, 1, 1), (4, 'Disabled', 10, 2, 0, 0, 0), (5, 'No services', 50, 2, 0, 1, 0)");
  // Link 10→102 is deleted, so tariff 10 sums 10 + 2.5 = 12.5 and never the 1000 of service 102.
  // Tariff 30 sums only service 100, giving 10.
  tdb().Exec("INSERT INTO tariffs_services_link (tariff_id, service_id, is_deleted) VALUES "
             "(10, 100, 0), (10, 101, 0), (10, 102, 1), (30, 100, 0), (50, 103, 0)");
  tdb().Exec("INSERT INTO periodic_services_data (id, cost) VALUES (100, 10), (101, 2.5), (102, 1000)");
  auto list = db().GetCaptivePortalCTariffsSettings();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Week (id 1) comes before Day (id 3), the reverse of their insertion order.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, 1);
  EXPECT_EQ((*list)[0].Name, "Week");
  EXPECT_EQ((*list)[0].TariffID, 10);
  EXPECT_EQ((*list)[0].AccountingPeriodID, 2);
  EXPECT_EQ((*list)[0].GroupID, 5);
  EXPECT_EQ((*list)[0].Cost, 12.5);
  EXPECT_EQ((*list)[1].ID, 3);
  EXPECT_EQ((*list)[1].Cost, 10);
}

class RentsoftSettingsTest : public PortalSettingsTest {
 protected:
  // Builds the epoch seconds of a local wall-clock time with mktime. tm_year counts from 1900 and
  // tm_mon from 0, so both are shifted. tm_isdst -1 lets mktime decide whether daylight saving
  // applies instead of assuming it does not.
  static long long LocalTime(int year, int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
  }

  // Settings 1 and 2 are enabled with live discount periods. Setting 3 is enabled, but its period
  // 30 is only expired. Setting 4 is disabled.
  void SetUp() override {
    PortalSettingsTest::SetUp();
    tdb().Exec("INSERT INTO rentsoft_settings (id, accounting_period_id, group_id, is_post_paid, is_juridical, "
               "time_shift, is_enabled) VALUES (1, 10, 2, 1, 0, 3, 1), (2, 20, 0, 0, 1, 0, 1), "
               "(3, 30, 0, 0, 0, 0, 1), (4, 10, 0, 0, 0, 0, 0)");
    // Period 10 ends on 1 March, local time; 20 on 15 April; 30 has only an expired period.
    tdb().Exec("INSERT INTO discount_periods (static_id, end_date, is_expired) VALUES "
               "(10, " + std::to_string(LocalTime(2026, 3, 1, 0)) + ", 0), "
               "(20, " + std::to_string(LocalTime(2026, 4, 15, 23)) + ", 0), (30, 0, 1)");
    // Setting 1 gets tariffs 7 and 5 in that order and setting 2 gets tariff 9; settings 3 and 4
    // get none.
    tdb().Exec("INSERT INTO rentsoft_settings_tariffs (rentsoft_setting_id, tariff_id) VALUES "
               "(1, 7), (2, 9), (1, 5)");
  }
};

TEST_F(RentsoftSettingsTest, SettingsWithTheirPeriodDayAndTariffs) {
  auto list = db().GetRentsoftSettings();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Setting 3 drops out because its only discount period is expired, and setting 4 because it is
  // disabled.
  ASSERT_EQ(list->size(), 2u);
  std::map<int64_t, domain::RentsoftSetting> byID;
  for (const auto& s : *list) byID[s.ID] = s;
  const auto& first = byID[1];
  EXPECT_EQ(first.AccountingPeriodID, 10);
  EXPECT_EQ(first.GroupID, 2);
  EXPECT_EQ(first.IsPostPaid, 1);
  EXPECT_EQ(first.TimeShift, 3);
  EXPECT_EQ(first.IsEnabled, 1);
  // EndDate is the stored epoch value unchanged, and PeriodStartDay is its day of month read in
  // local time. Read in UTC, the midnight end of period 10 would fall on another day in zones east
  // of UTC, and the 23:00 end of period 20 in zones west of it. The days 1 and 15 therefore check
  // the local reading.
  EXPECT_EQ(first.EndDate, LocalTime(2026, 3, 1, 0));
  EXPECT_EQ(first.PeriodStartDay, 1);
  // Tariffs keep the order of the link rows, 7 before 5, rather than being sorted.
  EXPECT_EQ(first.Tariffs, (std::vector<int64_t>{7, 5}));
  EXPECT_EQ(byID[2].PeriodStartDay, 15);
  EXPECT_EQ(byID[2].IsJuridical, 1);
  EXPECT_EQ(byID[2].Tariffs, (std::vector<int64_t>{9}));
}

TEST_F(RentsoftSettingsTest, FailedTariffQueryLeavesTheSettingWithoutTariffs) {
  // Renaming the link table makes the tariff query fail while the settings query still works. The
  // table is renamed back before any ASSERT, so an early return cannot leave it missing for later
  // tests.
  tdb().Exec("RENAME TABLE rentsoft_settings_tariffs TO rentsoft_settings_tariffs_away");
  auto list = db().GetRentsoftSettings();
  tdb().Exec("RENAME TABLE rentsoft_settings_tariffs_away TO rentsoft_settings_tariffs");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  // A failed tariff query does not fail the whole call: both settings are still returned, each
  // with an empty Tariffs list.
  EXPECT_TRUE((*list)[0].Tariffs.empty());
  EXPECT_TRUE((*list)[1].Tariffs.empty());
}

TEST_F(PortalSettingsTest, ReportFlagsAreMergedOverEnabledRowsOfTheGroups) {
  // Rows are (group, is_enabled, flags). For "3,4,0", group 0 gives 1 and group 3 gives 4 from its
  // enabled row. Group 3's row with is_enabled 2 and group 4's disabled row add nothing, so 1 and
  // 4 give 5. For "9,3", 32 and 4 give 36.
  tdb().Exec("INSERT INTO available_reports_settings (group_id, is_enabled, available_reports) VALUES "
             "(0, 1, 1), (3, 1, 4), (3, 2, 8), (4, 0, 16), (9, 1, 32)");
  struct Case {
    const char* groups;
    bool enabled;
    int32_t flags;
  } cases[] = {{"3,4,0", true, 5}, {"4", false, 0}, {"7", false, 0}, {"9,3", true, 36}};
  // Group 4 has only a disabled row and group 7 has none. Both succeed with IsEnaled false and no
  // flags rather than with a no-rows error.
  for (const auto& c : cases) {
    auto r = db().GetReportSettings(c.groups);
    ASSERT_TRUE(r.has_value()) << c.groups << ": " << r.error().message;
    EXPECT_EQ(r->IsEnaled, c.enabled) << c.groups;
    EXPECT_EQ(r->AvailableReportsFlags, c.flags) << c.groups;
    // ID and GlobalEnabled are not filled from these rows and stay 0 and false for every group
    // list.
    EXPECT_EQ(r->ID, 0);
    EXPECT_FALSE(r->GlobalEnabled);
  }
}

TEST_F(PortalSettingsTest, DocsUserInfoCountsEvenOnADisabledRow) {
  // Rows are (group, is_enabled, docs, userinfo). Group 1 is disabled with user info on, group 2
  // is enabled with docs 3, and group 3 holds the value 2.
  tdb().Exec("INSERT INTO available_docs_settings (group_id, is_enabled, available_docs, is_userinfo_enabled) "
             "VALUES (1, 0, 6, 1), (2, 1, 3, 0), (3, 2, 1, 0)");
  auto disabled = db().GetDocsSettings("1");
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message;
  // For group 1 alone, IsEnabled comes back true although its only row has is_enabled 0. Its docs
  // 6 are not counted, but its user-info flag is.
  EXPECT_TRUE(disabled->IsEnabled);
  EXPECT_EQ(disabled->AvailableDocsFlags, 0);
  EXPECT_TRUE(disabled->IsUserInfoEnabled);

  auto both = db().GetDocsSettings("1,2");
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_TRUE(both->IsEnabled);
  // With groups 1 and 2, the docs are only the 3 of group 2's enabled row, while the user-info
  // flag still comes from group 1's disabled row.
  EXPECT_EQ(both->AvailableDocsFlags, 3);
  EXPECT_TRUE(both->IsUserInfoEnabled);

  // A group with no row is success with both flags off, not a no-rows error.
  auto none = db().GetDocsSettings("8");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->IsEnabled);
  EXPECT_FALSE(none->IsUserInfoEnabled);

  // is_enabled is a flag: 2 cannot be read as one.
  testing::internal::CaptureStdout();
  // Unlike the reports and card queries, which pass over an is_enabled of 2, this read fails. It
  // returns a scan error naming the column and logs it at info level.
  auto bad = db().GetDocsSettings("3");
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("\"is_enabled\""));
  EXPECT_THAT(log, HasSubstr(" info sql: Scan error"));
}

TEST_F(PortalSettingsTest, CardActivationIsOnWhenOneGroupEnablesIt) {
  // Rows are (group, is_enabled): group 1 off, group 2 on, and group 3 with the value 2.
  tdb().Exec("INSERT INTO available_activating_card (group_id, is_enabled) VALUES (1, 0), (2, 1), (3, 2)");
  struct Case {
    const char* groups;
    bool enabled;
  } cases[] = {{"1,2", true}, {"1", false}, {"3", false}, {"5,0", false}};
  // One group with is_enabled 1 turns the result on. Group 3's value 2 counts as off without
  // failing the read, and groups without rows give false rather than an error.
  for (const auto& c : cases) {
    auto r = db().GetActivatingCardSettings(c.groups);
    ASSERT_TRUE(r.has_value()) << c.groups << ": " << r.error().message;
    EXPECT_EQ(r->IsEnabled, c.enabled) << c.groups;
    // GroupID is not taken from the matched rows and stays 0.
    EXPECT_EQ(r->GroupID, 0);
  }
}

}  // namespace
