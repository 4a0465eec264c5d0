// ExpressPay: OSMP-style check/pay over GET with XML answers; the check also answers the account's
// balance and echoes the sum. The Basic check sits in the entry, before the dispatch.
#include <mutex>

#include "payments/terminals/checkpay_family.h"
#include "payments/terminals/handlers.h"

namespace osmp {
namespace {

// Held from the duplicate test until the answer is written.
PayLock expressPayMutex;

// A request without a command gets the "300" entry record, so the partner always reads an answer;
// the test still comes before the settings are read.
const Layout kExpressPay{
    .requestLog = "Got ExpressPay request",
    .settingsName = "ExpressPay",
    .orderName = "ExpressPay",
    .lock = &expressPayMutex,
    .frameFirst = true,
    .entry = {EntryStage::CommandPresent, EntryStage::Settings, EntryStage::Basic},
    .entryCodes = {.disabled = "2", .basic = "8"},
    .checkRecord = CheckRecord::WithBalance,
    .checkSum = CheckSum::Echoed,
    .checkSuccessLog = "Success ExpressPay request",
    .check = {.missing = "300", .notFound = "5", .badAccount = "4", .authType = "8",
              .missingByName = {{"account", "4"}}},
    .pay = {.missing = "300", .badNumber = "300", .badSetting = "8", .notFound = "5", .badAccount = "4",
            .authType = "8", .missingByName = {{"account", "4"}}, .successComment = "OK"},
    .echoTxnOnSubscriberFailure = false,
};

}  // namespace

void ExpressPayPush(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kExpressPay, w, r); }

}  // namespace osmp
