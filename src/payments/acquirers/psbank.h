#pragma once
// PSB card acquiring (psbank.cpp); the registries reach it through its record.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "domain/user.h"
#include "web/http.h"

namespace paymentsystems {

void PSBank(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t PSBankCheckPay(domain::PaymentOrder order);
std::expected<void, std::string> PSBankMakeReceipt(const core::PaymentSystem& ps, const domain::User& holder,
                                                   const domain::PaymentOrder& order);

using PsbForm = std::vector<std::pair<std::string, std::string>>;

// The bank's order number: the prefix, then the order id zero-padded to six digits; the error
// text when the prefix is no integer or the whole is longer than 20 characters.
std::expected<std::string, std::string> psbankOrderNumber(std::string_view prefix, int64_t orderID);
// P_SIGN of `form` over the `signed` fields: length-prefixed values ("-" for absent or empty
// ones), HMAC-SHA256 with the hex-decoded key, upper-case hex. The error when the key is no hex.
std::expected<std::string, std::string> psbankSign(const PsbForm& form, const std::vector<std::string_view>& fields,
                                                   std::string_view hexKey);
// The receipt record sent as RECEIPT_INFO.
std::string psbankReceiptInfo(const core::PaymentSystem& ps, double amount, int64_t taxID, int64_t payAttribute,
                              const std::string& email, const std::string& requestID);

// PSB's hosts ("scheme://host[:port]"); tests point them at a stand-in.
extern std::string psbankProductionHost;
extern std::string psbankTestHost;

}  // namespace paymentsystems
