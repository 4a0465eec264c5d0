#include "payments/terminals/reversal.h"

#include <ctime>
#include <string>

#include "common/log.h"
#include "core/core.h"
#include "payments/terminals/common.h"
#include "payments/terminals/pay_step.h"

namespace osmp {

ReversalOutcome reverseBookedOrder(const domain::PaymentOrder& order, std::string_view comment) {
  const auto& db = services.db;
  const std::string original = order.ExtendedID;
  const std::string inFlight(kReversalInFlight);
  if (auto marked = db->MovePaymentOrderStanding(order.ID, domain::ORDER_STATE_OK, original, domain::ORDER_STATE_OK,
                                                 inFlight);
      !marked) {
    common::log::Error("Reversal not started, order ", order.ID, " not marked: ", marked.error().what());
    return ReversalOutcome::NotMarked;
  }

  core::CorePayment p;
  p.AccountID = order.PersonalAccountID;
  p.PaymentIncurrency = -order.Amount;
  p.CurrencyID = order.IsoCurrencyCode;
  p.ActualDate = static_cast<int32_t>(std::time(nullptr));
  p.BurnTime = 0;
  p.Method = 3;
  p.Comment = std::string(comment);
  p.TurnOnInet = 0;
  switch (sendPaymentToCore(p)) {
    case CoreOutcome::Accepted:
      if (auto stored = db->MovePaymentOrderStanding(order.ID, domain::ORDER_STATE_OK, inFlight,
                                                     domain::ORDER_STATE_CANCELED, original);
          !stored) {
        // The mark stays, so no repeat takes the money back a second time.
        common::log::Error("Reversal booked in core but cancelled state not saved, settle by hand, order id: ",
                           order.ID);
        return ReversalOutcome::NotStored;
      }
      return ReversalOutcome::Reversed;
    case CoreOutcome::Refused:
      if (auto cleared = db->MovePaymentOrderStanding(order.ID, domain::ORDER_STATE_OK, inFlight,
                                                      domain::ORDER_STATE_OK, original);
          !cleared) {
        common::log::Error("Refused reversal, mark not cleared, settle by hand, order id: ", order.ID);
      }
      return ReversalOutcome::Refused;
    case CoreOutcome::Unknown:
      break;
  }
  if (auto doubt = db->MovePaymentOrderStanding(order.ID, domain::ORDER_STATE_OK, inFlight, domain::ORDER_STATE_OK,
                                                std::string(kReversalInDoubt));
      !doubt) {
    common::log::Error("Unanswered reversal keeps its in-flight mark, order id: ", order.ID);
  }
  common::log::Error("Reversal outcome unknown, not reversed again until settled by hand, order id: ", order.ID);
  return ReversalOutcome::Unknown;
}

bool reversalUnsettled(const domain::PaymentOrder& order) {
  return order.ExtendedID == kReversalInFlight || order.ExtendedID == kReversalInDoubt;
}

}  // namespace osmp
