#pragma once
// Gazprombank: the payment-page address (make), and the bank's payment-avail and
// register-payment callbacks (gazprombank.cpp).
#include <string>

#include "core/payment_system.h"
#include "web/http.h"

namespace paymentsystems {

void Gazprombank(web::ResponseWriter& w, web::Request& r, const std::string& body);

std::string gazprombankPageURL(const core::PaymentSystem& ps, int64_t orderID);

}  // namespace paymentsystems

namespace callbacks {

// GET /customer_api/callbacks/gazprombank_checkpay: may the order be paid.
void GazprombankCheckPay(web::ResponseWriter& w, web::Request& r);
// GET /customer_api/callbacks/gazprombank_registerpay: the payment's result.
void GazprombankRegisterPay(web::ResponseWriter& w, web::Request& r);

}  // namespace callbacks
