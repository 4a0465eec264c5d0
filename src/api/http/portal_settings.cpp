// Portal settings for the logged-in customer: payment systems with their fees, the settings rows
// of the customer's groups, merged switches, stored values and the documents of the year.
#include "api/http/portal_settings.h"

#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.h"
#include "api/http/ownership.h"
#include "api/http/request_json.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/json.h"
#include "common/log.h"
#include "common/numbers.h"
#include "core/reads.h"
#include "core/settings.h"
#include "domain/json_list.h"

namespace http {

namespace {

constexpr std::string_view kSettingsFailed = "Error while getting settings";

// One payment system as offered to the customer.
struct ShortSettings {
  int64_t ID = 0;
  std::string Name;
  bool Enabled = false;
  bool IsRecurrentAvailable = false;
  float PaymentFee = 0;
};

void WriteJson(common::json::Writer& w, const ShortSettings& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("name").String(s.Name);
  w.Key("enabled").Bool(s.Enabled);
  w.Key("is_recurrent_available").Bool(s.IsRecurrentAvailable);
  w.Key("paymentFee").Float(s.PaymentFee);
  w.EndObject();
}

// The first row of the customer's groups (or of group 0), written as one object; [] when none
// applies; 400 `failure` (the read's own error when empty) when the rows cannot be read.
template <class T>
void FirstMatching(web::ResponseWriter& w, const domain::User& user, const db::Result<std::vector<T>>& rows,
                   std::string_view failure) {
  if (!rows) {
    common::SendBadRequest(w, failure.empty() ? std::string_view(rows.error().message) : failure);
    return;
  }
  for (const auto& row : *rows) {
    if (AppliesTo(row.GroupID, user)) {
      WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJson(j, row); });
      return;
    }
  }
  WriteJsonValue(w, [](common::json::Writer& j) { j.BeginArray().EndArray(); });
}

// A stored settings value as it stands, or "0" when it cannot be read.
void StoredValue(web::ResponseWriter& w, const char* name) {
  auto v = services.db->GetKelmSettings(name);
  w.Write(v ? *v : "0");
}

}  // namespace

// GET "/settings": per payment-system name, the enabled system a payment of this customer would
// use (one of the customer's groups before group 0), so the fee shown is the fee charged. Names
// come in the order of their first qualifying system in the list.
void GetPaymentSystemsSettings(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  const core::PaymentSystemListPtr all = core::GetAllPaymentSystems();
  std::vector<ShortSettings> out;
  for (const auto& ps : *all) {
    if (!core::FindIsEnabled(ps) || !AppliesTo(ps.GroupID, *session)) continue;
    bool listed = false;
    for (const auto& s : out) listed = listed || s.Name == ps.Name;
    if (listed) continue;
    const core::PaymentSystem used = core::GetPaymentSystem(*all, ps.Name, session->Groups);
    ShortSettings s{used.ID, used.Name, true, core::FindIsRecurrentAvailable(used), 0};
    if (auto fee = core::GetPaymentFee(used)) {
      s.PaymentFee = *fee;
    } else if (used.GroupID == 0) {
      common::log::Error("Get payment fee for payment system :", used.Name, " ,Error: ", fee.error());
    } else {
      common::log::Error(fee.error());
    }
    out.push_back(std::move(s));
  }
  WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJsonList(j, out, domain::EmptyList::Array); });
}

// GET "/switchtariffsettings": the core's rules of every group as they came; null when the core
// could not be asked.
void GetSwitchTariffSettings(web::ResponseWriter& w, web::Request& r) {
  auto rules = core::GetSwitchTariffSettings();
  WriteJsonValue(w, [&](common::json::Writer& j) {
    if (!rules) {
      j.Null();
      return;
    }
    j.List(*rules, [](common::json::Writer& jw, const core::SwitchTariffSetting& s) { core::WriteJson(jw, s); },
           false);
  });
}

void GetMoveFundsSettings(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  FirstMatching(w, *session, services.db->GetMoveFundsSettings(), kSettingsFailed);
}

void GetPromisedPaymentsSettings(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  FirstMatching(w, *session, services.db->GetPromisedPaymentsSettings(), kSettingsFailed);
}

void GetChatSettings(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  FirstMatching(w, *session, services.db->GetChatSettings(), "");
}

// GET "/is_allowed_edit_profile": the first settings row of the customer's groups while editing
// is switched on; the all-zero row otherwise.
void GetAllowEditProfileSettings(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  domain::EditProfileSettings answer;
  auto& db = *services.db;
  auto editable = db.GetKelmSettings("customer_portal_edit_profile");
  if (editable && *editable == "1") {
    if (auto rows = db.GetEditProfileSettings()) {
      for (const auto& row : *rows) {
        if (AppliesTo(row.GroupID, *session)) {
          answer = row;
          break;
        }
      }
    } else {
      common::log::Error("Error while fetching settings edit profile");
    }
  }
  WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJson(j, answer); });
}

// GET "/independent_connect_services": each row once for group 0 and once for every entry of
// the customer's groups that names it; null when none does.
void GetIndependentConnectServices(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  auto rows = services.db->GetIndependentConnectServices();
  if (!rows) {
    common::SendBadRequest(w, kSettingsFailed);
    return;
  }
  std::vector<domain::IndependentConnectServices> out;
  for (const auto& row : *rows) {
    if (row.GroupID == 0) out.push_back(row);
    for (int64_t g : session->Groups)
      if (g == row.GroupID) out.push_back(row);
  }
  WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJsonList(j, out); });
}

// GET "/voluntarysuspensionsettings?account_id=": the core's suspension rules and state of one of
// the customer's accounts.
void GetVoluntarySuspensionSettings(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  const std::string param = r.QueryValue("account_id");
  if (param.empty()) {
    common::SendBadRequest(w, "URL param account_id not found");
    return;
  }
  auto accountID = common::ParseInt64(param);
  if (!accountID) {
    common::SendBadRequest(w, common::GoSyntaxText("Atoi", param, accountID.error()));
    return;
  }
  if (!CheckOwnAccounts(w, *session, {*accountID})) return;
  auto settings = core::GetVoluntarySuspensionSettings(*accountID, session->ID);
  if (!settings) {
    common::SendBadRequest(w, settings.error());
    return;
  }
  WriteJsonValue(w, [&](common::json::Writer& j) { core::WriteJson(j, *settings); });
}

// GET "/allowed_reports": the report switches of the customer's groups under the global switch,
// which is on unless customer_portal_show_reports holds something other than "1".
void GetShowReportsSettings(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  auto& db = *services.db;
  auto global = db.GetKelmSettings("customer_portal_show_reports");
  domain::AllowedReportsResp answer;
  if (auto merged = db.GetReportSettings(GroupListText(*session))) answer = *merged;
  answer.ID = 0;
  answer.GlobalEnabled = !global || *global == "1";
  WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJson(j, answer); });
}

void GetShowDocsSettings(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  domain::AllowedDocsResp answer;
  if (auto merged = services.db->GetDocsSettings(GroupListText(*session))) answer = *merged;
  answer.ID = 0;
  WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJson(j, answer); });
}

void GetAllowedActivatingCard(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  domain::ActivatingCardSettings answer;
  if (auto merged = services.db->GetActivatingCardSettings(GroupListText(*session))) answer = *merged;
  answer.ID = 0;
  answer.GroupID = 0;
  WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJson(j, answer); });
}

void GetIsProhibitPenny(web::ResponseWriter& w, web::Request& r) { StoredValue(w, "customer_portal_no_penny"); }

void GetMinPayment(web::ResponseWriter& w, web::Request& r) { StoredValue(w, "customer_portal_min_payment"); }

std::pair<int64_t, int64_t> YearPeriod(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  std::tm start{};
  start.tm_year = local.tm_year;
  start.tm_mon = 0;
  start.tm_mday = 1;
  start.tm_isdst = -1;
  std::tm end = start;
  end.tm_mon = 11;
  end.tm_mday = 31;
  end.tm_hour = 23;
  end.tm_min = 59;
  end.tm_sec = 59;
  return {static_cast<int64_t>(std::mktime(&start)), static_cast<int64_t>(std::mktime(&end))};
}

// GET "/docs": invoices, invoices with VAT, acceptance certificates and detailed invoices of
// the current year, the whole of its last day included.
void GetUserDocs(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  const auto [start, end] = YearPeriod(std::time(nullptr));
  const std::pair<const char*, int64_t> kinds[] = {
      {"invoices", 1}, {"invoices_VAT", 2}, {"acceptances", 4}, {"invoices_detail", 7}};
  common::json::Writer j;
  j.BeginObject();
  for (const auto& [member, type] : kinds) {
    auto docs = core::GetInvoiceDocs({session->ID, type, start, end});
    j.Key(member);
    if (!docs) {
      j.Null();
      continue;
    }
    j.List(*docs, [](common::json::Writer& jw, const core::InvDocsResponse& d) { core::WriteJson(jw, d); }, false);
  }
  j.EndObject();
  w.Write(j.Finish());
}

void GetIsEnabled24TV(web::ResponseWriter& w, web::Request& r) {
  auto enabled = services.db->GetKelmSettings("24tv_is_enabled");
  WriteJsonValue(w, [&](common::json::Writer& j) { j.Bool(enabled && *enabled == "1"); });
}

}  // namespace http
