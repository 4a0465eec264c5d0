#pragma once
// The terminal protocols' handlers, for the routing table. A new protocol adds its line here.
#include "web/http.h"

namespace osmp {

void QiwiPush(web::ResponseWriter& w, web::Request& r);
// The check/pay protocols of the QIWI and Sberbank layout (checkpay_family.h).
void QiwiV2Push(web::ResponseWriter& w, web::Request& r);
void MKBv21Push(web::ResponseWriter& w, web::Request& r);
// Orders of the universal endpoint are stored under the route variable PaymentSystemName.
void UniversalQiwiPush(web::ResponseWriter& w, web::Request& r);
void FSGPush(web::ResponseWriter& w, web::Request& r);
void ExpressPayPush(web::ResponseWriter& w, web::Request& r);
void SberbankPush(web::ResponseWriter& w, web::Request& r);
void SberbankV1Push(web::ResponseWriter& w, web::Request& r);
void SberbankV4Push(web::ResponseWriter& w, web::Request& r);
void KaspiBankPush(web::ResponseWriter& w, web::Request& r);
// The merchant SOAP service (merchant_soap.cpp): five members on their own routes. Orders of the
// universal endpoint are stored under the route variable PaymentSystemName; its settings are
// always those of "Universal uzpaynet".
void PaymePush(web::ResponseWriter& w, web::Request& r);
void ClickUZPush(web::ResponseWriter& w, web::Request& r);
void CapitalBankUZPush(web::ResponseWriter& w, web::Request& r);
void UzpaynetPush(web::ResponseWriter& w, web::Request& r);
void UniversalUzpaynetPush(web::ResponseWriter& w, web::Request& r);
// Uzum Bank: one handler for its five operation routes, told apart by the last path segment.
void UzumBankUZPush(web::ResponseWriter& w, web::Request& r);
// Sberbank V3: the check answers in windows-1251.
void SberbankV3Push(web::ResponseWriter& w, web::Request& r);
// RNCB: check, pay and the register of booked payments.
void RNCBPush(web::ResponseWriter& w, web::Request& r);
// Cyberplat: check, payment, status and cancel.
void CyberplatPush(web::ResponseWriter& w, web::Request& r);
// Commerzbank Tajikistan: signed pay and balance, payment status.
void CBTJPush(web::ResponseWriter& w, web::Request& r);

// The uact protocol (uact.cpp), one handler per partner.
void KassiraNetPush(web::ResponseWriter& w, web::Request& r);
void UnikassaPush(web::ResponseWriter& w, web::Request& r);
void PSCBPush(web::ResponseWriter& w, web::Request& r);
void PSCBECPush(web::ResponseWriter& w, web::Request& r);
void EleksnetPush(web::ResponseWriter& w, web::Request& r);
void YooKassaOldPush(web::ResponseWriter& w, web::Request& r);
void CKassaPush(web::ResponseWriter& w, web::Request& r);

}  // namespace osmp
