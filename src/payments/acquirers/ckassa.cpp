// CKassa Acquiring: the customer pays CKassa in its own frame; the payment reaches the billing
// system through CKassa's terminal protocol, so no order is stored here.
#include "payments/acquirers/ckassa.h"

#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "domain/user.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/paymentsystems.h"
#include "web/request_helpers.h"

namespace paymentsystems {

std::string ckassaFrameHost = "https://pay.ckassa.ru";

// The account parameter's name is the Cyrillic word, sent as raw UTF-8.
std::string ckassaFrameURL(const core::PaymentSystem& ps, int64_t accountID, double amount) {
  return ckassaFrameHost + "/?service=" + core::Find(ps, "Merchant code") + "&л_счет=" +
         std::to_string(accountID) + "&amount=" + std::to_string(common::money::ToHundredthsRounded(amount));
}

void CKassa(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  auto user = r.Value<domain::User>("session");
  if (!user) {
    common::log::Error("Payment request without a session customer");
    return common::SendBadRequest(w, "Payment failed");
  }
  auto ps = core::GetPaymentSystem("CKassa Acquiring", user->Groups);
  auto req = domain::ParseAcquireRequest(body);
  if (!req) {
    common::log::Error(req.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  answerAcquire(w, {.Amount = req->Amount, .OrderID = "", .FormURL = ckassaFrameURL(ps, req->Account, req->Amount),
                    .FormData = ""});
}

extern const Acquirer kCKassa{.makeName = "CKassa Acquiring", .make = CKassa};

}  // namespace paymentsystems
