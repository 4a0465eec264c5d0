// The QIWI terminal network's check/pay protocol: GET with `command`, `account`, `txn_id` and
// `sum`, answered with one XML record.
#include <mutex>

#include "common/log.h"
#include "common/money.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/handlers.h"

namespace osmp {
namespace {

constexpr std::string_view kSettingsName = "QIWI";
constexpr std::string_view kOrderName = "qiwi_push";

// Held from the duplicate test until the answer is written.
std::mutex qiwiPayMutex;

struct qiwiResponseCheck {
  std::string Result, Comment, OsmpTxnID;

  AnswerRecord Record() const {
    return {"response", {{"result", Result}, {"comment", Comment}, {"osmp_txn_id", OsmpTxnID}}};
  }
};

struct qiwiResponsePay {
  std::string OsmpTxnID, PrvTxn, Sum, Result, Comment;

  AnswerRecord Record() const {
    return {"response",
            {{"osmp_txn_id", OsmpTxnID}, {"prv_txn", PrvTxn}, {"sum", Sum}, {"result", Result}, {"comment", Comment}}};
  }
};

// The transaction id is echoed only for the two answers about the subscriber.
std::string echoedTxn(Failure f, const std::string& txnID) {
  return f == Failure::UserNotFound || f == Failure::BadAccountNumber ? txnID : std::string();
}

template <class Rec>
void answerFailure(web::ResponseWriter& w, const StepError& e, const std::string& txnID) {
  Rec rec;
  rec.Result = "2";
  rec.Comment = e.comment;
  rec.OsmpTxnID = echoedTxn(e.failure, txnID);
  writeRecord(w, rec.Record());
}

// The sum: "Param 'sum' not found" when it does not parse, with the error line "Param 'sum' is inccorect".
Step<double> parseSum(const std::string& text) {
  auto v = parseFloat64(text);
  if (!v) {
    common::log::Error("Param 'sum' is inccorect");
    return std::unexpected(StepError{Failure::BadNumber, "Param 'sum' not found"});
  }
  return *v;
}

void qiwiCheck(web::ResponseWriter& w, web::Request& r) {
  startAnswer(w);
  std::string txnID;
  auto run = [&]() -> Step<void> {
    auto ps = loadSettings(kSettingsName);
    if (!ps) return std::unexpected(ps.error());
    const std::string authType = authorizationType(*ps);
    auto account = requireParam(r, "account");
    if (!account) return std::unexpected(account.error());
    auto txn = requireParam(r, "txn_id");
    if (!txn) return std::unexpected(txn.error());
    txnID = *txn;
    auto sum = requireParam(r, "sum");
    if (!sum) {
      common::log::Error("Param 'sum' is inccorect");
      return std::unexpected(sum.error());
    }
    if (auto parsed = parseSum(*sum); !parsed) return std::unexpected(parsed.error());
    auto accountID = findSubscriber(authType, *account);
    if (!accountID) return std::unexpected(accountID.error());
    return {};
  };
  if (auto ok = run(); !ok) {
    answerFailure<qiwiResponseCheck>(w, ok.error(), txnID);
    return;
  }
  common::log::Info("Success qiwi request");
  writeRecord(w, qiwiResponseCheck{"0", "ok", txnID}.Record());
}

void qiwiPay(web::ResponseWriter& w, web::Request& r) {
  startAnswer(w);
  std::string txnID;
  std::string sumText;
  auto prepare = [&]() -> Step<Booking> {
    auto ps = loadSettings(kSettingsName);
    if (!ps) return std::unexpected(ps.error());
    auto txn = requireParam(r, "txn_id");
    if (!txn) return std::unexpected(txn.error());
    auto sum = requireParam(r, "sum");
    if (!sum) return std::unexpected(sum.error());
    auto gross = parseSum(*sum);
    if (!gross) return std::unexpected(gross.error());
    if (!isPayableAmount(*gross)) {
      common::log::Error("Param 'sum' is inccorect");
      return std::unexpected(StepError{Failure::BadNumber, "Param 'sum' not found"});
    }
    auto settings = requirePaySettings(*ps);
    if (!settings) return std::unexpected(settings.error());
    const std::string authType = authorizationType(*ps);
    auto account = requireParam(r, "account");
    if (!account) return std::unexpected(account.error());
    txnID = *txn;
    auto accountID = findSubscriber(authType, *account);
    if (!accountID) return std::unexpected(accountID.error());
    sumText = common::money::FormatFixed2(*gross);
    return Booking{.orderName = std::string(kOrderName),
                   .transactionID = *txn,
                   .accountID = *accountID,
                   .amount = netAmount(*gross, settings->feePercent),
                   .settings = *settings,
                   .adminComment = true};
  };
  auto booking = prepare();
  if (!booking) {
    answerFailure<qiwiResponsePay>(w, booking.error(), txnID);
    return;
  }
  pay(qiwiPayMutex, *booking, [&](const PayOutcome& out) {
    if (out.kind == PayOutcome::Duplicate) {
      common::log::Info("Payment with transaction_id: ", txnID, ", already exists");
    } else if (out.newTransaction()) {
      common::log::Info("Making payment with transactionID: ", txnID, ", to account: ", booking->accountID,
                        ", amount: ", common::money::FormatFixed2(booking->amount));
    }
    if (out.kind == PayOutcome::Failed) {
      answerFailure<qiwiResponsePay>(w, StepError{Failure::Internal, std::string(usualComment(Failure::Internal))},
                                     txnID);
      return;
    }
    writeRecord(w, qiwiResponsePay{txnID, std::to_string(out.orderID), sumText, "0", "OK"}.Record());
  });
}

}  // namespace

void QiwiPush(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got QIWI request");
  auto command = getUrlParamWithError(r, "command");
  if (!command) {
    startAnswer(w);
    writeRecord(w, qiwiResponseCheck{"300", command.error(), ""}.Record());
    return;
  }
  if (*command == "pay") return qiwiPay(w, r);
  if (*command == "check") return qiwiCheck(w, r);
  startAnswer(w);
  writeRecord(w, qiwiResponseCheck{"2", "Command is invalid", ""}.Record());
}

}  // namespace osmp
