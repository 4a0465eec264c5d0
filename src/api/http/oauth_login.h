#pragma once
// The sign-in of a customer whose e-mail address an OAuth provider confirmed.
#include <string>

#include "web/http.h"

namespace http {

// Finds the customer by `email`; with exactly one, makes a session and redirects (303) to the
// web portal with the session id, else redirects there without one.
void LoginEmailNoPassForOAUTH(const std::string& email, web::ResponseWriter& w, web::Request& r);

// The 303 to the web portal without a session.
void RedirectToPortal(web::ResponseWriter& w, web::Request& r);

}  // namespace http
