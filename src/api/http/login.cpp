#include "api/http/login.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "api/http/body.h"
#include "api/http/http.h"
#include "api/http/password_guard.h"
#include "api/http/settings.h"
#include "api/http/request_json.h"
#include "caches/captive/captive.h"
#include "caches/captive/number_logins.h"
#include "common/common.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/json_first.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/phone.h"
#include "core/hotspot.h"
#include "core/reads.h"
#include "web/request_helpers.h"

namespace http {

namespace {

constexpr std::string_view kWrongCredentials = "User or password is incorrect";
// The customer API's answer to a failure of its own.
constexpr std::string_view kInternalError = "Internal error";
constexpr std::string_view kDefaultPhoneFormat = "1(111)111-11-11";

// Reads the named text members of a body; the decoding error when it cannot.
template <class... Fields>
std::optional<std::string> ReadBody(std::string_view text, Fields&&... fields) {
  auto obj = DecodeObject(text, "a login record");
  if (!obj) return obj.error();
  common::json::ObjectReader reader(*obj, /*strict=*/true);
  (reader.Field(fields.first, *fields.second), ...);
  if (!reader.ok()) return reader.error();
  return std::nullopt;
}

// Every login route answers a body it cannot decode (not JSON, bytes that are no text, a member
// of the wrong type) as a bad request. True, with the answer written, when `err` holds the error.
bool BodyRefused(web::ResponseWriter& w, const std::optional<std::string>& err) {
  if (!err) return false;
  common::log::Info(*err);
  common::SendBadRequest(w, "Bad body");
  return true;
}

// An empty stored password (none stored, or one that failed to decrypt) admits nobody.
bool PasswordMatches(std::string_view stored, std::string_view given) {
  return !stored.empty() && common::crypto::ConstantTimeEquals(stored, given);
}

// A lookup that failed is not a missing customer: during a database outage a login must not
// read as a wrong password. Answers the internal error and logs the failure; true when it did.
bool LookupFailed(web::ResponseWriter& w, const db::Error* error, const std::string& login, const std::string& ip) {
  if (!error || error->IsNoRows()) return false;
  common::log::Error("Login failure, customer lookup failed: ", error->message, ", login: ", common::log::Quoted(login),
                     ", ip: ", common::log::Quoted(ip));
  common::SendBadRequest(w, kInternalError);
  return true;
}

template <class T>
const db::Error* ErrorOf(const db::Result<T>& r) {
  return r ? nullptr : &r.error();
}

// Whether `found` is a customer whose password is `password`. Otherwise answers 400, and a
// missing customer or a wrong password counts against the attempt's source and login; the
// answer does not say which of the two was wrong, the debug log does. A found customer's login
// is bounded as stored, whichever spelling found it.
bool PasswordAccepted(web::ResponseWriter& w, const db::Result<domain::User>& found, const std::string& login,
                      const std::string& password, const std::string& ip, PasswordAttempt& attempt) {
  if (LookupFailed(w, ErrorOf(found), login, ip)) return false;
  if (found && attempt.RefusedAs(w, found->Login)) return false;
  if (!found) {
    common::log::Debug("Login failure, user not found: ", common::log::Quoted(login),
                       ", ip: ", common::log::Quoted(ip));
    attempt.Failed();
    common::SendBadRequest(w, kWrongCredentials);
    return false;
  }
  if (!PasswordMatches(found->Password, password)) {
    common::log::Debug("User password incorrect:", common::log::Quoted(login), ", ip: ", common::log::Quoted(ip));
    attempt.Failed();
    common::SendBadRequest(w, kWrongCredentials);
    return false;
  }
  attempt.Succeeded();
  return true;
}

// How a hotspot login's password check ended: the customer found, a wrong password or unknown
// login (the caller counts it: a route may still let the visitor in another way), or the
// answer written (the 429, or the internal error of a failed lookup).
enum class HotspotCheck { Matched, Failed, Answered };

// A hotspot login checked as the customer login is: found by name first and charged to the
// login as stored (the oldest link the database takes as this one), so that every spelling the
// database takes as the same login shares that login's count; the password is compared here.
HotspotCheck CheckHotspotLogin(web::ResponseWriter& w, PasswordAttempt& attempt, const std::string& login,
                               const std::string& password, const std::string& ip, domain::User& customer) {
  auto links = services.db->FindHotspotCredentials(login);
  if (LookupFailed(w, ErrorOf(links), login, ip)) return HotspotCheck::Answered;
  if (links->empty()) return HotspotCheck::Failed;
  if (attempt.RefusedAs(w, links->front().Login)) return HotspotCheck::Answered;
  // Every stored password is compared, so the time taken tells nothing of which one matched.
  const db::HotspotCredentials* match = nullptr;
  for (const auto& link : *links)
    if (PasswordMatches(link.Password, password) && !match) match = &link;
  if (!match) return HotspotCheck::Failed;
  auto found = services.db->FindUserViaHotspotLink(match->LinkID);
  if (LookupFailed(w, ErrorOf(found), login, ip)) return HotspotCheck::Answered;
  if (!found) return HotspotCheck::Failed;  // the link went in the meantime
  customer = std::move(*found);
  // The registry keys this login's entry as the visitor typed it.
  customer.HotspotLogin = login;
  return HotspotCheck::Matched;
}

// A whole decimal integer with an optional sign, as a numeric login must be.
std::optional<int64_t> ParseInteger(std::string_view s) {
  auto v = common::ParseInt64(s);
  if (!v) return std::nullopt;
  return *v;
}

void WriteSession(web::ResponseWriter& w, const std::string& sid) {
  common::json::Writer out;
  out.BeginObject().Key("sid_customer").String(sid).EndObject();
  w.Write(out.Finish());
}

std::string NewSession(web::ResponseWriter& w, domain::User user) {
  std::string sid = createSession(w, std::make_shared<const domain::User>(std::move(user)));
  WriteSession(w, sid);
  return sid;
}

// A hotspot entry for the registry; the flags stay false.
core::HotSpotUser HotspotEntry(int64_t tariff, std::string login, std::string password, std::string key,
                               std::string ip) {
  core::HotSpotUser u;
  u.ClientTariffID = tariff;
  u.Login = std::move(login);
  u.Password = std::move(password);
  u.Key = std::move(key);
  u.IPaddress = std::move(ip);
  u.LastUpdate = std::chrono::system_clock::now();
  return u;
}

std::string UserIDJson(int64_t id) {
  common::json::Writer out;
  out.BeginObject().Key("user_id").Int(id).EndObject();
  return out.Text();
}

}  // namespace

std::string HotspotClientIP(const web::Request& r) {
  std::string addr = common::GetIPAdress(r);
  std::string_view a = addr;
  if (auto comma = a.find(','); comma != std::string_view::npos) a = a.substr(0, comma);
  while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
  while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.remove_suffix(1);
  if (!a.empty() && a.front() == '[') {
    if (auto close = a.find(']'); close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  auto colon = a.find(':');
  // One colon: host and port. More: an IPv6 address without a port.
  if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) a = a.substr(0, colon);
  return std::string(a);
}

std::string RegistryAttemptLogin(const std::string& login) { return common::PhoneKey(login); }

std::optional<RegistryLogin> FindRegistryLogin(web::ResponseWriter& w, PasswordAttempt& attempt,
                                               const std::string& login,
                                               const std::function<void(const db::Error&)>& failed) {
  RegistryLogin found;
  found.login = login;
  found.entry = captive::GetTryRegistryCustomer(login);
  if (!found.entry) return found;
  const core::HotSpotUser entry = captive::Copy(found.entry);
  if (entry.CustomerID != 0) {
    auto customer = captive::RegisteredCustomer(*services.db, entry);
    if (!customer) {
      failed(customer.error());
      return std::nullopt;
    }
    // Gone or renamed: the registration stands for nobody now, and checks no password.
    if (!*customer) {
      found.entry = nullptr;
      return found;
    }
    found.customer = std::move(*customer);
  }
  if (attempt.RefusedAlsoAs(w, found.customer ? found.customer->Login : entry.Login)) return std::nullopt;
  return found;
}

std::optional<core::HotSpotUser> RenewRegistryLogin(const RegistryLogin& found, std::string_view password,
                                                    const std::function<void(core::HotSpotUser&)>& renew) {
  if (!found.entry) return std::nullopt;
  if (found.customer && !PasswordMatches(found.customer->Password, password)) return std::nullopt;
  std::optional<core::HotSpotUser> renewed;
  captive::ChangeTryRegistryCustomer(found.login, [&](core::HotSpotUser& e) {
    // Replaced by another request since it was found: that one was not checked.
    if (&e != found.entry.get()) return;
    if (!found.customer && !PasswordMatches(e.Password, password)) return;
    renew(e);
    renewed = e;
  });
  if (renewed && found.customer) {
    renewed->Login = found.customer->Login;
    renewed->Password = found.customer->Password;
  }
  return renewed;
}

void Login(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  domain::Registration req;
  if (BodyRefused(w, ReadBody(r.Body(), std::pair{"login", &req.Login}, std::pair{"password", &req.Password})))
    return;
  PasswordAttempt attempt(r);
  if (attempt.Refused(w, req.Login)) return;
  const std::string ip = common::GetIPAdress(r);
  auto& db = *services.db;

  db::Result<domain::User> found;
  const std::string& loginType = settings.loginType;
  if (loginType == "basic_acc_id" || loginType == "user_id") {
    auto number = ParseInteger(req.Login);
    if (!number || *number == 0) {
      common::log::Error("config param login_type == ", loginType,
                         " , but login eq 0 or string type is not allowed");
      common::SendBadRequest(w, "login have to int type and non 0 value");
      return;
    }
    found = loginType == "basic_acc_id" ? db.FindUserViaBasicAccID(*number) : db.FindUserViaID(*number);
  } else {
    found = db.FindUserViaLogin(req.Login);
  }

  if (!PasswordAccepted(w, found, req.Login, req.Password, ip, attempt)) return;
  NewSession(w, std::move(*found));
  common::log::Debug("User logged: ", common::log::Quoted(req.Login), ", ip: ", common::log::Quoted(ip));
}

void LoginByPhone(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  domain::User req;
  if (BodyRefused(w, ReadBody(r.Body(), std::pair{"mobile_telephone", &req.MobileTelephone},
                              std::pair{"password", &req.Password})))
    return;
  PasswordAttempt attempt(r);
  if (attempt.Refused(w, req.MobileTelephone)) return;
  const std::string& phone = req.MobileTelephone;
  const std::string ip = common::GetIPAdress(r);
  auto& db = *services.db;

  // A customer who has this phone is judged by the customer password alone. Found through the
  // index of numbers, as at registration: a customer's newly set mobile number counts from the
  // index's next rebuild. The number as stored, less the blanks around it: a blank at either
  // end is no part of a number, typed or stored.
  auto holders = captive::FindNumberHolders(captive::Trimmed(phone));
  db::Result<std::optional<domain::User>> found =
      holders ? captive::FindCustomerViaMobile(db, phone, holders->mobile, captive::MobileMatch::Trimmed)
              : std::unexpected(holders.error());
  if (LookupFailed(w, ErrorOf(found), phone, ip)) return;
  std::optional<domain::User> customer = found ? std::move(*found) : std::nullopt;
  if (customer) {
    if (attempt.RefusedAs(w, customer->Login)) return;
    if (!PasswordMatches(customer->Password, req.Password)) {
      common::log::Debug("User :", common::log::Quoted(phone),
                         " has incorrect password  ip: ", common::log::Quoted(ip));
      attempt.Failed();
      common::SendBadRequest(w, "User login or password is incorrect");
      return;
    }
    attempt.Succeeded();
    NewSession(w, std::move(*customer));
    common::log::Debug("User logged: ", common::log::Quoted(phone), ", ip: ", common::log::Quoted(ip));
    return;
  }

  domain::User hotspot;
  switch (CheckHotspotLogin(w, attempt, phone, req.Password, ip, hotspot)) {
    case HotspotCheck::Answered:
      return;
    case HotspotCheck::Failed:
      common::log::Debug("Login failure, user not found: ", common::log::Quoted(phone),
                         ", ip: ", common::log::Quoted(ip));
      attempt.Failed();
      common::SendBadRequest(w, "User " + phone + " not found");
      return;
    case HotspotCheck::Matched:
      break;
  }
  attempt.Succeeded();
  const std::string mobile = hotspot.MobileTelephone;
  const std::string password = hotspot.Password;
  const std::string sid = NewSession(w, std::move(hotspot));
  common::log::Debug("Hotspot user logged: ", common::log::Quoted(phone), ", ip: ", common::log::Quoted(ip));

  int64_t tariff = db.GetCaptiveTariffByUser(mobile).value_or(0);
  core::HotSpotUser entry = HotspotEntry(tariff, phone, password, sid, HotspotClientIP(r));
  captive::SetCacheLoggedCaptiveUser(std::make_shared<core::HotSpotUser>(entry));
  auto res = core::UpdateHSUser(entry);
  if (!res.ok) {
    common::log::Error(res.message);
    return;
  }
  if (res.resp.UserID == 0) common::log::Info("User ", common::log::Quoted(entry.Login), " updeted");
  common::log::Info("Resp update HS user :", UserIDJson(res.resp.UserID));
}

void LoginHotspot(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  domain::Registration req;
  if (BodyRefused(w, ReadBody(r.Body(), std::pair{"login", &req.Login}, std::pair{"password", &req.Password})))
    return;
  PasswordAttempt attempt(r);
  if (attempt.Refused(w, req.Login)) return;
  const std::string ip = common::GetIPAdress(r);
  domain::User found;
  switch (CheckHotspotLogin(w, attempt, req.Login, req.Password, ip, found)) {
    case HotspotCheck::Answered:
      return;
    case HotspotCheck::Failed:
      common::log::Debug("Login failure, user not found: ", common::log::Quoted(req.Login),
                         ", ip: ", common::log::Quoted(ip));
      attempt.Failed();
      common::SendBadRequest(w, kWrongCredentials);
      return;
    case HotspotCheck::Matched:
      break;
  }
  attempt.Succeeded();
  const std::string sid = NewSession(w, std::move(found));
  common::log::Debug("Hotspot user logged: ", common::log::Quoted(req.Login), ", ip: ", common::log::Quoted(ip));

  core::HotSpotUser entry = HotspotEntry(0, req.Login, req.Password, sid, HotspotClientIP(r));
  captive::SetCacheLoggedCaptiveUser(std::make_shared<core::HotSpotUser>(entry));
  // The core client logs its own failures; the login stands either way.
  core::UpdateHSUser(entry);
}

void LoginCaptive(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  core::HotSpotUser req;
  if (BodyRefused(w, ReadBody(r.Body(), std::pair{"login", &req.Login}, std::pair{"password", &req.Password})))
    return;
  PasswordAttempt attempt(r);
  if (attempt.Refused(w, req.Login)) return;
  auto prefix = core::GetCardPrefix();
  if (!prefix.ok) {
    common::log::Error("Failed to get card_prefix from core,error: ", prefix.message);
    common::SendBadRequest(w, "Fail to get card prefix");
    return;
  }
  const std::string ip = common::GetIPAdress(r);
  auto found = services.db->FindUserViaLogin(prefix.message + req.Login);
  if (!PasswordAccepted(w, found, req.Login, req.Password, ip, attempt)) return;
  found->Full_name = "Captive User";
  NewSession(w, std::move(*found));
  common::log::Debug("User logged: ", common::log::Quoted(req.Login), ", ip: ", common::log::Quoted(ip));
}

void LoginMikrotik(web::ResponseWriter& w, web::Request& r) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Access-Control-Allow-Origin", r.Header().Get("Origin"));
  h.Set("Access-Control-Allow-Methods", "*");
  h.Set("Access-Control-Allow-Headers", "*");
  h.Set("Access-Control-Allow-Credentials", "true");

  const std::string text = JsonText(r);
  domain::LoginMikrotik req;
  if (BodyRefused(w, ReadBody(text, std::pair{"login", &req.Login}, std::pair{"password", &req.Password},
                              std::pair{"ip_address", &req.IPAddress})))
    return;
  PasswordAttempt attempt(r);
  if (attempt.Refused(w, RegistryAttemptLogin(req.Login))) return;

  const std::string ip = common::GetIPAdress(r);
  domain::User found;
  const auto check = CheckHotspotLogin(w, attempt, req.Login, req.Password, ip, found);
  if (check == HotspotCheck::Answered) return;
  const bool customer = check == HotspotCheck::Matched;
  const auto registration = FindRegistryLogin(w, attempt, req.Login, [&](const db::Error& e) {
    LookupFailed(w, &e, req.Login, ip);
  });
  if (!registration) return;

  // The renewal happens only while the registration checked is still the number's.
  const auto entry = RenewRegistryLogin(*registration, req.Password, [&](core::HotSpotUser& e) {
    if (e.IPaddress == req.IPAddress) return;
    e.IPaddress = req.IPAddress;
    e.LastUpdate = std::chrono::system_clock::now();
  });

  if (entry) {
    // A registered visitor who is not yet a customer: the core learns of the tariff at every
    // login. Called with the copy, outside the lock.
    if (!customer) core::AddUserHStariff(*entry);
  } else if (customer) {
    // The link's own password lets its customer in whatever a registration of the number
    // holds: registering a number never takes a customer's way in.
    captive::SetCacheLoggedCaptiveUser(
        std::make_shared<core::HotSpotUser>(HotspotEntry(0, req.Login, req.Password, "", req.IPAddress)));
  } else {
    common::log::Debug("Login failure, user not found: ", common::log::Quoted(req.Login),
                       ", ip: ", common::log::Quoted(ip));
    attempt.Failed();
    common::SendBadRequest(w, kWrongCredentials);
    return;
  }
  attempt.Succeeded();
  common::json::Writer out;
  out.BeginObject().Key("status").String("OK").EndObject();
  w.Write(out.Finish());
}

void GetPhoneFormat(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  std::string format;
  if (auto v = services.db->GetKelmSettings("customer_portal_phone_format")) format = std::move(*v);
  if (format.empty()) format = kDefaultPhoneFormat;
  common::json::Writer out;
  out.BeginObject().Key("phone_format").String(format).EndObject();
  w.Write(out.Finish());
}

void GetLoginSettings(web::ResponseWriter& w, web::Request& r) {
  common::json::Writer out;
  out.BeginObject();
  out.Key("is_login_via_login").Bool(settings.loginViaLogin);
  out.Key("is_login_via_phone").Bool(settings.loginViaPhone);
  out.Key("is_login_via_hotspot").Bool(settings.loginViaHotspot);
  out.Key("login_type").String(settings.loginType);
  out.EndObject();
  w.Write(out.Finish());
}

}  // namespace http
