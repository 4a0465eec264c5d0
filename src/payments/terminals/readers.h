#pragma once
// The first readers of outside input of some terminal protocols, on their own: no settings,
// database or core. The handlers use the same code; the fuzz harnesses drive these.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "web/http.h"

namespace osmp {

// Uzum Bank: decodes `body` as the request of `operation` ("check", "create", "confirm",
// "reverse", "status"); the decoder's complaint, "" when all of it decoded. An unknown
// operation is a complaint.
std::string DecodeUzumRequest(std::string_view operation, const std::string& body);

// Kaspi Bank: `txn_date` (YYYYMMDDhhmmss, UTC) as Unix seconds, `txn_id` and `sum`, or the
// first complaint.
struct KaspiRequestValues {
  int64_t txnDate = 0;
  std::string txnID;
  int64_t txnNumber = 0;
  double sum = 0;
};
std::expected<KaspiRequestValues, std::string> DecodeKaspiRequest(const web::Request& r);

// Merchant SOAP: the local name of the arguments element and the credentials in it, or the
// parser's complaint; and the body as an unreadable request is logged (passwords masked).
struct MerchantRequestHead {
  std::string operation;
  std::string username;
  std::string password;
};
std::expected<MerchantRequestHead, std::string> ReadMerchantRequest(const std::string& body);
std::string MerchantLoggedBody(std::string_view body);

// CKassa: the values a request acts on, once its body decoded and its signature with
// `password` holds.
struct CKassaRequest {
  std::string act, account, payAmount, payID, sign;
};
enum class CKassaRefusal { Unreadable, BadSign };
std::expected<CKassaRequest, CKassaRefusal> ReadCKassaRequest(std::string_view body, std::string_view password);

}  // namespace osmp
