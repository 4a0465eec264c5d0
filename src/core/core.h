#pragma once
// Client of the billing core's REST API: the base address, the one request frame every call
// follows, the booking of payments and the customer operations.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/money.h"
#include "core/booking_line.h"
#include "core/call_names.h"
#include "core/list_queue.h"

namespace core {

// The message of every call that could not reach the core (time-outs included).
inline constexpr std::string_view kCoreNotAvailable = "Connection with core not available";

// The (success flag, message) result of the core's action calls: (true, "OK"), or false with
// the core's own "error" text (shown unchanged to the customer), or kCoreNotAvailable.
struct CoreResult {
  bool ok = false;
  std::string message;
};

// Sets the base address from core_rest_api_host and core_rest_api_port and the token from
// core_token, keeps the listener queues for payment-system lists and starts the settings
// reloader. Called once at start-up.
void Init(std::vector<std::shared_ptr<ListQueue>> reloadSettingsChannels);

// "http://" + host + ":" + port + "/api"; empty before Init.
std::string CoreRestApi();

// The body of a refusal.
struct ErrorFromCore {
  std::string Error;
};

struct CorePayment {
  int64_t AccountID = 0;
  // In hundredths of the account's currency, rounded once where the amount is computed: the body
  // carries its exact decimal text and the order's name the same count.
  common::money::Hundredths PaymentIncurrency;
  int64_t CurrencyID = 0;
  // No date: a booking or reversal carries the date its order holds for it (CallNames), named by
  // the call's lines (SendTime::Date).
  int64_t BurnTime = 0;
  int64_t Method = 0;
  std::string AdminComment;
  std::string Comment;
  std::string PaymentExtNumber;
  int64_t PaymentToInvoice = 0;
  int64_t TurnOnInet = 0;
};

// What became of a booking.
enum class BookingOutcome {
  Accepted,  // a plain 200
  Refused,   // a 4xx, or a record that cannot be encoded (nothing left this process)
  // It may have been booked: sent and no answer (time-out after sending, dropped connection), a
  // 5xx, or an answer that is no verdict (1xx, 3xx, any 2xx but 200). Never sent again
  // automatically.
  Unknown,
  // The core certainly got nothing: the connection was never made (refused, a name that does not
  // resolve, a connect time-out, a failed TLS handshake), the base address does not parse, or the
  // stop had begun. The booking may be sent again.
  NotSent,
};

// What a call that moves money is, for the line that names it when a stop cuts it.
enum class MoneyKind {
  Booking,   // a payment booked for a stored order (or, unnamed, for an account)
  Reversal,  // a booked order's payment taken back
  Charge,    // a charge or revoke without an order of the portal's (custom service, 24TV packet)
  // A customer's own action that may charge the customer (a fund move, a promised or card
  // payment, a turbo mode, a service or tariff connect, a tariff switch, a suspension).
  CustomerCharge,
};

// The one place every call that moves money through the core passes, from before its send check
// until its outcome is stored (an order) or the core answered (a charge): it holds a place in the
// booking drain, so a stop waits for it within its bound, and an entry the stop names if it cuts
// the call. Made once the stop began it gets no place, and the call must send nothing.
class MoneyCall {
 public:
  explicit MoneyCall(MoneyKind kind, const BookingLine& names = BookingLine());
  ~MoneyCall();
  MoneyCall(const MoneyCall&) = delete;
  MoneyCall& operator=(const MoneyCall&) = delete;

  // False once the stop had begun: nothing may be sent.
  explicit operator bool() const { return admitted_; }
  MoneyKind Kind() const { return kind_; }
  // The core accepted and the outcome is being written: a stop that cuts it now says so, with
  // `settle`, what to set by hand ("set state = 1").
  void Accepted(const BookingLine& settle);
  // When the call left for the core, and what the core keeps of a booking or reversal; unknown
  // until the send step let it out.
  const SendTime& Sent() const { return sent_; }

 private:
  friend class BookingLine;  // the names reach a line only through it
  friend struct SendStep;    // the send step alone records the send
  std::string names_;        // built by BookingLine: every value not of the portal's own quoted
  MoneyKind kind_;
  bool admitted_;
  uint64_t token_ = 0;
  mutable SendTime sent_;
};

// The stored order a booking or reversal is for: its money call, named by the order. Made before
// anything about the booking is written (its mark, its take) and kept until its outcome is stored.
// `names` holds what the core will keep of the call in the order's row before it is sent, and only
// while the order stands as `left`, where the step leaves it for the call (its take, its booking or
// reversal mark): an order moved off it since (an operator's settlement) is never named or sent.
class OrderBooking {
 public:
  // A reversal is named with the order's `extended_id` before its mark too (`markBefore`): what its
  // settlement sets back.
  OrderBooking(CallNames& names, int64_t orderID, std::string_view orderName, std::string_view transactionID,
               OrderStanding left, MoneyKind kind = MoneyKind::Booking, std::string_view markBefore = {});
  OrderBooking(const OrderBooking&) = delete;
  OrderBooking& operator=(const OrderBooking&) = delete;

  // False once the stop had begun: write nothing about the booking and send nothing.
  explicit operator bool() const { return static_cast<bool>(call_); }
  void Accepted(const BookingLine& settle) { call_.Accepted(settle); }
  const MoneyCall& Call() const { return call_; }
  int64_t OrderID() const { return orderID_; }
  CallNames& Names() const { return names_; }
  const OrderStanding& Left() const { return left_; }
  // Its naming found the order no longer as its step left it: nothing was sent, and the order is no
  // longer the step's to write.
  bool Moved() const { return moved_; }
  void SetMoved() const { moved_ = true; }
  // The date its order holds for this call once it was named (its `booking_date`, or
  // `reversal_date`), which every line that asks the operator to act on the order names; 0 while
  // it is not named.
  int64_t Named() const { return named_; }
  void SetNamed(int64_t date) const { named_ = date; }

 private:
  MoneyCall call_;
  CallNames& names_;
  int64_t orderID_;
  OrderStanding left_;
  mutable bool moved_ = false;
  mutable int64_t named_ = 0;
};

// Books `payment` under `order`'s place; refused (NotSent) when the place was not given or the stop
// has begun since, and when the order could not be made to hold the call's name first. Every
// booking and reversal is for a stored order, which holds its name. Logs no line of the order's
// own: for reversals, which log their own.
BookingOutcome BookPayment(const CorePayment& payment, const OrderBooking& order);
// What a step's write after a booking that booked nothing did to its order, and where it failed,
// the step's own line of it.
struct PutBack {
  OrderLeft left = OrderLeft::PutBack;
  BookingLine failed;
};
// BookPayment for a stored order: every outcome but Accepted is logged once, as the line `lead`
// (its fixed words), the order's names and the outcome's words. A refused or unsent booking's
// order is first put back by `putBack` (not called where the naming found the order moved), and
// its line says what that write did; a failed one's own line follows it. Without `putBack` the
// order needs no write to be booked again.
BookingOutcome BookPayment(const CorePayment& payment, const OrderBooking& order, const BookingLine& lead,
                           const std::function<PutBack(BookingOutcome)>& putBack = {});
// True exactly when the core answered 200 to the booking.
bool SendPayment(const CorePayment& payment, const OrderBooking& order);

// A money call in flight (a MoneyCall with a place lives): what it is, its names, and once the
// core accepted it, what to set by hand should its state write be cut.
struct BookingInFlight {
  MoneyKind kind = MoneyKind::Booking;
  std::string names;
  bool accepted = false;
  std::string settle;
  SendTime sent;  // unknown while it has not left
};
// The money calls in flight now, oldest first.
std::vector<BookingInFlight> BookingsInFlight();

// The result of a charge without an order: the frame's (success flag, message) and how it ended.
// A call refused because the stop had begun is NotSent with `stopping` set and kCoreNotAvailable
// as its message.
struct MoneyResult : CoreResult {
  BookingOutcome outcome = BookingOutcome::NotSent;
  BookingLine cause;
  bool stopping = false;
  // "custom service payment, user id: 5, mark: "c-77", amount: 15"
  BookingLine names;
  SendTime sent;  // when it left for the core
};

// The customer operations; each sends its record as JSON and returns the frame result.
struct ChangeTariffData {
  int64_t UserID = 0;
  int64_t AccountID = 0;
  int64_t NewTarrifID = 0;
  int64_t TariffLinkID = 0;
};

struct UserProfile {
  int64_t UserID = 0;
  std::string FullName;
  std::string Email;
  std::string MobileTelephone;
  std::string Password;
};

// Every amount a customer's action or a charge carries is in hundredths, as a booking's is.
struct MoveFundsData {
  int64_t AccountIDFrom = 0;
  int64_t AccountIDTo = 0;
  common::money::Hundredths Amount;
  int64_t UserID = 0;
};

struct PromisedPaymentData {
  int64_t UserID = 0;
  int64_t AccountID = 0;
  common::money::Hundredths Value;
};

struct CardPaymentData {
  int64_t UserID = 0;
  int64_t AccountID = 0;
  int64_t CardID = 0;
  std::string Secret;
};

struct TurboModeData {
  int64_t SlinkID = 0;
  int64_t UserID = 0;
  int64_t TurboModeSettingID = 0;
};

struct SuspendData {
  int64_t AccountID = 0;
  int64_t UserID = 0;
  int64_t DateStart = 0;
  int64_t DateEnd = 0;
};

struct ResumeData {
  int64_t AccountID = 0;
  int64_t UserID = 0;
};

struct CustomServicePayment {
  int64_t UserID = 0;
  std::string Mark;
  std::string ServiceKey;
  std::string ServiceName;
  std::string Comment;
  common::money::Hundredths Amount;
};

struct CustomServicePaymentFromAccount {
  int64_t AccountID = 0;
  std::string Mark;
  std::string ServiceKey;
  std::string ServiceName;
  std::string Comment;
  common::money::Hundredths Amount;
};

struct AccountChangeIntData {
  int64_t AccountID = 0;
  int64_t UserID = 0;
  int64_t IntStatus = 0;
};

CoreResult EditProfile(const UserProfile& data);
// A call that may charge the customer (its own cost, or a balance it changes) is a money call:
// refused once the stop began, waited for, named when cut, and, when the core did not accept it,
// logged with its outcome. Resuming, the Internet status and the profile charge nothing.
CoreResult ChangeTariff(const ChangeTariffData& data);
CoreResult MoveFunds(const MoveFundsData& data);
CoreResult PromisedPayment(const PromisedPaymentData& data);
CoreResult CardPayment(const CardPaymentData& data);
CoreResult TurboMode(const TurboModeData& data);
CoreResult SuspendAccount(const SuspendData& data);
CoreResult ResumeAccount(const ResumeData& data);
// Charges and revokes without an order: each a money call of its own until the core answered.
MoneyResult MakeCustomServicePayment(const CustomServicePayment& data);
MoneyResult MakeCustomServicePaymentFromAccount(const CustomServicePaymentFromAccount& data);
MoneyResult MakeCustomServicePaymentRevoke(const CustomServicePayment& data);
MoneyResult MakeCustomServicePaymentRevokeAccount(const CustomServicePaymentFromAccount& data);
CoreResult ChangeAccountIntStatus(const AccountChangeIntData& data);

}  // namespace core
