#pragma once
// Steps shared by every terminal protocol: parameter readers, the subscriber lookup by the
// protocol's "Authorization type", the per-protocol locks and the one booking step that stores
// an order and books it in the core.
//
// Money safety lives in the booking step, so that every protocol inherits it:
//  - the order (with its transaction id) is stored before the core is asked; an order that
//    cannot be stored is never booked;
//  - only an order the core accepted is reported as booked; a refusal moves the order to
//    ORDER_STATE_ERROR, an unknown outcome (no answer, time-out) leaves it in ORDER_STATE_WAIT;
//  - an amount that is not a finite number above 0 is never booked.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "db/idb.h"
#include "domain/payments.h"
#include "domain/user.h"
#include "web/http.h"

namespace osmp {

// The database handle, set once at start-up before any listener serves; read-only afterwards.
struct Services {
  std::shared_ptr<db::IDB> db;
};
extern Services services;

// Result codes of findUserViaAuthType.
inline constexpr int NO_ERROR = 0;
inline constexpr int PARAM_NOT_NUMBER = 1;
inline constexpr int USER_NOT_FOUND = 2;
inline constexpr int AUTH_TYPE_NOT_SUPPORTED = 3;
// The database failed during the lookup: not the same as "no such subscriber", protocols
// answer it with their internal error.
inline constexpr int LOOKUP_FAILED = 4;

// Result values of the Kaspi Bank protocol (there is no 2 and no 4).
extern const int STATUS_OK;
extern const int STATUS_NOT_FOUND;
extern const int STATUS_ALREADY_DONE;
extern const int STATUS_UNKNOWN_ERROR;

// One lock per protocol, held from the duplicate test until the answer is written. Locks of
// different protocols never nest. A new protocol declares its own lock here.
extern std::mutex ckassaPayMutex;
extern std::mutex yooKassaOldPayMutex;
extern std::mutex eleksnetPayMutex;
extern std::mutex kassiraNetPayMutex;
extern std::mutex unikassaPayMutex;
extern std::mutex pscbPayMutex;
extern std::mutex pscbECPayMutex;
extern std::mutex qiwiPayMutex;
extern std::mutex qiwiV2PayMutex;
extern std::mutex universalQiwiPayMutex;
extern std::mutex mkbv21PayMutex;
extern std::mutex fsgPayMutex;
extern std::mutex expressPayMutex;
extern std::mutex sberbankV2Mutex;
extern std::mutex sberbankV1bMutex;
extern std::mutex sberbankV3Mutex;
extern std::mutex sberbankV4Mutex;
extern std::mutex rncbPayMutex;
extern std::mutex cyberplatPayMutex;
extern std::mutex KaspiBankMutex;
// The merchant SOAP members (the universal endpoint has one lock for all its route values).
extern std::mutex paymePayMutex;
extern std::mutex clickUZPayMutex;
extern std::mutex capitalBankUZPayMutex;
extern std::mutex uzpaynetPayMutex;
extern std::mutex universalUzpaynetPayMutex;
extern std::mutex uzumBankUZMutex;

// The first value of query parameter `name`; absent or empty: the error
// "Url Param '<name>' is missing" (also logged at info level).
std::expected<std::string, std::string> getUrlParamWithError(const web::Request& r, std::string_view name);

// The value of the first body piece "name=value" whose name matches without regard to case,
// undecoded; none: the error "the '<name>' parameter was not found" (logged at error level).
std::expected<std::string, std::string> findParamInStringWithLog(const std::vector<std::string>& pieces,
                                                                 std::string_view name);

struct UserLookup {
  std::optional<domain::User> user;
  int64_t accountID = 0;
  int code = NO_ERROR;
};

// The subscriber named by `userText` under authorisation type "Account ID", "Login" or
// "External ID" (exact), and the account to credit.
UserLookup findUserViaAuthType(std::string_view authType, const std::string& userText);

// Decimal texts as the partners' and settings' numbers are read: an optional sign, digits and
// nothing else, within the 64-bit range.
std::optional<int64_t> parseInt64(std::string_view s);
// Decimal floating-point text: optional sign, digits with an optional fraction and exponent,
// no blanks; "NaN", "Inf" and values beyond the double range do not parse.
std::optional<double> parseFloat64(std::string_view s);

// A sum that may be booked: finite and above 0.
bool isPayableAmount(double amount);

// "Payment fees(Percent)" of the protocol's settings; empty or unreadable: 0 with the info line
// "Payment fee not setted".
double paymentFee(std::string_view feeSetting);
// gross − (fee ÷ 100) × gross, in this order, nothing rounded.
double netAmount(double gross, double feePercent);

// What became of a booking.
enum class BookingStatus {
  Booked,     // stored and accepted by the core
  NotStored,  // the order could not be stored: nothing was sent to the core
  BadAmount,  // the amount is not finite or not above 0: nothing stored, nothing sent
  Refused,    // the core answered and refused: the order is in ORDER_STATE_ERROR
  Unknown,    // no answer from the core: the order stays in ORDER_STATE_WAIT
};

struct BookingResult {
  int64_t orderID = -1;  // -1 when nothing was stored
  BookingStatus status = BookingStatus::NotStored;

  bool booked() const { return status == BookingStatus::Booked; }
};

// Stores an order (state ORDER_STATE_WAIT, with the transaction id) and books `amount` in the
// core with the comment "Payment from <orderName>"; the order moves to ORDER_STATE_OK when the
// core accepts.
BookingResult createPaymentOrderAndSendToCore(const std::string& orderName, int64_t accountID, double amount,
                                              int64_t currencyID, const std::string& transactionID,
                                              int64_t turnOnInet, int64_t paymentMethodID);
// As above, also storing the transaction time; the booking carries no admin comment.
BookingResult createPaymentOrderWithTimeAndSendToCore(const std::string& orderName, int64_t accountID, double amount,
                                                      int64_t currencyID, const std::string& transactionID,
                                                      int64_t transactionTime, int64_t turnOnInet,
                                                      int64_t paymentMethodID);
// As the timed variant, also storing the partner's own amount; an accepted booking leaves the
// order in ORDER_STATE_WAIT for the protocol's later confirmation.
BookingResult createNonConfirmedPaymentOrderWithTimeAndSendToCore(const std::string& orderName, int64_t accountID,
                                                                  double amount, int64_t currencyID,
                                                                  const std::string& transactionID,
                                                                  int64_t transactionTime, int64_t turnOnInet,
                                                                  int64_t paymentMethodID,
                                                                  uint64_t paymentSystemAmount);

// How the core answered a booking.
enum class CoreOutcome { Accepted, Refused, Unknown };
// Posts the booking to the core's "/tariffing/payments". An answer other than 200 is a
// refusal; a call that got no answer has an unknown outcome.
CoreOutcome sendPaymentToCore(const core::CorePayment& payment);

// The earlier order of a transaction, as the duplicate test sees it.
enum class RepeatKind {
  New,        // no order with this transaction id under this order name
  Done,       // booked or cancelled: the protocol's duplicate answer
  NotBooked,  // stored but never booked (refused or unknown outcome): the internal error again
  Failed,     // the lookup failed: internal error, nothing booked
};

struct RepeatCheck {
  RepeatKind kind = RepeatKind::New;
  domain::PaymentOrder order;  // the stored order, for Done and NotBooked
};

// The duplicate test (run under the protocol's lock).
RepeatCheck findEarlierOrder(const std::string& transactionID, const std::string& orderName);

}  // namespace osmp
