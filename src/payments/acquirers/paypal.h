#pragma once
// PayPal checkout orders (v2) with an OAuth2 client-credentials token: the customer approves the
// order on PayPal's page; the checker captures an approved order and books a completed one.
#include <cstdint>
#include <string>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

// Fetches a new access token for the system's client id and mode; false when none was read.
bool PayPalInit(const core::PaymentSystem& ps);
void PayPal(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t PayPalCheckPay(domain::PaymentOrder order);

// "scheme://host[:port]" of PayPal's live and sandbox interfaces.
extern std::string payPalProductionHost;
extern std::string payPalTestHost;

namespace internal {
// Forgets every access token (as at start).
void ResetPayPalTokens();
}  // namespace internal

}  // namespace paymentsystems
