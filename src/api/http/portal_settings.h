#pragma once
// What the front end may show and offer to the logged-in customer (group "/auth", all GET).
#include <cstdint>
#include <ctime>
#include <utility>

#include "web/http.h"

namespace http {

void GetPaymentSystemsSettings(web::ResponseWriter& w, web::Request& r);
void GetSwitchTariffSettings(web::ResponseWriter& w, web::Request& r);
void GetMoveFundsSettings(web::ResponseWriter& w, web::Request& r);
void GetPromisedPaymentsSettings(web::ResponseWriter& w, web::Request& r);
void GetChatSettings(web::ResponseWriter& w, web::Request& r);
void GetAllowEditProfileSettings(web::ResponseWriter& w, web::Request& r);
void GetIndependentConnectServices(web::ResponseWriter& w, web::Request& r);
void GetVoluntarySuspensionSettings(web::ResponseWriter& w, web::Request& r);
void GetShowReportsSettings(web::ResponseWriter& w, web::Request& r);
void GetShowDocsSettings(web::ResponseWriter& w, web::Request& r);
void GetAllowedActivatingCard(web::ResponseWriter& w, web::Request& r);
void GetIsProhibitPenny(web::ResponseWriter& w, web::Request& r);
void GetMinPayment(web::ResponseWriter& w, web::Request& r);
void GetUserDocs(web::ResponseWriter& w, web::Request& r);
void GetIsEnabled24TV(web::ResponseWriter& w, web::Request& r);

// The documents period of the year that holds `now`, local time: 1 January 00:00:00 to
// 31 December 23:59:59, as Unix seconds.
std::pair<int64_t, int64_t> YearPeriod(std::time_t now);

}  // namespace http
