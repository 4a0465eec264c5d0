/*
 * Shared steps for the terminal-protocol handlers: each returns a Step holding either its value or
 * a StepError that pairs a Failure with the comment text sent back. Answers are XML: startAnswer
 * sets the content type and writes the head, then each record is encoded and written after it.
 */
#include "payments/terminals/checkpay.h"

#include "common/log.h"
#include "common/xml.h"
#include "core/settings.h"

namespace osmp {

void startAnswer(web::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/xml");
  w.Write(kXmlHead);
}

// Builds the root element with one child per field, in the order rec.fields yields them; only
// field text is escaped, so names and root must already be valid tag names. For root "response"
// and field result=0 it gives <response><result>0</result></response>.
std::string encodeRecord(const AnswerRecord& rec) {
  std::string out;
  out.reserve(128);
  out += '<';
  out += rec.root;
  out += '>';
  for (const auto& [name, text] : rec.fields) {
    out += '<';
    out += name;
    out += '>';
    common::xml::AppendEscaped(out, text);
    out += "</";
    out += name;
    out += '>';
  }
  out += "</";
  out += rec.root;
  out += '>';
  return out;
}

void writeRecord(web::ResponseWriter& w, const AnswerRecord& rec) { w.Write(encodeRecord(rec)); }

// MissingParameter and BadNumber get an empty text here; requireParam supplies its own message for
// the first.
std::string_view usualComment(Failure f) {
  switch (f) {
    case Failure::Disabled: return "Payment system disabled";
    case Failure::BadSetting:
    case Failure::AuthTypeNotSupported:
    case Failure::Internal: return "Internal error";
    case Failure::UserNotFound: return "User not found";
    case Failure::BadAccountNumber: return "Account ID have invalid format";
    case Failure::BasicAuthFailed: return "Basic auth failed";
    case Failure::MissingParameter:
    case Failure::BadNumber: break;
  }
  return "";
}

namespace {
StepError fail(Failure f) { return {f, std::string(usualComment(f))}; }
}  // namespace

Step<core::PaymentSystem> loadSettings(std::string_view settingsName) {
  core::PaymentSystem ps = core::GetPaymentSystem(settingsName, {});
  // An ID of 0 marks settings not found; they are looked up with no user groups.
  if (ps.ID == 0) {
    common::log::Error("Settings with group_id: 0 not found");
    return std::unexpected(fail(Failure::Disabled));
  }
  return ps;
}

Step<std::string> requireParam(const web::Request& r, std::string_view name) {
  auto v = getUrlParamWithError(r, name);
  if (!v) return std::unexpected(StepError{Failure::MissingParameter, std::move(v.error())});
  return std::move(*v);
}

std::string authorizationType(const core::PaymentSystem& ps) {
  std::string t = core::Find(ps, "Authorization type");
  // An unset type falls back to authorizing by account ID.
  if (t.empty()) {
    common::log::Warning("Authorization type not setted, will auth via Account ID");
    return "Account ID";
  }
  return t;
}

Step<PaySettings> requirePaySettings(const core::PaymentSystem& ps) {
  auto s = readPaySettings(ps);
  if (!s) return std::unexpected(fail(Failure::BadSetting));
  return *s;
}

Step<int64_t> findSubscriber(std::string_view authType, const std::string& accountText,
                             std::string_view notFoundLog) {
  UserLookup u = findUserViaAuthType(authType, accountText);
  // Each lookup code maps to one Failure; any code not listed ends as Internal below.
  switch (u.code) {
    case NO_ERROR: return u.accountID;
    case USER_NOT_FOUND:
      // An empty notFoundLog picks the default message; otherwise it is a prefix followed by the
      // quoted account text.
      if (notFoundLog.empty()) {
        common::log::Error("Account with ID: ", common::log::Quoted(accountText), ", not found");
      } else {
        common::log::Error(notFoundLog, common::log::Quoted(accountText));
      }
      return std::unexpected(fail(Failure::UserNotFound));
    case PARAM_NOT_NUMBER:
      common::log::Error("Account ID have invalid format");
      return std::unexpected(fail(Failure::BadAccountNumber));
    case AUTH_TYPE_NOT_SUPPORTED:
      common::log::Error("Auth type not supported");
      return std::unexpected(fail(Failure::AuthTypeNotSupported));
  }
  return std::unexpected(fail(Failure::Internal));
}

Step<void> basicAuth(const core::PaymentSystem& ps, const web::Request& r) {
  const std::string login = core::Find(ps, "Login");
  const std::string password = core::Find(ps, "Password");
  // With neither credential set every request is admitted, only with a warning.
  if (login.empty() && password.empty()) {
    common::log::Warning("Login or Password not setted, it will not check");
    return {};
  }
  if (login.empty() || password.empty()) {
    // Half a credential pair is a mistake in the settings, not a wish to admit everyone.
    common::log::Error("Login or Password not setted, request refused");
    return std::unexpected(fail(Failure::BasicAuthFailed));
  }
  if (!basicCredentialsMatch(r, login, password)) {
    common::log::Error("Basic auth failed");
    return std::unexpected(fail(Failure::BasicAuthFailed));
  }
  return {};
}

}  // namespace osmp
