/*
 * Reverses a booked order by writing its state conditionally before anything reaches the core:
 * only an order still in ORDER_STATE_OK becomes cancelled and is then booked back as a negative
 * payment. The core's answer decides the end: a refusal moves the order back to OK the same
 * conditional way, no answer leaves it cancelled.
 */
#include "payments/terminals/cancel_first.h"

#include <ctime>
#include <string>

#include "common/log.h"
#include "core/core.h"
#include "payments/terminals/common.h"
#include "payments/terminals/pay_step.h"

namespace osmp {

CancelFirstOutcome reverseBookedPayment(const domain::PaymentOrder& order, std::string_view partner) {
  auto marked = services.db->UpdatePaymentOrderStateIf(order.ID, domain::ORDER_STATE_OK, domain::ORDER_STATE_CANCELED);
  if (!marked) {
    common::log::Error("Cancel not marked, nothing sent to core, order id: ", order.ID);
    return CancelFirstOutcome::MarkFailed;
  }
  // False means the order was not in ORDER_STATE_OK when written, so another path settled it
  // first.
  if (!*marked) return CancelFirstOutcome::NotBooked;

  core::CorePayment p;
  p.AccountID = order.PersonalAccountID;
  p.PaymentIncurrency = -order.Amount;
  p.CurrencyID = order.IsoCurrencyCode;
  p.ActualDate = static_cast<int32_t>(std::time(nullptr));
  p.BurnTime = 0;
  p.Method = 3;
  p.TurnOnInet = 0;
  p.Comment = "Canceled payment from " + std::string(partner);
  switch (sendPaymentToCore(p)) {
    case CoreOutcome::Accepted: return CancelFirstOutcome::Reversed;
    case CoreOutcome::Refused: {
      auto back = services.db->UpdatePaymentOrderStateIf(order.ID, domain::ORDER_STATE_CANCELED, domain::ORDER_STATE_OK);
      if (!back || !*back) {
        common::log::Error("Cancel refused by core but order left cancelled, reconcile order id: ", order.ID);
      }
      return CancelFirstOutcome::Refused;
    }
    case CoreOutcome::Unknown: break;
  }
  common::log::Error("Cancel sent to core without answer, order left cancelled, reconcile order id: ", order.ID);
  return CancelFirstOutcome::Unknown;
}

}  // namespace osmp
