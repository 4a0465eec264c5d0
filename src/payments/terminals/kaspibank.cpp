// Kaspi Bank's check/pay protocol: GET with `command`, `txn_id`, `txn_date`, `sum` and
// `account`, answered with one JSON record. The protocol carries no credentials of its own.
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "common/redact.h"
#include "common/timeutil.h"
#include "core/settings.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"
#include "payments/terminals/readers.h"
#include "payments/terminals/numtext.h"
#include "web/request_helpers.h"

namespace osmp {

namespace {

// The two names are the same text but do different jobs: kSettingsName is used to load the
// settings record in each command, and kOrderName is the name orders are booked under.
constexpr std::string_view kSettingsName = "KaspiBank";
constexpr std::string_view kOrderName = "KaspiBank";

// Result values of the protocol (there is no 2 and no 4).
constexpr int STATUS_OK = 0;
// Sent for every subscriber lookup refusal except a database failure, which subscriberFailure
// turns into STATUS_UNKNOWN_ERROR.
constexpr int STATUS_NOT_FOUND = 1;
// Sent only for a repeat that pay reports as matching. A repeat with another account or sum gets
// STATUS_UNKNOWN_ERROR instead.
constexpr int STATUS_ALREADY_DONE = 3;
// The default result of the failed lambdas in check and pay, and of the entry's command errors.
constexpr int STATUS_UNKNOWN_ERROR = 5;

// Held from the duplicate test until the answer is written.
PayLock KaspiBankMutex;

// The check answer. TxnId echoes the request's number only once the subscriber lookup is reached;
// every earlier failure answers 0.
struct KaspiCheckResponse {
  int64_t TxnId = 0;
  int Result = 0;
  std::string Comment;
};

// The pay answer. PrvTxn carries the booked order's id and Sum the gross sum; both are 0 on every
// refusal written through failed.
struct KaspiPayResponse {
  int64_t TxnId = 0;
  int64_t PrvTxn = 0;
  int Result = 0;
  double Sum = 0;
  std::string Comment;
};

// Serializes the check answer as one JSON object with the keys in the order txn_id, result,
// comment, and writes it as the whole body.
void write(web::ResponseWriter& w, const KaspiCheckResponse& a) {
  common::json::Writer j;
  j.BeginObject();
  j.Key("txn_id").Int(a.TxnId);
  j.Key("result").Int(a.Result);
  j.Key("comment").String(a.Comment);
  j.EndObject();
  w.Write(j.Finish());
}

// Serializes the pay answer the same way. The sum is written by the JSON writer as a double, so
// its text need not match the text the request sent.
void write(web::ResponseWriter& w, const KaspiPayResponse& a) {
  common::json::Writer j;
  j.BeginObject();
  j.Key("txn_id").Int(a.TxnId);
  j.Key("prv_txn").Int(a.PrvTxn);
  j.Key("result").Int(a.Result);
  j.Key("sum").Double(a.Sum);
  j.Key("comment").String(a.Comment);
  j.EndObject();
  w.Write(j.Finish());
}

// Check and pay each set the content type on entry. The entry sets it itself for command errors,
// because those are answered before either is called.
void setContentType(web::ResponseWriter& w) { w.Header().Set("Content-Type", "application/json"); }

// `txn_date`: YYYYMMDDhhmmss in UTC, as Unix seconds.
std::expected<int64_t, std::string> parseTxnDate(std::string_view s) {
  // Every error quotes the received text with a reason, e.g. a 13-character value yields `parsing
  // time "…" as YYYYMMDDhhmmss: wrong length`.
  auto bad = [&](std::string_view why) {
    return std::unexpected("parsing time \"" + std::string(s) + "\" as YYYYMMDDhhmmss: " + std::string(why));
  };
  // The value must be exactly fourteen ASCII digits, so signs, spaces and separators are refused
  // before any field is read.
  if (s.size() != 14) return bad("wrong length");
  for (char c : s)
    if (c < '0' || c > '9') return bad("not a digit");
  // Reads n digits starting at position `at`. The digit test above keeps each value in 0-9, and at
  // most four digits are read, which fits an int.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // The fields sit at fixed positions: year 0-3, month 4-5, day 6-7, hour 8-9, minute 10-11,
  // second 12-13.
  const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), sec = num(12, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays, so mo - 1 is always in 0-11.
  if (mo < 1 || mo > 12) return bad("month out of range");
  // This is the Gregorian leap rule, so February has 28 days in year 1900 and 29 days in year
  // 2000.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int monthDays = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d < 1 || d > monthDays) return bad("day out of range");
  // Hour 24 and a second of 60 are both refused.
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");
  // Day count times 86400 plus the time of day. No zone offset is applied, so the digits are read
  // as UTC.
  return common::timeutil::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec;
}

// `txn_id`: the text as received and its number.
struct TxnID {
  // The text is kept as received and becomes the booked transaction id. The number only fills
  // txn_id in the JSON answers.
  std::string text;
  int64_t number = 0;
};

// Fails with the reader's message when txn_id is absent, or with the parser's message when it is
// not an int64. Only the second case is logged here.
std::expected<TxnID, std::string> readTxnID(const web::Request& r) {
  auto text = getUrlParamWithError(r, "txn_id");
  if (!text) return std::unexpected(text.error());
  auto number = parseInt64WithError(*text);
  if (!number) {
    common::log::Error("Param 'txn_id' is inccorect");
    return std::unexpected(number.error());
  }
  return TxnID{*text, *number};
}

// Checks only that sum parses as a float. Payability is tested in pay alone, so check accepts zero
// or a negative sum.
std::expected<double, std::string> readSum(const web::Request& r) {
  auto text = getUrlParamWithError(r, "sum");
  if (!text) return std::unexpected(text.error());
  auto sum = parseFloat64WithError(*text);
  if (!sum) {
    common::log::Error("Param 'sum' is inccorect");
    return std::unexpected(sum.error());
  }
  return *sum;
}

// Answers about the subscriber: result 1 for the three lookup outcomes of the protocol, 5 when
// the database failed.
std::pair<int, std::string> subscriberFailure(const StepError& e) {
  // Failure::Internal stands for the database failure. Every other failure keeps its own comment
  // under result 1.
  if (e.failure == Failure::Internal) return {STATUS_UNKNOWN_ERROR, "Internal error"};
  return {STATUS_NOT_FOUND, e.comment};
}

// Runs its steps in order (settings, txn_id, sum, pay settings, account, lookup), and the first
// failure writes the answer and ends the command.
void KaspiBankCheck(web::ResponseWriter& w, web::Request& r) {
  setContentType(w);
  // The defaults give txn_id 0 and result 5. Only the subscriber lookup passes the real txn number
  // and its own result.
  auto failed = [&](std::string comment, int64_t txn = 0, int result = STATUS_UNKNOWN_ERROR) {
    write(w, KaspiCheckResponse{txn, result, std::move(comment)});
  };
  auto ps = loadSettings(kSettingsName);
  if (!ps) return failed(ps.error().comment);
  auto txn = readTxnID(r);
  if (!txn) return failed(txn.error());
  // Required although check does not use it.
  if (auto sum = readSum(r); !sum) return failed(sum.error());
  // The parsed settings are discarded. Check still refuses a misconfigured system just as pay
  // would.
  if (auto settings = readPaySettings(*ps); !settings) return failed(settings.error().text);
  // Check looks the subscriber up by the configured authorization type, while pay below always
  // uses account ids.
  const std::string authType = authorizationType(*ps);
  auto account = getUrlParamWithError(r, "account");
  if (!account) return failed(account.error());
  auto accountID = findSubscriber(authType, *account);
  if (!accountID) {
    auto [result, comment] = subscriberFailure(accountID.error());
    return failed(comment, txn->number, result);
  }
  write(w, KaspiCheckResponse{txn->number, STATUS_OK, ""});
}

// Same step order as check, plus txn_date and the payability test. The booking is made only after
// every parameter and the subscriber have been found.
void KaspiBankPay(web::ResponseWriter& w, web::Request& r) {
  setContentType(w);
  auto failed = [&](std::string comment, int64_t txn = 0, int result = STATUS_UNKNOWN_ERROR) {
    write(w, KaspiPayResponse{txn, 0, result, 0, std::move(comment)});
  };
  auto ps = loadSettings(kSettingsName);
  if (!ps) return failed(ps.error().comment);
  auto txn = readTxnID(r);
  if (!txn) return failed(txn.error());
  auto dateText = getUrlParamWithError(r, "txn_date");
  if (!dateText) return failed(dateText.error());
  // txn_date is required and must be valid here. Its seconds become the booking's transactionTime.
  auto date = parseTxnDate(*dateText);
  if (!date) return failed(date.error());
  auto sum = readSum(r);
  if (!sum) return failed(sum.error());
  // Also used for the BadAmount outcome of pay, so both refusals read alike. The message quotes
  // the raw query value, not the parsed number.
  auto notPayable = [&] {
    common::log::Error("Param 'sum' is inccorect");
    failed("sum \"" + r.QueryValue("sum") + "\" is not a payable amount");
  };
  // Tested before the settings are read, so a sum that cannot be paid is refused even while the
  // pay settings are invalid.
  if (!isPayableAmount(*sum)) return notPayable();
  auto settings = readPaySettings(*ps);
  if (!settings) return failed(settings.error().text);
  auto account = getUrlParamWithError(r, "account");
  if (!account) return failed(account.error());
  // Pay credits account ids only, whatever check accepts.
  auto accountID = findSubscriber("Account ID", *account);
  if (!accountID) {
    auto [result, comment] = subscriberFailure(accountID.error());
    return failed(comment, txn->number, result);
  }
  // The id is the received text, so "007" and "7" are two transactions, yet both answer txn_id 7.
  // amount is the net after the fee percent; gross is the sum as received.
  const Booking booking{.orderName = std::string(kOrderName),
                        .transactionID = txn->text,
                        .accountID = *accountID,
                        .amount = netAmount(*sum, settings->feePercent),
                        .gross = *sum,
                        .settings = *settings,
                        .transactionTime = *date};
  // The callback writes the answer, so the answer is written while KaspiBankMutex is held, as that
  // mutex's comment requires.
  pay(KaspiBankMutex, booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", txn->number,
                        ", to account: ", *accountID, ", amount: ", common::money::FormatFixed2(out.amount));
    }
    // Answers result 3 with the order id from the outcome and the given sum, which the Repeat case
    // passes as out.gross.
    auto alreadyDone = [&](double sum) {
      std::string msg = "Payment with transaction_id: " + txn->text + ", already exists";
      common::log::Info("Payment with transaction_id: ", common::log::Quoted(txn->text), ", already exists");
      write(w, KaspiPayResponse{txn->number, out.orderID, STATUS_ALREADY_DONE, sum, std::move(msg)});
    };
    switch (out.answer) {
      // On success prv_txn is the id of the new order and sum is out.gross.
      case PayAnswer::Paid: return write(w, KaspiPayResponse{txn->number, out.orderID, STATUS_OK, out.gross, "OK"});
      case PayAnswer::Repeat: return alreadyDone(out.gross);
      case PayAnswer::BadAmount: return notPayable();
      // Never booked now, nor before, or a repeat with another account or sum: never success,
      // never "already done".
      case PayAnswer::RepeatDiffers:
      case PayAnswer::InternalError: return failed("Internal error", txn->number);
    }
  });
}

// Adapter passed to LoggedForm to decide which query parameters are masked.
bool isSecret(std::string_view name) { return common::IsSecretName(name); }


}  // namespace

// Dispatches on command. A missing or unknown command is answered with the pay record's shape,
// result 5 and txn_id 0, for either command.
void KaspiBankPush(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got KaspiBank request");
  // Cut and masked as every logged URI is.
  common::log::Debug("KaspiBank request query: ", common::log::Quoted(common::LoggedForm(r.RawQuery(), isSecret)));
  auto command = getUrlParamWithError(r, "command");
  if (!command) {
    setContentType(w);
    write(w, KaspiPayResponse{0, 0, STATUS_UNKNOWN_ERROR, 0, command.error()});
    return;
  }
  if (*command == "check") return KaspiBankCheck(w, r);
  if (*command == "pay") return KaspiBankPay(w, r);
  setContentType(w);
  write(w, KaspiPayResponse{0, 0, STATUS_UNKNOWN_ERROR, 0, "Command is invalid"});
}

// Parses txn_date, txn_id and sum, in that order, with the same readers pay uses, but without
// settings or an account. The first failure's message is returned.
std::expected<KaspiRequestValues, std::string> DecodeKaspiRequest(const web::Request& r) {
  auto date = getUrlParamWithError(r, "txn_date");
  if (!date) return std::unexpected(date.error());
  auto when = parseTxnDate(*date);
  if (!when) return std::unexpected(when.error());
  auto id = readTxnID(r);
  if (!id) return std::unexpected(id.error());
  auto sum = readSum(r);
  if (!sum) return std::unexpected(sum.error());
  return KaspiRequestValues{*when, id->text, id->number, *sum};
}

}  // namespace osmp
