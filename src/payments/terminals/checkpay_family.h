#pragma once
// The check/pay protocols of the QIWI and Sberbank layout: GET with `command` = "check" or "pay",
// `account`, `txn_id` and `sum`, one XML record per answer. The members differ only in what a
// `Layout` holds (names, result codes, the order of their steps, where the Basic check sits, what a
// request without a command gets, the stored id's prefix); one implementation serves them all.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "payments/terminals/checkpay.h"
#include "web/http.h"

namespace osmp {

// The result codes of one command (or of the entry), by failure class; "" where the class cannot
// occur there.
struct Codes {
  std::string_view disabled, missing, badNumber, badSetting, notFound, badAccount, authType, basic;
  // Missing parameters with a code of their own.
  std::vector<std::pair<std::string_view, std::string_view>> missingByName = {};
  std::string_view disabledComment = "Payment system disabled";
  std::string_view success = "0", successComment = "ok", duplicate = "0";
  // A database failure, or a booking that did not happen: the code of the protocol's other
  // internal errors (the unsupported authorisation type's) unless given.
  std::string_view internal = {};

  std::string_view missingCode(std::string_view param) const;
  std::string_view internalCode() const { return internal.empty() ? authType : internal; }
};

// The record a check (or the entry) answers with.
enum class CheckRecord {
  ResultCommentTxn,  // result, comment, osmp_txn_id
  ResultComment,     // result, comment
  WithBalance,       // result, comment, balance, sum, osmp_txn_id
};

// What the entry does before it dispatches, in the member's order.
enum class EntryStage {
  Settings,          // load the settings; disabled: the entry's disabled answer
  SettingsUntested,  // load the settings; the commands test them
  Basic,             // the Basic check; failure: the entry's basic answer
  CommandPresent,    // `command` present; else the member's no-command answer
};

// What a request without a usable `command` gets.
enum class NoCommand {
  Record300,  // the entry record, "300", "Url Param 'command' is missing"
  EmptyBody,  // status 200, nothing written
};

// How a check treats `sum`.
enum class CheckSum { NotRead, Required, Parsed, Echoed };

struct Layout {
  std::string_view requestLog;    // "Got ... request"; "" none
  std::string_view settingsName;
  std::string_view orderName;     // "": the route's PaymentSystemName
  std::string_view txnPrefix;     // before the partner's id when stored; with a route name: "<name>:"
  PayLock* lock;
  bool frameFirst = false;        // the declaration before any test (else each answer starts it)
  std::vector<EntryStage> entry;  // dispatch follows
  Codes entryCodes;
  CheckRecord entryRecord = CheckRecord::ResultCommentTxn;
  NoCommand noCommand = NoCommand::Record300;
  bool invalidCommandAnswered = true;  // false: an unknown command gets an empty body
  bool basicInCommands = false;        // the Basic check first in each command

  CheckRecord checkRecord = CheckRecord::ResultCommentTxn;
  bool checkReadsTxn = true;
  CheckSum checkSum = CheckSum::NotRead;
  std::string_view checkSuccessLog;
  std::string_view checkNotFoundLog;  // the check's own error line for "not found"; "" the usual
  Codes check, pay;
  bool payAccountFirst = false;       // subscriber before txn_id and sum
  bool echoTxnOnSubscriberFailure = true;
  bool logDuplicate = true;
  bool logStoredTxn = false;          // booking lines show the stored id, not the partner's
  OwnTest own = nullptr;  // which stored orders under the name are the member's (StoredOrders::own)
};

// Serves one request of a member.
void serveCheckPay(const Layout& l, web::ResponseWriter& w, web::Request& r);

// Whether `name` is the order name of another protocol or acquirer: a route-named member must not
// store orders there, or its orders would pass for theirs in the duplicate test.
bool reservedOrderName(std::string_view name);

}  // namespace osmp
