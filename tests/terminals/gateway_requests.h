#pragma once
// Requests of the gateway-frame protocols as their partners send them: the old YooKassa notice
// signed with the shop password, the CKassa document signed with its password.
#include <string>

#include "common/crypto.h"
#include "web/http.h"

namespace osmptest {

inline web::Request Post(const std::string& target, const std::string& body) {
  return web::Request("POST", target, {}, body, "127.0.0.1:40000");
}

// An old YooKassa notice of shop "55" signed with "shoppass" (or `md5` as given).
inline std::string YooKassaNotice(const std::string& action, const std::string& amount, const std::string& invoice,
                                  const std::string& customer, const std::string& password = "shoppass",
                                  const std::string& md5 = "") {
  const std::string sign = md5.empty() ? common::crypto::Md5Hex(action + ";" + amount + ";643;1001;55;" + invoice +
                                                                ";" + customer + ";" + password)
                                       : md5;
  return "action=" + action + "&orderSumAmount=" + amount + "&orderSumCurrencyPaycash=643&orderSumBankPaycash=1001" +
         "&shopId=55&invoiceId=" + invoice + "&customerNumber=" + customer + "&md5=" + sign;
}

// The signature of a CKassa document: the bytes between "<params>" and "</params>", then the
// password.
inline std::string CKassaSign(const std::string& params, const std::string& password = "ckpass") {
  return common::crypto::Md5Hex(params + password);
}

// A CKassa request body: seven envelope bytes, then the document with `params` signed.
inline std::string CKassaBody(const std::string& params, const std::string& sign = "") {
  return "params=<request><params>" + params + "</params><sign>" + (sign.empty() ? CKassaSign(params) : sign) +
         "</sign></request>";
}

// The answer CKassa expects for `inner` (the params content), signed over the request's sign.
inline std::string CKassaAnswer(const std::string& inner, const std::string& requestSign,
                                const std::string& password = "ckpass") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response><params>" + inner + "</params><sign>" +
         common::crypto::Md5Hex(inner + requestSign + password) + "</sign></response>";
}

}  // namespace osmptest
