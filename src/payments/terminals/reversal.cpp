#include "payments/terminals/reversal.h"

#include <chrono>
#include <ctime>
#include <string>

#include "common/drain.h"
#include "common/log.h"
#include "common/money.h"
#include "core/core.h"
#include "payments/terminals/common.h"
#include "payments/terminals/pay_step.h"
#include "web/http.h"

namespace osmp {

bool bookedOnly(const domain::PaymentOrder& order) { return orderState(order) == domain::ORDER_STATE_OK; }

bool reversalUnsettled(const domain::PaymentOrder& order) {
  return order.ExtendedID == kReversalInFlight || order.ExtendedID == kReversalInDoubt;
}

ReversalOutcome reverseBookedOrder(const domain::PaymentOrder& order, std::string_view comment,
                                   ReversibleTest reversible) {
  if (reversalUnsettled(order)) {
    core::BookingLine("Reversal not settled, not reversed again, order id: ").Num(order.ID).LogError();
    return ReversalOutcome::NotMarked;
  }
  if (!reversible(order)) {
    common::log::Error("Order not booked, nothing to reverse, order id: ", order.ID);
    return ReversalOutcome::NotMarked;
  }
  // In flight from before its mark until its outcome is stored: a stop waits for it, and names the
  // order if it cuts it.
  const std::string original = order.ExtendedID;
  const int64_t state = orderState(order);
  const std::string inFlight(kReversalInFlight);
  // Named only while the order holds the mark this step writes below.
  core::OrderBooking named(*services.db, order.ID, order.PaymentSystemName, order.TransactionID.value,
                           {state, inFlight}, core::MoneyKind::Reversal, original);
  if (!named) {
    common::log::Info("Stopping, reversal not started, order id: ", order.ID);
    return ReversalOutcome::NotMarked;
  }

  const auto& db = services.db;
  if (auto marked = db->MovePaymentOrderStanding(order.ID, state, original, state, inFlight); !marked) {
    common::log::Error("Reversal not started, order id: ", order.ID, " not marked: ", marked.error().what());
    return ReversalOutcome::NotMarked;
  }

  core::CorePayment p;
  p.AccountID = order.PersonalAccountID;
  // The booking's amount as its order stores it (rounded to hundredths before it was booked).
  p.PaymentIncurrency = -common::money::HundredthsOf(order.Amount);
  p.CurrencyID = order.IsoCurrencyCode;
  p.BurnTime = 0;
  p.Method = 3;
  p.Comment = std::string(comment);
  p.TurnOnInet = 0;
  // Where the order was found moved, whoever moved it settled it: nothing of the reversal is
  // left, and the order is left as set.
  auto settledMeanwhile = [&](core::BookingLine lead) {
    lead.Say(", left as that settlement set it, nothing more to do, order id: ")
        .Num(order.ID)
        .Say(", extended id before: ")
        .Mark(original)
        .LogInfo();
  };
  const CoreOutcome outcome = sendPaymentToCore(p, named);
  switch (outcome) {
    case CoreOutcome::Accepted: {
      // Taken back whatever happens to the row: every wait of the write ends within the stop's
      // bound from the acceptance.
      const auto until = std::chrono::steady_clock::now() + common::kDrainBound;
      named.Accepted(core::BookingLine("the reversal of the booked order; set state = ")
                         .Num(domain::ORDER_STATE_CANCELED)
                         .Say(" and extended_id = ")
                         .Mark(original));
      if (auto stored =
              db->StoreAcceptedOrderStanding(order.ID, state, inFlight, domain::ORDER_STATE_CANCELED, original, until);
          !stored) {
        // The mark stays, so no repeat takes the money back a second time.
        core::BookingLine("Reversal booked in core but cancelled state not saved, settle by hand, order id: ")
            .Num(order.ID)
            .Say(", extended id before: ")
            .Mark(original)
            .Say(": ")
            .Quoted(stored.error().what())
            .LogError();
        // Stored by the next step of this process that reads the order, and answered as reversed.
        recordReversal(order, state, inFlight, domain::ORDER_STATE_CANCELED, original);
        return ReversalOutcome::NotStored;
      }
      return ReversalOutcome::Reversed;
    }
    case CoreOutcome::NotSent:
    case CoreOutcome::Refused: {
      // Nothing reached the core (or the core refused it), so nothing was taken back: the order is
      // restored, unless it was settled meanwhile and is no longer this step's to restore. One line
      // says what its write did.
      const bool notSent = outcome == CoreOutcome::NotSent;
      const core::Words lead = notSent ? core::Words("Reversal not sent to core") : core::Words("Refused reversal");
      if (named.Moved()) {
        settledMeanwhile(core::BookingLine(lead).Say(", its order settled meanwhile"));
        return ReversalOutcome::Refused;
      }
      auto cleared = db->MovePaymentOrderStanding(order.ID, state, inFlight, state, original);
      core::BookingLine line(lead);
      switch (db::Wrote(cleared)) {
        case db::OrderWrite::Done:
          // A refusal's own words were logged by the core call; a call never sent says so here.
          if (notSent)
            line.Say(", nothing taken back, its mark cleared for the partner's next cancel, order id: ")
                .Num(order.ID)
                .LogError();
          return ReversalOutcome::Refused;
        case db::OrderWrite::Moved:
          // Its mark was gone: a settlement made meanwhile left the order as it is now.
          settledMeanwhile(line.Say(", its order settled meanwhile"));
          return ReversalOutcome::Refused;
        case db::OrderWrite::NotDone: line.Say(", mark not cleared, settle by hand, order id: "); break;
        case db::OrderWrite::Unknown: line.Say(", whether its mark was cleared is unknown, order id: "); break;
      }
      line.Num(order.ID).Say(", extended id before: ").Mark(original).Call(named);
      if (db::Wrote(cleared) == db::OrderWrite::Unknown)
        line.Say(": ").WriteUnknown(cleared.error().what(), cleared.error().notEnded);
      line.LogError();
      return ReversalOutcome::Refused;
    }
    case CoreOutcome::Unknown:
      break;
  }
  auto doubt = db->MovePaymentOrderStanding(order.ID, state, inFlight, state, std::string(kReversalInDoubt));
  switch (db::Wrote(doubt)) {
    case db::OrderWrite::Done: break;
    case db::OrderWrite::Moved:
      // Off its mark: the settlement that moved it told what became of the call, and stands.
      settledMeanwhile(core::BookingLine("Unanswered reversal, its order settled meanwhile"));
      return ReversalOutcome::Unknown;
    case db::OrderWrite::NotDone:
    case db::OrderWrite::Unknown:
      // Either mark is settled alike.
      core::BookingLine("Unanswered reversal keeps its in-flight mark, order id: ").Num(order.ID).LogError();
      break;
  }
  core::BookingLine("Reversal outcome unknown, not reversed again until settled by hand, order id: ")
      .Num(order.ID)
      .Say(", extended id before: ")
      .Mark(original)
      .Sent(named.Call().Sent())
      .LogError();
  return ReversalOutcome::Unknown;
}

namespace {

CancelOutcome cancelAsRead(const domain::PaymentOrder& order, std::string_view comment,
                           std::string_view transactionID, ReversibleTest moneyInCore, bool again);

// The core holds nothing of an order whose booking never reached it: it is cancelled by a compare
// and set from its mark, which it keeps: a later repeat of the payment is then not answered as
// paid. A retry of the booking that claimed the mark first wins; the cancel then reads the order
// again and decides on what the retry left.
CancelOutcome withdrawNotSent(const domain::PaymentOrder& order, std::string_view comment,
                              std::string_view transactionID, ReversibleTest moneyInCore, bool again) {
  const auto& db = services.db;
  auto moved = db->MovePaymentOrderStanding(order.ID, domain::ORDER_STATE_WAIT, std::string(kNotSentMark),
                                            domain::ORDER_STATE_CANCELED, std::string(kNotSentMark));
  if (moved) {
    common::log::Error(
        "Transaction exists but not sended to core, just set canceled state without make request to "
        "core : ",
        common::log::Quoted(transactionID));
    return CancelOutcome::Withdrawn;
  }
  if (!moved.error().IsNoRows() || again) {
    common::log::Error("Cancel not done, order id: ", order.ID, " not moved from its not-sent mark: ",
                       moved.error().what());
    return CancelOutcome::NotStarted;
  }
  auto now = db->SelectPaymentOrder(std::to_string(order.ID));
  if (!now) {
    common::log::Error("Cancel not done, order id: ", order.ID, " taken by a retry and not read again: ",
                       now.error().what());
    return CancelOutcome::NotStarted;
  }
  common::log::Info("Order id: ", order.ID, " was taken by a retry of its booking before this cancel");
  return cancelAsRead(*now, comment, transactionID, moneyInCore, true);
}

CancelOutcome cancelAsRead(const domain::PaymentOrder& order, std::string_view comment,
                           std::string_view transactionID, ReversibleTest moneyInCore, bool again) {
  if (reversalUnsettled(order)) {
    core::BookingLine("Cancel refused, an earlier reversal is not settled, settle by hand, order id: ")
        .Num(order.ID)
        .Say(", transaction_id: ")
        .Quoted(transactionID)
        .LogError();
    return CancelOutcome::SettleByHand;
  }
  const int64_t state = orderState(order);
  if (state == domain::ORDER_STATE_CANCELED) return CancelOutcome::AlreadyCancelled;
  if (state == domain::ORDER_STATE_WAIT && order.ExtendedID == kNotSentMark)
    return withdrawNotSent(order, comment, transactionID, moneyInCore, again);
  if (!moneyInCore(order)) {
    if (state != domain::ORDER_STATE_WAIT) return CancelOutcome::NotBooked;
    // Its booking got no answer: the core may hold the money, and nothing stored here can tell.
    core::BookingLine("Cancel refused, booking outcome unknown, settle by hand, order id: ")
        .Num(order.ID)
        .Say(", transaction_id: ")
        .Quoted(transactionID)
        .LogError();
    return CancelOutcome::SettleByHand;
  }
  switch (reverseBookedOrder(order, comment, moneyInCore)) {
    case ReversalOutcome::Reversed:
    case ReversalOutcome::NotStored: return CancelOutcome::Cancelled;
    case ReversalOutcome::Refused: return CancelOutcome::CoreRefused;
    case ReversalOutcome::Unknown: return CancelOutcome::CoreUnknown;
    case ReversalOutcome::NotMarked: break;
  }
  return CancelOutcome::NotStarted;
}

}  // namespace

CancelOutcome cancelOrder(const domain::PaymentOrder& order, std::string_view comment,
                          std::string_view transactionID, ReversibleTest moneyInCore) {
  web::NoteRequestPayment(order.PaymentSystemName, order.TransactionID.value);  // a lost answer's line names it
  return cancelAsRead(order, comment, transactionID, moneyInCore, false);
}

bool withdrawRefused(const domain::PaymentOrder& order) {
  if (!order.State.valid || order.State.value != domain::ORDER_STATE_ERROR) return false;
  // Cancelled without its mark, it would read as a reversed payment: a repeat would be told paid.
  if (auto moved = services.db->MovePaymentOrderStanding(order.ID, domain::ORDER_STATE_ERROR, order.ExtendedID,
                                                         domain::ORDER_STATE_CANCELED, std::string(kRefusedMark));
      !moved) {
    common::log::Error("Refused payment not cancelled, order id: ", order.ID, ": ", moved.error().what());
    return false;
  }
  return true;
}

domain::PaymentOrder orderAfterCancel(domain::PaymentOrder found, CancelOutcome outcome) {
  switch (outcome) {
    case CancelOutcome::Cancelled:  // its cancelled state not stored: the mark keeps repeats off the core
    case CancelOutcome::Withdrawn: found.State = domain::ORDER_STATE_CANCELED; break;
    case CancelOutcome::CoreUnknown: found.ExtendedID = std::string(kReversalInFlight); break;
    case CancelOutcome::AlreadyCancelled:
    case CancelOutcome::SettleByHand:
    case CancelOutcome::NotBooked:
    case CancelOutcome::CoreRefused:
    case CancelOutcome::NotStarted: break;
  }
  return found;
}

}  // namespace osmp
