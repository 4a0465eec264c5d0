// Sberbank V3: GET with `ACTION` "check" or "payment"; the check answers the subscriber's name,
// address and balance in windows-1251, the payment a UTF-8 record with two dates.
#include <ctime>
#include <mutex>

#include "common/charset.h"
#include "common/log.h"
#include "common/money.h"
#include "common/timeutil.h"
#include "common/xml.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/handlers.h"

namespace osmp {
namespace {

constexpr std::string_view kSettingsName = "SberbankV3";
constexpr std::string_view kOrderName = "SberbankV3";
// Put before PAY_ID to form the stored transaction id, so PAY_ID 77 is booked as "SberbankV3:77".
constexpr std::string_view kTxnPrefix = "SberbankV3:";
// The check writes this ahead of every answer, failures included; the success record is converted
// to windows-1251 to match it.
constexpr std::string_view kCp1251Head = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n";

// Held from the duplicate test until the answer is written.
PayLock sberbankV3Mutex;

struct sberbankResponseCheck {
  std::string Result, Comment, FIO, Address;
  double Balance = 0;

  // The entry's own answer carries the code and the message only.
  AnswerRecord EntryRecord() const { return {"response", {{"CODE", Result}, {"MESSAGE", Comment}}}; }
  // Failure records fill only code and message, so FIO and ADDRESS go out empty and
  // ACCOUNT_BALANCE is the formatted default of zero.
  AnswerRecord Record() const {
    return {"response",
            {{"CODE", Result},
             {"MESSAGE", Comment},
             {"FIO", FIO},
             {"ADDRESS", Address},
             {"ACCOUNT_BALANCE", common::xml::FormatFloat(Balance)}}};
  }
};

// On success REG_DATE is the server's time of the answer and SYS_DATE echoes PAY_DATE exactly as
// sent; failure records leave both empty.
struct sberbankResponsePay {
  std::string Result, Comment, RegDate, SysDate;

  AnswerRecord Record() const {
    return {"response", {{"CODE", Result}, {"MESSAGE", Comment}, {"REG_DATE", RegDate}, {"SYS_DATE", SysDate}}};
  }
};

// dd/mm/yyyy HH:MM:SS in the server's local time.
std::string regDateNow() {
  // 32 bytes hold the 19 characters of a four-digit-year date and time plus the terminator.
  const std::tm t = common::timeutil::LocalTm(common::timeutil::UnixNow());
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &t);
  return buf;
}

// Used both for an AMOUNT that fails the check in prepare and for the pay step's BadAmount
// outcome, so both are logged and answered alike with code 4.
std::pair<std::string, std::string> badAmount() {
  common::log::Error("Param 'AMOUNT' is inccorect");
  return {"4", "Param 'AMOUNT' not found"};
}

// The code of each failure class; the comment is the step's own.
std::string checkCode(Failure f) {
  // Only the subscriber's own faults get 3; every other failure class, a database failure among
  // them, becomes -1.
  switch (f) {
    case Failure::MissingParameter:
    case Failure::UserNotFound:
    case Failure::BadAccountNumber: return "3";
    default: return "-1";
  }
}

// The check writes the header and XML head first, then tests settings, ACCOUNT, the subscriber by
// the configured auth type and the account row, answering the first failure with one record.
void sberbankV3Check(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem& ps) {
  w.Header().Set("Content-Type", "text/xml; charset=cp1251");
  w.Write(kCp1251Head);
  auto failure = [&](std::string code, std::string comment) {
    writeRecord(w, sberbankResponseCheck{std::move(code), std::move(comment), "", ""}.Record());
  };
  // A payment system ID of 0 is taken as no settings loaded.
  if (ps.ID == 0) {
    common::log::Error("Settings with group_id: 0 not found");
    return failure("-1", "Payment system disabled");
  }
  const std::string authType = authorizationType(ps);
  auto account = requireParam(r, "ACCOUNT");
  if (!account) return failure("3", account.error().comment);
  UserLookup u = findUserViaAuthType(authType, *account);
  switch (u.code) {
    case NO_ERROR: break;
    case USER_NOT_FOUND:
      common::log::Error("User not found: ", common::log::Quoted(*account));
      return failure("3", "User not found");
    case PARAM_NOT_NUMBER:
      common::log::Error("Account ID have invalid format");
      return failure("3", "Account ID have invalid format");
    case AUTH_TYPE_NOT_SUPPORTED:
      common::log::Error("Auth type not supported");
      return failure("-1", "Internal error");
    default:  // the database failed: not the same as an unknown subscriber
      return failure("-1", "Internal error");
  }
  // The balance comes from the account row found by the ID that the subscriber lookup returned: no
  // rows counts as an unknown subscriber (3), and any other error gives -1.
  auto acc = services.db->FindAccountViaAccountID(u.accountID);
  if (!acc) {
    if (acc.error().IsNoRows()) return failure("3", "User not found");
    common::log::Error("Account lookup failed: ", u.accountID, ": ", acc.error().what());
    return failure("-1", "Internal error");
  }
  // The balance is rounded to hundredths before it is formatted, so 10.456 is answered as 10.46.
  sberbankResponseCheck ok{"0", "OK", u.user->Full_name, u.user->ActualAddress,
                           common::money::RoundToHundredths(acc->Balance)};
  auto converted = common::charset::Utf8ToWindows1251(encodeRecord(ok.Record()));
  // If conversion fails, for example on a character with no windows-1251 form, only the XML head
  // has been written and the partner gets no record.
  if (!converted) {
    common::log::Error("Failed encode utf-8 string to win1251: ", converted.error());
    return;
  }
  w.Write(*converted);
}

// prepare validates everything before the lock is taken; only a complete Booking reaches pay,
// which runs the duplicate test and the booking under sberbankV3Mutex and reports the outcome to
// the callback.
void sberbankV3(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem& ps) {
  startAnswer(w);
  auto failure = [&](const std::string& code, const std::string& comment) {
    writeRecord(w, sberbankResponsePay{code, comment, "", ""}.Record());
  };
  // prepare fills these only when it succeeds; they feed the log line and the SYS_DATE echo after
  // booking.
  std::string payID, payDate;
  auto prepare = [&]() -> std::expected<Booking, std::pair<std::string, std::string>> {
    auto fail = [](std::string code, const StepError& e) {
      return std::unexpected(std::pair{std::move(code), e.comment});
    };
    // Unlike the check, which answers "Payment system disabled", the payment answers missing
    // settings with "Internal error".
    if (ps.ID == 0) {
      common::log::Error("Settings with group_id: 0 not found");
      return std::unexpected(std::pair<std::string, std::string>{"-1", "Internal error"});
    }
    auto settings = requirePaySettings(ps);
    if (!settings) return fail("-1", settings.error());
    const std::string authType = authorizationType(ps);
    auto account = requireParam(r, "ACCOUNT");
    if (!account) return fail("3", account.error());
    auto accountID = findSubscriber(authType, *account);
    if (!accountID) return fail(checkCode(accountID.error().failure), accountID.error());
    // Parameters are tested in this order, so a request missing both PAY_ID and AMOUNT is answered
    // 5.
    auto id = requireParam(r, "PAY_ID");
    if (!id) return fail("5", id.error());
    auto date = requireParam(r, "PAY_DATE");
    if (!date) return fail("6", date.error());
    auto amountText = requireParam(r, "AMOUNT");
    if (!amountText) return fail("4", amountText.error());
    auto amount = parseFloat64(*amountText);
    // Text that does not parse and a number that isPayableAmount rejects get the same answer.
    if (!amount || !isPayableAmount(*amount)) return std::unexpected(badAmount());
    payID = *id;
    payDate = *date;
    // amount is the gross less the configured fee percent through netAmount, while gross keeps the
    // sum as sent.
    return Booking{.orderName = std::string(kOrderName),
                   .transactionID = std::string(kTxnPrefix) + *id,
                   .accountID = *accountID,
                   .amount = netAmount(*amount, settings->feePercent),
                   .gross = *amount,
                   .settings = *settings,
                   .adminComment = true};
  };
  auto booking = prepare();
  if (!booking) return failure(booking.error().first, booking.error().second);
  pay(sberbankV3Mutex, *booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      // The log names the partner's PAY_ID, not the prefixed stored id.
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(payID),
                        ", to account: ", booking->accountID, ", amount: ", common::money::FormatFixed2(out.amount));
    }
    switch (out.answer) {
      case PayAnswer::Paid: return writeRecord(w, sberbankResponsePay{"0", "", regDateNow(), payDate}.Record());
      case PayAnswer::Repeat: return failure("8", "Transaction is duplicate");
      case PayAnswer::BadAmount: {
        const auto [code, comment] = badAmount();
        return failure(code, comment);
      }
      // 8 reads as the payment done: a repeat with another account or sum is refused.
      case PayAnswer::RepeatDiffers:
      case PayAnswer::InternalError: return failure("-1", "Internal error");
    }
  });
}

}  // namespace

// Only a failed Basic auth is answered before the action is known, using the entry record; a
// missing ACTION gets no body, and an unknown ACTION falls through with nothing written.
void SberbankV3Push(web::ResponseWriter& w, web::Request& r) {
  // Settings are read once here and passed to both actions.
  const core::PaymentSystem ps = core::GetPaymentSystem(kSettingsName, {});
  if (auto auth = basicAuth(ps, r); !auth) {
    startAnswer(w);
    writeRecord(w, sberbankResponseCheck{"7", "Basic auth failed", "", ""}.EntryRecord());
    return;
  }
  const std::string action = r.QueryValue("ACTION");
  if (action.empty()) {
    common::log::Info("Url Param 'ACTION' is missing");
    return;
  }
  if (action == "check") return sberbankV3Check(w, r, ps);
  if (action == "payment") return sberbankV3(w, r, ps);
}

}  // namespace osmp
