#pragma once
// Sberbank card acquiring (sberbank.cpp); the registries reach it through its record.
#include <cstdint>
#include <string>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void Sberbank(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t SberbankCheckPay(domain::PaymentOrder order);
bool SberbankRecurrent(domain::CustomerRecurrentPayment rp);

// The receipt JSON of the "orderBundle" parameter, and the whole registration URL.
std::string sberbankOrderBundle(const core::PaymentSystem& ps, double amount, int64_t accountID);
std::string sberbankRegisterURL(const core::PaymentSystem& ps, int64_t orderID, double amount, int64_t client,
                                int64_t accountID);

// Sberbank's hosts ("scheme://host[:port]", no trailing "/"). Fixed values; tests point them at a
// stand-in before any request runs.
extern std::string sberbankProductionHost;
extern std::string sberbankTestHost;

}  // namespace paymentsystems
