// FSG: OSMP-style check/pay over GET with XML answers. Settings and the disabled test in the entry,
// the Basic check first in each command; the check answers OSMP codes, the pay "2" for every
// refusal but the Basic check's.
#include <mutex>

#include "payments/terminals/checkpay_family.h"
#include "payments/terminals/handlers.h"

namespace osmp {
namespace {

// Held from the duplicate test until the answer is written.
PayLock fsgPayMutex;

// A request without a command gets the "300" record of the universal QIWI endpoint, so the partner
// always reads an answer.
const Layout kFSG{
    .requestLog = "Got FSG request",
    .settingsName = "FSG",
    .orderName = "FSG",
    .txnPrefix = "FSG:",
    .lock = &fsgPayMutex,
    .frameFirst = true,
    .entry = {EntryStage::Settings},
    .entryCodes = {.disabled = "8"},
    .basicInCommands = true,
    .checkSuccessLog = "Success FSG request",
    .check = {.missing = "4", .notFound = "5", .badAccount = "4", .authType = "8", .basic = "8",
              .missingByName = {{"txn_id", "300"}}},
    .pay = {.missing = "2", .badNumber = "2", .badSetting = "2", .notFound = "2", .badAccount = "2",
            .authType = "2", .basic = "8", .successComment = "OK"},
    .echoTxnOnSubscriberFailure = false,
};

}  // namespace

void FSGPush(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kFSG, w, r); }

}  // namespace osmp
