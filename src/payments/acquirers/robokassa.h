#pragma once
// Robokassa: a signed payment-page address (make) and the result notification that books the
// order (robokassa.cpp).
#include <string>

#include "core/payment_system.h"
#include "web/http.h"

namespace paymentsystems {

void Robokassa(web::ResponseWriter& w, web::Request& r, const std::string& body);

// The fiscal receipt text and the whole payment-page address of order `orderID`.
std::string robokassaReceipt(const core::PaymentSystem& ps, double amount, const std::string& shopItem);
std::string robokassaPageURL(const core::PaymentSystem& ps, int64_t orderID, double amount, int64_t accountID);

// Robokassa's payment page host ("scheme://host", no trailing "/").
extern std::string robokassaHost;

}  // namespace paymentsystems

namespace callbacks {

// GET /customer_api/callbacks/robokassa: the result notification.
void Robokassa(web::ResponseWriter& w, web::Request& r);

}  // namespace callbacks
