#pragma once
// Tinkoff internet acquiring: payment start, status check with booking, charges of a stored card
// binding (RebillId), and the bank's server notification.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/payments.h"
#include "web/http.h"

namespace paymentsystems {

void Tinkoff(web::ResponseWriter& w, web::Request& r, const std::string& body);
int64_t TinkoffCheckPay(domain::PaymentOrder order);
bool TinkoffRecurrent(domain::CustomerRecurrentPayment rp);

// The telephone without "-", " ", "(" and ")".
std::string formatPhone(std::string_view phone);

// Name and value of each plain top-level member a request token covers.
using TokenFields = std::vector<std::pair<std::string, std::string>>;
// SHA-256 hex of the values joined in ascending order of their names, "Password" added.
std::string tinkoffToken(TokenFields fields, std::string_view password);
// The plain top-level members of a received JSON object as its token covers them: texts decoded,
// numbers exactly as written, booleans as "true"/"false"; "Token", nulls and nested values left
// out. A member named twice is refused: the token could not tell which one it covers.
std::expected<TokenFields, std::string> tinkoffTokenFields(std::string_view json);

// Tinkoff's hosts ("scheme://host[:port]").
extern std::string tinkoffProductionHost;
extern std::string tinkoffTestHost;

}  // namespace paymentsystems

namespace callbacks {

// The longest notification body that is read; a real one is well under 2 KiB. A longer one is
// answered as one that is not JSON, unparsed: the documents built of a body of megabytes cost
// many times its size, and the allocator then keeps much of that memory for good (glibc carves
// such blocks from its per-thread arenas once one of their size has been freed).
inline constexpr size_t kMaxTinkoffNotificationBytes = 64 * 1024;

// POST "/customer_api/callbacks/tinkoff_notification": always 200 "OK".
void TinkoffNotification(web::ResponseWriter& w, web::Request& r);

}  // namespace callbacks
