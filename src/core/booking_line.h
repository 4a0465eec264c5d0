#pragma once
// The one builder of the lines an operator settles money from: bookings the core did not accept,
// bookings accepted whose state was not stored, bookings cut by the stop, the take and repeat
// lines of the pay step, reversals. Such a line is matched by its fixed words outside double
// quotes, so the builder lets nothing else stand unquoted: fixed words can only be string
// literals, numbers are the portal's own, and every other text (an order name, a transaction
// id, a partner's field, an error text of the database or the HTTP client) is written quoted.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/money.h"

namespace core {

class OrderBooking;
class MoneyCall;
enum class BookingOutcome;
enum class MoneyKind;
struct BookingInFlight;
struct MoneyResult;
struct SendStep;

// How the write a step makes after a booking that booked nothing (the order put back as its
// retry finds it) left the order: put back; found moved, as a settlement made meanwhile left it
// (the write changed nothing); failed, the order as the step's own line of that write says; or
// unknown, its answer lost and the order not looked at, which that line says too.
enum class OrderLeft { PutBack, SettledMeanwhile, WriteFailed, WriteUnknown };

// Fixed words of a line: a string literal, never a value computed at run time.
class Words {
 public:
  template <std::size_t N>
  consteval Words(const char (&text)[N]) : text_(text, N - 1) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// When a money call left for the core, in the form of the log's own time, and for a booking or
// reversal what the core keeps of it (which its order holds): set only by the core client's send
// step, from one reading of the clock taken once the connection was made, so that a line of a
// call that left always says when, and names the one booking it is. Empty for a call that never
// left.
class SendTime {
 public:
  SendTime() = default;
  bool Known() const { return !text_.empty(); }
  // The booking's date at the core (its actual_date, Unix seconds), as its order holds it. 0 for
  // a call that carries no date (a charge) or never left.
  int64_t Date() const { return date_; }

 private:
  friend class BookingLine;
  friend struct SendStep;
  std::string text_;
  int64_t date_ = 0;
  // "account_id 503, payment_incurrency 81, method 12, comment "..."", built by BookingLine;
  // empty for a call that carries no date.
  std::string kept_;
};

class BookingLine {
 public:
  BookingLine() = default;  // an empty fragment (a cause, a settle instruction)
  explicit BookingLine(Words lead) { text_ += lead.text(); }

  BookingLine& Say(Words words) {
    text_ += words.text();
    return *this;
  }
  template <std::integral T>
  BookingLine& Num(T n) {
    text_ += std::to_string(n);
    return *this;
  }
  BookingLine& Fixed2(double v);  // an amount with two decimals
  BookingLine& AsSent(common::money::Hundredths v);  // an amount as the JSON body to the core carries it
  // Any text not of the portal's own words: quoted and escaped, whatever it holds.
  BookingLine& Quoted(std::string_view text);
  // A mark stored by the portal ('core_accepted', ''): in single quotes as the settle
  // instructions write it; anything else is written quoted.
  BookingLine& Mark(std::string_view mark);
  BookingLine& Then(const BookingLine& more) {
    text_ += more.text_;
    return *this;
  }
  // "order id: 9, order name: "QIWI", transaction id: "77"".
  BookingLine& Names(const OrderBooking& order);
  // What a money call was made for, as it was named.
  BookingLine& Names(const MoneyCall& call);
  // ", booking_date 1765786807" (a reversal: ", reversal_date ..."): the call of the order a line
  // asks the operator to act on, as its order holds it, so that the act is made conditional on it
  // and changes nothing once a later call of the order was named; ", its call not named" for one
  // whose naming never landed.
  BookingLine& Call(const OrderBooking& order);
  // "its write lost its answer ("...") and could not be looked at ("..."): what its order holds is
  // unknown; settle it by the settlement query's verdict, not on this line": a write after a step
  // whose outcome is unknown is never told as done or not done.
  BookingLine& WriteUnknown(std::string_view cause, std::string_view whyNotLooked);
  // "outcome: refused by core, HTTP status 400; nothing booked", "outcome: never sent, ...",
  // "outcome: unknown (...); ...; sent at <time>: ...": the same words in every line that tells of
  // one, so that an operator can settle by them; `cause` (may be empty) says what happened, `sent`
  // when the call left.
  BookingLine& Outcome(BookingOutcome outcome, const BookingLine& cause, const SendTime& sent);
  // The same for a call that never left (refused before sending, never sent).
  BookingLine& Outcome(BookingOutcome outcome, const BookingLine& cause) { return Outcome(outcome, cause, {}); }
  // The same for a booking that booked nothing, its end written from what the step's write after
  // it did: only an order put back is promised to its next retry, and one settled meanwhile asks
  // nothing more.
  BookingLine& NotBooked(BookingOutcome outcome, const BookingLine& cause, OrderLeft left);
  // "; sent at <time>: settle only once the core can no longer be working on it": a core may
  // still book or charge a call after the portal's wait for it ended, so nothing is settled as
  // "not in the core" before then.
  BookingLine& Sent(const SendTime& sent);
  // "; in the core: account_id 503, payment_incurrency 81, method 12, comment "Payment from
  // qiwi_push", actual_date 1765846000": the booking or reversal as the core keeps it and its order
  // holds it, for a person reading the line; nothing for a call that carries no date or never left.
  BookingLine& Kept(const SendTime& sent);
  // "outcome: accepted by core, state not stored (cause); booked in the core, never book it
  // again: " and `settle`, what to set by hand.
  BookingLine& AcceptedNotStored(const BookingLine& cause, const BookingLine& settle);
  // What became of a charge without an order (a custom-service charge or revoke, a 24TV packet,
  // a customer's own action): a refusal as for a booking; never sent, nothing charged; unknown,
  // with what to do, since the partner's or the customer's repeat decides whether it is charged
  // again. `kind` says who is told: the customer (CustomerCharge) or the partner (Charge).
  BookingLine& ChargeOutcome(const MoneyResult& res, MoneyKind kind);
  BookingLine& ChargeOutcome(const MoneyResult& res);

  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }
  void LogError() const;
  void LogInfo() const;

 private:
  friend BookingLine CutByStopLine(const BookingInFlight& b);
  BookingLine& ChargeOutcome(BookingOutcome outcome, const BookingLine& cause, MoneyKind kind, const SendTime& sent);
  // Text this class built earlier and kept as a string (a booking in flight's names and
  // settle instruction).
  BookingLine& Built(const std::string& text) {
    text_ += text;
    return *this;
  }

  std::string text_;
};

// The cause of a money call refused because the stop had begun.
inline constexpr Words kStoppedBeforeSending = "the stop began before it was sent";

// "HTTP status 500".
BookingLine HttpStatus(int status);

// The line of a money call a stop cut: "Booking cut by the stop, <names>: <outcome>" (a reversal:
// "Reversal cut ...", a charge without an order: "Charge cut ...").
BookingLine CutByStopLine(const BookingInFlight& b);

}  // namespace core
