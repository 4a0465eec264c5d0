#pragma once
// The customer's payment, recurrent-payment and bonus endpoints (group "/auth").
#include <expected>
#include <string>

#include "api/http/http.h"
#include "payments/acquirers/models.h"

namespace http {

// The account exists (whoever holds it) and the amount is above 0; the failure text otherwise.
std::expected<void, std::string> CheckAcquireRequest(const domain::AcquireRequest& req);

void MakePayment(web::ResponseWriter& w, web::Request& r);
void GetRecurrentPayments(web::ResponseWriter& w, web::Request& r);
void DeleteRecurrentPayments(web::ResponseWriter& w, web::Request& r);
void GetTotalBonus(web::ResponseWriter& w, web::Request& r);
void GetIsBonusEnabled(web::ResponseWriter& w, web::Request& r);

}  // namespace http
