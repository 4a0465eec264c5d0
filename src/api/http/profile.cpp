// The customer's profile, service links, contracts and documents, the required payment, the
// services connected alone, and the 24TV subscriptions.
#include "api/http/profile.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.h"
#include "api/http/ownership.h"
#include "api/http/settings.h"
#include "api/websocket/chat.h"
#include "api/http/request_json.h"
#include "common/common.h"
#include "web/escape.h"
#include "web/request_helpers.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "common/numbers.h"
#include "common/phone.h"
#include "core/reads.h"
#include "core/services.h"
#include "domain/json_list.h"
#include "notifications/smtp.h"
#include "web/http_client.h"

namespace http {

namespace {

// Editable-field bits of the profile settings.
constexpr int64_t kFieldPassword = 1;
constexpr int64_t kFieldFullName = 2;
constexpr int64_t kFieldEmail = 4;
constexpr int64_t kFieldMobileTelephone = 8;

constexpr std::string_view kEditNotAllowed = "Edit profile not allowed";
constexpr std::string_view kMissedParam = "Check Url Param, one of then is missed";
constexpr std::string_view kPasswordUnreadable = "Stored password cannot be read, profile not changed";
constexpr std::string_view kNotOnePhone = "mobile_telephone must be one phone number";
constexpr std::string_view kNotOneMail = "email must be one e-mail address";

// A query value read as a decimal integer; absent or not a number reads as 0.
int64_t QueryInt(const web::Request& r, std::string_view name) {
  auto v = common::ParseInt64(r.QueryValue(name));
  return v ? *v : 0;
}

// Files from the core carry no type of their own: the type is told from the first bytes, as a
// browser would, so that a document is not offered as text.
void SetFileType(web::ResponseWriter& w, std::string_view data) {
  if (data.empty()) return;
  if (data.starts_with("%PDF-")) {
    w.Header().Set("Content-Type", "application/pdf");
    return;
  }
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) {
    w.Header().Set("Content-Type", "application/zip");
    return;
  }
  for (unsigned char c : data.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      w.Header().Set("Content-Type", "application/octet-stream");
      return;
    }
  }
}

void WriteFile(web::ResponseWriter& w, const std::string& data) {
  SetFileType(w, data);
  w.WriteHeader(200);
  w.Write(data);
}

// A text member that counts as supplied when present, even empty; null counts as absent.
struct OptionalText {
  std::optional<std::string> value;
};

std::expected<void, std::string> ReadOptionalText(const boost::json::object& o, std::string_view name,
                                                  OptionalText& out) {
  const boost::json::value* v = common::json::Member(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return std::unexpected("json: cannot unmarshal " + std::string(boost::json::to_string(v->kind())) +
                           " into field " + std::string(name) + " of type string");
  out.value = std::string(v->get_string());
  return {};
}

struct ProfileChange {
  OptionalText FullName, Email, MobileTelephone, Password;
};

std::expected<ProfileChange, std::string> ParseProfileChange(std::string_view body) {
  auto obj = DecodeObject(body, "a profile change");
  if (!obj) return std::unexpected(obj.error());
  ProfileChange c;
  for (auto [name, field] : {std::pair{"full_name", &c.FullName}, std::pair{"email", &c.Email},
                             std::pair{"mobile_telephone", &c.MobileTelephone}, std::pair{"password", &c.Password}}) {
    if (auto ok = ReadOptionalText(*obj, name, *field); !ok) return std::unexpected(ok.error());
  }
  return c;
}

// The stored value, replaced by the request's when the field may be edited and was supplied.
void Apply(std::string& stored, const OptionalText& requested, int64_t allowed, int64_t bit) {
  if ((allowed & bit) != 0 && requested.value) stored = *requested.value;
}

// Why a supplied field that would be changed is refused: a mobile number that is not one number,
// an e-mail that is not one address; nothing when both may go to the core.
std::optional<std::string_view> UnsentRecipient(const ProfileChange& c, int64_t allowed) {
  auto changed = [&](const OptionalText& field, int64_t bit) -> const std::string* {
    return (allowed & bit) != 0 && field.value && !field.value->empty() ? &*field.value : nullptr;
  };
  if (const auto* phone = changed(c.MobileTelephone, kFieldMobileTelephone); phone && !common::IsPhone(*phone))
    return kNotOnePhone;
  if (const auto* mail = changed(c.Email, kFieldEmail); mail && !notifications::IsMailAddress(*mail))
    return kNotOneMail;
  return std::nullopt;
}

struct IndependentConnection {
  int64_t AccountID = 0;
  int64_t SettingID = 0;
  int64_t IsUseBonus = 0;
};

}  // namespace

std::string TV24ApiURL() { return settings.tv24ApiURL; }

// GET "/profile": the customer with the totals of every account, without the password.
void GetProfile(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  auto& db = *services.db;
  auto user = db.FindUserViaID(session->ID);
  if (!user) {
    common::log::Info(user.error().message);
    return;
  }
  // A deleted account still linked is left out rather than emptying the whole profile.
  auto accounts = db.FindLiveUserAccounts(session->ID);
  if (!accounts) {
    common::log::Info(accounts.error().message);
    return;
  }
  auto tariffs = db.FindUserTarrifsViaUserID(session->ID);

  double balance = 0, credit = 0, perMonth = 0;
  bool active = true;
  for (auto& acc : *accounts) {
    if (auto s = db.FindServicesViaAccountID(acc.ID)) acc.Services = std::move(*s);
    if (auto t = db.FindUserTarrifsViaAccID(acc.ID)) acc.Tariffs = std::move(*t);
    balance += acc.Balance;
    credit += acc.Credit;
    for (const auto& s : acc.Services) perMonth += s.Cost * s.PeriodicCostCoef;
    if (acc.InternetStatus != 1) active = false;
  }
  user->Accounts = std::move(*accounts);
  user->Balance = common::money::FloorToHundredths(balance);
  user->Credit = common::money::FloorToHundredths(credit);
  user->Payment_in_month = common::money::FloorToHundredths(perMonth);
  if (tariffs) user->Tariffs = std::move(*tariffs);
  user->IsActive = active;
  user->IsSendKeepAlive = session->IsSendKeepAlive;

  w.Header().Set("Content-Type", "application/json");
  WriteJsonValue(w, [&](common::json::Writer& j) { domain::WriteJson(j, *user); });
}

// PUT "/profile": the fields the settings allow, changed by the core.
void PutProfile(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto session = SessionUser(r);
  if (!session) return;
  auto& db = *services.db;
  auto editable = db.GetKelmSettings("customer_portal_edit_profile");
  if (!editable) {
    common::SendBadRequest(w, editable.error().message);
    return;
  }
  if (*editable != "1") {
    common::SendBadRequest(w, kEditNotAllowed);
    return;
  }
  auto settings = db.GetEditProfileSettings();
  if (!settings) {
    common::log::Error("Error while fetching settings edit profile");
    common::SendBadRequest(w, "Error while fetching settings edit profile");
    return;
  }
  int64_t allowed = 0;
  for (const auto& s : *settings) {
    if (AppliesTo(s.GroupID, *session)) {
      allowed = s.AvailableFields;
      break;
    }
  }
  if (allowed == 0) {
    common::log::Error("Edit profile setting does not have available fields");
    common::SendBadRequest(w, kEditNotAllowed);
    return;
  }
  auto change = ParseProfileChange(r.Body());
  if (!change) {
    common::log::Error(change.error());
    return;
  }
  // Notifications go to these: a list in either would send them to others. Empty clears it.
  if (auto refusal = UnsentRecipient(*change, allowed)) {
    common::SendBadRequest(w, *refusal);
    return;
  }
  auto stored = db.FindUserViaID(session->ID);
  if (!stored) {
    common::log::Error(stored.error().message);
    return;
  }
  core::UserProfile profile{session->ID, stored->Full_name, stored->Email, stored->MobileTelephone,
                            stored->Password};
  Apply(profile.FullName, change->FullName, allowed, kFieldFullName);
  Apply(profile.Email, change->Email, allowed, kFieldEmail);
  Apply(profile.MobileTelephone, change->MobileTelephone, allowed, kFieldMobileTelephone);
  Apply(profile.Password, change->Password, allowed, kFieldPassword);
  const bool newPassword = (allowed & kFieldPassword) != 0 && change->Password.value;
  // The core takes the whole profile: a stored password that could not be decrypted reads as
  // empty, and sending it back would blank the customer's password.
  if (!newPassword && stored->Encrypted == 1 && stored->Password.empty()) {
    common::log::Error("Profile not changed, the stored password cannot be decrypted, user_id: ", session->ID);
    common::SendBadRequest(w, kPasswordUnreadable);
    return;
  }
  auto res = core::EditProfile(profile);
  if (!res.ok) {
    common::SendBadRequest(w, res.message);
    return;
  }
  // A session taken over before the change must not outlive it; the one that changed it stays.
  if (newPassword && profile.Password != stored->Password)
    websocket::CloseSessionSockets(EndOtherSessions(session->ID, SessionID(r)));
  WriteOK(w);
}

// GET "/services": every service link of the customer.
void GetServices(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  auto list = services.db->FindServicesViaUserID(session->ID);
  w.Header().Set("Content-Type", "application/json");
  WriteJsonValue(w, [&](common::json::Writer& j) {
    domain::WriteJsonList(j, list ? *list : std::vector<domain::Service>{});
  });
}

// GET "/contracts": the customer's contracts as the core lists them.
void GetContracts(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  auto res = core::GetContracts(std::to_string(session->ID));
  if (!res.ok) {
    w.WriteHeader(400);
    w.Write("[]\n");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  WriteJsonValue(w, [&](common::json::Writer& j) {
    if (!res.contracts) {
      j.Null();
      return;
    }
    domain::WriteJsonList(j, *res.contracts, domain::EmptyList::Array);
  });
}

// GET "/requiredpayment?account_id=": what one of the customer's accounts must pay, rounded up
// to hundredths.
void GetRequiredPayment(web::ResponseWriter& w, web::Request& r) {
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
  const double required = common::money::CeilToHundredths(core::GetRequiredPaymentForAccount(*accountID));
  WriteJsonValue(w, [&](common::json::Writer& j) {
    j.BeginObject().Key("required_payment").Double(required).EndObject();
  });
}

// POST "/sir_connect_service": the socially significant resources service on the basic account.
void PostSIRConnectService(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto session = SessionUser(r);
  if (!session) return;
  auto res = core::ConnectSIRService(session->BasicAccount);
  if (!res) {
    common::log::Error("Failed activate socially significant resources service: ", res.error());
    common::SendBadRequest(w, "Failed activate socially significant resources service");
    return;
  }
  WriteOK(w);
}

// GET "/is_allowed_sir_connect_service": "1" when the service is on and not yet linked.
void GetSIRConnectService(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  auto answer = [&]() -> std::string_view {
    auto& db = *services.db;
    auto enabled = db.GetKelmSettings("sir_is_enabled");
    if (!enabled || *enabled == "0") return "0";
    auto idText = db.GetKelmSettings("sir_service_id");
    if (!idText) return "0";
    auto serviceID = common::ParseInt64(*idText);
    if (!serviceID) return "0";
    auto linked = db.FindSIRServiceViaUserID(*serviceID, session->ID);
    if (!linked || *linked) return "0";
    return "1";
  }();
  w.Write(answer);
}

// POST "/independent_connect_services": connects an offered service or tariff on one of the
// customer's accounts.
void PostIndependentConnectServices(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto session = SessionUser(r);
  if (!session) return;
  auto req = DecodeBody<IndependentConnection>(r.Body(), [](common::json::ObjectReader& j, IndependentConnection& c) {
    j.Field("account_id", c.AccountID).Field("setting_id", c.SettingID).Field("is_use_bonus", c.IsUseBonus);
  });
  if (!req) {
    common::log::Error(req.error());
    return;
  }
  if (!CheckOwnAccounts(w, *session, {req->AccountID})) return;
  auto entry = services.db->GetIndependentConnectService(req->SettingID);
  if (!entry) {
    common::log::Error(entry.error().message);
    return;
  }
  core::CoreResult result{false, "Setting is incorrect"};
  if (entry->ServiceID > 0)
    result = core::ConnectService({req->AccountID, session->ID, entry->ServiceID, req->IsUseBonus});
  if (entry->TariffID > 0)
    result = core::ConnectTariff({req->AccountID, session->ID, entry->TariffID, req->IsUseBonus});
  if (!result.ok) {
    common::SendBadRequest(w, result.message);
    return;
  }
  WriteOK(w);
}

// DELETE "/independent_connect_services?slink_id=": removes one of the customer's service links.
void DeleteIndependentConnectServices(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto session = SessionUser(r);
  if (!session) return;
  if (!r.QueryHas("slink_id")) {
    common::log::Error("Not found slink_id in request");
    return;
  }
  const std::string param = r.QueryValue("slink_id");
  auto slinkID = common::ParseInt64(param);
  if (!slinkID) {
    common::log::Error("slink_id is not int");
    common::SendBadRequest(w, "slink_id is not int");
    return;
  }
  if (!CheckOwnSlink(w, *session, std::to_string(*slinkID))) return;
  auto res = core::RemoveService(session->ID, *slinkID);
  if (!res.ok) {
    common::log::Error(res.message);
    common::SendBadRequest(w, "Internal error");
    return;
  }
  WriteOK(w);
}

// GET "/download_doc?doc_type=&invoice_id=&file_type=": one document file from the core.
void DownloadDoc(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  if (!r.QueryHas("doc_type")) {
    common::log::Error(kMissedParam);
    common::SendBadRequest(w, "");
    return;
  }
  const int64_t docType = QueryInt(r, "doc_type");
  if (docType != 1 && docType != 2 && docType != 3 && docType != 4 && docType != 7) {
    common::log::Error("Unsupported doc type value");
    common::SendBadRequest(w, "");
    return;
  }
  if (!r.QueryHas("invoice_id") || !r.QueryHas("file_type")) {
    common::log::Error(kMissedParam);
    common::SendBadRequest(w, "");
    return;
  }
  WriteFile(w, core::GetRowDataDoc({session->ID, QueryInt(r, "invoice_id"), docType, QueryInt(r, "file_type")}));
}

// GET "/download_contract?contract_id=&is_conv=": one of the customer's contracts from the core.
void DownloadContract(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  const std::string isConv = r.QueryHas("is_conv") ? r.QueryValue("is_conv") : "0";
  auto fail = [&](std::string_view msg) {
    common::log::Error(msg);
    common::SendBadRequest(w, msg);
  };
  if (!r.QueryHas("contract_id")) return fail("contract_id param is required");
  auto contracts = core::GetContracts(std::to_string(session->ID));
  if (!contracts.ok) return fail("error while fetching contracts from core");
  auto contractID = common::ParseInt64(r.QueryValue("contract_id"));
  if (!contractID) return fail("error on conversion");
  bool listed = false;
  if (contracts.contracts)
    for (const auto& c : *contracts.contracts) listed = listed || c.ContractID == *contractID;
  if (!listed) {
    common::SendBadRequest(w, "this contract id is not allowed");
    return;
  }
  WriteFile(w, core::GetRawDataContract({*contractID, isConv}));
}

// GET "/24tv_subscriptions": the customer's 24TV subscriptions as the partner reports them, one
// JSON array of the partner's answers.
void Get24TVSubscriptions(web::ResponseWriter& w, web::Request& r) {
  auto session = SessionUser(r);
  if (!session) return;
  auto& db = *services.db;
  auto enabled = db.GetKelmSettings("24tv_is_enabled");
  if (!enabled || *enabled != "1") {
    common::log::Info("24TV disabled");
    w.Write("[]");
    return;
  }
  auto key = db.GetKelmSettings("24tv_api_key");
  if (!key) {
    common::log::Info("24TV api key not found");
    w.Write("[]");
    return;
  }
  auto subscriptions = db.GetCustomerSubscriptions(session->ID);
  if (!subscriptions) {
    common::log::Info("Not found subscriptions or disabled");
    w.Write("[]");
    return;
  }

  static web::HttpClient client;
  const std::string base = TV24ApiURL();
  std::string out = "[";
  bool first = true;
  for (const auto& s : *subscriptions) {
    // Stored ids go into the path as single segments, whatever they hold.
    const std::string address = base + "/v2/users/" + web::PathSegmentEscape(s.ServiceCustomerID) +
                                "/subscriptions/" + web::PathSegmentEscape(s.ServiceKey) + "?token=";
    common::log::Info("Making request: ", address);
    auto res = client.Get(address + web::QueryEscape(*key));
    if (!res) {
      common::log::Info(res.error().text);
      w.Write("[]");
      return;
    }
    // An error page or a refusal is not a subscription: splicing it in would break the answer.
    if (res->status != 200 || !common::json::Parse(res->body)) {
      common::log::Error("24TV subscription skipped, status: ", res->status, ", subscription id: ", s.ID,
                         ", the answer is not a subscription");
      continue;
    }
    if (!first) out += ',';
    first = false;
    out += res->body;
  }
  out += ']';
  w.Write(out);
}

}  // namespace http
