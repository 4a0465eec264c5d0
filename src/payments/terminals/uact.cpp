// The uact check/pay protocol of KassiraNet, Unikassa, PSCB and PSCB EC: GET with `uact`,
// `cid` and, to pay, `sum`, `trans` and `term`, answered with one "status=..." line.
#include <mutex>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"
#include "web/request_helpers.h"

namespace osmp {
namespace {

// Result codes of the protocol.
constexpr int SUCCESFUL_PAYMENT = 0;
constexpr int ALREADY_PAID = 1;
constexpr int WRONG_PERSONAL_ACCOUNT_ID = -1;
constexpr int WRONG_PARAMETERS = -3;
constexpr int WRONG_OPERATION = -4;
constexpr int WRONG_SUM = -5;
constexpr int SERVER_ERROR = -100;

PayLock kassiraNetPayMutex, unikassaPayMutex, pscbPayMutex, pscbECPayMutex;

// One partner of the protocol.
struct Member {
  std::string_view settingsName;  // also the order name
  std::string_view prefix;        // put before `trans` and `term` in the stored transaction id
  std::string_view firstLog;
  PayLock& lock;
};

void answer(web::ResponseWriter& w, int status, std::string_view piece = {}) {
  w.Write("status=" + std::to_string(status) + std::string(piece));
}

void message(web::ResponseWriter& w, int status, std::string_view text) {
  answer(w, status, "&message=" + std::string(text));
}

// A missing query parameter: -3 with "Параметр '<name>' не найден".
bool require(web::ResponseWriter& w, const web::Request& r, std::string_view name, std::string& out) {
  auto v = getUrlParamWithError(r, name);
  if (!v) {
    message(w, WRONG_PARAMETERS, "Параметр '" + std::string(name) + "' не найден");
    return false;
  }
  out = std::move(*v);
  return true;
}

void serve(const Member& m, web::ResponseWriter& w, web::Request& r) {
  common::log::Info(m.firstLog);
  auto ps = loadSettings(m.settingsName);
  if (!ps) return message(w, SERVER_ERROR, "Платежная система отключена");
  const std::string login = core::Find(*ps, "Login");
  const std::string password = core::Find(*ps, "Password");
  const Credentials mode = credentialsMode(login, password);
  const std::string authType = authorizationType(*ps);
  auto settings = readPaySettings(*ps, {.currencyLog = "Error while fetching 'Internal currency ID': ",
                                        .methodLog = "Error while fetching 'Payment method ID': ",
                                        .turnOnLog = "Error while fetching 'Turn on inet after payment(1,0)': ",
                                        .feeLog = {}});
  if (!settings) return message(w, SERVER_ERROR, "Недопустимые настройки платежной системы");
  w.Header().Set("Content-Type", "plain/text");
  common::log::Info("Data: ", common::log::Quoted(common::LogHead(r.Body())));

  std::string uact, cid;
  if (!require(w, r, "uact", uact) || !require(w, r, "cid", cid)) return;
  if (mode != Credentials::Open) {
    std::string duser, dpass;
    if (mode == Credentials::Asked && (!require(w, r, "duser", duser) || !require(w, r, "dpass", dpass))) return;
    if (mode == Credentials::Refused || !credentialsMatch(duser, dpass, login, password)) {
      common::log::Error("Login or password is incorrect");
      return message(w, WRONG_PARAMETERS, "Логин или пароль не верны");
    }
  }

  const UserLookup user = findUserViaAuthType(authType, cid);
  switch (user.code) {
    case NO_ERROR: break;
    case USER_NOT_FOUND: return message(w, WRONG_PERSONAL_ACCOUNT_ID, "Пользователь не найден");
    case PARAM_NOT_NUMBER: return message(w, WRONG_PARAMETERS, "Параметр 'cid' не число");
    case AUTH_TYPE_NOT_SUPPORTED: return message(w, WRONG_OPERATION, "Internal error");
    default: return message(w, SERVER_ERROR, "Internal error");  // the database failed
  }

  if (uact == "get_info") {
    common::log::Info("User found, sendind success response");
    return answer(w, SUCCESFUL_PAYMENT);
  }
  if (uact != "payment") {
    common::log::Error("Param 'uact' is invalid: ", common::log::Quoted(uact));
    return message(w, WRONG_OPERATION, "Недопустимое значение параметра uact");
  }

  std::string sumText, trans, term;
  if (!getUrlParamWithError(r, "sum")) return message(w, WRONG_SUM, "Параметр 'sum' не найден");
  sumText = r.QueryValue("sum");
  auto sum = parseFloat64(sumText);
  // Zero and negative sums are never booked.
  if (!sum || !isPayableAmount(*sum)) return message(w, WRONG_SUM, "Параметр 'sum' не число");
  if (!require(w, r, "trans", trans) || !require(w, r, "term", term)) return;
  // The partner's two numbers joined as they are: stored orders are found by this text.
  const std::string partnerID = trans + term;
  const Booking booking{.orderName = std::string(m.settingsName),
                        .transactionID = std::string(m.prefix) + partnerID,
                        .accountID = user.accountID,
                        .amount = netAmount(*sum, settings->feePercent),
                        .gross = *sum,
                        .settings = *settings,
                        .adminComment = true,
                        .idParts = {{"trans", trans}, {"term", term}}};
  pay(m.lock, booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(partnerID), ", to account: ", cid,
                        ", amount: ", common::money::FormatFixed2(out.amount));
    }
    switch (out.answer) {
      case PayAnswer::Paid:
        // The sum as sent when it is a whole number of hundredths; one with more decimals is echoed
        // as it was rounded for the booking.
        return answer(w, SUCCESFUL_PAYMENT,
                      "&summa=" + (out.gross == *sum ? sumText : common::money::FormatFixed2(out.gross)));
      case PayAnswer::Repeat:
        common::log::Info("Payment with transaction_id: ", common::log::Quoted(partnerID), ", already exists");
        return message(w, ALREADY_PAID, "Платеж уже существует");
      // The duplicate answer names no account or sum and reads as paid, and another payment's
      // numbers may join to the same id (trans 12 on term 345, trans 123 on term 45): refused,
      // and the step's line names the stored order and this request's numbers for settlement.
      case PayAnswer::RepeatDiffers:
        return message(w, WRONG_PARAMETERS, "Параметры 'trans' и 'term' принадлежат другому платежу");
      case PayAnswer::BadAmount: return message(w, WRONG_SUM, "Параметр 'sum' не число");
      // Not booked now, nor before: never success.
      case PayAnswer::InternalError: return message(w, SERVER_ERROR, "Internal error");
    }
  });
}

}  // namespace

void KassiraNetPush(web::ResponseWriter& w, web::Request& r) {
  serve({"KassiraNet", "KassiraNet:", "Got KassiraNet request", kassiraNetPayMutex}, w, r);
}

void UnikassaPush(web::ResponseWriter& w, web::Request& r) {
  serve({"Unikassa", "Unikassa:", "Got Unikassa request", unikassaPayMutex}, w, r);
}

void PSCBPush(web::ResponseWriter& w, web::Request& r) { serve({"PSCB", "", "Got PSCB request", pscbPayMutex}, w, r); }

void PSCBECPush(web::ResponseWriter& w, web::Request& r) {
  serve({"PSCB EC", "", "Got PSCB EC request", pscbECPayMutex}, w, r);
}

}  // namespace osmp
