#pragma once
// Changes of money or service state on an account, each asked of the billing core with the
// session's customer as the user (group "/auth").
#include "web/http.h"

namespace http {

void PostMoveFunds(web::ResponseWriter& w, web::Request& r);
void PostPromisedPayment(web::ResponseWriter& w, web::Request& r);
void PostCardPayment(web::ResponseWriter& w, web::Request& r);
void PostTurboMode(web::ResponseWriter& w, web::Request& r);
void PostSuspendAccount(web::ResponseWriter& w, web::Request& r);
void PostResumeAccount(web::ResponseWriter& w, web::Request& r);
void PostChangeAccountIntStatus(web::ResponseWriter& w, web::Request& r);

}  // namespace http
