// The Sberbank family of check/pay protocols: Sberbank (V2), V1B and V4. The QIWI layout with its
// own records (the check answers result and comment only), no answer at all without a usable
// command, and the subscriber looked up before the transaction is read.
#include <mutex>

#include "payments/terminals/checkpay_family.h"
#include "payments/terminals/handlers.h"

namespace osmp {
namespace {

// Each held from the duplicate test until the answer is written.
PayLock sberbankV2Mutex;
PayLock sberbankV1bMutex;
PayLock sberbankV4Mutex;

const Codes kV2Check{.disabled = "2", .missing = "2", .notFound = "2", .badAccount = "2", .authType = "2"};
const Codes kV2Pay{.disabled = "1", .missing = "2", .badNumber = "2", .badSetting = "1", .notFound = "2",
                   .badAccount = "2", .authType = "1", .disabledComment = "Internal error",
                   .successComment = "payment successful"};

// What every member shares; each sets its names, lock and codes.
Layout sberbankLayout(std::string_view name, PayLock* lock) {
  return Layout{
      .settingsName = name,
      .orderName = name,
      .lock = lock,
      .entryRecord = CheckRecord::ResultComment,
      .noCommand = NoCommand::EmptyBody,
      .invalidCommandAnswered = false,
      .checkRecord = CheckRecord::ResultComment,
      .checkReadsTxn = false,
      .checkNotFoundLog = "User not found: ",
      .check = kV2Check,
      .pay = kV2Pay,
      .payAccountFirst = true,
      .echoTxnOnSubscriberFailure = false,
      .logDuplicate = false,
  };
}

const Layout kSberbankV2 = sberbankLayout("SberbankV2", &sberbankV2Mutex);

// V1B: the settings once, in the entry, and the Basic check before anything else; its failure is
// answered in the check record whatever the command.
const Layout kSberbankV1B = [] {
  Layout l = sberbankLayout("SberbankV1B", &sberbankV1bMutex);
  l.txnPrefix = "SberbankV1B:";
  l.entry = {EntryStage::SettingsUntested, EntryStage::Basic};
  l.entryCodes = {.basic = "7"};
  return l;
}();

const Layout kSberbankV4 = [] {
  Layout l = sberbankLayout("SberbankV4", &sberbankV4Mutex);
  l.check = {.disabled = "7", .missing = "4", .notFound = "3", .badAccount = "4", .authType = "300"};
  l.pay = {.disabled = "7", .missing = "4", .badNumber = "9", .badSetting = "300", .notFound = "3",
           .badAccount = "4", .authType = "300", .missingByName = {{"txn_id", "6"}, {"sum", "9"}},
           .disabledComment = "Internal error", .successComment = "payment successful", .duplicate = "8"};
  return l;
}();

}  // namespace

void SberbankPush(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kSberbankV2, w, r); }
void SberbankV1Push(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kSberbankV1B, w, r); }
void SberbankV4Push(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kSberbankV4, w, r); }

}  // namespace osmp
