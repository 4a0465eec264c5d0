#include "payments/terminals/pay_step.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "common/deadline.h"
#include "common/drain.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "db/mysqldb/mysqldb.h"
#include "payments/terminals/common.h"
#include "payments/terminals/numtext.h"
#include "web/http.h"
#include "web/http_client.h"

namespace osmp {

std::expected<PaySettings, SettingError> readPaySettings(const core::PaymentSystem& ps, const PaySettingsRead& how) {
  PaySettings s;
  auto complain = [](std::string_view label, std::string_view log, const std::string& text) {
    if (log.empty()) {
      common::log::Error("Param '", label, "' is inccorect");
    } else {
      common::log::Error(log, text);
    }
  };
  const struct {
    std::string_view label, log;
    int64_t* out;
  } ints[] = {
      {"Internal currency ID", how.currencyLog, &s.currencyID},
      {"Payment method ID", how.methodLog, &s.paymentMethodID},
      {"Turn on inet after payment(1,0)", how.turnOnLog, &s.turnOnInet},
  };
  for (const auto& i : ints) {
    auto v = parseInt64WithError(core::Find(ps, i.label));
    if (!v) {
      complain(i.label, i.log, v.error());
      return std::unexpected(SettingError{i.label, v.error()});
    }
    *i.out = *v;
  }
  constexpr std::string_view kFee = "Payment fees(Percent)";
  if (!how.feeRequired) {
    s.feePercent = paymentFee(core::Find(ps, kFee));
  } else {
    auto fee = parseFloat64WithError(core::Find(ps, kFee));
    if (!fee) {
      complain(kFee, how.feeLog, fee.error());
      return std::unexpected(SettingError{kFee, fee.error()});
    }
    s.feePercent = *fee;
  }
  if (!common::money::FeeInRange(s.feePercent)) {
    std::string text = "out of range: " + core::Find(ps, kFee);
    common::log::Error("Param '", kFee, "' is ", text);
    return std::unexpected(SettingError{kFee, std::move(text)});
  }
  return s;
}

CoreOutcome sendPaymentToCore(const core::CorePayment& p, const core::OrderBooking& order) {
  switch (core::BookPayment(p, order)) {
    case core::BookingOutcome::Accepted: return CoreOutcome::Accepted;
    case core::BookingOutcome::Refused: return CoreOutcome::Refused;
    case core::BookingOutcome::NotSent: return CoreOutcome::NotSent;
    case core::BookingOutcome::Unknown: break;
  }
  return CoreOutcome::Unknown;
}

namespace {

// How long the steps after a statement whose answer was lost, and then made definite, may wait
// for the database (the order's take, its booking's writes): the lost statement has used the
// request's own time.
constexpr auto kStoredAfterLossBound = std::chrono::seconds(5);

using core::BookingLine;

// The fixed first words of the line of a booking that was not accepted; the non-confirmed
// variant adds the transaction id.
BookingLine notSentLine(const Booking& b) {
  BookingLine line("Payment created but not sent to core, try after delay");
  if (!b.confirmed) line.Say(", payment txid: ").Quoted(b.transactionID);
  return line;
}

// Orders whose booking the core accepted and whose state after it is not stored (its write still
// runs, or failed), by order id: the standing to store. The partner is told the booking went
// through, and every step reading the order answers so until that state is stored.
struct Unrecorded {
  struct Order {
    int64_t state = 0;
    std::string mark;  // the extended id to store with the state
    // The standing the step left stored, which the state is stored from.
    int64_t fromState = domain::ORDER_STATE_WAIT;
    std::string fromMark;
    // The order as booked: an id that names another order (a database restored, emptied)
    // is none of this.
    std::string transactionID, name;
    int64_t accountID = 0;
    // The booking's own write of that state still runs: nobody else writes it meanwhile, and a
    // step that reads without the transaction's lock answers from `booked`.
    bool writing = false;
    domain::PaymentOrder booked;
    // The standing that write (or the reversal's) leaves should it land late, after its answer was
    // lost: the state first recorded.
    std::pair<int64_t, std::string> lost;
  };
  std::mutex mu;
  std::map<int64_t, Order> orders;  // by order id
};
Unrecorded& unrecorded() {
  static Unrecorded* u = new Unrecorded;  // never destroyed: a request may outlive static destruction
  return *u;
}

// Books the stored waiting `order` (its extended id as the table holds it, taken for this booking
// under `named`, its place) in the core and stores what became of it.
BookingResult sendStored(const Booking& b, domain::PaymentOrder& order, core::OrderBooking& named) {
  core::CorePayment p;
  p.AccountID = order.PersonalAccountID;
  // Stored rounded to hundredths (payableAmount): exactly the count its order is named with.
  p.PaymentIncurrency = common::money::HundredthsOf(order.Amount);
  p.CurrencyID = order.IsoCurrencyCode;
  p.BurnTime = 0;
  p.Method = b.settings.paymentMethodID;
  p.Comment = "Payment from " + b.orderName;
  if (b.adminComment) p.AdminComment = p.Comment;
  p.TurnOnInet = b.settings.turnOnInet;

  // What the step's writes change the order from: taken for this booking, never sent before.
  const db::OrderStanding found = db::OrderStanding::Of(order);
  // A booking that booked nothing puts the order back from the standing as stored: refused, in
  // state 0; never sent, marked again so that its retry books it (without the mark no retry books
  // it, and it is settled by hand like an unknown outcome). An order no longer so was settled
  // meanwhile and is left as it is.
  bool putBack = false;
  auto back = [&](core::BookingOutcome outcome) -> core::PutBack {
    const bool refused = outcome == core::BookingOutcome::Refused;
    auto done = [&] {
      if (!refused) {
        return services.db->MovePaymentOrderStanding(order.ID, domain::ORDER_STATE_WAIT, order.ExtendedID,
                                                     domain::ORDER_STATE_WAIT, std::string(kNotSentMark));
      }
      domain::PaymentOrder refusedOrder = order;
      refusedOrder.State = domain::ORDER_STATE_ERROR;
      return services.db->UpdatePaymentOrderFrom(refusedOrder, found);
    }();
    switch (db::Wrote(done)) {
      case db::OrderWrite::Done: putBack = true; return {};
      case db::OrderWrite::Moved: return {core::OrderLeft::SettledMeanwhile, {}};
      case db::OrderWrite::NotDone: break;
      case db::OrderWrite::Unknown:
        return {core::OrderLeft::WriteUnknown,
                BookingLine(refused ? core::Words("Refused payment order, whether its state was saved is unknown, "
                                                  "order id: ")
                                    : core::Words("Payment not sent to core, whether its mark was stored is unknown, "
                                                  "order id: "))
                    .Num(order.ID)
                    .Call(named)
                    .Say(": ")
                    .WriteUnknown(done.error().what(), done.error().notEnded)};
    }
    if (refused) {
      return {core::OrderLeft::WriteFailed,
              BookingLine("Refused payment order state not saved, order id: ").Num(order.ID).Call(named)};
    }
    return {core::OrderLeft::WriteFailed,
            BookingLine("Payment not sent to core and its mark not stored, no retry books it, order id: ")
                .Num(order.ID)
                .Call(named)
                .Say(": ")
                .Quoted(done.error().what())};
  };
  switch (core::BookPayment(p, named, notSentLine(b), back)) {
    case core::BookingOutcome::Accepted: {
      if (!b.confirmed && b.acceptedMark.empty()) return {order.ID, BookingStatus::Booked, true, order};
      if (b.confirmed) order.State = domain::ORDER_STATE_OK;
      order.ExtendedID = b.acceptedMark;
      const BookingLine settle =
          b.confirmed ? BookingLine("set state = 1") : BookingLine("set extended_id = ").Mark(b.acceptedMark);
      named.Accepted(settle);
      // Known from here on, before the write: a status asked while a stalled database holds the
      // write answers from the acceptance, not from the wait.
      {
        std::lock_guard lock(unrecorded().mu);
        unrecorded().orders[order.ID] = {orderState(order), order.ExtendedID, domain::ORDER_STATE_WAIT, "",
                                         order.TransactionID.value, order.PaymentSystemName, order.PersonalAccountID,
                                         true, order, {orderState(order), order.ExtendedID}};
      }
      // The partner is told it is paid and will not repeat it: the write keeps trying within the
      // stop's bound, whatever is left of the request's.
      auto stored =
          services.db->StoreAcceptedPaymentOrder(order, found, std::chrono::steady_clock::now() + common::kDrainBound);
      {
        std::lock_guard lock(unrecorded().mu);
        if (stored) unrecorded().orders.erase(order.ID);
        else if (auto it = unrecorded().orders.find(order.ID); it != unrecorded().orders.end()) it->second.writing = false;
      }
      if (!stored) {
        // It stays in ORDER_STATE_WAIT, which no repeat books again; settled by hand from here,
        // or by the next step of this process that reads the order (recordAccepted).
        BookingLine("Payment booked in core but order state not saved, ")
            .Names(named)
            .Say(": ")
            .AcceptedNotStored(BookingLine().Quoted(stored.error().message), settle)
            .LogError();
      }
      return {order.ID, BookingStatus::Booked, stored.has_value(), order};
    }
    case core::BookingOutcome::Refused:
      order.State = domain::ORDER_STATE_ERROR;
      return {order.ID, BookingStatus::Refused, true, order};
    case core::BookingOutcome::NotSent:
      // Settled meanwhile, or its mark not stored: the order is not this step's to answer from.
      if (!putBack) return {order.ID, BookingStatus::NotSent};
      order.ExtendedID = std::string(kNotSentMark);
      return {order.ID, BookingStatus::NotSent, true, order};
    case core::BookingOutcome::Unknown:
      break;
  }
  return {order.ID, BookingStatus::Unknown, true, order};
}

// A stored order as its take leaves it for its booking: waiting, the never-sent mark gone.
const core::OrderStanding kTaken{domain::ORDER_STATE_WAIT, ""};

// What became of the take of a stored order from its never-sent mark.
enum class Take {
  Taken,    // this request holds it: book it now
  Kept,     // it keeps the mark: nothing is booked now and the partner's retry books it
  Unknown,  // its answer was lost and the take could not be ended on the server: settle by hand
  Gone,     // moved off the mark meanwhile (settled, or taken by another step): left as that left it
  Failed,   // the database refused the take: it keeps the mark
};
struct TakeResult {
  Take how = Take::Failed;
  BookingLine cause;       // why it is not Taken, for the line
  bool afterLoss = false;  // Taken once the lost answer was made definite: the request's time is spent
};

// Takes the stored order, never sent, for the booking about to go out: compare and set of its
// mark, so that it is sent once even when retries race in two processes. A take whose answer was
// lost was ended on the server by the data layer, and the order looked at from there; the step's
// lock on the transaction, which no database session holds, keeps every other step of this
// process off the order meanwhile, so the look tells whether this take ran.
TakeResult takeNotSent(const domain::PaymentOrder& order) {
  auto taken = services.db->MovePaymentOrderStanding(order.ID, domain::ORDER_STATE_WAIT, std::string(kNotSentMark),
                                                     domain::ORDER_STATE_WAIT, "");
  if (taken) return {Take::Taken};
  const db::Error& e = taken.error();
  static_assert(kNotSentMark == "core_not_sent", "the take lines below name the mark");
  switch (db::Wrote(taken)) {
    case db::OrderWrite::Done: break;
    case db::OrderWrite::Moved:
      // Whatever moved it settled it or books it: nothing is this step's to do, nor the operator's.
      return {Take::Gone, BookingLine("it was moved off core_not_sent meanwhile (settled, or taken by another "
                                      "step); nothing booked by this step, its order stays as that left it, nothing "
                                      "more to do")};
    case db::OrderWrite::Unknown:
      return {Take::Unknown, BookingLine("its take lost its answer (")
                                 .Quoted(e.what())
                                 .Say(") and was not ended on the server (")
                                 .Quoted(e.notEnded)
                                 .Say("), so whether it still carries core_not_sent is unknown")};
    case db::OrderWrite::NotDone:
      if (!e.IsUnanswered()) return {Take::Failed, BookingLine().Quoted(e.what())};
      return {Take::Kept, BookingLine("its take lost its answer and was ended on the server before it ran, it "
                                      "keeps core_not_sent")};
  }
  BookingLine("Payment order ")
      .Num(order.ID)
      .Say(" taken for booking: its take lost its answer and was ended on the server after it ran, payment txid:")
      .Quoted(order.TransactionID.value)
      .Say(", order name: ")
      .Quoted(order.PaymentSystemName)
      .Say(", booking it now")
      .LogInfo();
  return {Take::Taken, {}, true};
}

// The words, where the order's mark is gone or unknown after its take, that take the place of a
// promised retry: nothing reached the core, and only the mark tells whether a retry books it.
BookingLine settleUnknownTake(const TakeResult& t) {
  return BookingLine().Then(t.cause).Say(
      "; nothing booked: settle by hand, a retry is refused while its extended_id is not core_not_sent");
}

// Takes the stored order whose booking never reached the core for this retry.
TakeResult claimNotSent(domain::PaymentOrder& order) {
  // A retry that came while an insert of the transaction still waited on the server (its answer
  // lost) stored a second order; one of the two is booked, or may be: a retry books neither.
  auto orders = services.db->CountPaymentOrdersOfTransaction(order.TransactionID.value, order.PaymentSystemName);
  const BookingLine notTaken =
      BookingLine("Payment order ").Num(order.ID).Say(" not sent to core earlier, not taken for this retry: ");
  if (!orders || *orders != 1) {
    BookingLine line = notTaken;
    if (orders) {
      line.Num(*orders).Say(" orders hold transaction id ").Quoted(order.TransactionID.value).Say(", settle by hand");
    } else {
      line.Quoted(orders.error().what());
    }
    line.LogError();
    return {Take::Failed};
  }
  TakeResult claimed = takeNotSent(order);
  switch (claimed.how) {
    case Take::Taken:
      order.ExtendedID.clear();
      BookingLine("Payment order ").Num(order.ID).Say(" was not sent to core earlier, sending it now").LogInfo();
      break;
    case Take::Kept:
      BookingLine(notTaken).Then(claimed.cause).Say(", nothing booked, the next retry books it").LogError();
      break;
    case Take::Unknown:
      BookingLine(notTaken)
          .Then(settleUnknownTake(claimed))
          .Say(", payment txid:")
          .Quoted(order.TransactionID.value)
          .Say(", order name: ")
          .Quoted(order.PaymentSystemName)
          .LogError();
      break;
    case Take::Gone:
    case Take::Failed:
      BookingLine(notTaken).Then(claimed.cause).LogError();
      break;
  }
  return claimed;
}

// Takes the stored order (just inserted, never sent) for this booking and books it.
BookingResult takeAndSend(const Booking& b, domain::PaymentOrder& order) {
  // In flight from before its take until its outcome is stored: a stop waits for it, and names the
  // order if it cuts it. Once the stop began the order is not taken and keeps its never-sent mark.
  core::OrderBooking named(*services.db, order.ID, b.orderName, b.transactionID, kTaken);
  if (!named) {
    notSentLine(b)
        .Say(", ")
        .Names(named)
        .Say(": ")
        .Outcome(core::BookingOutcome::NotSent, BookingLine(core::kStoppedBeforeSending))
        .LogError();
    return {order.ID, BookingStatus::NotSent};
  }
  // The write that takes it also sets its modification time, which the insert does not.
  const TakeResult taken = takeNotSent(order);
  if (taken.how != Take::Taken) {
    // Nothing went to the core.
    BookingLine line = notSentLine(b);
    line.Say(", ").Names(named).Say(": ");
    if (taken.how == Take::Unknown) {
      line.Say("outcome: never sent, the stored order not taken for booking: ").Then(settleUnknownTake(taken));
    } else if (taken.how == Take::Gone) {
      line.Say("outcome: never sent, the stored order not taken for booking: ").Then(taken.cause);
    } else {
      line.Outcome(core::BookingOutcome::NotSent,
                   BookingLine("the stored order not taken for booking: ").Then(taken.cause));
    }
    line.LogError();
    return {order.ID, BookingStatus::NotSent};
  }
  order.ExtendedID.clear();
  std::optional<common::DeadlineScope> own;
  if (taken.afterLoss) own.emplace(std::chrono::steady_clock::now() + kStoredAfterLossBound);
  return sendStored(b, order, named);
}

// The insert was sent and its answer lost. Where the data layer ended the statement on the server
// since and looked at the rows from there, the outcome is final: the order is there, never sent
// (booked now, under the lock this step holds), or it never will be. Otherwise the order may be
// stored, or be stored yet by a statement still running on the server; either way it carries the
// never-sent mark.
BookingResult storageUnknown(const Booking& b, const db::Error& lost, domain::PaymentOrder& order) {
  if (lost.ended && lost.storedAs > 0) {
    BookingLine("Payment order insert lost its answer and was ended on the server, stored as order id: ")
        .Num(lost.storedAs)
        .Say(", payment txid:")
        .Quoted(b.transactionID)
        .Say(", order name: ")
        .Quoted(b.orderName)
        .Say(", booking it now")
        .LogInfo();
    order.ID = lost.storedAs;
    // The insert's wait took the request's own time: taking the order gets a short bound of its own.
    common::DeadlineScope own(std::chrono::steady_clock::now() + kStoredAfterLossBound);
    return takeAndSend(b, order);
  }
  if (lost.ended) {
    BookingLine("Payment order not stored, the insert's answer was lost and it was ended on the server before it "
                "stored anything, nothing sent to core, payment txid:")
        .Quoted(b.transactionID)
        .Say(", order name: ")
        .Quoted(b.orderName)
        .LogError();
    return {-1, BookingStatus::NotStored};
  }
  BookingLine("Payment order storage outcome unknown, the insert's answer was lost (")
      .Quoted(lost.what())
      .Say(") and it was not ended on the server (")
      .Quoted(lost.notEnded)
      .Say("), nothing sent to core, payment txid:")
      .Quoted(b.transactionID)
      .Say(", order name: ")
      .Quoted(b.orderName)
      .Say("; if stored, it waits marked core_not_sent and the partner's retry books it")
      .LogError();
  return {-1, BookingStatus::NotStored};
}

// Withdraws the never-sent twins of the order a retry books (each from its never-sent standing,
// compare and set), so that the order is the transaction's only one; false (logged) when one
// differs from the retry or cannot be moved: then nothing is booked.
bool withdrawTwins(const domain::PaymentOrder& kept, const std::vector<domain::PaymentOrder>& twins,
                   const std::function<bool(const domain::PaymentOrder&)>& sameAsRetry) {
  for (const auto& twin : twins) {
    if (!sameAsRetry(twin)) {
      BookingLine("Payment order ")
          .Num(kept.ID)
          .Say(" not sent to core earlier, not taken for this retry: its twin ")
          .Num(twin.ID)
          .Say(" of transaction id ")
          .Quoted(kept.TransactionID.value)
          .Say(" holds another account or amount, settle by hand")
          .LogError();
      return false;
    }
  }
  for (const auto& twin : twins) {
    auto moved = services.db->MovePaymentOrderStanding(twin.ID, domain::ORDER_STATE_WAIT, std::string(kNotSentMark),
                                                       domain::ORDER_STATE_CANCELED, domain::kTwinWithdrawnMark);
    if (db::Wrote(moved) != db::OrderWrite::Done) {
      if (moved.error().IsNoRows()) {
        // Off its mark: settled, or taken by another step, which leaves the transaction to them.
        BookingLine("Payment order ")
            .Num(kept.ID)
            .Say(" not sent to core earlier, not taken for this retry: its twin ")
            .Num(twin.ID)
            .Say(" of transaction id ")
            .Quoted(kept.TransactionID.value)
            .Say(" was moved off core_not_sent meanwhile (settled, or taken by another step); nothing booked by "
                 "this retry, nothing more to do")
            .LogError();
        return false;
      }
      BookingLine line = BookingLine("Payment order ")
                             .Num(kept.ID)
                             .Say(" not sent to core earlier, not taken for this retry: its twin ")
                             .Num(twin.ID)
                             .Say(" of transaction id ")
                             .Quoted(kept.TransactionID.value);
      if (db::Wrote(moved) == db::OrderWrite::Unknown) line.Say(" withdrawn or not, unknown (its write lost its answer): ");
      else line.Say(" not withdrawn: ");
      line.Quoted(moved.error().what())
          .Say(", settle by hand")
          .LogError();
      return false;
    }
    static_assert(std::string_view(domain::kTwinWithdrawnMark) == "twin_withdrawn", "the line below names the mark");
    BookingLine("Payment order ")
        .Num(twin.ID)
        .Say(" withdrawn (twin_withdrawn) as the twin of order ")
        .Num(kept.ID)
        .Say(" of transaction id ")
        .Quoted(kept.TransactionID.value)
        .Say(", neither was sent to core, only order ")
        .Num(kept.ID)
        .Say(" is booked")
        .LogInfo();
  }
  return true;
}

}  // namespace

BookingResult book(const Booking& b) {
  const std::optional<double> amount = payableAmount(b.amount);
  if (!amount) {
    common::log::Error("Payment amount not correct: ", common::money::FormatFixed2(b.amount),
                       ", payment txid:", common::log::Quoted(b.transactionID));
    return {-1, BookingStatus::BadAmount};
  }
  domain::PaymentOrder order;
  order.PaymentSystemName = b.orderName;
  order.PersonalAccountID = b.accountID;
  order.Amount = *amount;
  order.IsoCurrencyCode = b.settings.currencyID;
  order.TransactionID = b.transactionID;
  order.TransactionTime = b.transactionTime;
  order.State = domain::ORDER_STATE_WAIT;
  order.PaymentSystemAmount = b.partnerAmount;

  // Stored as never sent, and taken for this booking only once stored: an insert whose answer
  // is lost leaves, if anything, an order that the partner's retry books; and one never reaches
  // the core unless its row was taken from that mark. The insert carries the transaction id, so
  // the duplicate test finds the order from here on, and the partner's sum, which a repeat is
  // compared with.
  order.ExtendedID = std::string(kNotSentMark);
  auto stored = services.db->StorePaymentOrder(order, /*withPartnerAmount=*/true);
  if (!stored) {
    if (stored.error().IsUnanswered()) return storageUnknown(b, stored.error(), order);
    // Booking without a stored order would leave nothing for the duplicate test: a repeat
    // would be booked a second time.
    BookingLine("Payment order not stored, nothing sent to core, payment txid:")
        .Quoted(b.transactionID)
        .Say(", order name: ")
        .Quoted(b.orderName)
        .LogError();
    return {-1, BookingStatus::NotStored};
  }
  order.ID = *stored;
  return takeAndSend(b, order);
}

BookingResult createPaymentOrderAndSendToCore(const std::string& orderName, int64_t accountID, double amount,
                                              int64_t currencyID, const std::string& transactionID,
                                              int64_t turnOnInet, int64_t paymentMethodID) {
  return book({.orderName = orderName, .transactionID = transactionID, .accountID = accountID, .amount = amount,
               .settings = {currencyID, paymentMethodID, turnOnInet}, .adminComment = true});
}

BookingResult createPaymentOrderWithTimeAndSendToCore(const std::string& orderName, int64_t accountID, double amount,
                                                      int64_t currencyID, const std::string& transactionID,
                                                      int64_t transactionTime, int64_t turnOnInet,
                                                      int64_t paymentMethodID) {
  return book({.orderName = orderName, .transactionID = transactionID, .accountID = accountID, .amount = amount,
               .settings = {currencyID, paymentMethodID, turnOnInet}, .transactionTime = transactionTime});
}

BookingResult createNonConfirmedPaymentOrderWithTimeAndSendToCore(const std::string& orderName, int64_t accountID,
                                                                  double amount, int64_t currencyID,
                                                                  const std::string& transactionID,
                                                                  int64_t transactionTime, int64_t turnOnInet,
                                                                  int64_t paymentMethodID,
                                                                  uint64_t paymentSystemAmount) {
  return book({.orderName = orderName, .transactionID = transactionID, .accountID = accountID, .amount = amount,
               .settings = {currencyID, paymentMethodID, turnOnInet}, .transactionTime = transactionTime,
               .confirmed = false, .partnerAmount = paymentSystemAmount});
}

void recordReversal(const domain::PaymentOrder& order, int64_t fromState, const std::string& fromMark,
                    int64_t state, const std::string& mark) {
  std::lock_guard lock(unrecorded().mu);
  unrecorded().orders[order.ID] = {state,
                                   mark,
                                   fromState,
                                   fromMark,
                                   order.TransactionID.value,
                                   order.PaymentSystemName,
                                   order.PersonalAccountID,
                                   false,
                                   order,
                                   {state, mark}};
}

bool recordAccepted(domain::PaymentOrder& order, bool* inProcess) {
  if (inProcess) *inProcess = false;
  std::pair<int64_t, std::string> standing, from, lost;
  {
    std::lock_guard lock(unrecorded().mu);
    auto it = unrecorded().orders.find(order.ID);
    if (it == unrecorded().orders.end()) return true;
    const Unrecorded::Order& booked = it->second;
    if (booked.writing) {
      // The booking's own write runs: never a second writer. A step that only answers answers
      // from the acceptance (a step that acts holds the transaction, so never meets this).
      if (order.TransactionID.value != booked.transactionID || order.PaymentSystemName != booked.name) return true;
      if (!inProcess) return false;
      order.State = booked.state;
      order.ExtendedID = booked.mark;
      *inProcess = true;
      return true;
    }
    const std::pair<int64_t, std::string> read{orderState(order), order.ExtendedID};
    const bool same = order.TransactionID.value == booked.transactionID && order.PaymentSystemName == booked.name &&
                      order.PersonalAccountID == booked.accountID;
    standing = {booked.state, booked.mark};
    lost = booked.lost;
    if (same && read == std::pair(booked.fromState, booked.fromMark)) {
      from = read;
    } else if (same && read == booked.lost && read != standing) {
      // The step's own lost write ran late, and what was recorded after it (a confirmation) is
      // still owed: stored from there.
      from = read;
    } else {
      // Stored since (the lost write ran late), moved on by a person, or another order under the
      // id: nothing left to do.
      unrecorded().orders.erase(it);
      return true;
    }
  }
  auto moved =
      services.db->MovePaymentOrderStanding(order.ID, from.first, from.second, standing.first, standing.second);
  if (const auto wrote = db::Wrote(moved); wrote == db::OrderWrite::NotDone || wrote == db::OrderWrite::Unknown) {
    BookingLine line("Payment order ");
    line.Num(order.ID).Say(" booked in core earlier, its state still not stored: ").Quoted(moved.error().what());
    if (inProcess) line.Say("; answered as booked, from what this process knows");
    else line.Say("; answered as not known now");
    line.LogError();
    if (!inProcess) return false;
    order.State = standing.first;
    order.ExtendedID = standing.second;
    *inProcess = true;
    return true;
  }
  if (!moved && moved.error().IsNoRows()) {
    // Something else moved it meanwhile: read as it is now.
    auto now = services.db->SelectPaymentOrder(std::to_string(order.ID));
    if (!now) {
      BookingLine("Payment order ").Num(order.ID).Say(" not read again: ").Quoted(now.error().what()).LogError();
      return false;
    }
    order = std::move(*now);
    if (std::pair(orderState(order), order.ExtendedID) == lost && lost != standing && from != lost) {
      // The step's own lost write landed between the read and this move: what was recorded
      // after it (a confirmation) is stored from there.
      return recordAccepted(order, inProcess);
    }
  } else {
    order.State = standing.first;
    order.ExtendedID = standing.second;
    BookingLine("Payment order ")
        .Num(order.ID)
        .Say(" booked in core earlier, its state stored now: state = ")
        .Num(standing.first)
        .Say(", extended_id = ")
        .Mark(standing.second)
        .LogInfo();
  }
  std::lock_guard lock(unrecorded().mu);
  unrecorded().orders.erase(order.ID);
  return true;
}

bool acceptedNotStored(int64_t orderID) {
  std::lock_guard lock(unrecorded().mu);
  return unrecorded().orders.contains(orderID);
}

std::optional<KnownInProcess> acceptedInProcess(std::string_view orderName, std::string_view transactionID) {
  std::lock_guard lock(unrecorded().mu);
  for (const auto& [id, o] : unrecorded().orders) {
    if (o.name != orderName || o.transactionID != transactionID) continue;
    KnownInProcess known{o.booked, o.writing};
    known.order.State = o.state;
    known.order.ExtendedID = o.mark;
    return known;
  }
  return std::nullopt;
}

bool recordConfirmed(const domain::PaymentOrder& order) {
  {
    std::lock_guard lock(unrecorded().mu);
    auto it = unrecorded().orders.find(order.ID);
    if (it == unrecorded().orders.end()) return false;
    it->second.state = domain::ORDER_STATE_OK;
  }
  // Stored now where the database takes it; else by the next step that reads the order.
  domain::PaymentOrder stored = order;
  stored.State = domain::ORDER_STATE_WAIT;
  stored.ExtendedID.clear();
  bool inProcess = false;
  if (!recordAccepted(stored, &inProcess)) return false;
  if (!inProcess) {
    // Stored as the record now says, or the accepted state landed meanwhile without the
    // confirmation: then the caller stores that.
    return orderState(stored) == domain::ORDER_STATE_OK;
  }
  BookingLine("Payment order ")
      .Num(order.ID)
      .Say(" confirmed, its state after the booking still not stored: set state = ")
      .Num(domain::ORDER_STATE_OK)
      .Say(", extended_id = ")
      .Mark(order.ExtendedID)
      .LogError();
  return true;
}

int64_t orderState(const domain::PaymentOrder& order) {
  return order.State.valid ? order.State.value : domain::ORDER_STATE_ERROR;
}

bool bookedOrCancelled(const domain::PaymentOrder& order) {
  const int64_t state = orderState(order);
  // A cancelled order that keeps the never-sent or the refused mark was cancelled before the core
  // ever held it: answered as a repeat, the partner would take it for paid.
  return state == domain::ORDER_STATE_OK || (state == domain::ORDER_STATE_CANCELED &&
                                             order.ExtendedID != kNotSentMark && order.ExtendedID != kRefusedMark);
}

namespace {

// The duplicate test's reading of a transaction that more than one order holds. When every order
// is the caller's and still never sent, nothing of it reached the core: the lowest is the one a
// retry books and the others its twins to withdraw. Anything else is for a person to settle.
RepeatCheck sharedTransaction(const std::string& transactionID, const std::string& orderName, StoredOrders stored,
                              const db::Error& shared) {
  auto orders = services.db->SelectPaymentOrdersOfTransaction(transactionID, orderName);
  if (orders && orders->size() >= 2) {
    const bool allNeverSent = std::all_of(orders->begin(), orders->end(), [&](const domain::PaymentOrder& o) {
      return (!stored.own || stored.own(o)) && orderState(o) == domain::ORDER_STATE_WAIT && o.ExtendedID == kNotSentMark;
    });
    if (allNeverSent) {
      RepeatCheck check{RepeatKind::NotSent, std::move(orders->front())};
      check.twins.assign(std::make_move_iterator(orders->begin() + 1), std::make_move_iterator(orders->end()));
      return check;
    }
  }
  // The lookup's text names every order it found.
  BookingLine line("Payment with transaction_id: ");
  line.Quoted(transactionID).Say(" not taken: ");
  if (shared.orders.empty()) {
    line.Quoted(shared.what());
  } else {
    line.Num(static_cast<int64_t>(shared.orders.size()))
        .Say(" orders hold transaction id ")
        .Quoted(transactionID)
        .Say(" of ")
        .Quoted(orderName)
        .Say(" (order ids: ");
    for (size_t i = 0; i < shared.orders.size(); ++i) (i ? line.Say(", ") : line).Num(shared.orders[i]);
    line.Say("), none acted on, settle by hand");
  }
  line.LogError();
  return {RepeatKind::Failed, {}};
}

}  // namespace

RepeatCheck findEarlierOrder(const std::string& transactionID, const std::string& orderName, StoredOrders stored) {
  // The state of a booking this process saw accepted comes first: the repeat is answered as the
  // booking was, stored or not yet, and also where the database cannot be read.
  auto order = lookUpTransaction(transactionID, orderName, LookUp::ToAnswer);
  if (!order) {
    if (order.error().IsNoRows()) return {RepeatKind::New, {}};
    if (order.error().IsSharedTransaction()) return sharedTransaction(transactionID, orderName, stored, order.error());
    common::log::Error("Duplicate test failed for transaction_id: ", common::log::Quoted(transactionID), ": ",
                       order.error().what());
    return {RepeatKind::Failed, {}};
  }
  return classifyEarlierOrder(std::move(*order), stored);
}

db::Result<domain::PaymentOrder> lookUpTransaction(const std::string& transactionID, const std::string& orderName,
                                                   LookUp purpose, bool* inProcess) {
  if (inProcess) *inProcess = false;
  const bool answering = purpose == LookUp::ToAnswer;
  std::optional<KnownInProcess> known;
  if (answering) known = acceptedInProcess(orderName, transactionID);
  // The booking's own write still runs (a step without the transaction's lock): answered from the
  // acceptance, not from the database that holds that write.
  if (known && known->writing) {
    if (inProcess) *inProcess = true;
    return std::move(known->order);
  }
  auto order = services.db->SelectPaymentOrderTransactionIDV2(transactionID, orderName);
  if (!order) {
    const db::Error& e = order.error();
    if (known && !e.IsNoRows() && !e.IsSharedTransaction()) {
      BookingLine("Payment order ")
          .Num(known->order.ID)
          .Say(" booked in core earlier, not read now: ")
          .Quoted(e.what())
          .Say("; answered as booked, from what this process knows")
          .LogError();
      if (inProcess) *inProcess = true;
      return std::move(known->order);
    }
    return order;
  }
  bool held = false;
  if (!recordAccepted(*order, answering ? &held : nullptr))
    return std::unexpected(db::Failure("the order's state after its booking not stored"));
  if (inProcess) *inProcess = held;
  return order;
}

RepeatCheck classifyEarlierOrder(domain::PaymentOrder order, StoredOrders stored) {
  // Before any test of its state: another endpoint's order, never sent or not, is not retried
  // here (the own test logs it).
  if (stored.own && !stored.own(order)) return {RepeatKind::NotBooked, std::move(order)};
  if (stored.booked(order)) return {RepeatKind::Done, std::move(order)};
  if (orderState(order) == domain::ORDER_STATE_WAIT && order.ExtendedID == kNotSentMark)
    return {RepeatKind::NotSent, std::move(order)};
  BookingLine("Payment with transaction_id: ")
      .Quoted(order.TransactionID.value)
      .Say(" exists but is not booked, order id: ")
      .Num(order.ID)
      .LogError();
  return {RepeatKind::NotBooked, std::move(order)};
}

PayLock::Clock::time_point repeatWaitCap() {
  const auto now = PayLock::Clock::now();
  auto cap = now + repeatWaitBound;
  // A partner request's deadline is its arrival plus its lane's bound, the database's read bound:
  // the wait ends that far from the arrival, so the answer comes within the proxy's read time-out
  // however long the request queued for a worker.
  if (const auto request = common::RequestDeadline())
    cap = std::min(cap, *request - std::chrono::seconds(mysqldb::CurrentSessionTimeouts().read) + repeatWaitBound);
  return std::max(cap, now);
}

PayLock::Clock::time_point transactionHoldBound() {
  const auto now = PayLock::Clock::now();
  const auto request = common::RequestDeadline();
  return std::max(now, request.value_or(now)) + web::HttpClientOptions{}.total_timeout + common::kDrainBound;
}

namespace {

// How long a step that waited holds its transaction at least from the hand-over: its own bound,
// the core's call and the state write after it.
PayLock::Clock::duration handOverHold() {
  return kHandOverBound + web::HttpClientOptions{}.total_timeout + common::kDrainBound;
}

// Takes the transaction for the calling step. A step handed its transaction's order after a wait
// acts on it within a bound of its own from the hand-over, set in `handedOver`: the wait used its
// request's time, which would fail its first write. Not a request taken up past its deadline:
// that one calls nothing.
PayLock::Turn takeTransaction(PayLock& lock, std::string_view orderName, std::string_view transactionID,
                              std::optional<common::DeadlineScope>& handedOver) {
  const auto request = common::RequestDeadline();
  const bool inTime = request && PayLock::Clock::now() < *request;
  PayLock::Turn turn = lock.take(orderName, transactionID, repeatWaitCap(), transactionHoldBound(), handOverHold());
  if (inTime && turn.got && turn.waited && turn.left)
    handedOver.emplace(std::max(*request, PayLock::Clock::now() + kHandOverBound));
  return turn;
}

}  // namespace

void logStepNotTaken(TransactionStep::Busy busy, std::string_view transactionID) {
  auto cause = [&]() -> std::string_view {
    switch (busy) {
      case TransactionStep::Busy::EarlierStillRuns:
        return "an earlier request of the transaction still ran at the 80 s cap";
      case TransactionStep::Busy::PastDeadline:
        return "the request's deadline passed before its transaction was free, with nothing handed over to answer from";
      case TransactionStep::Busy::None: break;
    }
    return "";
  };
  common::log::Error("Payment step not taken now, ", cause(), ": ", common::log::Quoted(transactionID));
}

TransactionStep::TransactionStep(PayLock& lock, std::string orderName, std::string transactionID)
    : lock_(lock), orderName_(std::move(orderName)), transactionID_(std::move(transactionID)) {
  const auto request = common::RequestDeadline();
  // A request past its deadline takes nothing: what it would do is answered to nobody.
  if (request && PayLock::Clock::now() >= *request) {
    busy_ = Busy::PastDeadline;
    logStepNotTaken(busy_, transactionID_);
    return;
  }
  turn_ = takeTransaction(lock_, orderName_, transactionID_, handedOver_);
  if (!turn_.got) {
    busy_ = Busy::EarlierStillRuns;
    logStepNotTaken(busy_, transactionID_);
    return;
  }
  // Past the deadline only what the earlier step left can be answered: nothing else is asked.
  if (request && PayLock::Clock::now() >= *request && !turn_.left) {
    lock_.release(orderName_, transactionID_);
    turn_ = {};
    busy_ = Busy::PastDeadline;
    logStepNotTaken(busy_, transactionID_);
    return;
  }
  // Whatever this step comes to, the next one gets at least what it was handed.
  leave_ = turn_.left;
}

const domain::PaymentOrder* TransactionStep::leftAsStored() const {
  if (!turn_.left) return nullptr;
  // A cancelled order is acted on no further, whatever of it is still owed to the row.
  if (acceptedNotStored(turn_.left->ID) && orderState(*turn_.left) != domain::ORDER_STATE_CANCELED) return nullptr;
  return &*turn_.left;
}

TransactionStep::~TransactionStep() {
  if (turn_.got) lock_.release(orderName_, transactionID_, std::move(leave_));
}

bool lockWithin(PayLock& lock, std::string_view name, std::string_view key, std::chrono::milliseconds bound) {
  auto until = PayLock::Clock::now() + bound;
  // A request gives up on the lock by its own deadline too: what it would do with the lock after
  // that is answered to nobody.
  const auto request = common::RequestDeadline();
  if (request) {
    if (PayLock::Clock::now() >= *request) return false;
    until = std::min(until, *request);
  }
  if (!lock.take(name, key, until, transactionHoldBound()).got) return false;
  if (request && PayLock::Clock::now() >= *request) {
    lock.release(name, key);
    return false;
  }
  return true;
}

bool fitsIdColumn(std::string_view text) {
  size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;  // a lead byte starts a character
  }
  return chars <= kOrderIdColumnChars;
}

namespace {

// Whether a repeat asks for what its stored order holds: the same account and the same sum as the
// partner sent it, in hundredths. The amount booked is the sum less the fee of its day, so it is no
// measure once the fee changed (nor at a fee that maps two sums to one amount). An order stored
// before the partner's sum was kept (payment_system_amount 0) compares the amount, rounded, as
// it always did. Without an amount only the account can be compared.
bool sameAsStored(const domain::PaymentOrder& stored, const Booking& repeat) {
  if (stored.PersonalAccountID != repeat.accountID) return false;
  if (repeat.withoutAmount) return true;
  if (stored.PaymentSystemAmount != 0) return stored.PaymentSystemAmount == repeat.partnerAmount;
  return common::money::ToHundredthsRounded(stored.Amount) == common::money::ToHundredthsRounded(repeat.amount);
}

// The partner's sum of a stored order as first sent; for an order stored before it was kept, the
// repeat's own (its amount matched).
double storedGross(const domain::PaymentOrder& stored, const Booking& repeat) {
  if (stored.PaymentSystemAmount == 0) return repeat.gross;
  return common::money::FromHundredths(static_cast<int64_t>(stored.PaymentSystemAmount));
}

// One line for the operator: the stored order and what the request asked for, with its own
// parts where the id joins them (another payment may have parts that join to the same text).
void logDiffers(const domain::PaymentOrder& stored, const Booking& repeat, core::Words what) {
  const bool sums = stored.PaymentSystemAmount != 0 && !repeat.withoutAmount;
  BookingLine line("Payment with transaction_id: ");
  line.Quoted(repeat.transactionID).Say(what).Say(", order id: ").Num(stored.ID);
  line.Say(", stored account: ").Num(stored.PersonalAccountID).Say(", amount: ").Fixed2(stored.Amount);
  line.Say("; repeat account: ").Num(repeat.accountID).Say(", amount: ");
  if (repeat.withoutAmount) line.Say("none");
  else line.Fixed2(repeat.amount);
  if (sums) {
    line.Say("; partner's sum stored: ").Fixed2(storedGross(stored, repeat)).Say(", repeated: ").Fixed2(repeat.gross);
  }
  bool first = true;
  for (const auto& part : repeat.idParts) {
    if (first) line.Say("; the request's ");
    else line.Say(", ");
    line.Say(part.name).Say(": ").Quoted(part.value);
    first = false;
  }
  line.LogError();
}

}  // namespace

void pay(PayLock& lock, const Booking& in, const std::function<void(const PayOutcome&)>& answer,
         StoredOrders stored) {
  web::NoteRequestPayment(in.orderName, in.transactionID);  // a lost answer's line names the payment
  Booking b = in;
  if (!in.withoutAmount) {
    const double partnerSum = in.gross == 0 ? in.amount : in.gross;
    const std::optional<double> amount = payableAmount(in.amount);
    const std::optional<double> gross = payableAmount(partnerSum);
    if (!amount || !gross) {
      common::log::Error("Payment amount not correct: ", common::money::FormatFixed2(partnerSum),
                         ", amount to book: ", common::money::FormatFixed2(in.amount),
                         ", payment txid:", common::log::Quoted(in.transactionID));
      answer({.answer = PayAnswer::BadAmount, .failure = PayFailure::BadAmount});
      return;
    }
    // Rounded once, here: what is stored, booked, compared with a repeat and answered.
    b.amount = *amount;
    b.gross = *gross;
    if (b.partnerAmount == 0) b.partnerAmount = static_cast<uint64_t>(common::money::ToHundredthsRounded(*gross));
  }
  if (!fitsIdColumn(b.transactionID) || !fitsIdColumn(b.orderName)) {
    // A longer id would be cut by a lenient server and miss its own duplicate test.
    common::log::Error("Transaction id or order name longer than ", kOrderIdColumnChars,
                       " characters, refused: ", common::log::Quoted(b.transactionID.substr(0, 64)), "...");
    answer({.failure = PayFailure::IdTooLong});
    return;
  }
  // Once the stop began nothing is stored or booked: refused at once, not after the lock's wait.
  auto stopping = [&] {
    common::log::Info("Stopping, transaction not taken: ", common::log::Quoted(b.transactionID));
    answer({.failure = PayFailure::Busy});
  };
  // A repeat of a transaction still running here is answered from that request's end, stop or not.
  if (common::bookingDrain().Closed() && !lock.inFlight(b.orderName, b.transactionID)) return stopping();
  // A retry of a booking never sent, handed over after a wait, books it within its own bound.
  std::optional<common::DeadlineScope> handedOver;
  PayLock::Turn turn = takeTransaction(lock, b.orderName, b.transactionID, handedOver);
  if (!turn.got) {
    // Only a step of this transaction holds it: the earlier request, still running at the cap.
    logStepNotTaken(TransactionStep::Busy::EarlierStillRuns, b.transactionID);
    answer({.failure = PayFailure::Busy});
    return;
  }
  // The order as this step leaves it, for a repeat waiting meanwhile.
  std::optional<domain::PaymentOrder> left;
  struct Release {
    PayLock& lock;
    const Booking& b;
    std::optional<domain::PaymentOrder>& left;
    ~Release() { lock.release(b.orderName, b.transactionID, std::move(left)); }
  } guard{lock, b, left};
  // The lock's wait may have outlasted the stop's start. The booking itself holds its place in the
  // stop's drain from before the order is taken for it.
  if (common::bookingDrain().Closed() && !turn.left) return stopping();
  // A retry's place, taken before the stored order is claimed.
  std::optional<core::OrderBooking> retryPlace;
  // The bound of the booking of a retry whose take lost its answer, once that was made definite.
  std::optional<common::DeadlineScope> own;
  // A repeat that waited for its transaction's earlier request is answered from what that request
  // left, as known here, without asking a database that may be what held it up.
  RepeatCheck earlier = turn.left ? classifyEarlierOrder(std::move(*turn.left), stored)
                                  : findEarlierOrder(b.transactionID, b.orderName, stored);
  if (earlier.kind != RepeatKind::New && earlier.kind != RepeatKind::Failed) left = earlier.order;
  // Nothing is booked now, and the stored order is not one to tell of.
  auto notBooked = [&](PayFailure why) {
    const int64_t id = earlier.order.ID;
    answer({.orderID = id, .earlier = std::move(earlier.order), .failure = why});
  };
  switch (earlier.kind) {
    case RepeatKind::Done: {
      const double storedAmount = earlier.order.Amount;
      const int64_t id = earlier.order.ID;
      if (!sameAsStored(earlier.order, b)) {
        // Answered as the stored order's success, the partner would take its new account or sum
        // for paid.
        logDiffers(earlier.order, b, " exists with another account or amount");
        // Told the partner's own sum as first stored, as the identical repeat is.
        const double gross = earlier.order.PaymentSystemAmount != 0 ? storedGross(earlier.order, b) : storedAmount;
        answer({.answer = PayAnswer::RepeatDiffers, .orderID = id, .earlier = std::move(earlier.order),
                .failure = PayFailure::RepeatDiffers, .amount = storedAmount, .gross = gross});
        return;
      }
      const double gross = storedGross(earlier.order, b);
      answer({.answer = PayAnswer::Repeat, .orderID = id, .earlier = std::move(earlier.order),
              .amount = storedAmount, .gross = gross});
      return;
    }
    case RepeatKind::NotBooked: return notBooked(PayFailure::RepeatNotBooked);
    case RepeatKind::Failed: return notBooked(PayFailure::DuplicateTestFailed);
    case RepeatKind::NotSent:
      if (b.withoutAmount) {
        BookingLine("Payment with transaction_id: ")
            .Quoted(b.transactionID)
            .Say(" was not sent to core earlier and is repeated without an amount, order id: ")
            .Num(earlier.order.ID)
            .LogError();
        return notBooked(PayFailure::RepeatNotBooked);
      }
      if (!sameAsStored(earlier.order, b)) {
        // Nothing was ever booked: neither a retry of that payment nor a duplicate of it.
        logDiffers(earlier.order, b, " was not sent to core earlier and is repeated with another account or amount");
        return notBooked(PayFailure::RepeatNotBooked);
      }
      if (!earlier.twins.empty() &&
          !withdrawTwins(earlier.order, earlier.twins, [&](const domain::PaymentOrder& twin) {
            return sameAsStored(twin, b);
          }))
        return notBooked(PayFailure::RepeatNotBooked);
      retryPlace.emplace(*services.db, earlier.order.ID, b.orderName, b.transactionID, kTaken);
      if (!*retryPlace) return stopping();
      if (const TakeResult claimed = claimNotSent(earlier.order); claimed.how != Take::Taken) {
        return notBooked(PayFailure::RepeatNotBooked);
      } else if (claimed.afterLoss) {
        own.emplace(std::chrono::steady_clock::now() + kStoredAfterLossBound);
      }
      break;
    case RepeatKind::New:
      if (b.withoutAmount) {
        answer({.answer = PayAnswer::BadAmount, .failure = PayFailure::BadAmount});
        return;
      }
      if (b.admit && !b.admit()) {
        answer({.failure = PayFailure::NotAdmitted});
        return;
      }
      break;
  }
  const bool retry = earlier.kind == RepeatKind::NotSent;
  const BookingResult r = retry ? sendStored(b, earlier.order, *retryPlace) : book(b);
  left = r.order;
  // A retry books the amount stored when the order was made.
  PayOutcome out{.orderID = r.orderID, .amount = retry ? earlier.order.Amount : b.amount,
                 .gross = retry ? storedGross(earlier.order, b) : b.gross};
  switch (r.status) {
    case BookingStatus::Booked:
      out.answer = PayAnswer::Paid;
      out.recorded = r.recorded;
      break;
    case BookingStatus::NotStored: out.failure = PayFailure::NotStored; break;
    case BookingStatus::BadAmount:
      out.answer = PayAnswer::BadAmount;
      out.failure = PayFailure::BadAmount;
      break;
    case BookingStatus::Refused: out.failure = PayFailure::CoreRefused; break;
    case BookingStatus::Unknown: out.failure = PayFailure::CoreUnknown; break;
    case BookingStatus::NotSent: out.failure = PayFailure::CoreNotSent; break;
  }
  answer(out);
}

}  // namespace osmp
