/*
 * Runs a sign-in through an external OAuth2 provider in two requests. OAuthBegin makes a random
 * state and stores it, with its expiry and an HMAC signature, in a cookie. It then redirects the
 * browser to the provider's authorize address. OAuthCallback clears that cookie, checks the
 * signature, the expiry and the returned state, trades the code for an access token and reads the
 * profile. For a confirmed address it hands the e-mail to the portal's login. SetSessionSecret and
 * initOAUTH fill one process-wide registry with the provider settings and the signing key, the
 * handlers only read it, and every outgoing call shares one HTTP client.
 */
#include "api/oauth.h"

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>

#include "api/http/http.h"
#include "api/http/oauth_login.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/numbers.h"
#include "web/http_client.h"

namespace api {

namespace {

// Default provider endpoints; initOAUTH uses each one only when its own environment key reads as
// empty.
constexpr const char* kDefaultAuthURL = "https://accounts.google.com/o/oauth2/auth";
constexpr const char* kDefaultTokenURL = "https://oauth2.googleapis.com/token";
constexpr const char* kDefaultProfileURL = "https://www.googleapis.com/oauth2/v2/userinfo";
// A sign-in must come back within this time.
constexpr int64_t kStateLifetime = 600;

// One provider's settings as initOAUTH builds them: the client credentials sent to the token
// endpoint, the callback address sent both in the authorize redirect and in the code exchange, and
// the three endpoints.
struct Provider {
  // Compared with the {provider} path segment in Find and bound into every state signature, so a
  // state signed for one name fails the check for another.
  std::string name;
  std::string clientID;
  std::string clientSecret;
  std::string callbackURL;
  std::string authURL;
  std::string tokenURL;
  std::string profileURL;
};

// Written before the server serves, read-only afterwards.
struct Registry {
  // The HMAC key for state cookies; while it is empty, Find refuses every sign-in.
  std::string secret;
  // The names that /allowed_oauth reports; initOAUTH sets it in step with google.
  std::vector<std::string> allowed;
  // Present only when initOAUTH saw the switch on; when it is absent, Find answers "no provider"
  // for every name.
  std::optional<Provider> google;
};

// Function-local static: the registry is created on the first call, whichever function makes it.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns the environment value, or `fallback` when that value is empty, so an explicitly empty
// setting also falls back.
std::string EnvOr(const char* key, const char* fallback) {
  std::string v = common::Getenv(key);
  return v.empty() ? fallback : v;
}

// Wall-clock seconds since the Unix epoch; both the expiry written into a state and the check
// against it use this clock.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// HMAC-SHA256 in hex over "provider|state|expires". Because the expiry is signed, it cannot be
// changed without the key: for state "ab", expiry 123 and provider "google", the signed text is
// "google|ab|123".
std::string Sign(const std::string& secret, const std::string& provider, const std::string& state, int64_t expires) {
  return common::crypto::HmacSha256Hex(secret, provider + "|" + state + "|" + std::to_string(expires));
}

// Resolves the {provider} path segment to the registered provider. An unknown name is refused
// before a missing secret is checked, and with no secret nothing is signed or checked at all.
std::expected<const Provider*, std::string> Find(const web::Request& r) {
  const std::string name = r.PathVar("provider");
  const auto& reg = registry();
  if (!reg.google || name != reg.google->name) return std::unexpected("no provider for " + name + " exists");
  if (reg.secret.empty()) return std::unexpected("SESSION_SECRET is not set: sign-in is refused");
  return &*reg.google;
}

// Builds the Set-Cookie value. HttpOnly keeps page scripts from reading it, SameSite=Lax still
// lets the browser send it on the top-level redirect back from the provider, and Max-Age 0, as the
// callback uses, makes the browser drop it.
std::string StateCookie(const std::string& value, int64_t maxAge, bool secure) {
  return std::string(kStateCookie) + "=" + value + "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly" +
         (secure ? "; Secure" : "") + "; SameSite=Lax";
}

// The cookie is Secure only when the callback is served over https, because a Secure cookie is not
// sent back over plain http.
bool Secure(const Provider& p) { return p.callbackURL.starts_with("https://"); }

// The state the browser brought back matches the one this server signed for it.
std::expected<void, std::string> CheckState(const web::Request& r, const Provider& p, const std::string& secret) {
  auto cookie = r.Cookie(kStateCookie);
  if (!cookie || cookie->empty()) return std::unexpected("oauth: no state cookie");
  // state "." expiry "." signature
  const auto a = cookie->find('.'), b = cookie->rfind('.');
  // a is the first dot and b the last, so a == b means there is only one dot. The state is hex and
  // the expiry is digits, so neither holds a dot: "s.600.f0" splits into state "s", expiry "600"
  // and signature "f0".
  if (a == std::string::npos || a == b) return std::unexpected("oauth: malformed state cookie");
  const std::string state = cookie->substr(0, a);
  // An expiry that does not parse as a number is reported below as a bad signature.
  auto expires = common::ParseInt64(std::string_view(*cookie).substr(a + 1, b - a - 1));
  const std::string sig = cookie->substr(b + 1);
  // The signature is compared in constant time, so the time the comparison takes does not depend
  // on how many leading characters match. It is checked before the expiry, so an altered expiry
  // fails here.
  if (!expires || !common::crypto::ConstantTimeEquals(sig, Sign(secret, p.name, state, *expires)))
    return std::unexpected("oauth: state cookie signature is invalid");
  // A state is refused only once now is past the signed expiry; the second equal to the expiry
  // still passes.
  if (*expires < NowUnix()) return std::unexpected("oauth: state has expired");
  // The state in the query must equal the one held in the cookie, which ties the callback to the
  // browser that started the sign-in.
  if (!common::crypto::ConstantTimeEquals(r.QueryValue("state"), state))
    return std::unexpected("oauth: state mismatch");
  return {};
}

// One client, created on first use and shared by the token and profile calls.
web::HttpClient& Client() {
  static web::HttpClient client;
  return client;
}

// Any status outside 200..299, or a body that is not a JSON object, becomes an error naming
// `what`; the refused body is not included in that error.
std::expected<boost::json::object, std::string> JsonObject(const web::HttpClient::Response& res, const char* what) {
  if (res.status < 200 || res.status > 299)
    return std::unexpected(std::string("oauth: ") + what + " answered status " + std::to_string(res.status));
  auto parsed = common::json::Parse(res.body);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("oauth: ") + what + " answer is not JSON");
  return parsed->get_object();
}

// Trades the authorization code for an access token with a form POST. The client secret travels in
// the body, and redirect_uri repeats the callback sent at the start.
std::expected<std::string, std::string> ExchangeCode(const Provider& p, const std::string& code) {
  const std::string form = "code=" + web::QueryEscape(code) + "&client_id=" + web::QueryEscape(p.clientID) +
                           "&client_secret=" + web::QueryEscape(p.clientSecret) +
                           "&redirect_uri=" + web::QueryEscape(p.callbackURL) + "&grant_type=authorization_code";
  web::Headers h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  h.Set("Accept", "application/json");
  auto res = Client().Post(p.tokenURL, h, form);
  if (!res) return std::unexpected("oauth: token request failed: " + res.error().text);
  auto o = JsonObject(*res, "token endpoint");
  if (!o) return std::unexpected(o.error());
  const auto* token = common::json::Member(*o, "access_token");
  // An absent, non-string or empty access_token is refused.
  if (!token || !token->is_string() || token->get_string().empty())
    return std::unexpected("oauth: server response missing access_token");
  return std::string(token->get_string());
}

// Holds only what the login needs: the address and whether the provider confirmed it; verified
// stays false unless a flag says true.
struct Profile {
  std::string email;
  bool verified = false;
};

// True only for JSON true or the string "true"; a null pointer, false, any other string and
// numbers all count as false.
bool TrueValue(const boost::json::value* v) {
  return v && ((v->is_bool() && v->get_bool()) || (v->is_string() && v->get_string() == "true"));
}

// Fetches the profile with the token in a Bearer header; a missing or non-string email leaves the
// address empty.
std::expected<Profile, std::string> ReadProfile(const Provider& p, const std::string& token) {
  web::Headers h;
  h.Set("Authorization", "Bearer " + token);
  h.Set("Accept", "application/json");
  auto res = Client().Get(p.profileURL, h);
  if (!res) return std::unexpected("oauth: profile request failed: " + res.error().text);
  auto o = JsonObject(*res, "profile endpoint");
  if (!o) return std::unexpected(o.error());
  Profile profile;
  if (const auto* e = common::json::Member(*o, "email"); e && e->is_string()) profile.email = e->get_string();
  // The v2 profile says "verified_email", the OpenID one "email_verified".
  profile.verified = TrueValue(o->if_contains("verified_email")) || TrueValue(o->if_contains("email_verified"));
  return profile;
}

// Writes one debug line per request with the client IP, the method and the URI as http::LogURI
// renders it.
void LogAccepted(const web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(http::LogURI(r.RequestURI())));
}

}  // namespace

// Replaces the signing key; a state signed under an earlier key then fails its check.
void SetSessionSecret(std::string secret) { registry().secret = std::move(secret); }

// Clears any earlier registration first, so a repeated call with the switch off leaves no provider
// and an empty list.
bool initOAUTH() {
  auto& reg = registry();
  reg.allowed.clear();
  reg.google.reset();
  // Any value other than exactly "yes", including an unset key, leaves the sign-in off.
  if (common::Getenv("oauth_google_is_enabled") != "yes") return false;
  reg.allowed = {"google"};
  reg.google = Provider{
      .name = "google",
      .clientID = common::Getenv("oauth_google_client_id"),
      .clientSecret = common::Getenv("oauth_google_client_secret"),
      .callbackURL = common::GetWebCustomerPortalAPIURL() + "/oauth_callback/google",
      .authURL = EnvOr("oauth_google_auth_url", kDefaultAuthURL),
      .tokenURL = EnvOr("oauth_google_token_url", kDefaultTokenURL),
      .profileURL = EnvOr("oauth_google_profile_url", kDefaultProfileURL),
  };
  return true;
}

const std::vector<std::string>& AllowedOAuth() { return registry().allowed; }

// Random bytes are drawn only for a known provider. Either failure, an unknown provider or a
// failed random source, is answered 400 with its reason as plain text.
void OAuthBegin(web::ResponseWriter& w, web::Request& r) {
  LogAccepted(r);
  auto provider = Find(r);
  std::optional<std::string> random;
  if (provider) random = common::crypto::RandomBytes(32);
  if (!provider || !random) {
    w.WriteHeader(400);
    w.Write((provider ? std::string("oauth: the random source failed") : provider.error()) + "\n");
    return;
  }
  const Provider& p = **provider;
  // 32 random bytes give 64 hex characters, which hold no dot and so split cleanly in CheckState.
  const std::string state = common::crypto::HexEncode(*random);
  // The cookie's Max-Age and the signed expiry both come from kStateLifetime, so the browser drops
  // the cookie at about the time the server would refuse it.
  const int64_t expires = NowUnix() + kStateLifetime;
  w.Header().Add("Set-Cookie", StateCookie(state + "." + std::to_string(expires) + "." +
                                               Sign(registry().secret, p.name, state, expires),
                                           kStateLifetime, Secure(p)));
  // Joins with "&" when the configured authorize address already carries a query.
  const char sep = p.authURL.find('?') == std::string::npos ? '?' : '&';
  // The state is appended unescaped because it is hex; the scope asks only for the e-mail address.
  w.Header().Set("Location", p.authURL + sep + "client_id=" + web::QueryEscape(p.clientID) +
                                 "&redirect_uri=" + web::QueryEscape(p.callbackURL) +
                                 "&response_type=code&scope=email&state=" + state);
  // Sends the browser on with a temporary redirect.
  w.WriteHeader(307);
}

void OAuthCallback(web::ResponseWriter& w, web::Request& r) {
  LogAccepted(r);
  auto provider = Find(r);
  // An unknown provider or a missing secret is only logged; nothing is written, so the answer is
  // an empty 200.
  if (!provider) {
    common::log::Error(provider.error());
    return;
  }
  const Provider& p = **provider;
  // The state is good for one completion only.
  w.Header().Add("Set-Cookie", StateCookie("", 0, Secure(p)));
  // Each step runs only when the one before it succeeded, and the first error becomes the logged
  // cause.
  std::expected<Profile, std::string> profile;
  if (auto checked = CheckState(r, p, registry().secret); !checked)
    profile = std::unexpected(checked.error());
  else if (auto token = ExchangeCode(p, r.QueryValue("code")); !token)
    profile = std::unexpected(token.error());
  else
    profile = ReadProfile(p, *token);
  if (!profile) {
    common::log::Error(profile.error());
    return;
  }
  // An address the provider has not confirmed proves nothing about who signs in.
  if (!profile->verified) {
    // An unconfirmed address is logged, and the browser goes back to the portal without a sign-in.
    common::log::Debug("Login failure, email not verified: ", common::log::Quoted(profile->email),
                       ", ip: ", common::log::Quoted(common::GetIPAdress(r)));
    http::RedirectToPortal(w, r);
    return;
  }
  common::log::Info("Got oauth login request: ", common::log::Quoted(profile->email));
  // Logs the customer in by e-mail with no password; that call writes the response.
  http::LoginEmailNoPassForOAUTH(profile->email, w, r);
}

// Writes ["google"] when the sign-in is on, or [] when it is off.
void AllowedOAuthHandler(web::ResponseWriter& w, web::Request& r) {
  LogAccepted(r);
  w.Header().Set("Content-Type", "application/json");
  common::json::Writer out;
  out.BeginArray();
  for (const auto& name : AllowedOAuth()) out.String(name);
  out.EndArray();
  w.Write(out.Finish());
}

}  // namespace api
