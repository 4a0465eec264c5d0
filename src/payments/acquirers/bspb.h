#pragma once
// BSPB card acquiring (bspb.cpp): TKKPG XML over mutual TLS; the registries reach it through its
// record.
#include <cstdint>
#include <string>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void BSPB(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t BSPBCheckPay(domain::PaymentOrder order);

// The CreateOrder and GetOrderStatus documents.
std::string bspbCreateOrder(const core::PaymentSystem& ps, int64_t orderID, double amount);
std::string bspbGetOrderStatus(const core::PaymentSystem& ps, const std::string& orderID,
                               const std::string& sessionID);

// The gateway's hosts ("https://host:5443"); tests point them at a stand-in.
extern std::string bspbProductionHost;
extern std::string bspbTestHost;

}  // namespace paymentsystems
