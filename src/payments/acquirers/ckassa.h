#pragma once
// CKassa Acquiring: only the address of CKassa's pay frame (ckassa.cpp); no order is kept.
#include <string>

#include "core/payment_system.h"
#include "web/http.h"

namespace paymentsystems {

void CKassa(web::ResponseWriter& w, web::Request& r, const std::string& body);

std::string ckassaFrameURL(const core::PaymentSystem& ps, int64_t accountID, double amount);

// CKassa's pay-frame host ("scheme://host", no trailing "/").
extern std::string ckassaFrameHost;

}  // namespace paymentsystems
