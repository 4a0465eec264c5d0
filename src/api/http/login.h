#pragma once
// Customer logins: by login (or account number or user id), by mobile telephone, by hotspot
// credentials, by prepaid card, and the Mikrotik hotspot login page; plus the two read-only
// endpoints the login page asks which logins are on and which phone mask to use.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "caches/captive/captive.h"
#include "web/http.h"
#include "web/request_helpers.h"

namespace domain {

// The body of the login and hotspot logins.
struct Registration {
  std::string Login;     // "login"
  std::string Password;  // "password"
};

// The body the Mikrotik hotspot login page posts.
struct LoginMikrotik {
  std::string Login;      // "login"
  std::string Password;   // "password"
  std::string IPAddress;  // "ip_address"
};

}  // namespace domain

namespace http {

// POST "/login", "/login_phone", "/login_hotspot", "/captive_login": a session on success.
void Login(web::ResponseWriter& w, web::Request& r);
void LoginByPhone(web::ResponseWriter& w, web::Request& r);
void LoginHotspot(web::ResponseWriter& w, web::Request& r);
void LoginCaptive(web::ResponseWriter& w, web::Request& r);
// "/captive_portal/mikrotik/login", any method: records the hotspot user, makes no session.
void LoginMikrotik(web::ResponseWriter& w, web::Request& r);
// GET "/phone_format" and "/login_settings".
void GetPhoneFormat(web::ResponseWriter& w, web::Request& r);
void GetLoginSettings(web::ResponseWriter& w, web::Request& r);

// The client's address as a hotspot entry holds it: the address GetIPAdress gives, without a
// port. The first address of a comma list counts; "[::1]:5000" gives "::1", and a bare IPv6
// address is kept whole.
std::string HotspotClientIP(const web::Request& r);

class PasswordAttempt;
// The captive routes' password checks against the registration registry, which finds a number
// by its digits however it is written. RegistryAttemptLogin is the login an attempt names
// before any lookup: the digits of a number, so that an existing and a missing number, however
// spelt, are paced alike; any other login as it came.
std::string RegistryAttemptLogin(const std::string& login);

// A number's registration as a captive login checks it. One that stands for a customer holds
// no password: it is checked against the customer's row as the billing holds it at the login,
// and only while the customer's login is still that number.
struct RegistryLogin {
  std::string login;              // as the request names it
  captive::HotSpotUserPtr entry;  // null: none, or one whose customer is gone or renamed
  std::optional<domain::User> customer;  // the customer a registration stands for, read now
};
// Finds the registration of `login`, before any password is compared, and charges the attempt
// to the login whose password it checks as well: the customer's as stored now, or the entry's
// own. Empty, with the answer written, when that login is past its bound (429) or when the
// customer's row could not be read (`failed` answers then).
std::optional<RegistryLogin> FindRegistryLogin(web::ResponseWriter& w, PasswordAttempt& attempt,
                                               const std::string& login,
                                               const std::function<void(const db::Error&)>& failed);
// When `password` is the registration's and the registration is still the number's: runs
// `renew` on it under the registry lock and returns the copy for the core, which for a
// customer's carries the customer's login and password as the billing holds them. Empty
// otherwise.
std::optional<core::HotSpotUser> RenewRegistryLogin(const RegistryLogin& found, std::string_view password,
                                                    const std::function<void(core::HotSpotUser&)>& renew);

}  // namespace http
