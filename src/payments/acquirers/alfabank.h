#pragma once
// Alfabank card acquiring: order registration and status check with booking.
#include <cstdint>
#include <string>

#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void Alfabank(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t AlfabankCheckPay(domain::PaymentOrder order);

// The bank's hosts ("scheme://host[:port]"); the "API URL" setting replaces the production one.
extern std::string alfabankProductionHost;
extern std::string alfabankTestHost;

}  // namespace paymentsystems
