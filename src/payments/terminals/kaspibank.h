#pragma once
// Kaspi Bank's check/pay protocol: GET with `command`, `txn_id`, `txn_date`, `sum` and
// `account`, answered with one JSON record. The protocol carries no credentials of its own.
#include "web/http.h"

namespace osmp {

void KaspiBankPush(web::ResponseWriter& w, web::Request& r);

}  // namespace osmp
