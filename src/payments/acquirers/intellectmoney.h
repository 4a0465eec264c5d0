#pragma once
// IntellectMoney: form data for the merchant page (make) and the payment notification that books
// the order (intellectmoney.cpp).
#include <map>
#include <string>
#include <string_view>

#include "core/payment_system.h"
#include "web/http.h"

namespace paymentsystems {

void IntellectMoney(web::ResponseWriter& w, web::Request& r, const std::string& body);

std::string intellectMoneyFormData(const core::PaymentSystem& ps, int64_t orderID, double amount);

// IntellectMoney's merchant page host ("scheme://host", no trailing "/").
extern std::string intellectMoneyHost;

}  // namespace paymentsystems

namespace callbacks {

// The notification body's pairs, undecoded; a later name replaces an earlier one.
std::map<std::string, std::string> intellectMoneyValues(std::string_view body);

// POST /customer_api/callbacks/intellectMoney: the payment notification.
void IntellectMoney(web::ResponseWriter& w, web::Request& r);

}  // namespace callbacks
