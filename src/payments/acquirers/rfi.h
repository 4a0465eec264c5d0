#pragma once
// RFI payment links (rfi.cpp) and the bank's return call; the registries reach it through its record.
#include <cstdint>
#include <string>

#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void RFI(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t RFICheckPay(domain::PaymentOrder order);

// The return call (POST /customer_api/callbacks/rfi?order_id=...&tid=...): binds the bank's
// transaction to its order and checks it at once; always redirects to the portal.
void RFICallback(web::ResponseWriter& w, web::Request& r);

// RFI's one host; tests point it at a stand-in.
extern std::string rfiHost;

}  // namespace paymentsystems
