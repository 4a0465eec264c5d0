// The JSON forms of the shared records, byte for byte as the customer API sends them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "domain/domain.h"

namespace {

// Builds a fresh writer for each call, so no state carries between cases. Every expected string
// ends in "\n", so the finished text must end with a newline after the single value.
template <class T>
std::string Json(const T& v) {
  common::json::Writer w;
  domain::WriteJson(w, v);
  return w.Finish();
}

// The EmptyList choice only changes how an empty vector is written: the cases expect "null" for
// Null and "[]" for Array. Non-empty lists come out as JSON arrays under either choice, as the
// tariff-offer and chat cases show.
template <class T>
std::string JsonList(const std::vector<T>& list, domain::EmptyList empty) {
  common::json::Writer w;
  domain::WriteJsonList(w, list, empty);
  return w.Finish();
}

// Sets four turbo fields (TurboID, TurboName, TurboCost, TurboIncomingRate) and leaves the other
// turbo fields unset. In the expected JSON those four appear as
// {"Int64"/"String"/"Float64":value,"Valid":true}, and the rest as a zero value with
// "Valid":false. The discount period fields are plain numbers and stay 0.
domain::Service TurboService() {
  domain::Service s;
  s.ID = 5;
  s.ServiceID = 12;
  s.Name = "Internet";
  s.TariffLinkID = 3;
  s.CostWithTaxes = 120.5;
  s.Cost = 100;
  s.PeriodicCostCoef = 1;
  s.TurboID = 7;
  // Expected as {"String":"Turbo","Valid":true}, the same wrapped shape as the numeric turbo
  // fields.
  s.TurboName = std::string("Turbo");
  s.TurboCost = 1.5;
  s.TurboIncomingRate = 20480;
  return s;
}

// Password is set here, but the expected JSON has no password key, so this case checks that it is
// left out. The one account nests TurboService and one Tariffv2, so its services array must match
// kTurboServiceJson byte for byte. Groups {3, 0} checks that a zero entry stays in the list.
domain::User ProfileUser() {
  domain::User u;
  u.ID = 42;
  u.BasicAccount = 100;
  u.Login = "ivan";
  u.Password = "secret";
  u.Full_name = "Ivan";
  u.IsActive = true;
  u.Balance = 10.25;
  u.Payment_in_month = 300;
  // The user's own tariffs use the short five-key form. The account's tariffs below are Tariffv2,
  // which adds comment and date keys.
  u.Tariffs = {{.ID = 9, .Name = "Home", .NextTariffName = "Home+", .TariffLinkID = 77, .AccountID = 100}};
  domain::Account a;
  a.ID = 100;
  a.Balance = 10.25;
  a.InternetStatus = 1;
  a.VatRate = 0.2;
  a.ExternalID = "ext-1";
  a.Services = {TurboService()};
  domain::Tariffv2 t;
  t.ID = 9;
  t.AccountID = 100;
  t.Name = "Home";
  t.NextTariffName = "Home+";
  t.TariffLinkID = 77;
  t.CurrentTariffComment = "a";
  t.CurrentTariffCreateDate = 1;
  t.NextTariffExpireDate = 6;
  a.Tariffs = {t};
  // Expected as "block_type":-1, so a negative value passes through unchanged while BlockID stays
  // 0.
  a.BlockType = -1;
  u.Accounts = {a};
  u.Groups = {3, 0};
  u.Encrypted = 1;
  u.Email = "i@example.org";
  u.HotspotLogin = "hs";
  return u;
}

// Has no trailing newline, so it can be spliced into the profile's services array. With "\n"
// appended, it is also the whole expected answer of the first case.
const std::string kTurboServiceJson =
    R"({"id":5,"service_id":12,"name":"Internet","tariff_link_id":3,"cost_with_taxes":120.5,)"
    R"("cost":100,"cost_coef":1,"discount_period_start":0,"discount_period_end":0,)"
    R"("turbo_id":{"Int64":7,"Valid":true},"turbo_name":{"String":"Turbo","Valid":true},)"
    R"("turbo_duration":{"Int64":0,"Valid":false},"turbo_link_setting_id":{"Int64":0,"Valid":false},)"
    R"("turbo_cost":{"Float64":1.5,"Valid":true},"turbo_incoming_limit":{"Int64":0,"Valid":false},)"
    R"("turbo_outgoing_limit":{"Int64":0,"Valid":false},"turbo_incoming_rate":{"Int64":20480,"Valid":true},)"
    R"("turbo_outgoing_rate":{"Int64":0,"Valid":false}})";

// json is deferred, so each record is built and written only when the test loop calls it. want is
// compared byte for byte, so key order, spacing and escaping all count.
struct Case {
  const char* name;
  std::function<std::string()> json;
  std::string want;
};

// The vector is a function-local static, built once on the first call. Each want lists keys in the
// order the writer emits them, so reordering a record's fields or renaming a key breaks its case.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"service with NULL and set turbo fields", [] { return Json(TurboService()); },
       kTurboServiceJson + "\n"},

      {"service whose turbo fields are all NULL", [] { return Json(domain::Service{.ID = 1, .Name = "TV"}); },
       R"({"id":1,"service_id":0,"name":"TV","tariff_link_id":0,"cost_with_taxes":0,"cost":0,)"
       R"("cost_coef":0,"discount_period_start":0,"discount_period_end":0,)"
       R"("turbo_id":{"Int64":0,"Valid":false},"turbo_name":{"String":"","Valid":false},)"
       R"("turbo_duration":{"Int64":0,"Valid":false},"turbo_link_setting_id":{"Int64":0,"Valid":false},)"
       R"("turbo_cost":{"Float64":0,"Valid":false},"turbo_incoming_limit":{"Int64":0,"Valid":false},)"
       R"("turbo_outgoing_limit":{"Int64":0,"Valid":false},"turbo_incoming_rate":{"Int64":0,"Valid":false},)"
       R"("turbo_outgoing_rate":{"Int64":0,"Valid":false}})"
       "\n"},

      // Nested: accounts carry services and tariffs; the password never goes out.
      {"profile with accounts, services, tariffs and groups", [] { return Json(ProfileUser()); },
       R"({"id":42,"basic_account":100,"login":"ivan","full_name":"Ivan","mobile_telephone":"",)"
       R"("actual_address":"","is_active":true,"balance":10.25,"credit":0,"payment_in_month":300,)"
       R"("tariffs":[{"id":9,"name":"Home","next_tariff_name":"Home+","tariff_link_id":77,"account_id":100}],)"
       R"("accounts":[{"id":100,"credit":0,"balance":10.25,"int_status":1,"vat_rate":0.2,"external_id":"ext-1",)"
       R"("services":[)" + kTurboServiceJson + R"(],)"
       R"("tariffs":[{"id":9,"account_id":100,"name":"Home","next_tariff_name":"Home+","tariff_link_id":77,)"
       R"("current_tariff_comment":"a","next_tariff_comment":"","current_tariff_create_date":1,)"
       R"("current_tariff_change_date":0,"current_tariff_expire_date":0,"next_tariff_create_date":0,)"
       R"("next_tariff_change_date":0,"next_tariff_expire_date":6}],"block_id":0,"block_type":-1}],)"
       R"("groups":[3,0],"encrypted":1,"email":"i@example.org","is_juridical":0,)"
       R"("is_send_keep_alive":false,"HotspotLogin":"hs"})"
       "\n"},

      // Lists the database returned empty are null, not [].
      {"profile without accounts, tariffs or groups", [] { return Json(domain::User{.ID = 7, .IsActive = true}); },
       R"({"id":7,"basic_account":0,"login":"","full_name":"","mobile_telephone":"","actual_address":"",)"
       R"("is_active":true,"balance":0,"credit":0,"payment_in_month":0,"tariffs":null,"accounts":null,)"
       R"("groups":null,"encrypted":0,"email":"","is_juridical":0,"is_send_keep_alive":false,"HotspotLogin":""})"
       "\n"},
      {"account whose services and tariffs are empty", [] { return Json(domain::Account{.ID = 3, .BlockID = 8, .BlockType = 2}); },
       R"({"id":3,"credit":0,"balance":0,"int_status":0,"vat_rate":0,"external_id":"","services":null,)"
       R"("tariffs":null,"block_id":8,"block_type":2})"
       "\n"},
      {"empty list answered as null", [] { return JsonList(std::vector<domain::Tarrif>{}, domain::EmptyList::Null); },
       "null\n"},
      {"empty list answered as []", [] { return JsonList(std::vector<domain::IPGroupLP>{}, domain::EmptyList::Array); },
       "[]\n"},
      {"tariff offers", [] {
         // The two offers differ only in group_id (3 and 0). Both entries are written in order
         // with the same id, and a zero group_id is still written as a number.
         return JsonList(std::vector<domain::Tarrif>{{1, "A", "c", "0", 3}, {1, "A", "c", "0", 0}},
                         domain::EmptyList::Null);
       },
       R"([{"id":1,"name":"A","comments":"c","cost":"0","group_id":3},)"
       R"({"id":1,"name":"A","comments":"c","cost":"0","group_id":0}])"
       "\n"},

      // 32-bit floats go out in their own shortest text, not the double's (0.1f is not 0.10000000149011612).
      {"traffic of one class", [] {
         // Bytes 5000000000 is above the 32-bit range and must come out whole. The floats 0.1f,
         // 1234.56f and 0.3f must come out as 0.1, 1234.56 and 0.3.
         return Json(domain::TrafficStat{.TclassName = "Internet", .DiscountDate = 1700000000, .AccID = 11,
                                         .Bytes = 5000000000, .BaseCost = 0.1f, .Charge = 1234.56f,
                                         .ChargeWithTax = 0.3f, .Tclass = 10});
       },
       R"({"TclassName":"Internet","DiscountDate":1700000000,"AccID":11,"Bytes":5000000000,)"
       R"("BaseCost":0.1,"Charge":1234.56,"ChargeWithTax":0.3,"Tclass":10})"
       "\n"},
      {"traffic of one address", [] {
         // The negative IPint is written as a signed number next to the text address. The keys
         // after IPaddress match the TrafficStat case, with every unset one written as 0 or "".
         return Json(domain::TrafficReportIPGrouped{.SlinkID = 23, .IPint = -1062731519, .IPaddress = "192.168.1.1",
                                                    .Charge = 2.2f});
       },
       R"({"SlinkID":23,"IPint":-1062731519,"IPaddress":"192.168.1.1","TclassName":"","DiscountDate":0,)"
       R"("AccID":0,"Bytes":0,"BaseCost":0,"Charge":2.2,"ChargeWithTax":0,"Tclass":0})"
       "\n"},
      {"traffic of one service link", [] { return Json(domain::TrafficStatGrouped{.SlinkID = 3, .AccID = 12, .ChargeWithTax = 7.7f}); },
       R"({"SlinkID":3,"DiscountDateDay":0,"TclassName":"","DiscountDate":0,"AccID":12,"Bytes":0,)"
       R"("BaseCost":0,"Charge":0,"ChargeWithTax":7.7,"Tclass":0})"
       "\n"},
      {"session above the signed 32-bit range", [] {
         return Json(domain::SessionStatistics{.ID = 1, .AccountID = 11, .LastUpdateDate = 4000000000u,
                                               .UserName = "u<1>", .AcctInputBytes = 2048,
                                               .AcctSessionTime = 18446744073709551615u, .AcctInputGigawords = 1,
                                               .InOutGbytes = "1.2/0.0", .TotalCost = 12.7f, .RecvDate = -5,
                                               .FramedIP = 167772161, .CallingStationID = "aa", .CalledStationID = "bb"});
       },
       R"({"id":1,"account_id":11,"last_update_date":4000000000,"User_Name":"u\u003c1\u003e",)"
       R"("Acct_Input_Octets":2048,"Acct_Output_Octets":0,"Acct_Session_Time":18446744073709551615,)"
       R"("Acct_Input_Gigawords":1,"Acct_Output_Gigawords":0,"in/out_gbytes":"1.2/0.0","Total_cost":12.7,)"
       R"("recv_date":-5,"framed_ip":167772161,"calling_station_id":"aa","called_station_id":"bb"})"
       "\n"},
      {"telephone call", [] {
         // Cost 0.1f must come out as 0.1, the same float rule as in the traffic cases.
         return Json(domain::TelephonyStat{.StartDate = 100, .SessionTime = 60, .CalledID = "200", .CallingID = "100",
                                           .UserName = "tel", .Status = 2, .Cost = 0.1f, .DisconnectCause = "16",
                                           .ZoneID = 4, .DirID = 5});
       },
       R"({"session_start_date":100,"session_time":60,"called_id":"200","calling_id":"100","user_name":"tel",)"
       R"("status_type":2,"cost":0.1,"disconnect_cause":"16","zone_id":4,"dir_id":5})"
       "\n"},
      {"payment line", [] { return Json(domain::Statistics{11, "Payment revoke", 1700000000, "+12.00"}); },
       R"({"account_id":11,"event_name":"Payment revoke","actual_date":1700000000,"payment_incurrency":"+12.00"})"
       "\n"},
      {"block", [] { return Json(domain::BlockStatistics{11, 2, 100, 200}); },
       R"({"account_id":11,"block_type":2,"start_date":100,"expire_date":200})"
       "\n"},

      // The answers the settings endpoints give when nothing applies.
      {"edit-profile settings, all zero", [] { return Json(domain::EditProfileSettings{}); },
       R"({"id":0,"group_id":0,"is_enabled":0,"available_fields":0})"
       "\n"},
      {"documents switches, all off", [] { return Json(domain::AllowedDocsResp{}); },
       R"({"id":0,"is_enabled":false,"available_docs":0,"is_userinfo_enabled":false})"
       "\n"},
      {"card activation switch, off", [] { return Json(domain::ActivatingCardSettings{}); },
       R"({"id":0,"group_id":0,"is_enabled":false})"
       "\n"},
      {"report switches", [] { return Json(domain::AllowedReportsResp{.GlobalEnabled = true, .IsEnaled = true, .AvailableReportsFlags = 5}); },
       R"({"id":0,"global_enabled":true,"is_enabled":true,"available_reports":5})"
       "\n"},
      {"promised payment settings", [] {
         // Positional initialisation: the values fill the fields in declaration order, and the
         // want pairs each with its key. For example, -100 lands in min_balance and 25.5 in cost.
         return Json(domain::PromisedPaymentsSettings{1, 0, 10, 1, 500, 3, 30, -100, 1, 50, 0, 77, 4, 25.5});
       },
       R"({"id":1,"group_id":0,"priority":10,"is_enabled":1,"max_value":500,"max_duration":3,)"
       R"("interval_duration":30,"min_balance":-100,"use_min_balance":1,"free_balance":50,)"
       R"("use_free_balance":0,"service_id":77,"flags":4,"cost":25.5})"
       "\n"},
      {"independently connectable service", [] {
         // The last value is a string, so cost is written as the JSON string "150.5", not as a
         // number.
         return Json(domain::IndependentConnectServices{4, "IPTV", 12, 0, 2, 3, 1, 0, 1, "150.5"});
       },
       R"({"id":4,"name":"IPTV","service_id":12,"tariff_id":0,"accounting_period_id":2,"group_id":3,)"
       R"("multiple_linking":1,"is_bonus_enabled":0,"is_can_be_disabled":1,"cost":"150.5"})"
       "\n"},
      {"captive-portal tariff", [] { return Json(domain::CaptivePortalClientTariff{6, "Day", 9, 2, 0, 49.9}); },
       R"({"cp_utariff_data_id":6,"name":"Day","tariff_id":9,"accounting_period_id":2,"group_id":0,"cost":49.9})"
       "\n"},
      {"queued notification", [] {
         return Json(domain::UserNotification{1, 42, true, 1700000000, 1700000060, false, 3, "Hi", "<b>x</b>",
                                              "Email;", 1, "h", "sms down;"});
       },
       R"({"Id":1,"user_id":42,"executed":true,"creation_timestamp":1700000000,"execution_timestamp":1700000060,)"
       R"("SendAtAppointedTime":false,"TemplateId":3,"subject":"Hi","message":"\u003cb\u003ex\u003c/b\u003e",)"
       R"("sending_method":"Email;","Retries":1,"Hash":"h","Error":"sms down;"})"
       "\n"},
      {"notification policy", [] {
         // appointed_time is written as a plain string, and balance_threshold keeps its negative
         // sign.
         return Json(domain::UserNotificationPolicy{42, true, false, true, true, "12:00:00", 3, -5});
       },
       R"({"user_id":42,"send_email":true,"send_sms":false,"send_push":true,"send_at_appointed_time":true,)"
       R"("appointed_time":"12:00:00","block_prediction_days":3,"balance_threshold":-5})"
       "\n"},
      {"chat history", [] {
         // Both messages share last_update 100 and must both be written, in the given order, with
         // their flags.
         return JsonList(std::vector<domain::ChatMessage>{{1, "hello", 100, false, false}, {2, "all", 100, true, true}},
                         domain::EmptyList::Array);
       },
       R"([{"id":1,"message":"hello","last_update":100,"is_admin_origin":false,"is_system":false},)"
       R"({"id":2,"message":"all","last_update":100,"is_admin_origin":true,"is_system":true}])"
       "\n"},
  };
  return cases;
}

// Runs every case in one test. SCOPED_TRACE names the failing case, and EXPECT_EQ lets the
// remaining cases still run after a mismatch.
TEST(DomainJson, RecordsAreWrittenByteForByte) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json(), c.want);
  }
}

}  // namespace
