#pragma once
// The one reversal step of the terminal protocols that take a booked payment back: a negative
// booking of the order's amount through the core, exactly once.
//
// The order is marked (a conditional move from its standing as read, so a twin request or a
// repeat finds it taken) before the core is asked, and it leaves the mark only by a conditional
// move as well: to ORDER_STATE_CANCELED when the core accepted, back to its standing as read when
// the core refused. An unknown outcome, or an acceptance whose state could not be stored, leaves
// a mark that no request reverses again: such an order is settled by hand (the error log names
// it, with the extended id to restore).
#include <string_view>

#include "domain/payments.h"

namespace osmp {

// Extended ids of a booked order whose reversal is in flight (or was accepted but its cancelled
// state not stored), or whose outcome is unknown. The order keeps its state meanwhile.
inline constexpr std::string_view kReversalInFlight = "reversal_in_flight";
inline constexpr std::string_view kReversalInDoubt = "reversal_in_doubt";

enum class ReversalOutcome {
  Reversed,   // the core took the money back; the order is in ORDER_STATE_CANCELED
  NotStored,  // the core took it back, but the cancelled state was not stored: still marked
  Refused,    // the core refused, or was never reached: the order is as it was read and may be
              // reversed later
  Unknown,    // no answer from the core: marked, never reversed again automatically
  NotMarked,  // not reversible, no longer as read, the mark failed or the process stops: the
              // core was not asked
};

// Which orders a protocol counts as money the core holds, and so may take back.
using ReversibleTest = bool (*)(const domain::PaymentOrder&);
// The default: booked (ORDER_STATE_OK).
bool bookedOnly(const domain::PaymentOrder& order);

// Reverses `order` as read (it must pass `reversible`) with the comment given ("Canceled payment
// from <partner>"): the negated amount to the order's account in its currency, method 3, burn
// time 0, turn-on-Internet 0, dated as its order holds it (named apart from its booking). The
// caller holds its protocol's lock.
ReversalOutcome reverseBookedOrder(const domain::PaymentOrder& order, std::string_view comment,
                                   ReversibleTest reversible = bookedOnly);

// Whether a reversal of `order` was started and its end is not recorded.
bool reversalUnsettled(const domain::PaymentOrder& order);

// What a partner's cancellation of a stored order came to. Every protocol that cancels decides
// through cancelOrder and only words the outcome, so that none cancels differently.
enum class CancelOutcome {
  Cancelled,         // the core took the money back now; when the cancelled state could not be
                     // stored, the step logged it and the mark keeps every repeat from the core
  AlreadyCancelled,  // ORDER_STATE_CANCELED: nothing done
  Withdrawn,         // its booking never reached the core (kNotSentMark): moved to
                     // ORDER_STATE_CANCELED keeping that mark, the core not asked
  SettleByHand,      // the core may hold the money but no one knows (a booking or an earlier
                     // reversal without an answer): refused, unchanged, logged for reconciliation
  NotBooked,         // the core holds nothing of it (a refused booking, no state): nothing done
  CoreRefused,       // the core refused the negative booking: as read, may be asked again
  CoreUnknown,       // no answer to the negative booking: marked, settled by hand
  NotStarted,        // the mark could not be stored, or the process stops: the core was not asked
};

// Cancels `order` as read (the caller holds its protocol's lock): an order whose money the core
// holds (`moneyInCore`) is reversed with `comment` by reverseBookedOrder; an order waiting for a
// booking whose outcome is unknown is never cancelled without the core; one whose booking never
// reached the core is withdrawn by a conditional move from its mark, so that of a cancel and a
// retry of the booking (which claims that mark the same way, in any process) exactly one wins.
// A cancel that loses decides again once on the order as it now stands. `transactionID` (the
// partner's) names the order in the log lines.
CancelOutcome cancelOrder(const domain::PaymentOrder& order, std::string_view comment,
                          std::string_view transactionID, ReversibleTest moneyInCore = bookedOnly);

// The order as a cancel that found it as `found` leaves it, as far as known without reading it
// again: cancelled where the core took it back or it was withdrawn, marked where the reversal's
// outcome is unknown, else as found. For the steps of its transaction waiting for the cancel.
domain::PaymentOrder orderAfterCancel(domain::PaymentOrder found, CancelOutcome outcome);

// Cancels, without the core, an order whose booking the core refused (ORDER_STATE_ERROR as read,
// which cancelOrder answers NotBooked): a conditional move to ORDER_STATE_CANCELED with
// kRefusedMark, so that a later repeat of its payment is never answered as paid. False (logged)
// when the order no longer stands as read or the move failed.
bool withdrawRefused(const domain::PaymentOrder& order);

}  // namespace osmp
