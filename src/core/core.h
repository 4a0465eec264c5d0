#pragma once
// Client of the billing core's REST API: the base address, the one request frame every call
// follows, the booking of payments and the customer operations.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/booking_line.h"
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
  double PaymentIncurrency = 0;  // whole units of the account's currency
  int64_t CurrencyID = 0;
  int32_t ActualDate = 0;        // Unix seconds
  int64_t BurnTime = 0;
  int64_t Method = 0;
  std::string AdminComment;
  std::string Comment;
  std::string PaymentExtNumber;
  int64_t PaymentToInvoice = 0;
  int64_t TurnOnInet = 0;
};

// True exactly when the core answered 200 to the booking.
bool SendPayment(const CorePayment& payment);

// What became of a booking.
enum class BookingOutcome {
  Accepted,  // a plain 200
  Refused,   // a 4xx, or a record that cannot be encoded (nothing left this process)
  // It may have been booked: sent and no answer (time-out after sending, dropped connection), a
  // 5xx, or an answer that is no verdict (1xx, 3xx, any 2xx but 200). Never sent again
  // automatically.
  Unknown,
  // The core certainly got nothing: the connection was never made (refused, a name that does not
  // resolve, a connect time-out, a failed TLS handshake) or the base address does not parse. The
  // booking may be sent again.
  NotSent,
};
// SendPayment with the outcome told apart, for callers that must not retry a refusal blindly
// nor close an order whose booking may have happened. Logs no line of the order's own: for
// reversals, which log their own.
BookingOutcome BookPayment(const CorePayment& payment);

// The stored order a booking is for. Made just before the booking is sent and kept until its
// outcome is stored: while it lives, the order counts as in flight (BookingsInFlight), so that a
// stop that cuts the booking can name it.
class OrderBooking {
 public:
  OrderBooking(int64_t orderID, std::string orderName, std::string transactionID);
  ~OrderBooking();
  OrderBooking(const OrderBooking&) = delete;
  OrderBooking& operator=(const OrderBooking&) = delete;

  // The core accepted the booking and its state is being written: a stop that cuts it now says
  // so, with `settle`, what to set by hand ("set state = 1").
  void Accepted(const BookingLine& settle);

 private:
  friend class BookingLine;  // the names reach a line only through it, quoted
  std::string names_;        // "order id: 9, order name: "QIWI", transaction id: "77""
  uint64_t token_;
};

// BookPayment for a stored order: every outcome but Accepted is logged once, as the line `lead`
// (its fixed words), the order's names and the outcome's words.
BookingOutcome BookPayment(const CorePayment& payment, const OrderBooking& order, const BookingLine& lead);

// A booking in flight (an OrderBooking lives): the order's names, and once the core accepted it,
// what to set by hand should its state write be cut.
struct BookingInFlight {
  std::string names;
  bool accepted = false;
  std::string settle;
};
// The bookings in flight now, oldest first.
std::vector<BookingInFlight> BookingsInFlight();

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

struct MoveFundsData {
  int64_t AccountIDFrom = 0;
  int64_t AccountIDTo = 0;
  double Amount = 0;
  int64_t UserID = 0;
};

struct PromisedPaymentData {
  int64_t UserID = 0;
  int64_t AccountID = 0;
  double Value = 0;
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
  double Amount = 0;
};

struct CustomServicePaymentFromAccount {
  int64_t AccountID = 0;
  std::string Mark;
  std::string ServiceKey;
  std::string ServiceName;
  std::string Comment;
  double Amount = 0;
};

struct AccountChangeIntData {
  int64_t AccountID = 0;
  int64_t UserID = 0;
  int64_t IntStatus = 0;
};

CoreResult ChangeTariff(const ChangeTariffData& data);
CoreResult EditProfile(const UserProfile& data);
CoreResult MoveFunds(const MoveFundsData& data);
CoreResult PromisedPayment(const PromisedPaymentData& data);
CoreResult CardPayment(const CardPaymentData& data);
CoreResult TurboMode(const TurboModeData& data);
CoreResult SuspendAccount(const SuspendData& data);
CoreResult ResumeAccount(const ResumeData& data);
CoreResult MakeCustomServicePayment(const CustomServicePayment& data);
CoreResult MakeCustomServicePaymentFromAccount(const CustomServicePaymentFromAccount& data);
CoreResult MakeCustomServicePaymentRevoke(const CustomServicePayment& data);
CoreResult MakeCustomServicePaymentRevokeAccount(const CustomServicePaymentFromAccount& data);
CoreResult ChangeAccountIntStatus(const AccountChangeIntData& data);

}  // namespace core
