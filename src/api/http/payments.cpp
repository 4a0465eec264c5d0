// The customer's payment, recurrent-payment and bonus endpoints.
#include <chrono>
#include <cmath>
#include <expected>
#include <string>

#include "api/http/payments.h"
#include "common/common.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "common/strconv.h"
#include "payments/payments.h"
#include "web/request_helpers.h"

namespace http {

// The account must exist (any customer's: paying for another's account is allowed) and the
// amount must be payable: above 0 once rounded to hundredths, and not above the ceiling of a
// payment (common::money::PayableAmount), so that no bank converts it to minor units.
std::expected<void, std::string> CheckAcquireRequest(const domain::AcquireRequest& req) {
  auto owner = services.db->FindUserViaAccountID(req.Account);
  if (!owner) {
    common::log::Error("Account not found: ", req.Account);
    return std::unexpected(owner.error().message);
  }
  if (!common::money::PayableAmount(req.Amount)) {
    common::log::Error("Payment amount not correct: ", common::strconv::FormatFloat(req.Amount, 'g'));
    return std::unexpected(std::string("Payment amount not correct"));
  }
  return {};
}

// POST "/makepayment": checks the request and hands it to the payment dispatch, which answers.
void MakePayment(web::ResponseWriter& w, web::Request& r) {
  const std::string& body = r.Body();
  auto req = domain::ParseAcquireRequest(body);
  if (!req) {
    common::log::Error(req.error());
    return;
  }
  auto user = SessionUser(r);
  if (!user) {
    common::log::Error("Payment request without a session customer");
    return;
  }
  if (!CheckAcquireRequest(*req)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  payments::MakePayment(w, r, *req, *user, body);
}

// GET "/get_recurrent_payments": the customer's stored card bindings.
void GetRecurrentPayments(web::ResponseWriter& w, web::Request& r) {
  auto user = SessionUser(r);
  if (!user) {
    common::SendBadRequest(w, "Get reccurent payments failed");
    return;
  }
  auto list = services.ps->GetUserRecurrentPayments(user->ID);
  if (!list) {
    common::SendBadRequest(w, "Get reccurent payments failed");
    return;
  }
  common::json::Writer jw;
  jw.List(*list, [](common::json::Writer& j, const auto& rp) { domain::WriteJson(j, rp); }, false);
  w.Write(jw.Finish());
}

// DELETE "/delete_recurrent_payments": drops the bindings of every account of the customer.
void DeleteRecurrentPayments(web::ResponseWriter& w, web::Request& r) {
  auto user = SessionUser(r);
  if (!user) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto deadline = db::Deadline::clock::now() + std::chrono::seconds(2);
  if (!services.ps->DeleteRecurrentPayments(deadline, user->ID)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  w.Write("OK");
}

// GET "/total_bonus": the unburnt bonus, 0 while bonuses are switched off.
void GetTotalBonus(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  double total = 0;
  auto enabled = services.db->GetKelmSettings("bonuses_is_enabled");
  auto user = SessionUser(r);
  if (enabled && *enabled != "0" && user) {
    if (auto sum = services.db->GetTotalBonus(user->ID)) total = *sum;
  }
  common::json::Writer jw;
  jw.BeginObject().Key("total").Double(total).EndObject();
  w.Write(jw.Finish());
}

// GET "/is_bonus_enabled".
void GetIsBonusEnabled(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto enabled = services.db->GetKelmSettings("bonuses_is_enabled");
  common::json::Writer jw;
  jw.BeginObject().Key("is_enabled").Int(enabled && *enabled == "1" ? 1 : 0).EndObject();
  w.Write(jw.Finish());
}

}  // namespace http
