#pragma once
// The acquirers' return addresses: the customer's browser comes back from the bank's page, the
// order is settled at once with the bank's check function, and the browser is sent on to the
// portal (303 to web_customer_portal_url) whatever happened.
#include "web/http.h"

namespace callbacks {

void Alfabank(web::ResponseWriter& w, web::Request& r);
void BSPB(web::ResponseWriter& w, web::Request& r);
void PSBank(web::ResponseWriter& w, web::Request& r);
void PSCB(web::ResponseWriter& w, web::Request& r);
void Tinkoff(web::ResponseWriter& w, web::Request& r);
void Webmoney(web::ResponseWriter& w, web::Request& r);
void Yandex(web::ResponseWriter& w, web::Request& r);
void YouKassaV3(web::ResponseWriter& w, web::Request& r);
void Paystack(web::ResponseWriter& w, web::Request& r);

}  // namespace callbacks
