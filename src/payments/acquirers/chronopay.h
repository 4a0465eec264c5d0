#pragma once
// ChronoPay: a signed hosted-form request (make) and the notification that books the order
// (chronopay.cpp).
#include <optional>
#include <string>

#include "core/payment_system.h"
#include "web/http.h"

namespace paymentsystems {

void ChronoPay(web::ResponseWriter& w, web::Request& r, const std::string& body);

// The form data of order `orderID`, ending with its "sign="; nothing when "Receipt tax" is not a
// whole number while the receipt is enabled.
std::optional<std::string> chronoPayFormData(const core::PaymentSystem& ps, int64_t orderID, double amount);

// ChronoPay's payment page host ("scheme://host", no trailing "/").
extern std::string chronoPayHost;

}  // namespace paymentsystems

namespace callbacks {

// GET /customer_api/callbacks/chronopay: the purchase notification.
void ChronoPay(web::ResponseWriter& w, web::Request& r);

}  // namespace callbacks
