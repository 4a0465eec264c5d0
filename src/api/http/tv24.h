#pragma once
// 24TV partner callbacks: customer lookup, packet connection, charge and subscription removal.
// Every answer is status 200; "status" 1 or -1 tells the outcome.
#include "web/http.h"

namespace http {

void AuthCustomer(web::ResponseWriter& w, web::Request& r);
void Packet(web::ResponseWriter& w, web::Request& r);
void Cont(web::ResponseWriter& w, web::Request& r);
void DeleteSubscription(web::ResponseWriter& w, web::Request& r);

}  // namespace http
