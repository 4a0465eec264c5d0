#pragma once
// The SMS relay: an outside system that holds the shared token sends one SMS through smsc with
// smsc credentials of its own.
#include "web/http.h"

namespace http {

// GET "/sms/send_smsc" with token, login, password, sender, to and msg in the query.
void SendSMSC(web::ResponseWriter& w, web::Request& r);

}  // namespace http
