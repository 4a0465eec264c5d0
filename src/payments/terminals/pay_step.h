#pragma once
// The one pay step of every terminal protocol: a `Booking` record, the booking itself (store the
// order, then ask the core) and the locked step around it (duplicate test, booking, answer).
//
// Money safety lives here, so that every protocol inherits it:
//  - the order (with its transaction id) is stored before the core is asked, marked as never
//    sent (kNotSentMark), and taken from that mark just before it is sent; an order that cannot
//    be stored is never booked, and one whose insert lost its answer waits, if stored, for the
//    partner's retry; a take that lost its answer is ended on the server and the order looked at
//    from there: taken, it is booked now; still marked, the retry books it; else it is logged for
//    settlement, never with a promise of a retry;
//  - a booking that is not accepted is logged once, naming the order and its outcome (refused,
//    never sent, unknown), by the core client;
//  - only an order the core accepted is reported as booked; a refusal moves the order to
//    ORDER_STATE_ERROR, an unknown outcome (no answer, time-out) leaves it in ORDER_STATE_WAIT;
//  - a booking that never reached the core leaves the order waiting with kNotSentMark, and the
//    partner's retry with the same account and sum books that stored order, once, with the amount
//    stored when it was made (whatever the fee says by then);
//  - the amount is rounded to hundredths once, on the way in, and that is what is stored, booked
//    and answered; one that rounds to 0, cannot be carried exactly or lies above the ceiling is
//    never booked (payableAmount, common.h);
//  - the class of the partner's answer (PayAnswer) is decided here, not by the protocols: only
//    a repeat of a booked (or cancelled) order may get a duplicate answer; a failed duplicate
//    test and any repeat of an order that is not booked book nothing and get the internal error;
//  - a repeat is judged by what the partner sent: its account and its sum before the fee (kept
//    with the order in payment_system_amount), never by an amount derived from today's fee; one
//    that differs books nothing and is never answered as that order's success, and an identical
//    one is told the stored order's values;
//  - an order the core refused, or that never reached it, is never answered as paid, however it
//    was cancelled afterwards (kRefusedMark, kNotSentMark).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "core/core.h"
#include "core/payment_system.h"
#include "db/errors.h"
#include "domain/payments.h"
#include "payments/terminals/pay_lock.h"

namespace osmp {

// The settings every pay request reads.
struct PaySettings {
  int64_t currencyID = 0;
  int64_t paymentMethodID = 0;
  int64_t turnOnInet = 0;
  double feePercent = 0;
};

// How a protocol reads and words its settings.
struct PaySettingsRead {
  // false: an empty or unreadable "Payment fees(Percent)" is 0 (info line "Payment fee not
  // setted"); true: it fails like the integer settings.
  bool feeRequired = false;
  // The error line of a setting that does not parse, followed by the parser's text; empty:
  // "Param '<label>' is inccorect" alone.
  std::string_view currencyLog, methodLog, turnOnLog, feeLog;
};

struct SettingError {
  std::string_view label;
  std::string text;  // the parser's complaint
};

// "Internal currency ID", "Payment method ID", "Turn on inet after payment(1,0)" and
// "Payment fees(Percent)", read in this order; the first that does not parse is logged and
// ends the read.
std::expected<PaySettings, SettingError> readPaySettings(const core::PaymentSystem& ps,
                                                         const PaySettingsRead& how = {});

// A partner's value that a transaction id is joined from: the protocol's name of it and the value
// as sent.
struct IdPart {
  core::Words name;
  std::string value;
};

// One booking, filled with designated initialisers.
struct Booking {
  std::string orderName;       // stored under it; the duplicate test looks under it
  std::string transactionID;   // as stored
  int64_t accountID = 0;
  double amount = 0;           // the fee already taken off; rounded to hundredths by the step
  double gross = 0;            // the partner's sum before the fee: compared with a repeat, echoed; 0: amount
  PaySettings settings;
  int64_t transactionTime = 0;
  bool confirmed = true;       // false: an accepted booking waits for the partner's confirmation
  bool adminComment = false;   // the core also gets the comment as admin comment
  // The partner's sum in hundredths (Uzum: its tiyin), stored with the order in
  // payment_system_amount so that a repeat is compared with what was sent; 0: the step takes the
  // rounded gross.
  uint64_t partnerAmount = 0;
  std::string acceptedMark;    // written into the extended id with the state once the core accepted
  // The request carries no amount that can be read: only the duplicate test runs. A repeat of a
  // booked order is compared by its account alone (its amount cannot be); a new transaction gets
  // PayAnswer::BadAmount, and a never-sent order is booked only by a retry that carries it.
  bool withoutAmount = false;
  // Run under the lock before a new transaction is stored (a repeat is compared with its stored
  // order instead): false books nothing, PayFailure::NotAdmitted. It logs why.
  std::function<bool()> admit;
  // The partner's own values that the transaction id joins with nothing between them (name, value
  // as sent): two payments may join to one text, so the line of a repeat that differs names them.
  std::vector<IdPart> idParts;
};

// What became of a booking.
enum class BookingStatus {
  Booked,     // stored and accepted by the core
  NotStored,  // the order could not be stored, or its insert lost its answer: nothing was sent to the core
  BadAmount,  // the amount is not finite or not above 0: nothing stored, nothing sent
  Refused,    // the core answered and refused: the order is in ORDER_STATE_ERROR
  Unknown,    // no answer from the core: the order stays in ORDER_STATE_WAIT
  NotSent,    // the core was not reached: the order waits with kNotSentMark for a retry, or, where
              // its take from that mark may have run, is logged for settlement
};

// The extended id of a waiting terminal order whose booking never reached the core: a retry of
// its transaction may book it.
inline constexpr std::string_view kNotSentMark = "core_not_sent";
// The extended id of a cancelled terminal order whose booking the core had refused: the core never
// held it, so a repeat of the payment is not answered as paid.
inline constexpr std::string_view kRefusedMark = "core_refused";

struct BookingResult {
  int64_t orderID = -1;  // -1 when nothing was stored
  BookingStatus status = BookingStatus::NotStored;
  bool recorded = true;  // Booked: false when the state (and mark) after acceptance was not stored
  // The order as the booking left it, the standing it has or would have once stored (unset when
  // nothing was stored).
  std::optional<domain::PaymentOrder> order;

  bool booked() const { return status == BookingStatus::Booked; }
};

// Stores the order (state ORDER_STATE_WAIT, with the transaction id) and books the amount in
// the core with the comment "Payment from <orderName>"; a confirmed booking moves the order to
// ORDER_STATE_OK when the core accepts.
BookingResult book(const Booking& b);

// The named variants: the first carries the admin comment, the timed one stores the
// transaction time, the non-confirmed one also the partner's amount and leaves an accepted
// order in ORDER_STATE_WAIT.
BookingResult createPaymentOrderAndSendToCore(const std::string& orderName, int64_t accountID, double amount,
                                              int64_t currencyID, const std::string& transactionID,
                                              int64_t turnOnInet, int64_t paymentMethodID);
BookingResult createPaymentOrderWithTimeAndSendToCore(const std::string& orderName, int64_t accountID, double amount,
                                                      int64_t currencyID, const std::string& transactionID,
                                                      int64_t transactionTime, int64_t turnOnInet,
                                                      int64_t paymentMethodID);
BookingResult createNonConfirmedPaymentOrderWithTimeAndSendToCore(const std::string& orderName, int64_t accountID,
                                                                  double amount, int64_t currencyID,
                                                                  const std::string& transactionID,
                                                                  int64_t transactionTime, int64_t turnOnInet,
                                                                  int64_t paymentMethodID,
                                                                  uint64_t paymentSystemAmount);

// How the core answered a reversal.
enum class CoreOutcome { Accepted, Refused, Unknown, NotSent };
// Posts a reversal of `order` to the core's "/tariffing/payments": core::BookPayment's outcome
// (the reversal logs its own lines).
CoreOutcome sendPaymentToCore(const core::CorePayment& payment, const core::OrderBooking& order);

// The order's state; an absent one counts as ORDER_STATE_ERROR.
int64_t orderState(const domain::PaymentOrder& order);

// Whether a stored order counts as booked for the duplicate test. The default: booked or
// cancelled (ORDER_STATE_OK, ORDER_STATE_CANCELED), except a cancelled order that the core never
// held (kNotSentMark, kRefusedMark).
using BookedTest = bool (*)(const domain::PaymentOrder&);
bool bookedOrCancelled(const domain::PaymentOrder& order);

// Whether a stored order found under the booking's order name belongs to the calling endpoint
// (two endpoints may share a name space); another's is never booked, retried or answered as a
// repeat. nullptr: every order under the name is the caller's.
using OwnTest = bool (*)(const domain::PaymentOrder&);

// How the duplicate test reads a protocol's stored orders.
struct StoredOrders {
  BookedTest booked = bookedOrCancelled;
  OwnTest own = nullptr;
};

// The earlier order of a transaction, as the duplicate test sees it.
enum class RepeatKind {
  New,        // no order with this transaction id under this order name
  Done,       // booked or cancelled: the protocol's duplicate answer
  NotBooked,  // stored but never booked (refused or unknown outcome), or another endpoint's
  NotSent,    // the caller's, its booking never reached the core (kNotSentMark): may be booked now
  Failed,     // the lookup failed: internal error, nothing booked
};

struct RepeatCheck {
  RepeatKind kind = RepeatKind::New;
  domain::PaymentOrder order;  // the stored order, for Done, NotBooked and NotSent
  // NotSent: the other orders of the transaction, every one never sent like `order` (the lowest
  // id); a retry withdraws them (kTwinWithdrawnMark) before it books `order`.
  std::vector<domain::PaymentOrder> twins;

  RepeatCheck() = default;
  RepeatCheck(RepeatKind k, domain::PaymentOrder o) : kind(k), order(std::move(o)) {}
};

// The duplicate test (run under the transaction's lock). More than one order of the transaction is
// Failed (logged with every order id, "settle by hand"), unless every one is the caller's and
// never sent: NotSent, the lowest with the others as its twins.
RepeatCheck findEarlierOrder(const std::string& transactionID, const std::string& orderName,
                             StoredOrders stored = {});
// The duplicate test's reading of one order already in hand (as an earlier step of the
// transaction left it).
RepeatCheck classifyEarlierOrder(domain::PaymentOrder order, StoredOrders stored = {});

// What the partner is told, decided by the pay step once for every protocol. A handler switches
// on it and words each class in its protocol; it never looks at the stored order's state itself.
enum class PayAnswer {
  Paid,           // booked in the core now (a new transaction, or the retry of one that never
                  // reached the core): the success answer
  Repeat,         // a repeat of a booked (or cancelled) order with its account and sum: the
                  // duplicate answer, with the stored order
  RepeatDiffers,  // a repeat of a booked (or cancelled) order with another account or sum,
                  // which may be another payment whose parts join to the same id: never the
                  // duplicate answer, nor success, nor the request's values; the protocol's
                  // refusal of it (CKassa 30) or its internal error
  BadAmount,      // the amount may not be booked, or a new transaction came without one
  InternalError,  // nothing booked now and nothing booked to tell of: a repeat of an order that
                  // is not booked (refused, unknown outcome, never sent and asked with other
                  // values, another endpoint's), a failed duplicate test, a busy lock, a failed
                  // booking. A temporary error where the protocol has one.
};

// Why a pay step booked nothing, for log lines.
enum class PayFailure {
  None,
  DuplicateTestFailed,  // the database failed during the duplicate test
  RepeatNotBooked,      // a repeat of a transaction stored earlier but not booked, or taken by another
  BadAmount,            // the amount or the partner's sum may not be booked (payableAmount): refused first
  RepeatDiffers,        // a repeat of a booked transaction with another account or amount
  NotStored,            // the insert failed
  CoreRefused,          // the order is in ORDER_STATE_ERROR
  CoreUnknown,          // the order stays in ORDER_STATE_WAIT
  CoreNotSent,          // the core was not reached: the order waits, marked, for a retry
  Busy,                 // an earlier request of the transaction still ran at the wait's cap, or the
                        // process stops
  IdTooLong,            // the transaction id or order name does not fit its column: nothing stored
  NotAdmitted,          // Booking::admit refused a new transaction: nothing stored
};

// How a pay step ended.
struct PayOutcome {
  PayAnswer answer = PayAnswer::InternalError;
  int64_t orderID = 0;  // the new order (Paid, and a failed booking once stored) or the stored one (a repeat)
  domain::PaymentOrder earlier;  // the stored order of a repeat
  PayFailure failure = PayFailure::None;
  bool recorded = true;  // Paid: false when the order's state after acceptance was not stored
  // As rounded by the step: the amount stored and booked (a repeat, or the retry of a never-sent
  // order: the stored order's), and the partner's sum for answers that echo it (a repeat, the
  // same or one that differs: the stored order's, as the partner first sent it; an order stored
  // before that sum was kept: its amount).
  double amount = 0, gross = 0;

  // The transaction was stored as an order now and went to the booking, whatever became of it;
  // not when its insert failed (nothing is being paid then).
  bool newTransaction() const {
    return answer == PayAnswer::Paid || failure == PayFailure::CoreRefused || failure == PayFailure::CoreUnknown ||
           failure == PayFailure::CoreNotSent;
  }
};

// Stores, on an order whose booking the core accepted in this process while the state after it
// could not be stored then, that state now (compare and set from the standing the booking left),
// so that the step reading the order (a repeat, a status, a confirm, a reverse) answers as the
// partner was told when it was booked; `order` is as read and is updated. False (logged) when the
// state still cannot be stored: the caller answers its temporary error, never "not paid".
// With `inProcess`: where the state still cannot be stored, the order is given it as this process
// knows it, *inProcess is set and the call is true: steps that only answer (a repeat, a status, a
// list) answer as the booking did. Without, such an order is false, for steps that act on the
// stored row.
bool recordAccepted(domain::PaymentOrder& order, bool* inProcess = nullptr);

// Keeps, for an order whose reversal the core accepted while the state after it (`state`, `mark`)
// could not be stored over the standing the reversal left (`fromState`, `fromMark`), that state:
// recordAccepted stores it at the next step that reads the order, and answers from it meanwhile.
void recordReversal(const domain::PaymentOrder& order, int64_t fromState, const std::string& fromMark,
                    int64_t state, const std::string& mark);

// Whether this process holds the accepted state of the order `orderID` unstored.
bool acceptedNotStored(int64_t orderID);

// The order of transaction `transactionID` under `orderName` with the state this process holds
// unstored (after the core's acceptance of its booking or reversal), and whether the step's own
// write of it still runs. A step that reads without the transaction's lock (a status) answers from
// it while that write runs, instead of waiting on the same database, and where the database fails
// its lookup.
struct KnownInProcess {
  domain::PaymentOrder order;
  bool writing = false;
};
std::optional<KnownInProcess> acceptedInProcess(std::string_view orderName, std::string_view transactionID);

// What a step on one transaction does with the order it looks up.
enum class LookUp {
  ToAnswer,  // it only answers (a repeat, a status, a check, a confirm): where the database cannot
             // tell, what this process knows of an accepted booking or reversal of it answers
  ToAct,     // it acts on the stored row (a reverse, a cancel, a revoke): the row alone, with the
             // state this process owes it stored first
};

// The order holding `transactionID` under `orderName` (with the partner's sum): the one look-up of
// a step on one transaction. An order whose accepted state this process holds unstored gets that
// state stored first (recordAccepted); to answer, where that write or the look-up itself fails
// (a stalled database), or while the booking's own write still runs, the order is as this process
// knows it and *inProcess is set. Errors: the database's (NoRows, a shared transaction, a failure),
// or a failure when the state owed cannot be stored (ToAct).
db::Result<domain::PaymentOrder> lookUpTransaction(const std::string& transactionID, const std::string& orderName,
                                                   LookUp purpose, bool* inProcess = nullptr);

// Records a confirmation of `order`, whose accepted state this process holds unstored
// (recordAccepted set inProcess): stored with that state now where the database takes it, else
// kept with it for the next step. The core holds the money either way, so the bank is told it is
// confirmed. False when the process no longer holds it (stored meanwhile): the caller stores the
// confirmation on the row.
bool recordConfirmed(const domain::PaymentOrder& order);

// The locked pay step: under `lock` (the protocol's own, taken for this transaction only), the
// duplicate test and, for a new transaction or one whose stored order never reached the core,
// the booking; `answer` writes the protocol's answer
// (and may record more on the order) before the lock is released, so a concurrent twin sees the
// finished order. Only an earlier request of the same transaction is waited for (within its own
// bound and repeatWaitCap); a booking holds a place in the booking drain, so a stop lets it finish. Ids longer than their column and amounts that may not
// be booked are refused before the lock is taken.
void pay(PayLock& lock, const Booking& b, const std::function<void(const PayOutcome&)>& answer,
         StoredOrders stored = {});

// How long a 24TV packet charge waits for one of its customer's charges in progress (10 s; tests
// shorten it).
inline std::chrono::milliseconds lockWaitBound{10000};

// How long a request waits at most for an earlier step of its own transaction that still runs:
// the core's call (60 s) and the state write after it (common::kDrainBound). Tests shorten it.
inline std::chrono::milliseconds repeatWaitBound{80000};

// A step handed its transaction's order after waiting for the step before it has this long from
// the hand-over for its own writes and the start of its core call (the wait used its request's
// own time); the call and the state write after it keep their own bounds. So it answers within
// the wait, this, the core's call and the state write: at most 80 + 10 + 60 + 20 s.
inline constexpr std::chrono::seconds kHandOverBound{10};

// How long the calling request may wait for an earlier step of its transaction: repeatWaitBound
// from its arrival.
PayLock::Clock::time_point repeatWaitCap();

// The latest moment the calling step may hold its transaction: its request's deadline (or now),
// the core's call and the state write after it.
PayLock::Clock::time_point transactionHoldBound();

// A step on one stored order (confirm, reverse, cancel, revoke, a status that reads under the
// lock): takes its transaction only, as the pay step does, so it never waits for another
// transaction. A step of the same transaction still running is waited for until it ends (within
// its own bound) and what it left is handed over: the step answers from that, not from a database
// that may be failing, and acts on it within kHandOverBound of its own from the hand-over.
// Released when it ends, with what it leaves; a step that leaves nothing of its own passes on what
// it was handed.
class TransactionStep {
 public:
  // Why the transaction was not taken.
  enum class Busy {
    None,
    EarlierStillRuns,  // an earlier request of the transaction still ran at the wait's cap
    PastDeadline,      // the request's deadline passed before (or while) it was taken
  };

  // Logs why when the transaction is not taken.
  TransactionStep(PayLock& lock, std::string orderName, std::string transactionID);
  ~TransactionStep();
  TransactionStep(const TransactionStep&) = delete;
  TransactionStep& operator=(const TransactionStep&) = delete;

  explicit operator bool() const { return turn_.got; }
  Busy busy() const { return busy_; }
  // The order as the step of the same transaction before this one left it.
  const std::optional<domain::PaymentOrder>& left() const { return turn_.left; }
  // The same, where a step may act on it as it stands; nullptr else (nothing left, or a booking
  // whose accepted state this process still owes the row): a step that acts on the row reads it
  // then, and stores that state first. A cancelled order is handed over whatever is owed: nothing
  // acts on it again.
  const domain::PaymentOrder* leftAsStored() const;
  // The order as this step leaves it, for a step of the transaction waiting now.
  void leave(domain::PaymentOrder order) { leave_ = std::move(order); }

 private:
  PayLock& lock_;
  std::string orderName_, transactionID_;
  PayLock::Turn turn_;
  Busy busy_ = Busy::None;
  std::optional<domain::PaymentOrder> leave_;
  std::optional<common::DeadlineScope> handedOver_;  // the step's own bound from the hand-over
};

// The one line of a step whose transaction was not taken (a pay step's included): the cause, for
// the operator to look for, and the transaction.
void logStepNotTaken(TransactionStep::Busy busy, std::string_view transactionID);

// Takes `key` of `lock` (a charge that has no transaction of its own: the 24TV packet, by
// customer) within `bound` and before the calling request's deadline; false when another holder
// of the key kept it that long or the deadline has passed. Released by lock.release(name, key).
bool lockWithin(PayLock& lock, std::string_view name, std::string_view key,
                std::chrono::milliseconds bound = lockWaitBound);

// The characters of the transaction id and name columns of payment orders.
inline constexpr size_t kOrderIdColumnChars = 255;
// Whether `text` (UTF-8) fits those columns.
bool fitsIdColumn(std::string_view text);

}  // namespace osmp
