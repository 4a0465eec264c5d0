/*
 * Serves every member of the check/pay family from one Layout: serveCheckPay builds an Exchange
 * for each request, and its serve runs the layout's entry stages in order, then dispatches on
 * `command` to check or pay. Each step returns a Step, and the first failure becomes a refusal
 * record whose result code comes from the entry's, check's or pay's Codes, chosen by failure
 * class. Settings are loaded and tested at most once per request, through ps_ and tested_, so the
 * entry and the commands share them. Pay turns the request into a Booking and answers from the
 * outcome that osmp::pay hands back under the layout's lock.
 */
#include "payments/terminals/checkpay_family.h"

#include <optional>

#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"

namespace osmp {

// The first matching pair wins. For example, with missingByName {{"txn_id","1"}}, a missing txn_id
// gets "1" and a missing account gets `missing`.
std::string_view Codes::missingCode(std::string_view param) const {
  for (const auto& [name, code] : missingByName) {
    if (name == param) return code;
  }
  return missing;
}

namespace {

// Every field an answer of the layout may carry.
struct Fields {
  std::string result, comment, txn, prv, sum, balance, sumEcho;
};

// ResultCommentTxn leaves the switch and takes the default record below. Under WithBalance, "sum"
// holds sumEcho, which is set only when a check echoes its sum, so the element is empty otherwise.
AnswerRecord checkRecord(CheckRecord kind, const Fields& f) {
  switch (kind) {
    case CheckRecord::ResultComment: return {"response", {{"result", f.result}, {"comment", f.comment}}};
    case CheckRecord::WithBalance:
      return {"response",
              {{"result", f.result}, {"comment", f.comment}, {"balance", f.balance}, {"sum", f.sumEcho},
               {"osmp_txn_id", f.txn}}};
    case CheckRecord::ResultCommentTxn: break;
  }
  return {"response", {{"result", f.result}, {"comment", f.comment}, {"osmp_txn_id", f.txn}}};
}

AnswerRecord payRecord(const Fields& f) {
  return {"response",
          {{"osmp_txn_id", f.txn}, {"prv_txn", f.prv}, {"sum", f.sum}, {"result", f.result}, {"comment", f.comment}}};
}

// `param` is the name last passed to need. Internal resolves through internalCode(), so a Codes
// without `internal` answers with its authType code.
std::string_view codeOf(const Codes& c, Failure f, std::string_view param) {
  switch (f) {
    case Failure::Disabled: return c.disabled;
    case Failure::MissingParameter: return c.missingCode(param);
    case Failure::BadNumber: return c.badNumber;
    case Failure::BadSetting: return c.badSetting;
    case Failure::UserNotFound: return c.notFound;
    case Failure::BadAccountNumber: return c.badAccount;
    case Failure::AuthTypeNotSupported: return c.authType;
    case Failure::BasicAuthFailed: return c.basic;
    case Failure::Internal: break;
  }
  return c.internalCode();
}

// Used by the Parsed check sum, by pay's amount test and by pay's BadAmount outcome, so all three
// log the same line and use the BadNumber code.
StepError badSum() {
  common::log::Error("Param 'sum' is inccorect");
  return {Failure::BadNumber, "Param 'sum' not found"};
}

// One request of a member: what has been read so far, and the answer's frame.
class Exchange {
 public:
  Exchange(const Layout& l, web::ResponseWriter& w, web::Request& r) : l_(l), w_(w), r_(r) {}

  void serve();

 private:
  // started_ keeps a frameFirst declaration and a later answer from writing the declaration twice.
  void head() {
    if (started_) return;
    startAnswer(w_);
    started_ = true;
  }
  void answerCheck(CheckRecord kind, const Fields& f) {
    head();
    writeRecord(w_, checkRecord(kind, f));
  }
  void answerPay(const Fields& f) {
    head();
    writeRecord(w_, payRecord(f));
  }
  // The Disabled comment comes from the Codes, and every other comment comes from the step. The
  // partner's id is echoed only for subscriber failures and only once txn_ has been read; a pay
  // with payAccountFirst that fails on the subscriber therefore gets an empty osmp_txn_id.
  Fields refusal(const Codes& c, const StepError& e) const {
    Fields f;
    f.result = codeOf(c, e.failure, param_);
    f.comment = e.failure == Failure::Disabled ? std::string(c.disabledComment) : e.comment;
    const bool aboutSubscriber = e.failure == Failure::UserNotFound || e.failure == Failure::BadAccountNumber;
    if (l_.echoTxnOnSubscriberFailure && aboutSubscriber) f.txn = txn_;
    return f;
  }
  void refuseInEntry(const StepError& e) { answerCheck(l_.entryRecord, refusal(l_.entryCodes, e)); }

  // param_ is recorded before the read, so a MissingParameter refusal picks the code of exactly
  // this parameter.
  Step<std::string> need(std::string_view name) {
    param_ = name;
    return requireParam(r_, name);
  }
  Step<void> settings();
  Step<int64_t> subscriber(std::string_view notFoundLog);
  void noCommand(const std::string& text);
  void check();
  void pay();
  Step<Booking> preparePay();

  const Layout& l_;
  web::ResponseWriter& w_;
  web::Request& r_;
  bool started_ = false;
  std::optional<core::PaymentSystem> ps_;
  bool tested_ = false;
  std::string orderName_;
  std::string txn_;
  std::string_view param_;
};

// ps_ may already hold settings loaded by a SettingsUntested stage; they are reused and only the
// test runs here. After a passing test, a command's second call returns at once. An ID of 0 means
// no enabled group-0 settings exist.
Step<void> Exchange::settings() {
  if (!ps_) ps_ = core::GetPaymentSystem(l_.settingsName, {});
  if (tested_) return {};
  if (ps_->ID == 0) {
    common::log::Error("Settings with group_id: 0 not found");
    return std::unexpected(StepError{Failure::Disabled, std::string(usualComment(Failure::Disabled))});
  }
  tested_ = true;
  return {};
}

// Reads the authorization type before the account, so its empty-setting warning is logged even
// when the account is missing.
Step<int64_t> Exchange::subscriber(std::string_view notFoundLog) {
  const std::string authType = authorizationType(*ps_);
  auto account = need("account");
  if (!account) return std::unexpected(account.error());
  return findSubscriber(authType, *account, notFoundLog);
}

// EmptyBody writes nothing at all, not even the declaration, unless frameFirst has already written
// it.
void Exchange::noCommand(const std::string& text) {
  if (l_.noCommand == NoCommand::EmptyBody) return;
  answerCheck(l_.entryRecord, Fields{.result = "300", .comment = text});
}

void Exchange::serve() {
  if (!l_.requestLog.empty()) common::log::Info(l_.requestLog);
  if (l_.orderName.empty()) {
    orderName_ = r_.PathVar("PaymentSystemName");
    common::log::Info("Payment system: ", common::log::Quoted(orderName_));
  } else {
    orderName_ = l_.orderName;
  }
  // With frameFirst, every answer, including a refusal from the first stage, follows a declaration
  // written up front.
  if (l_.frameFirst) head();
  for (EntryStage stage : l_.entry) {
    switch (stage) {
      case EntryStage::Settings:
        // The Basic stage dereferences ps_, so a layout must list a settings stage before Basic.
        if (auto s = settings(); !s) return refuseInEntry(s.error());
        // Only route-named members are tested, since their name comes from the URL. For example, a
        // route naming another configured payment system is answered with "2".
        if (l_.orderName.empty() && reservedOrderName(orderName_)) {
          common::log::Error("Payment system name is reserved: ", common::log::Quoted(orderName_));
          return answerCheck(l_.entryRecord, Fields{.result = "2", .comment = "Payment system name is reserved"});
        }
        break;
      case EntryStage::SettingsUntested: ps_ = core::GetPaymentSystem(l_.settingsName, {}); break;
      case EntryStage::Basic:
        if (auto b = basicAuth(*ps_, r_); !b) return refuseInEntry(b.error());
        break;
      case EntryStage::CommandPresent:
        // The command is read here so that its absence is answered at this stage's place in the
        // order; it is read again below for the dispatch.
        if (auto c = getUrlParamWithError(r_, "command"); !c) return noCommand(c.error());
        break;
    }
  }
  auto command = getUrlParamWithError(r_, "command");
  if (!command) return noCommand(command.error());
  if (*command == "check") return check();
  if (*command == "pay") return pay();
  // When invalidCommandAnswered is false, an unknown command gets status 200 with nothing written,
  // or the bare declaration under frameFirst.
  if (l_.invalidCommandAnswered) answerCheck(l_.entryRecord, Fields{.result = "2", .comment = "Command is invalid"});
}

// Every failure in the run lambda is answered in the check's own record with the check's Codes.
// Success fills result, comment and osmp_txn_id, plus balance and sum when the layout asks for
// them.
void Exchange::check() {
  Fields ok;
  auto run = [&]() -> Step<void> {
    if (auto s = settings(); !s) return s;
    if (l_.basicInCommands) {
      if (auto b = basicAuth(*ps_, r_); !b) return b;
    }
    const std::string authType = authorizationType(*ps_);
    auto account = need("account");
    if (!account) return std::unexpected(account.error());
    if (l_.checkReadsTxn) {
      auto txn = need("txn_id");
      if (!txn) return std::unexpected(txn.error());
      txn_ = *txn;
    }
    // Required needs only presence. Parsed also logs when the sum is absent and needs it to parse
    // as a float. Echoed copies the text into the WithBalance "sum" element.
    if (l_.checkSum != CheckSum::NotRead) {
      auto sum = need("sum");
      if (!sum) {
        if (l_.checkSum == CheckSum::Parsed) common::log::Error("Param 'sum' is inccorect");
        return std::unexpected(sum.error());
      }
      if (l_.checkSum == CheckSum::Parsed && !parseFloat64(*sum)) return std::unexpected(badSum());
      if (l_.checkSum == CheckSum::Echoed) ok.sumEcho = *sum;
    }
    auto accountID = findSubscriber(authType, *account, l_.checkNotFoundLog);
    if (!accountID) return std::unexpected(accountID.error());
    if (l_.checkRecord == CheckRecord::WithBalance) {
      auto acc = services.db->FindAccountViaAccountID(*accountID);
      if (!acc) {
        // A missing account row counts as UserNotFound, and any other database error counts as
        // Internal.
        if (!acc.error().IsNoRows()) {
          return std::unexpected(StepError{Failure::Internal, std::string(usualComment(Failure::Internal))});
        }
        common::log::Error("Account with ID: ", *accountID, ", not found");
        return std::unexpected(StepError{Failure::UserNotFound, std::string(usualComment(Failure::UserNotFound))});
      }
      ok.balance = common::money::FormatFixed2(acc->Balance);
    }
    return {};
  };
  if (auto done = run(); !done) return answerCheck(l_.checkRecord, refusal(l_.check, done.error()));
  if (!l_.checkSuccessLog.empty()) common::log::Info(l_.checkSuccessLog);
  ok.result = l_.check.success;
  ok.comment = l_.check.successComment;
  ok.txn = txn_;
  answerCheck(l_.checkRecord, ok);
}

// payAccountFirst decides whether the settings and subscriber or txn_id and sum are read first,
// and so which failure is reported when both are wrong.
Step<Booking> Exchange::preparePay() {
  double gross = 0;
  if (auto s = settings(); !s) return std::unexpected(s.error());
  if (l_.basicInCommands) {
    if (auto b = basicAuth(*ps_, r_); !b) return std::unexpected(b.error());
  }
  PaySettings paySettings;
  int64_t accountID = 0;
  auto findAccount = [&]() -> Step<void> {
    auto s = requirePaySettings(*ps_);
    if (!s) return std::unexpected(s.error());
    paySettings = *s;
    auto id = subscriber({});
    if (!id) return std::unexpected(id.error());
    accountID = *id;
    return {};
  };
  auto readAmount = [&]() -> Step<void> {
    auto txn = need("txn_id");
    if (!txn) return std::unexpected(txn.error());
    txn_ = *txn;
    auto sum = need("sum");
    if (!sum) return std::unexpected(sum.error());
    auto v = parseFloat64(*sum);
    // An unparsable sum and an amount that isPayableAmount rejects both fail with BadNumber.
    if (!v || !isPayableAmount(*v)) return std::unexpected(badSum());
    gross = *v;
    return {};
  };
  if (l_.payAccountFirst) {
    if (auto a = findAccount(); !a) return std::unexpected(a.error());
    if (auto a = readAmount(); !a) return std::unexpected(a.error());
  } else {
    if (auto a = readAmount(); !a) return std::unexpected(a.error());
    if (auto a = findAccount(); !a) return std::unexpected(a.error());
  }
  // A route-named member stores "<name>:<txn_id>", for example route "Foo" and txn_id "77" give
  // "Foo:77". Fixed-name members put txnPrefix before the id instead.
  const std::string prefix = l_.orderName.empty() ? orderName_ + ":" : std::string(l_.txnPrefix);
  return Booking{.orderName = orderName_,
                 .transactionID = prefix + txn_,
                 .accountID = accountID,
                 .amount = netAmount(gross, paySettings.feePercent),
                 .gross = gross,
                 .settings = paySettings,
                 .adminComment = true};
}

void Exchange::pay() {
  auto booking = preparePay();
  if (!booking) return answerPay(refusal(l_.pay, booking.error()));
  // logStoredTxn picks the prefixed stored id for the log lines; otherwise the partner's txn_id is
  // shown.
  const std::string& shown = l_.logStoredTxn ? booking->transactionID : txn_;
  osmp::pay(*l_.lock, *booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Repeat && l_.logDuplicate) {
      common::log::Info("Payment with transaction_id: ", common::log::Quoted(shown), ", already exists");
    } else if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(shown),
                        ", to account: ", booking->accountID, ", amount: ", common::money::FormatFixed2(out.amount));
    }
    auto internalError = [&] {
      answerPay(Fields{.result = std::string(l_.pay.internalCode()),
                       .comment = std::string(usualComment(Failure::Internal))});
    };
    // The answer echoes the partner's txn_id, uses the stored order id as prv_txn, and formats the
    // gross sum to two decimals; a repeat differs from a payment only in its result code.
    auto paidOrRepeat = [&](std::string_view code, double sum) {
      answerPay(Fields{.result = std::string(code),
                       .comment = std::string(l_.pay.successComment),
                       .txn = txn_,
                       .prv = std::to_string(out.orderID),
                       .sum = common::money::FormatFixed2(sum)});
    };
    switch (out.answer) {
      case PayAnswer::Paid: return paidOrRepeat(l_.pay.success, out.gross);
      case PayAnswer::Repeat: return paidOrRepeat(l_.pay.duplicate, out.gross);
      // Every member's duplicate answer reads as paid (Sberbank V4's 8 says "payment successful"):
      // a repeat with another account or sum is refused.
      case PayAnswer::RepeatDiffers: return internalError();
      // The amount was refused where the booking was made, so it gets the same BadNumber refusal
      // as a sum rejected before the lock.
      case PayAnswer::BadAmount: return answerPay(refusal(l_.pay, badSum()));
      case PayAnswer::InternalError: return internalError();
    }
  }, {.own = l_.own});
}


}  // namespace

// A fresh Exchange for each request keeps the cached settings, the read parameters and started_
// from carrying over to the next request.
void serveCheckPay(const Layout& l, web::ResponseWriter& w, web::Request& r) { Exchange(l, w, r).serve(); }

// Any name with enabled group-0 settings counts as reserved, in addition to the names
// isReservedOrderName reports.
bool reservedOrderName(std::string_view name) {
  // Any configured payment system's name also belongs to its own protocol.
  return isReservedOrderName(name) || core::GetPaymentSystem(name, {}).ID != 0;
}

}  // namespace osmp
