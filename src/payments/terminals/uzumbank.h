#pragma once
// Uzum Bank's JSON protocol: POST to ".../uzumbankuz/<operation>" behind HTTP Basic, with the
// operations check, create, confirm, reverse and status. Times are Unix milliseconds, amounts
// hundredths; every failure is status 400 with the protocol's error record.
#include "web/http.h"

namespace osmp {

// One handler for the five routes: the last path segment names the operation.
void UzumBankUZPush(web::ResponseWriter& w, web::Request& r);

}  // namespace osmp
