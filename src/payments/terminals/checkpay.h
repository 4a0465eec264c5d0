#pragma once
// The frame of the GET check/pay protocols that answer one XML record: the answer frame, the
// failure classes every such protocol meets, the settings and subscriber steps and the optional
// HTTP Basic check. A protocol supplies its names, its parameter order, its lock and one
// function that turns a pay outcome (pay_step.h) into its answer record.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/payment_system.h"
#include "core/settings.h"
#include "payments/terminals/common.h"
#include "payments/terminals/pay_step.h"
#include "web/http.h"

namespace osmp {

// The 39 bytes every answer starts with.
inline constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// One answer record: the root element and its children, each holding text, in order.
struct AnswerRecord {
  std::string_view root;
  std::vector<std::pair<std::string_view, std::string>> fields;
};

// Sets "Content-Type: application/xml" and writes the declaration line. Each answer calls it
// exactly once, before anything else is written.
void startAnswer(web::ResponseWriter& w);
// The record on one line: <root><a>text</a><b></b></root>, text escaped, nothing after it.
void writeRecord(web::ResponseWriter& w, const AnswerRecord& rec);
std::string encodeRecord(const AnswerRecord& rec);

// Why a request was not served. Every class but Internal is detected before the protocol's
// lock is taken, and none stores or books anything.
enum class Failure {
  Disabled,            // no enabled group-0 settings of that name
  MissingParameter,    // a query parameter absent or empty
  BadNumber,           // an amount that does not parse, or one that may not be booked
  BadSetting,          // an integer setting that does not parse
  UserNotFound,        // no such subscriber
  BadAccountNumber,    // the account text is not a number (type "Account ID")
  AuthTypeNotSupported,
  BasicAuthFailed,
  Internal,            // a database failure, or a booking that did not happen
};

struct StepError {
  Failure failure;
  std::string comment;  // the usual comment of the class
};

template <class T>
using Step = std::expected<T, StepError>;

// The usual comment of a class: "Payment system disabled", "Internal error", "User not found",
// "Account ID have invalid format", "Basic auth failed"; "" for the classes whose comment
// comes from the step (missing parameter) or the protocol (bad number).
std::string_view usualComment(Failure f);

// The protocol's enabled settings; the class Disabled otherwise (logged).
Step<core::PaymentSystem> loadSettings(std::string_view settingsName);

// A required query parameter; the class MissingParameter with the reader's text otherwise.
Step<std::string> requireParam(const web::Request& r, std::string_view name);

// "Authorization type", "Account ID" when empty (with a warning).
std::string authorizationType(const core::PaymentSystem& ps);

// The settings of a pay request (pay_step.h), the fee optional; a setting that does not parse
// fails with BadSetting.
Step<PaySettings> requirePaySettings(const core::PaymentSystem& ps);

// The account to credit; the classes UserNotFound, BadAccountNumber, AuthTypeNotSupported
// (each logged), or Internal when the database failed. `notFoundLog`: a protocol's own error line
// for "not found" (followed by the account text) instead of the usual one.
Step<int64_t> findSubscriber(std::string_view authType, const std::string& accountText,
                             std::string_view notFoundLog = {});

// The partner's HTTP Basic credentials against "Login" and "Password". Both settings empty: no
// check (a warning); only one of them set: refused.
Step<void> basicAuth(const core::PaymentSystem& ps, const web::Request& r);

}  // namespace osmp
