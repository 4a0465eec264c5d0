// Session, IP-traffic and telephony reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/reports.h"

namespace {

using testsupport::ReportTest;

constexpr int64_t kAddress = 3232235777;                           // 192.168.1.1 as unsigned
// The archive and the live tables get the address in both forms, and the reports give back the
// signed one.
constexpr int64_t kAddressSigned = kAddress - (int64_t{1} << 32);  // and as signed 32-bit

class UsageReportsTest : public ReportTest {};

// Sessions come per table, archive first and newest first within each table, giving 1, 3, 2.
// TotalCost adds up detail rows from every detail table: session 1 is 2.5 + 0.25 + 0.25 = 3.0.
// Both address forms read back as the signed value.
TEST_F(UsageReportsTest, SessionsNewestFirstPerTableWithCostsFromEveryDetailTable) {
  SetArchiveSetting(RemoteSetting());
  RemoteArchive(1, 5, "sess_r", "dhs_sessions_log", 0, 1000);
  RemoteArchive(2, 6, "sessd_r", "dhs_sessions_detail", 0, 1000);
  // Link row 11 is deleted, but it links account 99: account 11 stays. Account 12 has only a
  // deleted link.
  tdb().Exec(
      "INSERT INTO users_accounts (id, uid, account_id, is_deleted) VALUES (11, 9, 99, 1), (50, 1, 12, 1), "
      "(51, 1, 11, 0)");
  Session("sess_r", 1, 11, 150, /*remote=*/true);
  SessionCost("sessd_r", 1, 2.5, true);
  SessionCost("sessd_r", 2, 1, true);
  SessionCost("dhs_sessions_detail", 1, 0.25);
  SessionCost("dhs_sessions_detail", 1, 0.25);
  Session("dhs_sessions_log", 2, 11, 160, false, "Framed_IP_Address, recv_date", std::to_string(kAddressSigned) + ", 7");
  Session("dhs_sessions_log", 3, 11, 170, false,
          "Acct_Input_Gigawords, Acct_Input_Octets, Acct_Output_Gigawords, Acct_Output_Octets, Framed_IP_Address",
          "1, 2048, 0, 1023, " + std::to_string(kAddress));
  Session("dhs_sessions_log", 4, 12, 180);  // deleted account
  Session("dhs_sessions_log", 5, 11, 100);  // at the start: out
  Session("dhs_sessions_log", 6, 11, 200);  // at the end: out
  Session("dhs_sessions_log", 7, 13, 150);  // not the customer's

  auto got = db().GetUserSessions(1, Customer(1, {11, 12})->Accounts, {100, 200});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  std::vector<int64_t> ids;
  for (const auto& s : *got) ids.push_back(s.ID);
  ASSERT_EQ(ids, (std::vector<int64_t>{1, 3, 2}));
  EXPECT_FLOAT_EQ(got->at(0).TotalCost, 3.0f);
  EXPECT_FLOAT_EQ(got->at(1).TotalCost, 0.0f);
  EXPECT_FLOAT_EQ(got->at(2).TotalCost, 1.0f);
  EXPECT_EQ(got->at(1).InOutGbytes, "1.2/0.0");
  EXPECT_EQ(got->at(1).FramedIP, kAddressSigned);
  EXPECT_EQ(got->at(2).FramedIP, kAddressSigned);
  EXPECT_EQ(got->at(2).RecvDate, 7);

  auto all = db().GetUserSessionsAll({100, 200});
  ASSERT_TRUE(all.has_value()) << all.error().message;
  ids.clear();
  for (const auto& s : *all) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 7, 2, 3}));  // every account but the deleted, oldest first
  EXPECT_EQ(all->at(2).FramedIP, 0);                 // not read for the cache
  EXPECT_FLOAT_EQ(all->at(0).TotalCost, 3.0f);
}

// Each table gives at most 100 sessions, newest first. The archive holds 501..605 and the live
// table 1001..1105, so the answer is 605..506 followed by 1105..1006.
TEST_F(UsageReportsTest, AtMostAHundredSessionsPerTable) {
  LocalArchive(1, 5, "sess_a", "dhs_sessions_log", 0, 100000);
  std::string rows, archived;
  for (int i = 1; i <= 105; ++i) {
    rows += (i > 1 ? ", " : "") + fmt::format("({}, 11, {})", i, 1000 + i);
    archived += (i > 1 ? ", " : "") + fmt::format("({}, 11, {})", 1000 + i, 500 + i);
  }
  tdb().Exec("INSERT INTO dhs_sessions_log (id, account_id, last_update_date) VALUES " + rows);
  tdb().Exec("INSERT INTO sess_a (id, account_id, last_update_date) VALUES " + archived);
  auto got = db().GetUserSessions(1, Customer(1, {11})->Accounts, {0, 100000});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->at(0).LastUpdateDate, 605u);
  EXPECT_EQ(got->at(99).LastUpdateDate, 506u);
  EXPECT_EQ(got->at(100).LastUpdateDate, 1105u);
  EXPECT_EQ(got->at(199).LastUpdateDate, 1006u);
}

// One failing session table makes the whole report fail, for one customer and for all accounts
// alike, unlike the payments report, which skips a broken archive.
TEST_F(UsageReportsTest, AFailingSessionTableEndsTheReport) {
  Archive(1, 5, "no_such_table", 0, 1000, false);
  Session("dhs_sessions_log", 1, 11, 150);
  EXPECT_FALSE(db().GetUserSessions(1, Customer(1, {11})->Accounts, {100, 200}).has_value());
  EXPECT_FALSE(db().GetUserSessionsAll({100, 200}).has_value());
}

class TrafficTest : public ReportTest {
 protected:
  // Classes 1 and 2 are both named "Web". The dta_a row, for account 11 and link 23, is one that
  // none of the traffic reports should count.
  void SetUp() override {
    ReportTest::SetUp();
    if (HasFatalFailure()) return;
    tdb().Exec("INSERT INTO t_class (id, t_class_name) VALUES (1, 'Web'), (2, 'Web'), (3, 'Mail')");
    LocalArchive(1, 2, "ipt_a", "discount_transactions_iptraffic_all", 0, 1000);
    // A charges archive: not IP traffic, read by none of these reports.
    LocalArchive(2, 1, "dta_a", "discount_transactions_all", 0, 1000);
    tdb().Exec("INSERT INTO dta_a (account_id, slink_id, discount, discount_with_tax, discount_date) "
               "VALUES (11, 23, 100, 100, 150)");
  }
  void Traffic(const std::string& table, int64_t account, int64_t slink, int64_t tclass, int64_t bytes,
               int64_t date, double discount, double withTax, int64_t ipid = 0, int64_t ip6low = 0) {
    tdb().Exec(fmt::format(
        "INSERT INTO `{}` (account_id, slink_id, t_class, bytes, discount_date, discount, discount_with_tax, "
        "base_cost, ipid, ip6id_low) VALUES ({}, {}, {}, {}, {}, {}, {}, 0.1, {}, {})",
        table, account, slink, tclass, bytes, date, discount, withTax, ipid, ip6low));
  }
};

// The two "Web" classes merge across tables: bytes 100 + 50 = 150, charge 1 + 0.5 = 1.5, with tax
// 1.25 + 0.5 = 1.75. The date, the account and the class are taken from the archive row, and the
// row at 200 is out.
TEST_F(TrafficTest, ClassesOfOneNameAreMergedAcrossTables) {
  Traffic("ipt_a", 11, 23, 1, 100, 150, 1, 1.25);
  Traffic("discount_transactions_iptraffic_all", 12, 23, 2, 50, 160, 0.5, 0.5);
  Traffic("discount_transactions_iptraffic_all", 12, 3, 3, 10, 170, 2, 2);
  Traffic("discount_transactions_iptraffic_all", 12, 3, 3, 10, 200, 2, 2);  // at the end: out
  auto got = db().GetUserTrafficStat(*Customer(1, {11, 12}), {100, 200});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  auto web = std::find_if(got->begin(), got->end(), [](const auto& t) { return t.TclassName == "Web"; });
  ASSERT_NE(web, got->end());
  EXPECT_EQ(web->Bytes, 150);
  EXPECT_EQ(web->DiscountDate, 150);
  EXPECT_EQ(web->AccID, 11);
  EXPECT_EQ(web->Tclass, 1);
  EXPECT_FLOAT_EQ(web->Charge, 1.5f);
  EXPECT_FLOAT_EQ(web->ChargeWithTax, 1.75f);
  EXPECT_FLOAT_EQ(web->BaseCost, 0.1f);
}

// Charges are grouped by account and service link. Account 11 on link 23 gets 1 + 0.5 from the
// archive and the live table, without the 100 in dta_a, and this report leaves bytes at 0.
TEST_F(TrafficTest, ServiceLinkChargesReadTheIPTrafficArchives) {
  Traffic("ipt_a", 11, 23, 1, 100, 150, 1, 1.25);
  Traffic("discount_transactions_iptraffic_all", 11, 23, 2, 50, 160, 0.5, 0.5);
  Traffic("discount_transactions_iptraffic_all", 12, 3, 3, 10, 170, 2, 2);
  auto got = db().GetUserTrafficStatDayGroup(*Customer(1, {11, 12}), {100, 200});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  std::sort(got->begin(), got->end(), [](const auto& a, const auto& b) { return a.AccID < b.AccID; });
  EXPECT_EQ(got->at(0).SlinkID, 23);
  EXPECT_FLOAT_EQ(got->at(0).Charge, 1.5f);  // archive and live, not the charges archive
  EXPECT_FLOAT_EQ(got->at(0).ChargeWithTax, 1.75f);
  EXPECT_EQ(got->at(0).Bytes, 0);
  EXPECT_EQ(got->at(1).AccID, 12);
  EXPECT_EQ(got->at(1).SlinkID, 3);
}

// Both bounds are included here, the row at 201 is out, and the row with no IPv4 address (ipid 0)
// is left out. The signed and unsigned forms come back as the same dotted text and the same signed
// IPint.
TEST_F(TrafficTest, PerAddressRowsIncludeTheBoundsAndOnlyIPv4) {
  Traffic("ipt_a", 11, 23, 1, 100, 100, 1, 1, kAddressSigned);
  Traffic("discount_transactions_iptraffic_all", 11, 23, 3, 50, 200, 1, 1, kAddress);
  Traffic("discount_transactions_iptraffic_all", 11, 23, 3, 70, 150, 1, 1, 0, /*ip6low=*/5);
  Traffic("discount_transactions_iptraffic_all", 11, 23, 3, 70, 201, 1, 1, kAddress);
  auto got = db().GetUserTrafficStatIpGroup(*Customer(1, {11}), {100, 200});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  for (const auto& row : *got) {
    EXPECT_EQ(row.IPaddress, "192.168.1.1");
    EXPECT_EQ(row.IPint, kAddressSigned);
  }
  EXPECT_EQ(got->at(0).Bytes, 100);
  EXPECT_EQ(got->at(0).TclassName, "Web");
  EXPECT_EQ(got->at(1).TclassName, "Mail");
  EXPECT_EQ(mysqldb::Inet_ntoa(0x0A000001), "10.0.0.1");
}

// Each log archive is paired with the detail archive that has the same archiveId, whatever order
// they are listed in, and tel_l9, with no details, costs 0. A live call with two detail rows
// appears twice, once per cost. Both bounds are included.
TEST_F(UsageReportsTest, CallLogsArePairedWithTheDetailsOfTheirOwnArchive) {
  const std::string log = "tel_sessions_log", detail = "tel_sessions_detail";
  LocalArchive(1, 3, "tel_l7", log, 0, 1000, /*archiveId=*/7);
  LocalArchive(2, 3, "tel_l8", log, 0, 1000, 8);
  LocalArchive(3, 4, "tel_d8", detail, 0, 1000, 8);  // listed first
  LocalArchive(4, 4, "tel_d7", detail, 0, 1000, 7);
  LocalArchive(5, 3, "tel_l9", log, 0, 1000, 9);  // no details
  auto call = [&](const std::string& table, int64_t id, int64_t recv, const std::string& who) {
    tdb().Exec(fmt::format("INSERT INTO `{}` (id, account_id, recv_date, User_Name, zone_id, did) "
                           "VALUES ({}, 11, {}, '{}', 1, 5)",
                           table, id, recv, who));
  };
  auto cost = [&](const std::string& table, int64_t id, double c) {
    tdb().Exec(fmt::format("INSERT INTO `{}` (dhs_sess_id, sum_cost) VALUES ({}, {})", table, id, c));
  };
  call("tel_l7", 1, 150, "a7");
  cost("tel_d7", 1, 2.5);
  call("tel_l8", 1, 150, "a8");
  cost("tel_d8", 1, 99);
  call("tel_l9", 1, 150, "a9");
  call(log, 1, 100, "live");  // at the start: in
  cost(detail, 1, 0.5);
  cost(detail, 1, 0.25);
  call(log, 2, 200, "nodetail");  // at the end: in
  call(log, 3, 201, "late");

  auto got = db().GetTelephonyReports(*Customer(1, {11}), {100, 200});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  std::vector<std::pair<std::string, float>> calls;
  for (const auto& c : *got) calls.emplace_back(c.UserName, c.Cost);
  // The first three rows come in archive order. The live rows' order is not checked, so they are
  // sorted before the comparison.
  std::sort(calls.begin() + 3, calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, float>>{
                       {"a7", 2.5f}, {"a8", 99.0f}, {"a9", 0.0f}, {"live", 0.25f}, {"live", 0.5f}, {"nodetail", 0.0f}}));
  EXPECT_EQ(got->at(0).ZoneID, 1);
  EXPECT_EQ(got->at(0).DirID, 5);
}

}  // namespace
