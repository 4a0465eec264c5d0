#pragma once
// Steps shared by every terminal protocol: the database handle, parameter readers, the
// subscriber lookup by the protocol's "Authorization type", the Basic credential check and the
// amount helpers. The pay step itself is in pay_step.h; each protocol keeps its own lock.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/money.h"
#include "db/idb.h"
#include "domain/user.h"
#include "web/http.h"

namespace osmp {

// The database handle, set by Init before any listener serves; read-only afterwards.
struct Services {
  std::shared_ptr<db::IDB> db;
};
extern Services services;

// Stores the handle; a null one ends the process. Called once at start-up (tests: per fixture).
void Init(std::shared_ptr<db::IDB> db);

// Result codes of findUserViaAuthType.
inline constexpr int NO_ERROR = 0;
inline constexpr int PARAM_NOT_NUMBER = 1;
inline constexpr int USER_NOT_FOUND = 2;
inline constexpr int AUTH_TYPE_NOT_SUPPORTED = 3;
// The database failed during the lookup: not the same as "no such subscriber", protocols
// answer it with their internal error.
inline constexpr int LOOKUP_FAILED = 4;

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

// A whole form-encoded text decoded: "+" is a space, "%XX" that byte; nothing when an escape is
// malformed.
std::optional<std::string> formDecode(std::string_view s);
// The text split on "&" (an empty text gives no piece).
std::vector<std::string> splitPieces(std::string_view s);
// The pieces joined again with "&", the value of every piece named `hidden` (any letter case)
// left out, for the request log.
std::string piecesForLog(const std::vector<std::string>& pieces, std::string_view hidden);

// The partner's login and password against the protocol's "Login" and "Password" settings.
enum class Credentials {
  Open,     // both settings empty: nothing to check (warned)
  Asked,    // both set: the request must carry them
  Refused,  // only one set: every request is refused (logged)
};
Credentials credentialsMode(std::string_view login, std::string_view password);
// Both halves compared in constant time, every time.
bool credentialsMatch(std::string_view gotLogin, std::string_view gotPassword, std::string_view login,
                      std::string_view password);

// Decimal texts as the partners' and settings' numbers are read: an optional sign, digits and
// nothing else, within the 64-bit range.
std::optional<int64_t> parseInt64(std::string_view s);
// Decimal floating-point text: optional sign, digits with an optional fraction and exponent,
// no blanks; "NaN", "Inf" and values beyond the double range do not parse.
std::optional<double> parseFloat64(std::string_view s);

// The most one terminal payment may book: the ceiling of every payment.
inline constexpr double kMaxPayAmount = common::money::kMaxPayAmount;

// The amount as it is stored, booked and answered (common::money::PayableAmount): rounded to
// hundredths from its decimal value; nothing when it may not be booked.
std::optional<double> payableAmount(double amount);
// Whether payableAmount gives an amount.
bool isPayableAmount(double amount);

// "Payment fees(Percent)" of the protocol's settings; empty or unreadable: 0 with the info line
// "Payment fee not setted".
double paymentFee(std::string_view feeSetting);
// gross − (fee ÷ 100) × gross, in this order, nothing rounded (common::money::LessFee).
double netAmount(double gross, double feePercent);

// Whether `name` is the fixed order name of a protocol or an acquirer, which a universal
// endpoint's route value must never be: its orders would share that protocol's duplicate
// space and answer its payments. A new protocol or acquirer adds its order name to the list.
bool isReservedOrderName(std::string_view name);

// Whether the request's HTTP Basic credentials are `login` and `password`. Both halves are
// compared in constant time, every time, so the answer time does not tell which one was wrong.
bool basicCredentialsMatch(const web::Request& r, std::string_view login, std::string_view password);

}  // namespace osmp
