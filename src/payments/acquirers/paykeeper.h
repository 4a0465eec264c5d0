#pragma once
// PayKeeper invoices (paykeeper.cpp); the registries reach it through its record.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void PayKeeper(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t PayKeeperCheckPay(domain::PaymentOrder order);

// One form token from the server at `base` ("Payment URL", ending in "/").
std::expected<std::string, std::string> getPayKeeperToken(const std::string& base, std::string_view user,
                                                          std::string_view password);

// The invoice's `service_name`: "Service name" with the account filled in, or, with the receipt
// on, the one-line receipt that carries it.
std::string payKeeperServiceName(const core::PaymentSystem& ps, double amount, int64_t accountID);

}  // namespace paymentsystems
