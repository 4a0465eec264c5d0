#pragma once
// Tariff offers and the tariff switch, and two views of the customer's own service links
// (group "/auth").
#include "web/http.h"

namespace http {

void GetTariffs(web::ResponseWriter& w, web::Request& r);
void PostTariffs(web::ResponseWriter& w, web::Request& r);
void SlinkShaping(web::ResponseWriter& w, web::Request& r);
void SlinksIPtraffic(web::ResponseWriter& w, web::Request& r);

}  // namespace http
