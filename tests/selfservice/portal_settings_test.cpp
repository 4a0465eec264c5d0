// Portal settings for the customer: group-bound rows, merged switches, stored values, payment
// systems and the documents of the year.
#include <gtest/gtest.h>

#include <ctime>

#include "api/http/portal_settings.h"
#include "login/fixture.h"
#include "selfservice/fixture.h"
#include "support/payment_systems.h"

namespace {

using namespace selfservice;

// Customer 10 is in group 3, linked twice, and customer 20 in group 4. The cases read rows for
// these groups and for group 0.
class PortalSettingsTest : public SelfServiceTest {
 protected:
  void SetUp() override {
    SelfServiceTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(10, {{100}}, {3, 3});  // group 3 linked twice
    AddCustomer(20, {{200}}, {4});
  }
  void TearDown() override {
    // Clears the payment systems a test set, so the next test starts without them.
    support::SetSystems({});
    SelfServiceTest::TearDown();
  }
};

// Each case: the rows in place, the customer, the handler and the whole answer.
TEST_F(PortalSettingsTest, SettingsAnswersFollowTheRowsOfTheCustomersGroups) {
  // Customer 10 (group 3) gets row 2 rather than the group 0 row 1. Customer 20's group 4 row 3 is
  // disabled, so it falls back to row 1. With no rows the answer is an empty array.
  const std::string movefunds = "INSERT INTO funds_flow_settings (id, group_id, priority, is_enabled) VALUES "
                                "(1, 0, 5, 1), (2, 3, 10, 1), (3, 4, 20, 0)";
  // Only group 3 has a row, so customer 20 in group 4 gets an empty array.
  const std::string promised = "INSERT INTO promised_payment_settings (id, group_id, priority, is_enabled, max_value, "
                               "service_id) VALUES (1, 3, 10, 1, 500, 9)";
  // Customer 10 gets TV twice because group 3 is linked twice, IP once from group 0, and the
  // disabled row 3 not at all. For a customer with no match the answer is null, not an empty
  // array.
  const std::string services = "INSERT INTO independent_connect_services (id, name, group_id, is_enabled) VALUES "
                               "(1, 'TV', 3, 1), (2, 'IP', 0, 1), (3, 'Old', 3, 0)";
  // Chat picks group 4's row 4 over group 0's row 5. Edit profile answers a zero object while its
  // switch is absent, even with a row in place; with the switch on it gives group 4's row 7 over
  // group 0's row 8.
  struct Case {
    // Docs: the disabled group 0 row still sets is_userinfo_enabled, but only the enabled group 4
    // row's available_docs, 3, is shown. The activating card answer keeps id and group_id at 0 and
    // is enabled only for a customer whose group has a row.
    const char* what;
    // Run in order after every settings table is emptied; an empty list leaves them all empty.
    std::vector<std::string> rows;
    int64_t uid;
    Handler handler;
    // Compared byte for byte. Reports OR together the enabled rows of the customer's groups and
    // group 0: 5 | 2 = 7 for customer 10. Group 4's 64 and the row with is_enabled 2 are left out.
    // An absent switch counts as on, while "0" and "yes" both turn it off.
    std::string answer;
    // Every case answers 200. Plain values such as the no-penny flag and the minimum payment come
    // back without a trailing newline; the JSON ones end with one.
    int status = 200;
  } cases[] = {
      {"move funds: own group by priority", {movefunds}, 10, http::GetMoveFundsSettings,
       "{\"id\":2,\"group_id\":3,\"priority\":10}\n"},
      {"move funds: group 0 for others", {movefunds}, 20, http::GetMoveFundsSettings,
       "{\"id\":1,\"group_id\":0,\"priority\":5}\n"},
      {"move funds: none", {}, 20, http::GetMoveFundsSettings, "[]\n"},
      {"promised payment", {promised}, 10, http::GetPromisedPaymentsSettings,
       "{\"id\":1,\"group_id\":3,\"priority\":10,\"is_enabled\":1,\"max_value\":500,\"max_duration\":0,"
       "\"interval_duration\":0,\"min_balance\":0,\"use_min_balance\":0,\"free_balance\":0,\"use_free_balance\":0,"
       "\"service_id\":9,\"flags\":0,\"cost\":0}\n"},
      {"promised payment: none", {promised}, 20, http::GetPromisedPaymentsSettings, "[]\n"},
      {"chat", {"INSERT INTO tech_support_chat_settings (id, group_id, is_enabled) VALUES (4, 4, 1), (5, 0, 1)"}, 20,
       http::GetChatSettings, "{\"id\":4,\"group_id\":4,\"is_enabled\":1}\n"},
      {"services: each group entry adds the row", {services}, 10, http::GetIndependentConnectServices,
       "[{\"id\":1,\"name\":\"TV\",\"service_id\":0,\"tariff_id\":0,\"accounting_period_id\":0,\"group_id\":3,"
       "\"multiple_linking\":0,\"is_bonus_enabled\":0,\"is_can_be_disabled\":0,\"cost\":\"0\"},"
       "{\"id\":1,\"name\":\"TV\",\"service_id\":0,\"tariff_id\":0,\"accounting_period_id\":0,\"group_id\":3,"
       "\"multiple_linking\":0,\"is_bonus_enabled\":0,\"is_can_be_disabled\":0,\"cost\":\"0\"},"
       "{\"id\":2,\"name\":\"IP\",\"service_id\":0,\"tariff_id\":0,\"accounting_period_id\":0,\"group_id\":0,"
       "\"multiple_linking\":0,\"is_bonus_enabled\":0,\"is_can_be_disabled\":0,\"cost\":\"0\"}]\n"},
      {"services: none", {"INSERT INTO independent_connect_services (group_id, is_enabled) VALUES (3, 1)"}, 20,
       http::GetIndependentConnectServices, "null\n"},
      {"edit profile: switch absent", {"INSERT INTO edit_profile_settings (group_id, is_enabled, available_fields) "
                                       "VALUES (0, 1, 15)"},
       10, http::GetAllowEditProfileSettings, "{\"id\":0,\"group_id\":0,\"is_enabled\":0,\"available_fields\":0}\n"},
      {"edit profile: on",
       {"INSERT INTO kelm5_settings (variable, value) VALUES ('customer_portal_edit_profile', '1')",
        "INSERT INTO edit_profile_settings (id, group_id, is_enabled, available_fields) VALUES (7, 4, 1, 6), "
        "(8, 0, 1, 15)"},
       20, http::GetAllowEditProfileSettings, "{\"id\":7,\"group_id\":4,\"is_enabled\":1,\"available_fields\":6}\n"},
      {"reports: switch absent is on",
       {"INSERT INTO available_reports_settings (group_id, is_enabled, available_reports) VALUES (3, 1, 5), "
        "(0, 1, 2), (4, 1, 64), (3, 2, 8)"},
       10, http::GetShowReportsSettings,
       "{\"id\":0,\"global_enabled\":true,\"is_enabled\":true,\"available_reports\":7}\n"},
      {"reports: switch 0", {"INSERT INTO kelm5_settings (variable, value) VALUES ('customer_portal_show_reports', '0')"},
       10, http::GetShowReportsSettings,
       "{\"id\":0,\"global_enabled\":false,\"is_enabled\":false,\"available_reports\":0}\n"},
      {"reports: switch yes", {"INSERT INTO kelm5_settings (variable, value) VALUES ('customer_portal_show_reports', "
                               "'yes')"},
       10, http::GetShowReportsSettings,
       "{\"id\":0,\"global_enabled\":false,\"is_enabled\":false,\"available_reports\":0}\n"},
      {"docs", {"INSERT INTO available_docs_settings (group_id, is_enabled, available_docs, is_userinfo_enabled) "
                "VALUES (0, 0, 4, 1), (4, 1, 3, 0)"},
       20, http::GetShowDocsSettings,
       "{\"id\":0,\"is_enabled\":true,\"available_docs\":3,\"is_userinfo_enabled\":true}\n"},
      {"activating card", {"INSERT INTO available_activating_card (group_id, is_enabled) VALUES (3, 1)"}, 10,
       http::GetAllowedActivatingCard, "{\"id\":0,\"group_id\":0,\"is_enabled\":true}\n"},
      {"activating card: other group", {"INSERT INTO available_activating_card (group_id, is_enabled) VALUES (3, 1)"},
       20, http::GetAllowedActivatingCard, "{\"id\":0,\"group_id\":0,\"is_enabled\":false}\n"},
      {"no penny: absent", {}, 10, http::GetIsProhibitPenny, "0"},
      {"no penny: stored", {"INSERT INTO kelm5_settings (variable, value) VALUES ('customer_portal_no_penny', '1')"},
       10, http::GetIsProhibitPenny, "1"},
      {"min payment", {"INSERT INTO kelm5_settings (variable, value) VALUES ('customer_portal_min_payment', '50.5')"},
       10, http::GetMinPayment, "50.5"},
      {"24tv: 1", {"INSERT INTO kelm5_settings (variable, value) VALUES ('24tv_is_enabled', '1')"}, 10,
       http::GetIsEnabled24TV, "true\n"},
      {"24tv: the word true", {"INSERT INTO kelm5_settings (variable, value) VALUES ('24tv_is_enabled', 'true')"}, 10,
       http::GetIsEnabled24TV, "false\n"},
  };
  // For the stored flags, "1" reads as on and the word "true" as off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied per case so rows of one case never reach the next.
    tdb().Truncate({"kelm5_settings", "funds_flow_settings", "promised_payment_settings", "independent_connect_services",
                    "tech_support_chat_settings", "edit_profile_settings", "available_reports_settings",
                    "available_docs_settings", "available_activating_card"});
    for (const auto& sql : c.rows) tdb().Exec(sql);
    auto w = Call(c.handler, Session(c.uid), "/customer_api/auth/x");
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.answer);
    EXPECT_FALSE(w.Header().Has("Content-Type"));
  }
}

// A settings table that cannot be read: the first-match handlers answer 400.
TEST_F(PortalSettingsTest, UnreadableSettingsTablesAnswer400) {
  // Both tables are renamed so their queries fail. They are renamed back before any check, so
  // later tests find them.
  tdb().Exec("ALTER TABLE funds_flow_settings RENAME TO funds_flow_settings_gone");
  tdb().Exec("ALTER TABLE tech_support_chat_settings RENAME TO tech_support_chat_settings_gone");
  auto moveFunds = Call(http::GetMoveFundsSettings, Session(10), "/x");
  auto chat = Call(http::GetChatSettings, Session(10), "/x");
  tdb().Exec("ALTER TABLE funds_flow_settings_gone RENAME TO funds_flow_settings");
  tdb().Exec("ALTER TABLE tech_support_chat_settings_gone RENAME TO tech_support_chat_settings");
  // Move funds answers a fixed message, while the chat answer carries the database error, which
  // names the table.
  EXPECT_EQ(moveFunds.Status(), 400);
  EXPECT_EQ(moveFunds.Body(), Err("Error while getting settings"));
  EXPECT_EQ(chat.Status(), 400);
  EXPECT_NE(chat.Body().find("tech_support_chat_settings"), std::string::npos) << chat.Body();
}

// Per name, the system a payment of this customer would use: its id and fee are shown.
TEST_F(PortalSettingsTest, PaymentSystemsShowTheRecordAPaymentUses) {
  using support::System;
  // The third argument of System is the id in the answer and the fourth the group the record is
  // for. The record whose last argument is "no" never appears.
  support::SetSystems({
      System("Tinkoff", {{"Payment fees(Percent)", "2.5"}}, 1, 0),
      System("Sberbank", {{"Payment fees(Percent)", "1"}, {"Is recurrent available", "yes"}}, 2, 0),
      System("Tinkoff", {{"Payment fees(Percent)", "3.3"}, {"Is recurrent available", "yes"}}, 3, 3),
      System("Sberbank", {{"Payment fees(Percent)", "9"}}, 4, 0),
      System("Off", {{"Payment fees(Percent)", "1"}}, 5, 0, "no"),
      System("Other group", {}, 6, 4),
      System("NoFee", {}, 7, 0),
  });
  // Captures the log so the error for the record without a fee can be counted.
  apitest::LogCapture log;
  auto w = Call(http::GetPaymentSystemsSettings, Session(10), "/customer_api/auth/settings");
  // For customer 10, the group 3 record id 3 wins over the group 0 record id 1 of the same name.
  // Of two group 0 records sharing a name, id 2 is chosen over id 4. Names keep the order of their
  // first record, and a record without a fee shows 0 after logging the error once.
  EXPECT_EQ(w.Body(),
            "[{\"id\":3,\"name\":\"Tinkoff\",\"enabled\":true,\"is_recurrent_available\":true,\"paymentFee\":3.3},"
            "{\"id\":2,\"name\":\"Sberbank\",\"enabled\":true,\"is_recurrent_available\":true,\"paymentFee\":1},"
            "{\"id\":7,\"name\":\"NoFee\",\"enabled\":true,\"is_recurrent_available\":false,\"paymentFee\":0}]\n");
  EXPECT_EQ(log.With("Get payment fee for payment system :NoFee ,Error: ").size(), 1u);

  // Customer 20, in group 4, gets the group 0 record id 1 of that name and the group 4 record id
  // 6.
  auto other = Call(http::GetPaymentSystemsSettings, Session(20), "/x");
  EXPECT_NE(other.Body().find("{\"id\":1,\"name\":\"Tinkoff\""), std::string::npos) << other.Body();
  EXPECT_NE(other.Body().find("{\"id\":6,\"name\":\"Other group\""), std::string::npos) << other.Body();

  // With only the disabled record left, the answer is an empty array, not null.
  support::SetSystems({System("Off", {}, 5, 0, "no")});
  EXPECT_EQ(Call(http::GetPaymentSystemsSettings, Session(10), "/x").Body(), "[]\n");
}

TEST_F(PortalSettingsTest, DocumentsCoverTheWholeYear) {
  // Periods are computed in this zone for the test's run, so the expected seconds match the local
  // year.
  logintest::ZoneScope zone("Europe/Moscow");
  // 15 June 2026 12:00 local; the year runs from 2025-12-31T21:00:00Z to 2026-12-31T20:59:59Z.
  auto [start, end] = http::YearPeriod(1781514000);
  EXPECT_EQ(start, 1767214800);
  EXPECT_EQ(end, 1798750799);
  // The first and the last second of a year belong to it.
  EXPECT_EQ(http::YearPeriod(start).first, start);
  EXPECT_EQ(http::YearPeriod(end).second, end);

  // The fake core answers a failure for type 2, null for type 4, and otherwise a one-element list
  // whose id is the type.
  core_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
    const std::string type = r.QueryValue("type");
    if (type == "2") w.WriteHeader(500);
    else if (type == "4") w.Write("null");
    else w.Write(R"([{"id":)" + type + R"(,"total_sum":0.1}])");
  });
  auto w = Call(http::GetUserDocs, Session(10), "/customer_api/auth/docs");
  // A failed read does not fail the answer; it still comes back 200.
  EXPECT_EQ(w.Status(), 200);
  // The expected document as the handler writes it: every member at its zero value except id and
  // total_sum from the core.
  auto doc = [](const char* id) {
    return std::string("[{\"uid\":0,\"alt_id\":0,\"account_id\":0,\"expire_date\":0,\"ext_num\":0,\"full_name\":\"\","
                       "\"id\":") + id + ",\"invoice_date\":0,\"is_odt_mailed\":false,\"is_payed\":false,"
                       "\"is_pdf_mailed\":false,\"is_printed\":false,\"kpp\":\"\",\"odt_created\":false,"
                       "\"odt_modified\":false,\"odt_status\":0,\"payment_transaction_id\":0,\"pdf_created\":false,"
                       "\"pdf_modified\":false,\"pdf_status\":0,\"tax\":\"\",\"total_sum\":0.1,"
                       "\"total_sum_with_tax\":0,\"total_tax\":0}]";
  };
  // Type 1 fills invoices and type 7 invoices_detail. The failed type 2 gives an empty array, and
  // type 4's null stays null.
  EXPECT_EQ(w.Body(), "{\"invoices\":" + doc("1") + ",\"invoices_VAT\":[],\"acceptances\":null,\"invoices_detail\":" +
                          doc("7") + "}\n");
  auto asked = core_.requests();
  ASSERT_EQ(asked.size(), 4u);
  // The handler asks for the year that contains the current time, so the expected bounds are
  // derived the same way.
  auto now = http::YearPeriod(std::time(nullptr));
  const char* types[] = {"1", "2", "4", "7"};
  // The four requests go out in type order, with limit, download, account and group at 0 and the
  // customer's user id.
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(asked[i].target, "/reports/invoices_doc_list?limit=0&download=0&account_id=0&group_id=0&user_id=10&type=" +
                                   std::string(types[i]) + "&start=" + std::to_string(now.first) +
                                   "&end=" + std::to_string(now.second));
}

TEST_F(PortalSettingsTest, CoreReadsPassedOnOrRefused) {
  // The core's rule is passed on, with every member the core left out written at its zero value.
  core_.Enqueue(Reply::Json(R"([{"id":1,"group_id":9,"data":[{"tariff_id":5,"tariff_name":"X"}]}])"));
  auto rules = Call(http::GetSwitchTariffSettings, Session(10), "/x");
  EXPECT_EQ(rules.Body(),
            "[{\"id\":1,\"group_id\":9,\"priority\":0,\"is_enabled\":0,\"instant_change\":false,"
            "\"instant_change_count\":0,\"data\":[{\"tariff_id\":5,\"min_balance\":0,\"use_min_balance\":0,"
            "\"free_balance\":0,\"use_free_balance\":0,\"service_id\":0,\"tariff_name\":\"X\"}]}]\n");
  // An empty list stays an empty array, while a core failure turns into null.
  core_.Enqueue(Reply::Json("[]"));
  EXPECT_EQ(Call(http::GetSwitchTariffSettings, Session(10), "/x").Body(), "[]\n");
  core_.Enqueue(Reply::Html500());
  EXPECT_EQ(Call(http::GetSwitchTariffSettings, Session(10), "/x").Body(), "null\n");

  struct Case {
    std::string query;
    // nullopt: the handler must refuse before asking the core.
    std::optional<Reply> core;
    int status;
    // The strconv text is escaped inside the JSON error, and a core refusal becomes the fixed "not
    // loaded" message.
    std::string body;
  } cases[] = {
      {"", std::nullopt, 400, Err("URL param account_id not found")},
      {"?account_id=", std::nullopt, 400, Err("URL param account_id not found")},
      {"?account_id=x1", std::nullopt, 400, Err("strconv.Atoi: parsing \\\"x1\\\": invalid syntax")},
      {"?account_id=100", Reply::Json(R"({"Error":"no"})", 400), 400, Err("voluntary suspension settings not loaded")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    core_.ClearRequests();
    if (c.core) core_.Enqueue(*c.core);
    auto w = Call(http::GetVoluntarySuspensionSettings, Session(10), "/x" + c.query);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    // Only the case that gets past parameter parsing reaches the core.
    EXPECT_EQ(core_.count(), c.core ? 1u : 0u);
  }
  core_.Enqueue(Reply::Json(R"({"id":3,"is_blocked":true,"can_block":true})"));
  auto ok = Call(http::GetVoluntarySuspensionSettings, Session(10), "/x?account_id=100");
  EXPECT_EQ(ok.Status(), 200);
  // The handler adds the customer's user_id after the account_id it was given.
  EXPECT_EQ(core_.last().target, "/customer/voluntary_blocking?account_id=100&user_id=10");
  // can_unblock, absent from the core's reply, is written as false between the two members the
  // core sent.
  EXPECT_NE(ok.Body().find("\"is_blocked\":true,\"can_unblock\":false,\"can_block\":true"), std::string::npos);
}

}  // namespace
