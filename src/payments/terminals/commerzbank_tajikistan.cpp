// Commerzbank Tajikistan: GET with `action` "1" (pay), "2" (payment status) or "5" (balance);
// pay and balance are signed with an MD5 digest over the partner's credentials.
#include <ctime>
#include <mutex>

#include "common/crypto.h"
#include "common/log.h"
#include "common/money.h"
#include "common/strconv.h"
#include "common/timeutil.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/numtext.h"

namespace osmp {
namespace {

constexpr std::string_view kSettingsName = "CommerzbankTajikistan";
// Order name that every booking is stored under and every status lookup searches. Changing it
// would hide earlier bookings from CBTJCheck and from the duplicate test. It also appears in
// kTerminalOrderNames, so isReservedOrderName keeps refusing it as a route value.
constexpr std::string_view kOrderName = "commerzbank_tajikistan_push";

// Held from the duplicate test until the answer is written.
PayLock cbtjPayMutex;

// code, action, date, message, then the command's own last element.
struct CBTJResponse {
  // Name of the fifth element, set per command: rcpt for pay, errdesc for status, info for
  // balance. It is a string_view, so it must point at text that outlives the record, as the
  // literals used here do.
  std::string_view last;  // "rcpt", "errdesc" or "info"
  // The brace initialisers in the handlers fill the members in declaration order: last, Code,
  // Action, Date, Message, Last. For example, {"rcpt", "3", "New payment", dateNow(), "", ""}
  // gives Code 3 and Action New payment.
  std::string Code, Action, Date, Message, Last;

  // The record is built anew on each call, so any Code, Message or Last set before a send appears
  // in that answer.
  AnswerRecord Record() const {
    return {"response", {{"code", Code}, {"action", Action}, {"date", Date}, {"message", Message}, {last, Last}}};
  }
};

// dd.mm.yyyy HH:MM:SS in the server's local time.
std::string dateNow() {
  const std::tm t = common::timeutil::LocalTm(common::timeutil::UnixNow());
  char buf[32];
  // dd.mm.yyyy HH:MM:SS is 19 characters plus the terminator, well inside the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &t);
  return buf;
}

// The digest of the texts as the partner signs them, compared in constant time. Credentials that
// are not both configured admit no signature at all.
bool signatureValid(const core::PaymentSystem& ps, std::initializer_list<std::string_view> parts,
                    const std::string& sign) {
  // Without this test, a digest over only the request's own texts would pass when both credentials
  // are empty. Refusing here keeps an unset pair from admitting any signature.
  if (core::Find(ps, "Login").empty() || core::Find(ps, "Password").empty()) {
    common::log::Error("Login or Password not setted, signed request refused");
    return false;
  }
  std::string text;
  // The parts are joined with no separator, in the caller's order. Pay passes login, tranid,
  // number, password; balance passes login, password, number. Reordering them at a caller breaks
  // every signature.
  for (auto p : parts) text += p;
  // The constant-time comparison keeps the answer time from showing how many leading characters of
  // a guessed sign were right.
  return common::crypto::ConstantTimeEquals(common::crypto::Md5Hex(text), sign);
}

// Handles action 1. It reads the settings, then number, tranid and amount, checks the amount and
// the signature, resolves the subscriber and books through pay. The answer keeps code 3 unless
// booking succeeds (0) or repeats (7).
void CBTJPay(web::ResponseWriter& w, web::Request& r) {
  startAnswer(w);
  // Starts as a failure, code 3 with action New payment. Only the Paid and Repeat outcomes change
  // Code and Last.
  CBTJResponse a{"rcpt", "3", "New payment", dateNow(), "", ""};
  // Every exit goes through send, which stores the message and writes the whole record. The date
  // answered is therefore the one stamped on entry.
  auto send = [&](std::string message) {
    a.Message = std::move(message);
    writeRecord(w, a.Record());
  };
  auto ps = loadSettings(kSettingsName);
  if (!ps) return send(ps.error().comment);
  // Parameters are read in this order, so a request missing several of them reports the first
  // missing one of number, tranid, amount.
  std::string values[3];
  const std::string_view names[3] = {"number", "tranid", "amount"};
  for (int i = 0; i < 3; ++i) {
    auto v = requireParam(r, names[i]);
    if (!v) return send(v.error().comment);
    values[i] = *v;
  }
  const auto& [number, tranid, amountText] = values;
  // On failure, the parse error text itself becomes the answer message.
  auto gross = parseFloat64WithError(amountText);
  if (!gross) {
    common::log::Error("Param 'amount' is not number");
    return send(gross.error());
  }
  // Serves both the amount check below and pay's BadAmount outcome. The message ends "is not above
  // 0" for amounts of zero or less, else "is not a payable amount". For example, amount 0 gives:
  // amount "0" is not above 0.
  auto notPayable = [&] {
    common::log::Error("Param 'amount' is not number");
    send("amount \"" + amountText + (*gross > 0 ? "\" is not a payable amount" : "\" is not above 0"));
  };
  // The amount is checked before the signature is read, so a request with a bad amount is answered
  // with the amount error even without a sign.
  if (!isPayableAmount(*gross)) return notPayable();
  auto sign = requireParam(r, "sign");
  if (!sign) return send(sign.error().comment);
  const std::string login = core::Find(*ps, "Login"), password = core::Find(*ps, "Password");
  // The signed text is login + tranid + number + password. For example, login a, tranid 7, number
  // 12 and password p sign the MD5 of a712p.
  if (!signatureValid(*ps, {login, tranid, number, password}, *sign)) return send("failed sign");
  const std::string authType = authorizationType(*ps);
  auto settings = readPaySettings(*ps);
  if (!settings) return send("Internal error");
  auto accountID = findSubscriber(authType, number);
  if (!accountID) {
    // Only the two subscriber failures are told to the bank; any other failure answers Internal
    // error.
    switch (accountID.error().failure) {
      case Failure::UserNotFound: return send("Account with ID: " + number + ", not found");
      case Failure::BadAccountNumber: return send("Account ID (number) have invalid format");
      default: return send("Internal error");
    }
  }
  // amount is what the account is credited, which is gross less the fee percent; gross is kept as
  // sent. For example, gross 100 at fee 2 books 98.
  const Booking booking{.orderName = std::string(kOrderName),
                        .transactionID = tranid,
                        .accountID = *accountID,
                        .amount = netAmount(*gross, settings->feePercent),
                        .gross = *gross,
                        .settings = *settings,
                        .adminComment = true};
  // Per the lock's comment, the callback runs while cbtjPayMutex is held. The answer is written
  // before a concurrent request with the same tranid can test for duplicates.
  pay(cbtjPayMutex, booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(tranid),
                        ", to account: ", booking.accountID, ", amount: ", common::money::FormatFixed2(out.amount));
    }
    switch (out.answer) {
      case PayAnswer::Paid:
        a.Code = "0";
        a.Last = std::to_string(out.orderID);
        return send("Operation successful");
      case PayAnswer::Repeat: {
        const std::string text = "Payment with transaction_id: " + tranid + ", already exists";
        common::log::Info("Payment with transaction_id: ", common::log::Quoted(tranid), ", already exists");
        // A repeat answers code 7 with the earlier order's id in rcpt, so a resent request gets
        // the same receipt number as the first.
        a.Code = "7";
        a.Last = std::to_string(out.orderID);
        return send(text);
      }
      case PayAnswer::BadAmount: return notPayable();
      // The bank reads 7 as its payment done: a repeat with another account or sum is refused.
      case PayAnswer::RepeatDiffers:
      case PayAnswer::InternalError: return send("Internal error");
    }
  });
}

// Handles action 2. It reports the stored order's state for tranid, checks no signature and never
// books.
void CBTJCheck(web::ResponseWriter& w, web::Request& r) {
  startAnswer(w);
  // Code and Action start empty; each answer call sets all four variable fields, and the fifth
  // element is errdesc.
  CBTJResponse a{"errdesc", "", "", dateNow(), "", ""};
  auto answer = [&](std::string code, std::string action, std::string message, std::string errdesc) {
    a.Code = std::move(code);
    a.Action = std::move(action);
    a.Message = std::move(message);
    a.Last = std::move(errdesc);
    writeRecord(w, a.Record());
  };
  auto ps = loadSettings(kSettingsName);
  if (!ps) return answer("3", "", ps.error().comment, "Settings with group_id: 0 not found");
  auto tranid = requireParam(r, "tranid");
  if (!tranid) return answer("6", "", tranid.error().comment, "Tranid error");
  // A booking accepted whose state was not stored then is stored now, or answered as its pay was,
  // also where the database cannot be read.
  bool inProcess = false;
  auto order = lookUpTransaction(*tranid, std::string(kOrderName), LookUp::ToAnswer, &inProcess);
  if (!order) {
    // Only a shared-transaction error is logged. Every lookup failure is answered with code 6 and
    // the error text as the message.
    if (order.error().IsSharedTransaction()) common::log::Error("Payment status not told: ", order.error().what());
    return answer("6", "", order.error().what(), "Tranid error");
  }
  // The order's own state: only a booked payment is reported as successful.
  const int64_t state = order->State.valid ? order->State.value : domain::ORDER_STATE_ERROR;
  constexpr std::string_view kAction = "Check payment status";
  // OK maps to 0, WAIT to 2, and every other state falls to 3 below. errdesc echoes the tranid.
  if (state == domain::ORDER_STATE_OK) return answer("0", std::string(kAction), "Payment successful", *tranid);
  if (state == domain::ORDER_STATE_WAIT) return answer("2", std::string(kAction), "Payment pending", *tranid);
  answer("3", std::string(kAction), "Payment failed", *tranid);
}

// Handles action 5. It verifies the MD5 of login + password + number, resolves the subscriber and
// answers the account balance in info.
void CBTJCheckBalance(web::ResponseWriter& w, web::Request& r) {
  startAnswer(w);
  // Defaults to code 3 with message Fail. The subscriber branch replaces only Message; the success
  // path sets Code and Message before its send.
  CBTJResponse a{"info", "3", "Check balance", dateNow(), "Fail", ""};
  // send sets only the info element, so early exits keep the message Fail and code 3.
  auto send = [&](std::string info) {
    a.Last = std::move(info);
    writeRecord(w, a.Record());
  };
  auto ps = loadSettings(kSettingsName);
  if (!ps) return send(ps.error().comment);
  auto number = requireParam(r, "number");
  if (!number) return send(number.error().comment);
  auto sign = requireParam(r, "sign");
  if (!sign) return send(sign.error().comment);
  const std::string login = core::Find(*ps, "Login"), password = core::Find(*ps, "Password");
  if (!signatureValid(*ps, {login, password, *number}, *sign)) return send("failed sign");
  auto accountID = findSubscriber(authorizationType(*ps), *number);
  if (!accountID) {
    switch (accountID.error().failure) {
      // Subscriber failures go into the message and leave info empty.
      case Failure::UserNotFound: a.Message = "Account with ID: " + *number + ", not found"; break;
      case Failure::BadAccountNumber: a.Message = "Account ID (number) have invalid format"; break;
      default: a.Message = "Internal error"; break;
    }
    return send("");
  }
  // The balance comes from the account row of the resolved ID. A failed read answers failed to get
  // balance with code 3.
  auto account = services.db->FindAccountViaAccountID(*accountID);
  if (!account) {
    common::log::Error("Account with ID: ", *accountID, ", not found");
    return send("failed to get balance");
  }
  a.Code = "0";
  a.Message = "Operation successful";
  // The balance is written with the 'E' format of FormatFloat, unlike the fixed two decimals
  // logged for payments.
  send(common::strconv::FormatFloat(account->Balance, 'E'));
}

}  // namespace

// Dispatches on action 1, 2 or 5. A missing action writes nothing, not even startAnswer; any other
// value answers code 10.
void CBTJPush(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got CommerzBankTajikistan request");
  const std::string action = r.QueryValue("action");
  if (action.empty()) {
    common::log::Info("Url Param 'action' is missing");
    return;
  }
  if (action == "1") return CBTJPay(w, r);
  if (action == "2") return CBTJCheck(w, r);
  if (action == "5") return CBTJCheckBalance(w, r);
  startAnswer(w);
  // Written directly, not as a CBTJResponse, with fields in action, code, message order and no
  // date.
  writeRecord(w, {"response", {{"action", ""}, {"code", "10"}, {"message", "Unsupported action"}}});
}

}  // namespace osmp
