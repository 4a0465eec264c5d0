#pragma once
// WebMoney merchant XML interface: payment registration (a transaction token for the payment
// page) and the payment's status with booking.
#include <cstdint>
#include <string>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void Webmoney(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t WebmoneyCheckPay(domain::PaymentOrder order);

// The two signed documents of an order.
std::string webmoneyRegistration(const core::PaymentSystem& ps, int64_t orderID, double amount);
std::string webmoneyStatusQuery(const core::PaymentSystem& ps, int64_t orderID);

// "scheme://host[:port]" of the merchant interface and of the payment page.
extern std::string webmoneyHost;
extern std::string webmoneyPageHost;

}  // namespace paymentsystems
