#pragma once
// Bank of Maldives merchant transactions (bankofmaldives.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void BankOfMaldives(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t BankOfMaldivesCheckPay(domain::PaymentOrder order);

// The create-transaction body of an order.
std::string bankOfMaldivesCreateBody(int64_t orderID, int64_t accountID, double amount);

// The bank's hosts ("scheme://host", no trailing "/").
extern std::string bankOfMaldivesProductionHost;
extern std::string bankOfMaldivesTestHost;

}  // namespace paymentsystems
