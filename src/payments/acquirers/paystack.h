#pragma once
// Paystack: transaction initialisation (make), verification with booking (check) and the
// webhook that names the order to verify (paystack.cpp).
#include <cstdint>
#include <string>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void Paystack(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t PaystackCheckPay(domain::PaymentOrder order);

// The initialisation body of an order.
std::string paystackInitializeBody(const core::PaymentSystem& ps, int64_t orderID, int64_t accountID, double amount,
                                   const std::string& email);

// Paystack's API host ("scheme://host", no trailing "/").
extern std::string paystackHost;

}  // namespace paymentsystems

namespace callbacks {

// POST /customer_api/callbacks/paystack_webhook.
void PaystackWebhook(web::ResponseWriter& w, web::Request& r);

}  // namespace callbacks
