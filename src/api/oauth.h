#pragma once
// Google sign-in: an OAuth2 authorisation-code flow with the scope "email". The state travels
// in a cookie signed with SESSION_SECRET; the confirmed e-mail address finds the customer.
#include <string>
#include <vector>

#include "web/http.h"

namespace api {

// SESSION_SECRET as the process environment held it before the configuration file was loaded:
// only the real environment can set it. Start-up calls this first; tests call it directly.
void SetSessionSecret(std::string secret);

// Reads oauth_google_is_enabled once; when exactly "yes" registers the "google" provider (client
// id and secret, callback = the public API address + "/oauth_callback/google", and the
// provider's authorize, token and profile addresses). Returns whether the sign-in is on.
bool initOAUTH();

// The names of the registered providers: ["google"] or [].
const std::vector<std::string>& AllowedOAuth();

// "/oauth/{provider}": 307 to the provider with a signed state cookie, or 400 with the cause.
void OAuthBegin(web::ResponseWriter& w, web::Request& r);
// "/oauth_callback/{provider}": checks the state, exchanges the code, reads the profile and
// signs the customer in; any failure is logged and answered with an empty 200.
void OAuthCallback(web::ResponseWriter& w, web::Request& r);
// "/allowed_oauth": the JSON list of the enabled providers.
void AllowedOAuthHandler(web::ResponseWriter& w, web::Request& r);

// The name of the state cookie.
inline constexpr const char* kStateCookie = "oauth_state";

}  // namespace api
