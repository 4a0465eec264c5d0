#pragma once
// The payments API v3 clients: Yandex (the older host) and YooKassaV3 (the newer host, with a
// fiscal receipt and a fresh read of the order before each check).
#include <cstdint>
#include <string>

#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void Yandex(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t YandexCheckPay(domain::PaymentOrder order);
void YooKassaV3(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t YooKassaV3CheckPay(domain::PaymentOrder order);

// "scheme://host[:port]" of the two clients.
extern std::string yandexHost;
extern std::string yooKassaV3Host;

}  // namespace paymentsystems
