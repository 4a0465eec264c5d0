// The QIWI family of check/pay protocols: QIWI, QIWI V2 and MKB V2.1. GET with `command`,
// `account`, `txn_id` and `sum`, answered with one XML record; each member has its own names, lock
// and result codes.
#include <mutex>

#include "payments/terminals/checkpay_family.h"
#include "payments/terminals/handlers.h"

namespace osmp {
namespace {

// Each held from the duplicate test until the answer is written.
PayLock qiwiPayMutex;
PayLock qiwiV2PayMutex;
PayLock mkbv21PayMutex;

// QIWI answers every refusal "2".
Codes qiwiCodes(std::string_view successComment) {
  return {.disabled = "2", .missing = "2", .badNumber = "2", .badSetting = "2", .notFound = "2",
          .badAccount = "2", .authType = "2", .successComment = successComment};
}

const Layout kQiwi{
    .requestLog = "Got QIWI request",
    .settingsName = "QIWI",
    .orderName = "qiwi_push",
    .lock = &qiwiPayMutex,
    .checkSum = CheckSum::Parsed,
    .checkSuccessLog = "Success qiwi request",
    .check = qiwiCodes("ok"),
    .pay = qiwiCodes("OK"),
};

const Layout kQiwiV2{
    .requestLog = "Got QIWI V2 request",
    .settingsName = "QIWIV2",
    .orderName = "QIWIV2",
    .lock = &qiwiV2PayMutex,
    .checkSum = CheckSum::Parsed,
    .checkSuccessLog = "Success qiwi request",
    .check = {.disabled = "2", .missing = "300", .badNumber = "300", .notFound = "5", .badAccount = "4",
              .authType = "8"},
    .pay = {.disabled = "2", .missing = "300", .badNumber = "2", .badSetting = "2", .notFound = "5",
            .badAccount = "4", .authType = "8", .successComment = "OK"},
};

// A request without a command gets the family's "300" record, so the partner always reads an answer.
const Layout kMKBv21{
    .requestLog = "Got MKBv2.1 request",
    .settingsName = "MKBv2.1",
    .orderName = "MKBv2.1",
    .lock = &mkbv21PayMutex,
    .checkSuccessLog = "Success MKBv2.1 request",
    .check = qiwiCodes("ok"),
    .pay = qiwiCodes("OK"),
    .echoTxnOnSubscriberFailure = false,
};

}  // namespace

void QiwiPush(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kQiwi, w, r); }
void QiwiV2Push(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kQiwiV2, w, r); }
void MKBv21Push(web::ResponseWriter& w, web::Request& r) { serveCheckPay(kMKBv21, w, r); }

}  // namespace osmp
