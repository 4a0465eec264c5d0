#pragma once
// Customer logins: by login (or account number or user id), by mobile telephone, by hotspot
// credentials, by prepaid card, and the Mikrotik hotspot login page; plus the two read-only
// endpoints the login page asks which logins are on and which phone mask to use.
#include <string>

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
// spelt, are paced alike; any other login as it came. RegistryRefused, before the compare:
// charges the attempt to the login the number's entry holds as well (a customer's own login
// for a customer's number), true with the 429 answered when that is past its bound.
std::string RegistryAttemptLogin(const std::string& login);
bool RegistryRefused(web::ResponseWriter& w, PasswordAttempt& attempt, const std::string& login);

}  // namespace http
