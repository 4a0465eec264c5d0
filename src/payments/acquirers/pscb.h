#pragma once
// PSCB online acquiring (pscb.cpp); the registries reach it through its record.
#include <cstdint>
#include <string>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void PSCB(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t PSCBCheckPay(domain::PaymentOrder order);

// The payment message of the order and the form body for the payment page.
std::string pscbPayMessage(const core::PaymentSystem& ps, const domain::PaymentOrder& order);
std::string pscbFormData(const core::PaymentSystem& ps, const std::string& message);
// Lower-case hex SHA-256 of the text followed by the secret.
std::string pscbSign(const std::string& text, const std::string& secret);

extern std::string pscbProductionHost;
extern std::string pscbTestHost;

}  // namespace paymentsystems
