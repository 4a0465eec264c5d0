#include "api/http/captive.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/http/body.h"
#include "api/http/http.h"
#include "api/http/settings.h"
#include "api/http/login.h"
#include "api/http/password_guard.h"
#include "caches/captive/captive.h"
#include "caches/captive/number_logins.h"
#include "caches/captive/registration_bounds.h"
#include "common/common.h"
#include "common/phone.h"
#include "web/request_helpers.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "core/hotspot.h"
#include "domain/settings.h"

namespace http {

namespace {

constexpr std::string_view kCheckPortalLog = "Check customer portal`s log";
constexpr std::string_view kCheckLog = "Check log";
constexpr std::string_view kSentEarlier = "Client already registered, sms with login/pass sended earlier";
constexpr std::string_view kSentAgain = "sms is sended one more time";

using Clock = std::chrono::steady_clock;
using captive::SmsSender;
using captive::SmsSenderOf;

// The registration request.
struct Registration {
  std::string Phone;     // "phone"
  std::string Password;  // "Password": accepted, never used
  int64_t ClientTariffID = 0;  // "tariff_data_id"
};

// The registration answer, members in byte order of their names.
struct RegisterAnswer {
  std::string status;
  std::string msg;
};

void WriteRegisterAnswer(web::ResponseWriter& w, int status, const RegisterAnswer& a) {
  common::json::Writer out;
  out.BeginObject();
  out.Key("URL").String(settings.portalURL);
  out.Key("client_register_msg").String(a.msg);
  out.Key("client_register_status").String(a.status);
  out.Key("client_tariff_link_msg").String("");
  out.Key("client_tariff_link_status").String("");
  out.EndObject();
  w.WriteHeader(status);
  w.Write(out.Finish());
}

void CaptiveHeaders(web::ResponseWriter& w, bool writes) {
  auto& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Access-Control-Allow-Origin", "*");
  if (!writes) return;
  h.Set("Access-Control-Allow-Methods", "*");
  h.Set("Access-Control-Allow-Headers", "*");
  h.Set("Access-Control-Allow-Credentials", "true");
}

std::optional<std::string> ReadRegistration(const web::Request& r, Registration& out) {
  auto obj = DecodeObject(JsonText(r), "a login record");
  if (!obj) return obj.error();
  common::json::ObjectReader reader(*obj, /*strict=*/true);
  reader.Field("phone", out.Phone).Field("Password", out.Password).Field("tariff_data_id", out.ClientTariffID);
  if (!reader.ok()) return reader.error();
  return std::nullopt;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// The SMS text: "LOGIN" first, then "PASS".
std::string SmsText(const std::string& login, const std::string& password) {
  return ReplaceAll(ReplaceAll(settings.smsTemplate, "LOGIN", login), "PASS", password);
}

// Status 429 with the registration answer and the wait in Retry-After.
void WriteTooMany(web::ResponseWriter& w, Clock::duration wait, std::string_view msg) {
  w.Header().Set("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
  WriteRegisterAnswer(w, 429, {"Error", std::string(msg)});
}

// Sends the registration SMS unless this number had one within the interval. Nothing when the
// whole portal is at its SMS bound: the 429 is answered then, and the caller stores nothing, so
// that the visitor's retry is a registration like the first.
std::optional<std::expected<std::string, std::string>> SendRegistrationSms(web::ResponseWriter& w,
                                                                           const std::string& phone,
                                                                           const std::string& text,
                                                                           const SmsSender& from) {
  auto place = captive::EnterSmsPlace(from, phone, Clock::now());
  if (const auto* refused = std::get_if<captive::SmsWait>(&place)) {
    if (refused->networkShare) {
      WriteTooMany(w, refused->wait, "Too many registrations from this network, try again later");
      return std::nullopt;
    }
    w.Header().Set("Retry-After", std::to_string(std::chrono::ceil<std::chrono::seconds>(refused->wait).count()));
    WriteRegisterAnswer(w, 503, {"Error", "SMS gateway busy, try again later"});
    return std::nullopt;
  }
  struct Leave {
    captive::SmsPlace place;
    bool called = false;
    ~Leave() { captive::LeaveSmsPlace(place, called, Clock::now()); }
  } leave{std::get<captive::SmsPlace>(place)};
  Clock::duration wait{};
  switch (captive::TakeRegistrationSms(phone, from.network, Clock::now(), wait)) {
    case captive::SmsGate::NumberWaits:
      return std::unexpected("one sms per phone allowed at a time, phone: " + common::MaskedPhone(phone));
    case captive::SmsGate::NetworkFull:
      WriteTooMany(w, wait, "Too many registrations from this network, try again later");
      return std::nullopt;
    case captive::SmsGate::ProcessFull:
      WriteTooMany(w, wait, "Too many registrations, try again later");
      return std::nullopt;
    case captive::SmsGate::Send:
      break;
  }
  leave.called = true;
  return services.sms->SendSms(phone, text);
}

// Eight lower-case hex digits from the cryptographic random source.
std::optional<std::string> GeneratePassword() {
  auto bytes = common::crypto::RandomBytes(4);
  if (!bytes) return std::nullopt;
  return common::crypto::HexEncode(*bytes);
}

// Sends an SMS again to a phone that is already registered: 400 on failure, 200 otherwise.
void Resend(web::ResponseWriter& w, const std::string& phone, const std::string& text, const SmsSender& network) {
  auto tried = SendRegistrationSms(w, phone, text, network);
  if (!tried) return;
  auto& sent = *tried;
  if (!sent) {
    common::log::Error("Error response from sms:", sent.error());
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckPortalLog)});
    return;
  }
  common::log::Info("Success response from smsc:", *sent);
  WriteRegisterAnswer(w, 200, {"ok", std::string(kSentAgain)});
}

// The SMS text of a registration; none for one that stands for a customer, whose password no
// phone gets by SMS, whatever became of the customer since.
std::optional<std::string> EntrySmsText(const core::HotSpotUser& entry) {
  if (entry.CustomerID != 0) return std::nullopt;
  return SmsText(entry.Login, entry.Password);
}

// Sends a registration's password again to its own login.
void ResendEntry(web::ResponseWriter& w, const core::HotSpotUser& entry, const SmsSender& network) {
  auto text = EntrySmsText(entry);
  if (!text) {
    common::log::Error("Registration of ", common::MaskedPhone(entry.Login), " stands for a customer: not sent");
    WriteRegisterAnswer(w, 200, {"Already registered", std::string(kSentEarlier)});
    return;
  }
  Resend(w, entry.Login, *text, network);
}

// A hotspot session key names the session to the core: the log keeps only enough of it to tell
// sessions apart.
std::string MaskedKey(const std::string& key) { return key.substr(0, 4) + "****"; }

enum class Flavour { Plain, Mikrotik };

constexpr std::string_view kBadPhone =
    "phone number is failed format .must be countryCodeOperatorPrefixNum , (example 79123456789)";

// The registration a request asks for, once it has passed the bounds of its address and its
// network and its phone is one: else nothing, the answer written.
std::optional<Registration> AdmitRegistration(web::ResponseWriter& w, web::Request& r, Flavour flavour) {
  // Every attempt counts, a refused one too: each costs a log line, and each new number an SMS.
  // A retry as told at the SMS gateway passes the address's and the network's bounds, so the body
  // is read first.
  const std::string client = HotspotClientIP(r);
  Registration req;
  const auto err = ReadRegistration(r, req);
  if (auto wait = captive::TakeAddressRegistration(client, err ? std::string() : req.Phone, Clock::now());
      wait > Clock::duration::zero()) {
    WriteTooMany(w, wait, "Too many registrations from this address, try again later");
    return std::nullopt;
  }
  // The network's too, before any lookup: what a party's addresses together cost the database.
  if (auto wait = captive::TakeNetworkRegistration(client, err ? std::string() : req.Phone, Clock::now());
      wait > Clock::duration::zero()) {
    WriteTooMany(w, wait, "Too many registrations from this network, try again later");
    return std::nullopt;
  }
  if (err) {
    common::log::Error(*err);
    PostAddClientErrHelper(w, "Decoding body error");
    return std::nullopt;
  }
  if (flavour == Flavour::Plain && req.Phone.empty()) {
    common::log::Error("Phone length is zero");
    PostAddClientErrHelper(w, "Phone length is zero");
    return std::nullopt;
  }
  if (!common::IsPhone(req.Phone)) {
    common::log::Error(kBadPhone, ", length: ", req.Phone.size());
    PostAddClientErrHelper(w, kBadPhone);
    return std::nullopt;
  }
  return req;
}

// A free number: a generated password, sent by SMS to the number, and the registration stored
// whether the SMS went or failed (not when a bound refused it: the visitor's retry is a
// registration like the first).
void RegisterFreeNumber(web::ResponseWriter& w, const Registration& req, const std::string& password,
                        const SmsSender& network, Flavour flavour) {
  const std::string logged = common::MaskedPhone(req.Phone);
  auto entry = std::make_shared<core::HotSpotUser>();
  entry->ClientTariffID = req.ClientTariffID;
  entry->Login = req.Phone;
  entry->Password = password;
  entry->LastUpdate = std::chrono::system_clock::now();

  if (flavour == Flavour::Plain)
    common::log::Info("New client : ", logged, " wanna registering ");
  else
    common::log::Info("New client : ", logged, " wanna register");
  auto tried = SendRegistrationSms(w, entry->Login, SmsText(entry->Login, entry->Password), network);
  if (!tried) return;
  auto& sent = *tried;
  entry->SmsSended = sent.has_value();
  captive::SetTryRegistryCustomer(entry);
  if (!sent) {
    common::log::Error("Error response from sms:", sent.error());
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckLog)});
    return;
  }
  common::log::Info("Success response from smsc:", *sent);
  WriteRegisterAnswer(w, 200, {"ok", ""});
}

void Register(web::ResponseWriter& w, web::Request& r, Flavour flavour) {
  CaptiveHeaders(w, /*writes=*/true);
  const auto admitted = AdmitRegistration(w, r, flavour);
  if (!admitted) return;
  const Registration& req = *admitted;
  const SmsSender network = SmsSenderOf(HotspotClientIP(r));
  const std::string& phone = req.Phone;
  auto& db = *services.db;
  const std::string& sendToRegistered = settings.sendSmsToRegistered;

  // From here on the phone is short, but it still goes to the log masked.
  const std::string logged = common::MaskedPhone(phone);

  // Whose login the number is, and whose mobile number it may be: found in the process, so that
  // no lookup here reads a table of the billing's in proportion to its size.
  auto holders = captive::FindNumberHolders(phone);
  if (flavour == Flavour::Plain) {
    // The customer whose mobile number this is, exactly as written, confirmed by its primary key:
    // the index may still hold a number changed since. A lookup that fails goes on as a miss.
    std::optional<domain::User> customer;
    if (holders)
      if (auto found = captive::FindCustomerViaMobile(db, phone, holders->mobile)) customer = std::move(*found);
    if (customer) {
      const std::string text = SmsText(customer->MobileTelephone, customer->Password);
      common::log::Info("User with phone:", logged, " already exists");
      if (sendToRegistered == "yes") return Resend(w, phone, text, network);
      common::log::Info("Param send_sms_to_registered is not yes, password will not be sent");
      WriteRegisterAnswer(w, 200, {"Already registered", std::string(kSentEarlier)});
      return;
    }
    if (req.ClientTariffID == 0) {
      common::log::Error("ClientTariffID wrong:", req.ClientTariffID);
      WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckPortalLog)});
      return;
    }
  }

  auto alreadyRegistered = [&] { WriteRegisterAnswer(w, 200, {"Ok", "User " + phone + " already regged earlier"}); };
  // The phone is already a customer's login: that customer's password logs in, as the billing
  // holds it at each login, so the entry names the customer and keeps no password; none is sent
  // by SMS (the phone is not known as the customer's mobile).
  auto keepCustomersLogin = [&](const domain::User& customer) {
    auto entry = std::make_shared<core::HotSpotUser>();
    entry->ClientTariffID = req.ClientTariffID;
    entry->Login = customer.Login;
    entry->LastUpdate = std::chrono::system_clock::now();
    entry->SmsSended = false;
    entry->CustomerID = customer.ID;
    captive::SetTryRegistryCustomer(entry);
    alreadyRegistered();
  };

  auto lookupFailed = [&](std::string_view what, const db::Error& err) {
    common::log::Error(what, " lookup failed for ", logged, ": ", err.message);
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckPortalLog)});
  };
  // A customer's or a hotspot link's login, however either is written, found in the process:
  // a link's, a customer's and a free number cost the database alike.
  if (!holders) return lookupFailed("Numbered login", holders.error());
  const captive::NumberOwner& owner = holders->login;
  if (owner.kind == captive::NumberOwner::Kind::Customer) {
    // Registered as the login in its stored spelling is. A customer gone or renamed since the
    // index was read holds the number no more.
    auto holder = db.FindUserViaID(owner.customerID);
    if (holder && common::PhoneKey(holder->Login) == common::PhoneKey(phone)) return keepCustomersLogin(*holder);
    if (!holder && !holder.error().IsNoRows()) return lookupFailed("Customer", holder.error());
  }

  const captive::HotSpotUserPtr stored = captive::GetTryRegistryCustomer(phone);
  std::optional<core::HotSpotUser> earlier;
  if (stored) earlier = captive::Copy(stored);
  if (earlier && (earlier->CustomerID != 0 || !earlier->SmsSended)) {
    // The entry's own login: the number may have come in another spelling this time. A customer
    // who holds it now gets an entry that stands for it.
    auto customer = db.FindUserViaLogin(earlier->Login);
    if (customer) return keepCustomersLogin(*customer);
    if (!customer.error().IsNoRows()) return lookupFailed("Customer", customer.error());
    // The customer it stands for is gone or renamed: the entry goes with it, and the number is
    // registered as a free one.
    if (earlier->CustomerID != 0) {
      common::log::Info("Registration of ", logged, " stood for a former login: removed");
      captive::EraseTryRegistryCustomer(stored);
      earlier.reset();
    }
  }
  // An earlier registration: its password is sent again, or not, as set.
  if (earlier) {
    common::log::Info("User: ", logged, " already registered and sms with password has sended");
    if (sendToRegistered == "yes") return ResendEntry(w, *earlier, network);
    if (sendToRegistered == "no") {
      common::log::Info("Client with Phone ", logged, " already registered");
      WriteRegisterAnswer(w, 200, {"Already registered", std::string(kSentEarlier)});
      return;
    }
    common::log::Error("Unsupported value for config param 'send_sms_to_registered'");
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckPortalLog)});
    return;
  }

  auto generated = GeneratePassword();
  if (!generated) {
    common::log::Error("Random source failed, no password for ", logged);
    WriteRegisterAnswer(w, 400, {"Error", std::string(kCheckLog)});
    return;
  }
  // In its own spelling: a customer made since the index was read.
  auto customer = db.FindUserViaLogin(phone);
  if (customer) return keepCustomersLogin(*customer);
  // A hotspot link's login: the link's own password logs in at the hotspot, so the number gets
  // no entry and no SMS, and the same answer.
  if (owner.kind == captive::NumberOwner::Kind::Link) {
    common::log::Info("Phone ", logged, " is a hotspot link's login, not registered");
    return alreadyRegistered();
  }

  RegisterFreeNumber(w, req, *generated, network, flavour);
}

// The hotspot login answer: members in byte order of their names.
void WriteLoginAnswer(web::ResponseWriter& w, int status, const std::string& result, const std::string& msg,
                      bool ok) {
  common::json::Writer out;
  out.BeginObject();
  if (ok) out.Key("client_register_status").String("OK");
  out.Key("result").String(result);
  out.Key("result_msg").String(msg);
  out.EndObject();
  w.WriteHeader(status);
  w.Write(out.Finish());
}

// A stored password only ever matches when there is one.
bool PasswordMatches(std::string_view stored, std::string_view given) {
  return !stored.empty() && common::crypto::ConstantTimeEquals(stored, given);
}

std::string HotSpotJson(const core::CoreRespRefreshHSsession& resp) {
  common::json::Writer out;
  out.BeginObject().Key("user_id").Int(resp.UserID).EndObject();
  return out.Text();
}

void WriteUpdateOK(web::ResponseWriter& w) {
  common::json::Writer out;
  out.BeginObject().Key("update_status").String("ok").EndObject();
  w.Write(out.Finish());
}

}  // namespace

void PostAddClientErrHelper(web::ResponseWriter& w, std::string_view msg) {
  WriteRegisterAnswer(w, 400, {"Error", std::string(msg)});
}

void GetTariffUserData(web::ResponseWriter& w, web::Request& r) {
  CaptiveHeaders(w, /*writes=*/false);
  auto tariffs = services.db->GetCaptivePortalCTariffsSettings();
  if (!tariffs) {
    common::SendBadRequest(w, tariffs.error().message);
    return;
  }
  common::json::Writer out;
  out.List(*tariffs, [](common::json::Writer& jw, const domain::CaptivePortalClientTariff& t) { WriteJson(jw, t); },
           /*empty_as_null=*/false);
  w.Write(out.Finish());
}

void PostAddClient(web::ResponseWriter& w, web::Request& r) { Register(w, r, Flavour::Plain); }
void PostAddClientMikrotik(web::ResponseWriter& w, web::Request& r) { Register(w, r, Flavour::Mikrotik); }

void PutLoginClient(web::ResponseWriter& w, web::Request& r) {
  CaptiveHeaders(w, /*writes=*/true);
  core::CaptiveUserLogin req;
  auto obj = DecodeObject(JsonText(r), "a login record");
  std::string err = obj ? "" : obj.error();
  if (obj) {
    common::json::ObjectReader reader(*obj, /*strict=*/true);
    reader.Field("UserID", req.UserID).Field("password", req.Password).Field("login", req.Login)
        .Field("ip_address", req.IPaddress);
    if (!reader.ok()) err = reader.error();
  }
  if (!err.empty()) {
    common::log::Error(err);
    WriteLoginAnswer(w, 400, "Error", err, false);
    return;
  }
  PasswordAttempt attempt(r);
  if (attempt.Refused(w, RegistryAttemptLogin(req.Login))) return;
  if (req.IPaddress.empty()) req.IPaddress = HotspotClientIP(r);

  auto customer = services.db->FindUserViaLogin(req.Login);
  const bool known = customer.has_value();
  if (known && attempt.RefusedAs(w, customer->Login)) return;
  const auto registration = FindRegistryLogin(w, attempt, req.Login, [&](const db::Error& e) {
    // A lookup that failed checked no password.
    common::log::Error("Registered customer lookup failed for ", common::log::Quoted(req.Login), ": ", e.message);
    common::SendBadRequest(w, "There is unregistered client: " + req.Login);
  });
  if (!registration) return;

  // A visitor who is not a customer yet gets a new hotspot session key at this login.
  std::optional<std::string> key;
  if (!known && !(key = common::crypto::UuidV4())) {
    common::log::Error("Random source failed, no session key for ", common::log::Quoted(req.Login));
    PostAddClientErrHelper(w, "Fail to added client");
    return;
  }
  const auto renewed = RenewRegistryLogin(*registration, req.Password, [&](core::HotSpotUser& e) {
    e.IPaddress = req.IPaddress;
    e.LastUpdate = std::chrono::system_clock::now();
    e.IsCardUser = true;
    if (key) e.Key = *key;
  });
  const bool registered = renewed.has_value();
  const core::HotSpotUser entry = renewed.value_or(core::HotSpotUser{});

  if (registered) {
    attempt.Succeeded();
    if (known) {
      auto res = core::UpdateHSUser(entry);
      if (!res.ok) {
        common::log::Error(res.message);
        PostAddClientErrHelper(w, "Fail with Hot Spot Session Update");
        return;
      }
      common::log::Info("Resp update HS user :", HotSpotJson(res.resp));
    } else {
      auto res = core::InitHSsession(entry);
      if (!res.ok) {
        common::log::Error(res.message);
        PostAddClientErrHelper(w, "Fail to added client");
        return;
      }
      common::log::Info("New user ", common::log::Quoted(req.Login), " with Key: ", MaskedKey(entry.Key),
                        " registered and added");
      common::log::Info("Resp adding HS user :", HotSpotJson(res.resp));
    }
  } else {
    if (!known || !PasswordMatches(customer->Password, req.Password)) {
      common::log::Debug("There is unregistered client: ", common::log::Quoted(req.Login));
      // A lookup that failed checked no password.
      if (known || customer.error().IsNoRows()) attempt.Failed();
      common::SendBadRequest(w, "There is unregistered client: " + req.Login);
      return;
    }
    attempt.Succeeded();
    if (!key && !(key = common::crypto::UuidV4())) {
      common::log::Error("Random source failed, no session key for ", common::log::Quoted(req.Login));
      PostAddClientErrHelper(w, "Fail to start hs session");
      return;
    }
    core::HotSpotUser fresh;
    fresh.Login = customer->Login;
    fresh.Password = customer->Password;
    fresh.Key = *key;
    fresh.IPaddress = req.IPaddress;
    fresh.LastUpdate = std::chrono::system_clock::now();
    captive::SetCacheLoggedCaptiveUser(std::make_shared<core::HotSpotUser>(fresh));
    auto res = core::InitHSsession(fresh);
    if (!res.ok) {
      common::log::Error(res.message);
      PostAddClientErrHelper(w, "Fail to start hs session");
      return;
    }
    common::log::Info("New session of user ", common::log::Quoted(fresh.Login),
                      " with SessionKey: ", MaskedKey(fresh.Key), " has started");
    common::log::Info("Resp adding HS user :", HotSpotJson(res.resp));
  }
  WriteLoginAnswer(w, 200, "", "", true);
}

void KeepAliveSession(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto sid = r.Cookie("sid_customer");
  if (!sid) {
    common::SendBadRequest(w, "There is no sid in coockie");
    return;
  }
  auto user = SessionUser(r);

  // Refreshes the entry, watches it and tells the core. A hotspot-credential customer hears the
  // core's refusal; a registered visitor is answered "ok" whatever the core said (its session
  // is watched by the sweeper from now on either way).
  auto refresh = [&](const captive::HotSpotUserPtr& e, bool coreDecides, const domain::User* customer = nullptr) {
    core::HotSpotUser copy = captive::Change(e, [](core::HotSpotUser& u) { u.LastUpdate = std::chrono::system_clock::now(); });
    captive::SetCacheLoggedCaptiveUser(e);
    if (customer) {
      copy.Login = customer->Login;
      copy.Password = customer->Password;
    }
    auto res = core::UpdateHSUser(copy);
    if (!res.ok) {
      if (coreDecides) {
        common::SendBadRequest(w, res.message);
        return;
      }
      common::log::Error("Keep-alive of hotspot session of ", common::log::Quoted(copy.Login),
                         " not refreshed: ", res.message);
    }
    WriteUpdateOK(w);
  };

  // An entry that stands for a customer holds no password: the core is told the customer's as
  // the billing holds it now, and nothing once the customer no longer holds the number.
  auto refreshAsBillingHolds = [&](const captive::HotSpotUserPtr& e, bool coreDecides) -> bool {
    const core::HotSpotUser entry = captive::Copy(e);
    if (entry.CustomerID == 0) {
      refresh(e, coreDecides);
      return true;
    }
    auto customer = captive::RegisteredCustomer(*services.db, entry);
    if (customer && *customer) {
      refresh(e, coreDecides, &**customer);
      return true;
    }
    if (!customer) common::log::Error("Registered customer lookup failed: ", customer.error().message);
    return false;
  };

  if (user && user->IsSendKeepAlive) {
    if (auto e = captive::GetCacheCaptiveUser(user->HotspotLogin); e && refreshAsBillingHolds(e, true)) return;
  } else {
    auto login = GetCacheUserLogin(*sid);
    if (!login) {
      common::SendBadRequest(w, "User with sid " + *sid + " is not authorizated");
      return;
    }
    if (auto e = captive::GetTryRegistryCustomer(*login); e && refreshAsBillingHolds(e, false)) return;
  }
  common::SendBadRequest(w, "There is no Registered client in cache");
}

}  // namespace http
