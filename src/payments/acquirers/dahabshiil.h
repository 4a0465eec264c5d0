#pragma once
// Dahabshiil mobile-wallet invoices (dahabshiil.cpp); the registries reach it through its record.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void Dahabshiil(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t DahabshiilCheckPay(domain::PaymentOrder order);

// The invoice text for the wallet `phone` and the amount.
std::string dahabshiilInvoiceText(const core::PaymentSystem& ps, std::string_view phone, double amount);
// Lower-case hex SHA-256 of the body followed by the secret: the "hash" of the request's query.
std::string dahabshiilHash(std::string_view body, std::string_view secret);

// The acquirer's API host ("scheme://host[:port]"), one for both modes and the payment page.
extern std::string dahabshiilHost;

}  // namespace paymentsystems
