#pragma once
// The customer's notifications: the messages sent to them, the channels on offer and their
// notification policy. All behind the session gate; only the session customer's rows are
// read or written.
#include "web/http.h"

namespace http {

// GET "/auth/notifications?start_date=&end_date=" (Unix seconds).
void GetNotificationsByUser(web::ResponseWriter& w, web::Request& r);
// GET "/auth/allowed_notifications_methods".
void GetNotificationMethods(web::ResponseWriter& w, web::Request& r);
// GET, POST, PUT "/auth/notifications_policy".
void GetNotificationPolicy(web::ResponseWriter& w, web::Request& r);
void PostNotificationPolicy(web::ResponseWriter& w, web::Request& r);
void PutNotificationPolicy(web::ResponseWriter& w, web::Request& r);

}  // namespace http
