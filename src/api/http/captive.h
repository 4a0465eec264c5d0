#pragma once
// Captive-portal registration of hotspot visitors (plain and Mikrotik), their hotspot login and
// the keep-alive of a portal session's hotspot session.
#include <string_view>

#include "caches/captive/captive.h"
#include "web/http.h"

namespace http {

// GET "/captive_portal/client_tariffs".
void GetTariffUserData(web::ResponseWriter& w, web::Request& r);
// POST "/captive_portal/register_client" and "/captive_portal/mikrotik/register".
void PostAddClient(web::ResponseWriter& w, web::Request& r);
void PostAddClientMikrotik(web::ResponseWriter& w, web::Request& r);
// PUT, POST "/captive_portal/client_login_action".
void PutLoginClient(web::ResponseWriter& w, web::Request& r);
// PUT "/auth/keep_alive_hs_session".
void KeepAliveSession(web::ResponseWriter& w, web::Request& r);

// Status 400 with the registration answer: status "Error" and `msg`.
void PostAddClientErrHelper(web::ResponseWriter& w, std::string_view msg);

}  // namespace http
