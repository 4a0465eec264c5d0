/*
 * Implements BookingLine's appenders, each adding to text_ and returning *this so that a line is
 * built by chaining, plus the free functions HttpStatus and CutByStopLine. Outcome, NotBooked and
 * ChargeOutcome choose their wording from a BookingOutcome, and the refused and never-sent cases
 * share the NothingBooked helper. For an unknown outcome, Sent and Kept add when the call left and
 * what the core keeps of it. Text from outside reaches a line only through Quoted or Mark.
 */
#include "core/booking_line.h"

#include <type_traits>

#include "common/log.h"
#include "common/money.h"
#include "core/core.h"

namespace core {

// Fixed words come from string literals only: a text computed at run time cannot pass for them.
static_assert(!std::is_constructible_v<Words, const char*>);
static_assert(!std::is_constructible_v<Words, std::string>);
static_assert(!std::is_constructible_v<Words, std::string_view>);

BookingLine& BookingLine::Fixed2(double v) {
  text_ += common::money::FormatFixed2(v);
  return *this;
}

BookingLine& BookingLine::AsSent(common::money::Hundredths v) {
  text_ += common::money::FormatHundredths(v);
  return *this;
}

BookingLine& BookingLine::Quoted(std::string_view text) {
  text_ += common::log::Quoted(text);
  return *this;
}

// Only letters, digits, '_', ':' and '-' stay bare, so core_accepted gives 'core_accepted'. A
// single other byte, such as a space or a quote, sends the whole mark to Quoted instead. An empty
// mark passes the loop and is written as ''.
BookingLine& BookingLine::Mark(std::string_view mark) {
  for (char c : mark) {
    const bool own = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == ':' || c == '-';
    if (!own) return Quoted(mark);
  }
  text_ += '\'';
  text_ += mark;
  text_ += '\'';
  return *this;
}

BookingLine& BookingLine::Names(const OrderBooking& order) { return Names(order.Call()); }

BookingLine& BookingLine::Names(const MoneyCall& call) {
  text_ += call.names_;
  return *this;
}

// A Named() of 0 means the call was never named. Otherwise the call's kind picks the word: a
// reversal named at 1765786807 gives ", reversal_date 1765786807".
BookingLine& BookingLine::Call(const OrderBooking& order) {
  if (order.Named() == 0) return Say(", its call not named");
  Say(order.Call().Kind() == MoneyKind::Reversal ? Words(", reversal_date ") : Words(", booking_date "));
  return Num(order.Named());
}

BookingLine& BookingLine::WriteUnknown(std::string_view cause, std::string_view whyNotLooked) {
  return Say("its write lost its answer (")
      .Quoted(cause)
      .Say(") and could not be looked at (")
      .Quoted(whyNotLooked)
      .Say("): what its order holds is unknown; settle it by the settlement query's verdict, not on this line");
}

BookingLine& BookingLine::Sent(const SendTime& sent) {
  // Only a call the stop cut before its send step lacks the time: nothing of it left.
  if (!sent.Known()) return Say("; not sent: the stop came before it left");
  // Appended unquoted: this is the log-time text the send step recorded, not outside input.
  text_ += "; sent at ";
  text_ += sent.text_;
  return Say(": settle only once the core can no longer be working on it").Kept(sent);
}

// An empty kept_ (a call with no date, or one that never left) adds nothing. Otherwise kept_
// already had its comment quoted when it was built, so it is appended as it stands, followed by
// date_.
BookingLine& BookingLine::Kept(const SendTime& sent) {
  if (sent.kept_.empty()) return *this;
  Say("; in the core: ");
  text_ += sent.kept_;
  return Say(", actual_date ").Num(sent.date_);
}

namespace {

// The words of a booking that booked nothing up to what became of its order: the same whatever
// the step's write after it did.
BookingLine& NothingBooked(BookingLine& line, BookingOutcome outcome, const BookingLine& cause) {
  // This test depends on HttpStatus's prefix. A refusal whose cause starts "HTTP status" came from
  // the core and reads "refused by core, HTTP status 400" without parentheses. Every other refusal
  // happened before sending.
  if (outcome == BookingOutcome::Refused && cause.Text().starts_with("HTTP status"))
    return line.Say("outcome: refused by core, ").Then(cause);
  if (outcome == BookingOutcome::Refused)
    line.Say("outcome: refused before sending");
  else
    line.Say("outcome: never sent, the core was not reached");
  if (!cause.Empty()) line.Say(" (").Then(cause).Say(")");
  return line;
}

}  // namespace

// Accepted, Refused and NotSent return from inside the switch. Unknown breaks out to the tail,
// which adds the cause in parentheses and then Sent's send time or "not sent".
BookingLine& BookingLine::Outcome(BookingOutcome outcome, const BookingLine& cause, const SendTime& sent) {
  switch (outcome) {
    case BookingOutcome::Accepted: return Say("outcome: accepted");
    // A refusal ends with "nothing booked" alone; only NotSent also promises that the next retry
    // books it.
    case BookingOutcome::Refused: return NothingBooked(*this, outcome, cause).Say("; nothing booked");
    case BookingOutcome::NotSent:
      return NothingBooked(*this, outcome, cause).Say("; nothing booked, the next retry books it");
    case BookingOutcome::Unknown: break;
  }
  Say("outcome: unknown");
  if (!cause.Empty()) Say(" (").Then(cause).Say(")");
  return Say("; the core may hold it: settle by hand against the core, never book it again nor mark it not sent")
      .Sent(sent);
}

BookingLine& BookingLine::NotBooked(BookingOutcome outcome, const BookingLine& cause, OrderLeft left) {
  // Only Refused or NotSent with an order that was not put back get the endings below. Any other
  // case reads as Outcome, with no send time.
  if (left == OrderLeft::PutBack || outcome == BookingOutcome::Accepted || outcome == BookingOutcome::Unknown)
    return Outcome(outcome, cause);
  NothingBooked(*this, outcome, cause);
  // Whoever moved it settled it: a retry books it only where that settlement says so.
  if (left == OrderLeft::SettledMeanwhile)
    return Say("; nothing booked, and its order was settled meanwhile: it stays as that settlement left it, nothing "
               "more to do");
  if (left == OrderLeft::WriteUnknown)
    return Say("; nothing booked, and whether its order was put back is unknown: the line after this one says why");
  // Reached for OrderLeft::WriteFailed: the step's own line of that write follows and tells how
  // the order was left.
  return Say("; nothing booked, and its order not put back: the line after this one says how it was left");
}

BookingLine& BookingLine::AcceptedNotStored(const BookingLine& cause, const BookingLine& settle) {
  return Say("outcome: accepted by core, state not stored (")
      .Then(cause)
      .Say("); booked in the core, never book it again: ")
      .Then(settle);
}

BookingLine& BookingLine::ChargeOutcome(const MoneyResult& res) { return ChargeOutcome(res, MoneyKind::Charge); }

BookingLine& BookingLine::ChargeOutcome(const MoneyResult& res, MoneyKind kind) {
  return ChargeOutcome(res.outcome, res.cause, kind, res.sent);
}

BookingLine& BookingLine::ChargeOutcome(BookingOutcome outcome, const BookingLine& cause, MoneyKind kind,
                                        const SendTime& sent) {
  // Accepted and Refused read as they do for a booking. NotSent ends with "nothing charged" and
  // promises no retry, because a charge has no order to retry from.
  switch (outcome) {
    case BookingOutcome::Accepted:
    case BookingOutcome::Refused: return Outcome(outcome, cause);
    case BookingOutcome::NotSent:
      Say("outcome: never sent, the core was not reached");
      if (!cause.Empty()) Say(" (").Then(cause).Say(")");
      return Say("; nothing charged");
    case BookingOutcome::Unknown: break;
  }
  Say("outcome: unknown");
  if (!cause.Empty()) Say(" (").Then(cause).Say(")");
  Say("; the core may have charged it: look the charge up in the core and tell the ");
  // CustomerCharge tells the customer; every other kind tells the partner. The send time follows.
  return Say(kind == MoneyKind::CustomerCharge ? Words("customer") : Words("partner")).Sent(sent);
}

void BookingLine::LogError() const { common::log::Error(text_); }
void BookingLine::LogInfo() const { common::log::Info(text_); }

// NothingBooked recognises a refusal by the core from this "HTTP status " prefix, so the two must
// match.
BookingLine HttpStatus(int status) { return BookingLine("HTTP status ").Num(status); }

BookingLine CutByStopLine(const BookingInFlight& b) {
  const BookingLine noAnswer("no answer before the stop");
  // A charge has no order, so it takes the charge wording with the unknown outcome and the cause
  // "no answer before the stop".
  if (b.kind == MoneyKind::Charge || b.kind == MoneyKind::CustomerCharge) {
    return BookingLine("Charge cut by the stop, ")
        .Built(b.names)
        .Say(": ")
        .ChargeOutcome(BookingOutcome::Unknown, noAnswer, b.kind, b.sent);
  }
  BookingLine line(b.kind == MoneyKind::Reversal ? BookingLine("Reversal cut by the stop, ")
                                                 : BookingLine("Booking cut by the stop, "));
  line.Built(b.names).Say(": ");
  // accepted means the core took the call and only its state write was cut. The line therefore
  // says never to book it again, gives the settle instruction kept as text, and adds what the core
  // holds.
  if (b.accepted) {
    return line
        .AcceptedNotStored(BookingLine("the core accepted it, its state write was cut by the stop"),
                           BookingLine().Built(b.settle))
        .Kept(b.sent);
  }
  return line.Outcome(BookingOutcome::Unknown, noAnswer, b.sent);
}

}  // namespace core
