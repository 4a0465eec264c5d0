#pragma once
// The merchant SOAP web service (SOAP 1.1, document/literal, described by docs/merchant.wsdl).
// Five members speak the same protocol on their own routes, each with its own settings,
// credentials, order name and transaction-id prefix.
#include <string_view>

#include "web/http.h"

namespace osmp {

// Namespace of the service's result elements; docs/merchant.wsdl declares the same.
inline constexpr std::string_view kMerchantNamespace = "http://uws.provider.com/";
inline constexpr std::string_view kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

void PaymePush(web::ResponseWriter& w, web::Request& r);
void ClickUZPush(web::ResponseWriter& w, web::Request& r);
void CapitalBankUZPush(web::ResponseWriter& w, web::Request& r);
void UzpaynetPush(web::ResponseWriter& w, web::Request& r);
// Orders are stored under the route variable PaymentSystemName; the settings are always those
// of "Universal uzpaynet".
void UniversalUzpaynetPush(web::ResponseWriter& w, web::Request& r);

}  // namespace osmp
