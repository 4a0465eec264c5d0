#pragma once
// Sberbank QR payments over the fast payment system (sberqr.cpp): an OAuth2 token, then the
// order's creation or status call, each over mutual TLS; the registries reach it through its
// record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/payment_system.h"
#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void SberQrSBP(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t SberQrSBPCheckPay(domain::PaymentOrder order);

// The query the check sends, as the order keeps it (in its extended id).
struct SberQrStatus {
  std::string rqUID;
  std::string rqTm;
  std::string orderID;
  std::string tid;
  std::string partnerOrderNumber;
};
// One space per level, as stored; compact, as sent.
std::string sberQrStatusIndented(const SberQrStatus& s);
std::string sberQrStatusCompact(const SberQrStatus& s);
std::expected<SberQrStatus, std::string> sberQrParseStatus(std::string_view text);

// The creation request of an order; `rqTm` is also its creation date.
std::string sberQrCreation(const core::PaymentSystem& ps, const std::string& rqUID, const std::string& rqTm,
                           int64_t memberID, int64_t orderID, double amount);

// A request id: 32 characters of "AaBbCcDdEeFf0123456789" from the cryptographic random source;
// nothing when that fails.
std::optional<std::string> sberQrRqUID();

// The host of the token scopes; "/qr/order.create" and "/qr/order.status" follow it.
extern std::string sberQrScopeHost;

}  // namespace paymentsystems
