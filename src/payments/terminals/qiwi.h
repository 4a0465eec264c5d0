#pragma once
// The QIWI terminal network's check/pay protocol: GET with `command`, `account`, `txn_id` and
// `sum`, answered with one XML record.
#include "web/http.h"

namespace osmp {

void QiwiPush(web::ResponseWriter& w, web::Request& r);

}  // namespace osmp
