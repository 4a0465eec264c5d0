// RNCB: GET with `QueryType` "check", "pay" or "balance"; the balance query answers the register
// of the bank's booked payments whose execution time lies in a window.
#include <cmath>
#include <mutex>

#include "common/log.h"
#include "common/money.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/numtext.h"

namespace osmp {
namespace {

// Each booking that pay makes carries kOrderName, and the balance query selects by that same name,
// so changing it leaves earlier bookings out of every register.
constexpr std::string_view kSettingsName = "RNCB";
constexpr std::string_view kOrderName = "RNCB";

// Held from the duplicate test until the answer is written.
PayLock rncbPayMutex;

// Answer of the check query. On failure BALANCE and FIO stay empty. EntryRecord leaves both out
// and is used only to refuse an unknown QueryType.
struct responseCheck {
  std::string Error, Comments, Balance, FIO;

  AnswerRecord EntryRecord() const { return {"CHECKRESPONSE", {{"ERROR", Error}, {"COMMENTS", Comments}}}; }
  AnswerRecord Record() const {
    return {"CHECKRESPONSE", {{"ERROR", Error}, {"COMMENTS", Comments}, {"BALANCE", Balance}, {"FIO", FIO}}};
  }
};

struct responsePay {
  std::string OurPaymentID, Error, Comments;

  AnswerRecord Record() const {
    return {"PAYRESPONSE", {{"OUT_PAYMENT_ID", OurPaymentID}, {"ERROR", Error}, {"COMMENTS", Comments}}};
  }
};

struct responseBalance {
  std::string FullAmount, Error, Comments, PaymentsCount;
  std::vector<std::string> PaymentItems;  // one PAYMENT_ROW each

  // The register nests one PAYMENTS record per row inside BALANCERESPONSE. The head is encoded
  // whole, its closing tag is cut off, the rows are appended, and the tag is put back. This needs
  // encodeRecord to end the head with exactly "</BALANCERESPONSE>".
  std::string Encode() const {
    AnswerRecord head{"BALANCERESPONSE",
                      {{"FULL_SUMMA", FullAmount},
                       {"ERROR", Error},
                       {"COMMENTS", Comments},
                       {"NUMBER_OF_PAYMENTS", PaymentsCount}}};
    std::string out = encodeRecord(head);
    out.resize(out.size() - std::string_view("</BALANCERESPONSE>").size());
    for (const auto& row : PaymentItems) out += encodeRecord({"PAYMENTS", {{"PAYMENT_ROW", row}}});
    out += "</BALANCERESPONSE>";
    return out;
  }
};

// The code of a failure class: 1 for a subscriber that does not exist, 2 for everything else.
std::string code(Failure f) { return f == Failure::UserNotFound ? "1" : "2"; }

// Used both when Summa does not parse and when pay answers BadAmount. BadNumber maps to ERROR "2"
// through code().
StepError badSum() {
  common::log::Error("Param 'sum' is inccorect");
  return {Failure::BadNumber, "Param 'sum' not found"};
}

// A time value of the bank: the whole part of a decimal number, refused (with the conversion's
// text) when it has no 64-bit counterpart.
std::expected<int64_t, std::string> parseTime(const std::string& text) {
  // Truncates toward zero, so "1700000000.9" gives 1700000000 and "-1.5" gives -1. A NaN fails
  // both comparisons below and is refused as out of range, as is an infinity.
  auto v = parseFloat64WithError(text);
  if (!v) return std::unexpected(v.error());
  const double whole = std::trunc(*v);
  // -2^63 and 2^63 are exact doubles: whole values in [-2^63, 2^63) convert without loss.
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
    return std::unexpected("number \"" + text + "\" out of range");
  return static_cast<int64_t>(whole);
}

// Steps run in order (settings, Account, subscriber, user and account rows), and the first failure
// is the answer.
void rncbCheck(web::ResponseWriter& w, web::Request& r) {
  startAnswer(w);
  auto failure = [&](const StepError& e) { writeRecord(w, responseCheck{code(e.failure), e.comment, "", ""}.Record()); };
  auto ps = loadSettings(kSettingsName);
  if (!ps) return failure(ps.error());
  const std::string authType = authorizationType(*ps);
  auto account = requireParam(r, "Account");
  if (!account) return failure(account.error());
  auto accountID = findSubscriber(authType, *account);
  if (!accountID) return failure(accountID.error());
  auto user = services.db->FindUserViaAccountID(*accountID);
  auto acc = services.db->FindAccountViaAccountID(*accountID);
  if (!acc || !user) {
    // When the account row was read, the user row's error decides. Otherwise the account row's
    // error decides, even if both failed. Only a no-rows error counts as a missing subscriber
    // ("1"); any other is internal ("2").
    const bool noRows = acc ? user.error().IsNoRows() : acc.error().IsNoRows();
    if (!noRows) return failure({Failure::Internal, "Internal error"});
    common::log::Error("Account with ID: ", *accountID, ", not found");
    return failure({Failure::UserNotFound, "User not found"});
  }
  common::log::Info("Success RNCB request");
  writeRecord(w, responseCheck{"0", "Success", common::money::FormatFixed2(acc->Balance), user->Full_name}.Record());
}

// prepare checks the parameters in a fixed order and stops at the first failure. paymentID is set
// only once all of them pass, and only the callback's log lines read it.
void rncbPay(web::ResponseWriter& w, web::Request& r) {
  startAnswer(w);
  auto failure = [&](const StepError& e) { writeRecord(w, responsePay{"", code(e.failure), e.comment}.Record()); };
  std::string paymentID;
  auto prepare = [&]() -> Step<Booking> {
    auto ps = loadSettings(kSettingsName);
    if (!ps) return std::unexpected(ps.error());
    auto id = requireParam(r, "Payment_id");
    if (!id) return std::unexpected(id.error());
    auto summa = requireParam(r, "Summa");
    if (!summa) return std::unexpected(summa.error());
    auto gross = parseFloat64(*summa);
    // A Summa that parses but is not payable gets the same answer as one that does not parse.
    if (!gross || !isPayableAmount(*gross)) return std::unexpected(badSum());
    auto settings = requirePaySettings(*ps);
    if (!settings) return std::unexpected(settings.error());
    const std::string authType = authorizationType(*ps);
    auto account = requireParam(r, "Account");
    if (!account) return std::unexpected(account.error());
    auto exec = requireParam(r, "Exec_date");
    if (!exec) return std::unexpected(exec.error());
    auto execTime = parseTime(*exec);
    if (!execTime) return std::unexpected(StepError{Failure::BadNumber, execTime.error()});
    auto accountID = findSubscriber(authType, *account);
    if (!accountID) return std::unexpected(accountID.error());
    paymentID = *id;
    // The order holds the amount net of the settings' fee percent and keeps the gross beside it.
    // Exec_date, truncated by parseTime, becomes its transaction time, which the balance query
    // later filters on.
    return Booking{.orderName = std::string(kOrderName),
                   .transactionID = *id,
                   .accountID = *accountID,
                   .amount = netAmount(*gross, settings->feePercent),
                   .gross = *gross,
                   .settings = *settings,
                   .transactionTime = *execTime};
  };
  auto booking = prepare();
  if (!booking) return failure(booking.error());
  // The answer is written inside the callback, so it falls within the span the lock is held for.
  pay(rncbPayMutex, *booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(paymentID),
                        ", to account: ", booking->accountID, ", amount: ", common::money::FormatFixed2(out.amount));
    }
    switch (out.answer) {
      case PayAnswer::Paid: return writeRecord(w, responsePay{std::to_string(out.orderID), "0", "Success"}.Record());
      case PayAnswer::Repeat:
        common::log::Info("Payment with transaction_id: ", common::log::Quoted(paymentID), ", already exists");
        // A true repeat gets ERROR "10" with the existing order's id, so the bank reads it as
        // already done.
        return writeRecord(w, responsePay{std::to_string(out.orderID), "10", "Double payment"}.Record());
      case PayAnswer::BadAmount: return failure(badSum());
      // 10 reads as the payment done: a repeat with another account or sum is refused.
      case PayAnswer::RepeatDiffers:
      case PayAnswer::InternalError: return failure({Failure::Internal, "Internal error"});
    }
  });
}

// Bounds that fail are answered "2", and a failed order read is answered "4". On "4" the register
// is sent with no rows, count or total.
void rncbBalance(web::ResponseWriter& w, web::Request& r) {
  startAnswer(w);
  auto failure = [&](std::string error, std::string comments) {
    responseBalance b;
    b.Error = std::move(error);
    b.Comments = std::move(comments);
    w.Write(b.Encode());
  };
  auto ps = loadSettings(kSettingsName);
  if (!ps) return failure("2", ps.error().comment);
  int64_t bounds[2] = {0, 0};
  const std::string_view names[2] = {"DateFrom", "DateTo"};
  // DateFrom is required and parsed before DateTo, so the first bad bound is the one reported.
  // Nothing checks that from is not after to.
  for (int i = 0; i < 2; ++i) {
    auto text = requireParam(r, names[i]);
    if (!text) return failure("2", text.error().comment);
    auto t = parseTime(*text);
    if (!t) return failure("2", t.error());
    bounds[i] = *t;
  }
  const auto [from, to] = bounds;
  auto orders = services.db->SelectPaymentOrdersViaTransactionTime(from, to, std::string(kOrderName));
  if (!orders) {
    common::log::Info("Not found payment_orders between timeFrom: ", from, ", timeTo: ", to);
    return failure("4", "Период не закрыт");
  }
  responseBalance b;
  b.Error = "0";
  double total = 0;
  for (auto& o : *orders) {
    // A booking accepted whose state was not stored then is listed as its pay was answered; one
    // that can be told neither way leaves the period open, as a failed read does.
    bool inProcess = false;
    if (!recordAccepted(o, &inProcess)) return failure("4", "Период не закрыт");
    // Only money the core holds belongs in the bank's reconciliation.
    if (!o.State.valid || o.State.value != domain::ORDER_STATE_OK) continue;
    // One row is the partner's transaction id, our order id, the account id, the amount with two
    // decimals and the transaction time, joined by ";". For example: "T1;42;7;100.00;1700000000".
    b.PaymentItems.push_back(o.TransactionID.value + ";" + std::to_string(o.ID) + ";" +
                             std::to_string(o.PersonalAccountID) + ";" + common::money::FormatFixed2(o.Amount) + ";" +
                             std::to_string(o.TransactionTime));
    // Raw amounts are summed and rounded only once at the end. For example, 10.005 and 20.004 give
    // "30.01" rather than a sum of two rounded values.
    total += o.Amount;
  }
  common::log::Info("Found and sent ", b.PaymentItems.size(), " payment orders");
  b.PaymentsCount = std::to_string(b.PaymentItems.size());
  b.FullAmount = common::money::FormatFixed2(total);
  w.Write(b.Encode());
}

}  // namespace

void RNCBPush(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got RNCB request");
  const std::string queryType = r.QueryValue("QueryType");
  // No QueryType gets an empty body: startAnswer is not called.
  if (queryType.empty()) {
    common::log::Info("Url Param 'QueryType' is missing");
    return;
  }
  if (queryType == "check") return rncbCheck(w, r);
  if (queryType == "pay") return rncbPay(w, r);
  if (queryType == "balance") return rncbBalance(w, r);
  // Any other QueryType is refused with a check-shaped record carrying ERROR "2".
  startAnswer(w);
  writeRecord(w, responseCheck{"2", "Command is invalid", "", ""}.EntryRecord());
}

}  // namespace osmp
