// The universal QIWI endpoint: the QIWI protocol for any number of partners, each under its own
// route name, which is also the name its orders are stored under. One settings entry and one lock
// for them all; no credentials of its own.
#include <mutex>

#include "payments/terminals/checkpay_family.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/universal_orders.h"

namespace osmp {
namespace {

// Held from the duplicate test until the answer is written; one for every partner name.
PayLock universalQiwiPayMutex;

const Codes kCodes{.disabled = "2", .missing = "2", .badNumber = "2", .badSetting = "2", .notFound = "2",
                   .badAccount = "2", .authType = "2"};

const Layout kUniversalQiwi{
    .requestLog = "Got Universal qiwi request",
    .settingsName = "Universal qiwi",
    .orderName = "",  // the route's; stored ids are "<name>:<txn_id>"
    .lock = &universalQiwiPayMutex,
    .frameFirst = true,
    .entry = {EntryStage::Settings},
    .entryCodes = kCodes,
    .checkSuccessLog = "Success request",
    .check = kCodes,
    .pay = [] {
      Codes c = kCodes;
      c.successComment = "OK";
      return c;
    }(),
    .logStoredTxn = true,
    // Universal Uzpaynet stores under the same route names.
    .own = universalQiwiOwn,
};

}  // namespace

void UniversalQiwiPush(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kUniversalQiwi, w, r); }

}  // namespace osmp
