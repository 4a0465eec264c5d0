// Cyberplat: GET with `action` "check", "payment", "status" or "cancel"; every answer is a
// `response` with a code and a message, and the order id and time on a payment or cancellation.
#include <ctime>
#include <mutex>

#include "common/log.h"
#include "common/money.h"
#include "common/timeutil.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/reversal.h"

namespace osmp {
namespace {

constexpr std::string_view kSettingsName = "Cyberplat";
constexpr std::string_view kOrderName = "Cyberplat";
// storedID prepends this to each receipt, so receipt 123 is stored as Cyberplat:123. Payment,
// status and cancel must all use storedID to find the same order.
constexpr std::string_view kTxnPrefix = "Cyberplat:";

// Held by payments and cancellations from the order lookup until the answer is written.
PayLock cyberplatPayMutex;

struct cyberplatResponse {
  // Brace initialisers below fill the members in this order. AuthCode carries the order id on
  // success.
  std::string Code, Message, AuthCode, Date;

  // `authcode` and `date` are left out when empty.
  AnswerRecord Record() const {
    AnswerRecord rec{"response", {{"code", Code}, {"message", Message}}};
    // Optional fields follow code and message, authcode before date.
    if (!AuthCode.empty()) rec.fields.emplace_back("authcode", AuthCode);
    if (!Date.empty()) rec.fields.emplace_back("date", Date);
    return rec;
  }
};

// Writes a record without authcode or date; used for every failure and for the check, repeat and
// status answers.
void answer(web::ResponseWriter& w, std::string code, std::string message) {
  writeRecord(w, cyberplatResponse{std::move(code), std::move(message), "", ""}.Record());
}

// The success of a payment or a cancellation: the order id and the local time.
void answerOk(web::ResponseWriter& w, int64_t orderID) {
  // Stamped when the answer is written. yyyy-mm-ddTHH:MM:SS is 19 characters, inside the 32-byte
  // buffer.
  const std::tm t = common::timeutil::LocalTm(common::timeutil::UnixNow());
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  writeRecord(w, cyberplatResponse{"0", "Ok", std::to_string(orderID), buf}.Record());
}

std::string storedID(const std::string& receipt) { return std::string(kTxnPrefix) + receipt; }

// The subscriber's failures as check and payment answer them.
void answerSubscriberFailure(web::ResponseWriter& w, const StepError& e, const std::string& number) {
  // BadAccountNumber answers the lookup's own comment rather than a fixed text. Any failure other
  // than the two listed answers -3.
  switch (e.failure) {
    case Failure::UserNotFound: return answer(w, "2", "Account with ID: " + number + ", not found");
    case Failure::BadAccountNumber: return answer(w, "2", e.comment);
    default: return answer(w, "-3", "Internal error");
  }
}

// Answers whether number names a subscriber under the configured authorisation type; it reads no
// amount and books nothing.
void cyberplatCheck(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem& settings) {
  const std::string authType = authorizationType(settings);
  const std::string number = r.QueryValue("number");
  // An empty number answers 2 before any database lookup.
  if (number.empty()) return answer(w, "2", "Number is incorrect");
  auto accountID = findSubscriber(authType, number);
  if (!accountID) return answerSubscriberFailure(w, accountID.error(), number);
  common::log::Info("Success Cyberplat request");
  answer(w, "0", "ok");
}

// Checks run in this order: receipt (4), amount present (3), amount value (3), pay settings (-3),
// number (2), then the subscriber. So the first failing check decides the code.
void cyberplatPay(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem& settings) {
  const std::string receipt = r.QueryValue("receipt");
  if (receipt.empty()) {
    common::log::Error("Receipt is incorrect");
    return answer(w, "4", "Receipt is incorrect");
  }
  const std::string amountText = r.QueryValue("amount");
  if (amountText.empty()) {
    common::log::Error("Amount is incorrect");
    return answer(w, "3", "Amount is incorrect");
  }
  // Shared by the parse failure, the payable test and pay's BadAmount outcome, so all three answer
  // 3 alike.
  auto badAmount = [&] {
    common::log::Error("Param 'Amount' is incorrect");
    answer(w, "3", "Amount is incorrect");
  };
  auto gross = parseFloat64(amountText);
  // An unparsable text, such as amount abc, and a value isPayableAmount refuses are answered the
  // same way.
  if (!gross || !isPayableAmount(*gross)) return badAmount();
  auto paySettings = readPaySettings(settings, {.currencyLog = "Param 'Internal currency ID' is incorrect: ",
                                                .methodLog = "Param 'Payment method ID' is incorrect: ",
                                                .turnOnLog = "Param 'Turn on inet after payment(1,0)' is incorrect: ",
                                                .feeLog = {}});
  if (!paySettings) return answer(w, "-3", "Internal error");
  const std::string authType = authorizationType(settings);
  const std::string number = r.QueryValue("number");
  if (number.empty()) return answer(w, "2", "Number is incorrect");
  auto accountID = findSubscriber(authType, number);
  if (!accountID) return answerSubscriberFailure(w, accountID.error(), number);

  // The prefixed receipt scopes duplicate detection to Cyberplat receipts. amount is net of the
  // fee; for example, gross 200 at fee 1.5 books 197.
  const Booking booking{.orderName = std::string(kOrderName),
                        .transactionID = storedID(receipt),
                        .accountID = *accountID,
                        .amount = netAmount(*gross, paySettings->feePercent),
                        .gross = *gross,
                        .settings = *paySettings,
                        .adminComment = true};
  // Per the lock's comment, the callback runs under cyberplatPayMutex, so a payment and a
  // cancellation of one receipt do not interleave their answers.
  pay(cyberplatPayMutex, booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(receipt),
                        ", to account: ", booking.accountID, ", amount: ", common::money::FormatFixed2(out.amount));
    }
    switch (out.answer) {
      // Success answers code 0 with the new order id as authcode and the current time.
      case PayAnswer::Paid: return answerOk(w, out.orderID);
      case PayAnswer::Repeat: {
        const std::string text = "Payment with transaction_id: " + receipt + ", already exists";
        common::log::Info("Payment with transaction_id: ", common::log::Quoted(receipt), ", already exists");
        // A repeat answers code 10 with no authcode, unlike the first payment.
        return answer(w, "10", text);
      }
      case PayAnswer::BadAmount: return badAmount();
      // 10 reads as the payment done: a repeat with another account or sum is refused.
      case PayAnswer::RepeatDiffers:
      case PayAnswer::InternalError: return answer(w, "-3", "Internal error");
    }
  });
}

// A status query reads the stored order and reports it; it never books.
void cyberplatStatus(web::ResponseWriter& w, web::Request& r) {
  const std::string receipt = r.QueryValue("receipt");
  if (receipt.empty()) {
    common::log::Error("Receipt is incorrect");
    return answer(w, "4", "Receipt is incorrect");
  }
  // New (no order) answers 6 and Done answers 10. The three in-between kinds leave the switch and
  // answer -3.
  const RepeatCheck stored = findEarlierOrder(storedID(receipt), std::string(kOrderName));
  switch (stored.kind) {
    case RepeatKind::New: return answer(w, "6", "Payment with transaction_id: " + receipt + ", not found");
    case RepeatKind::Done: return answer(w, "10", "Payment with transaction_id: " + receipt + ", already exists");
    case RepeatKind::NotBooked:
    case RepeatKind::NotSent:
    case RepeatKind::Failed: break;
  }
  answer(w, "-3", "Internal error");
}

// Codes used here: 2 for a missing receipt, 6 not found, 7 already cancelled, 9 internal error,
// and 0 with the order id on success.
void cyberplatCancel(web::ResponseWriter& w, web::Request& r) {
  const std::string receipt = r.QueryValue("receipt");
  if (receipt.empty()) return answer(w, "2", "Receipt is incorrect");
  // Its own transaction only: a step of it still running is waited for, and answered from.
  TransactionStep step(cyberplatPayMutex, std::string(kOrderName), storedID(receipt));
  // A step that could not be entered answers 9 without touching the order.
  if (!step) return answer(w, "9", "Internal error");
  // When leftAsStored holds an order, that order is used; otherwise it is looked up with
  // LookUp::ToAct.
  auto order = step.leftAsStored()
                   ? db::Result<domain::PaymentOrder>(*step.leftAsStored())
                   : lookUpTransaction(storedID(receipt), std::string(kOrderName), LookUp::ToAct);
  if (!order) {
    // No rows is the only not-found case; any other error is logged and answers 9.
    if (order.error().IsNoRows()) return answer(w, "6", "Payment with transaction_id: " + receipt + ", not found");
    common::log::Error("Order lookup failed for transaction_id: ", common::log::Quoted(receipt), ": ",
                       order.error().what());
    return answer(w, "9", "Internal error");
  }
  // The bare receipt, without the prefix, goes into the cancel call alongside the comment text.
  const CancelOutcome outcome = cancelOrder(*order, "Canceled payment from Cyberplat", receipt);
  // Whatever the cancel came to, the steps waiting for it answer from the order as known.
  step.leave(orderAfterCancel(*order, outcome));
  switch (outcome) {
    // Cancelled and Withdrawn both answer success with the order id; only Cancelled is logged.
    case CancelOutcome::Cancelled:
      common::log::Info("Canceled payment from Cyberplat with transaction_id: ", common::log::Quoted(receipt));
      return answerOk(w, order->ID);
    case CancelOutcome::Withdrawn:
      return answerOk(w, order->ID);
    case CancelOutcome::AlreadyCancelled: {
      const std::string text = "Transaction already canceled: " + receipt;
      common::log::Error("Transaction already canceled: ", common::log::Quoted(receipt));
      return answer(w, "7", text);
    }
    // This and the cases below leave the switch and answer 9, after any logging they add.
    case CancelOutcome::NotBooked: common::log::Error("Error while processing cancel payment from Cyberplat"); break;
    case CancelOutcome::CoreRefused:
    case CancelOutcome::CoreUnknown: common::log::Error("Error while sending to core cancel payment request"); break;
    case CancelOutcome::SettleByHand:
    case CancelOutcome::NotStarted: break;
  }
  answer(w, "9", "Internal error");
}

}  // namespace

// startAnswer and the settings come before the action is read. A settings failure answers -3
// whatever the action. A missing action gets the answer started but no record written. An unknown
// action answers 1.
void CyberplatPush(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got Cyberplat request");
  startAnswer(w);
  auto settings = loadSettings(kSettingsName);
  if (!settings) return answer(w, "-3", "Payment system disabled");
  const std::string action = r.QueryValue("action");
  if (action.empty()) {
    common::log::Info("Url Param 'action' is missing");
    return;
  }
  if (action == "check") return cyberplatCheck(w, r, *settings);
  if (action == "payment") return cyberplatPay(w, r, *settings);
  // Status and cancel take no settings; check and payment read authorisation and pay settings from
  // them.
  if (action == "status") return cyberplatStatus(w, r);
  if (action == "cancel") return cyberplatCancel(w, r);
  common::log::Error("Action is incorrect");
  answer(w, "1", "Action is incorrect");
}

}  // namespace osmp
