#pragma once
// Pay requests of the terminal protocols as their partners send them, and a reading of each
// answer as far as the shared pay step is concerned (paid, duplicate, internal error, an amount
// refused).
#include <functional>
#include <string>

#include "common/crypto.h"
#include "payments/terminals/handlers.h"
#include "support/payment_systems.h"
#include "terminals/fixture.h"
#include "web/http.h"

namespace osmptest {

// What an answer says, as far as the pay step is concerned.
enum class Verdict { Paid, Duplicate, InternalError, BadAmount, Refused, Other };

inline const char* Name(Verdict v) {
  switch (v) {
    case Verdict::Paid: return "paid";
    case Verdict::Duplicate: return "duplicate";
    case Verdict::InternalError: return "internal error";
    case Verdict::BadAmount: return "amount refused";
    case Verdict::Refused: return "refused as another payment";
    case Verdict::Other: break;
  }
  return "other";
}

struct Answer {
  int status = 0;
  std::string body;
};

// A pay request of `amount`, written as the protocol writes amounts, to `account`.
using PayOf = std::function<Answer(const std::string& txn, const std::string& amount, const std::string& account)>;

struct Protocol {
  const char* name;
  support::SystemParams settings;
  std::string settingsName;
  std::string orderName;                  // the stored orders' payment_system_name
  std::string txnPrefix;                  // put before the partner's id when stored
  std::function<Answer(const std::string& txn)> pay;  // a pay request of 100.00 (account 1001 unless given)
  std::function<Verdict(const Answer&, const std::string& txn)> classify;
  PayOf payOf = {};
  bool minorUnits = false;  // payOf's amount is in hundredths
  // How the answer to a payment echoes a sum of `twoDecimals` ("1.01"); none: the protocol echoes no sum.
  std::function<std::string(const std::string& twoDecimals)> echo = {};
  // The answer to a repeat of a booked payment with another account or amount: the protocol's
  // refusal of it or its internal error, never success nor the duplicate answer (which partners
  // read as their payment done).
  Verdict differingRepeat = Verdict::InternalError;
  // Its hundredths may be written in any decimal form ("1e5", "100.00"), not only as digits.
  bool minorDecimal = false;
};

// A two-decimal sum as a JSON number or a sent sum writes it: no trailing zeros ("1.10" -> "1.1").
inline std::string Shortest(std::string twoDecimals) {
  while (twoDecimals.ends_with('0')) twoDecimals.pop_back();
  if (twoDecimals.ends_with('.')) twoDecimals.pop_back();
  return twoDecimals;
}

// The request of 100.00 to `account` (in hundredths where `minorUnits`).
inline std::function<Answer(const std::string&)> Hundred(PayOf payOf, bool minorUnits, std::string account) {
  return [payOf, minorUnits, account](const std::string& txn) { return payOf(txn, minorUnits ? "10000" : "100", account); };
}

inline Answer Call(web::Handler h, web::Request r) {
  web::ResponseWriter w;
  h(w, r);
  return {w.Status(), w.Body()};
}

inline const std::string kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

inline Protocol Qiwi(const std::string& account = "1001") {
  const PayOf payOf = [](const std::string& txn, const std::string& sum, const std::string& to) {
    return Call(osmp::QiwiPush,
                Get("/customer_api/callbacks/osmp/qiwi?command=pay&account=" + to + "&txn_id=" + txn + "&sum=" + sum));
  };
  return {
      "QIWI", QiwiParams(), "QIWI", "qiwi_push", "",
      Hundred(payOf, false, account),
      [](const Answer& a, const std::string& txn) {
        if (a.status != 200) return Verdict::Other;
        const std::string refused = kXmlHead + "<response><osmp_txn_id></osmp_txn_id><prv_txn></prv_txn><sum></sum><result>2"
                                               "</result><comment>";
        if (a.body == refused + "Internal error</comment></response>") return Verdict::InternalError;
        if (a.body == refused + "Param &#39;sum&#39; not found</comment></response>") return Verdict::BadAmount;
        // A repeat of a booked payment gets the same answer as the payment itself.
        const std::string paid = "<response><osmp_txn_id>" + txn + "</osmp_txn_id><prv_txn>";
        const std::string tail = "</prv_txn><sum>100.00</sum><result>0</result><comment>OK</comment></response>";
        if (a.body.starts_with(kXmlHead + paid) && a.body.ends_with(tail)) return Verdict::Paid;
        return Verdict::Other;
      },
      payOf, false, [](const std::string& sum) { return "<sum>" + sum + "</sum>"; }, Verdict::InternalError};
}

inline Answer KaspiPay(const std::string& txn, const std::string& sum, const std::string& account) {
  return Call(osmp::KaspiBankPush, Get("/customer_api/callbacks/osmp/kaspibank?command=pay&txn_date=20240301120000&account=" +
                                       account + "&txn_id=" + txn + "&sum=" + sum));
}

inline Protocol Kaspi(const std::string& account = "1001") {
  return {"Kaspi",
          {{"Authorization type", "Account ID"},
           {"Internal currency ID", "398"},
           {"Payment method ID", "4"},
           {"Turn on inet after payment(1,0)", "1"},
           {"Payment fees(Percent)", "3"}},
          "KaspiBank",
          "KaspiBank",
          "",
          Hundred(KaspiPay, false, account),
          [](const Answer& a, const std::string& txn) {
            if (a.status != 200) return Verdict::Other;
            if (a.body.starts_with(R"({"txn_id":0,"prv_txn":0,"result":5,"sum":0,"comment":"sum \")") &&
                a.body.ends_with(R"(\" is not a payable amount"})" "\n"))
              return Verdict::BadAmount;
            const std::string head = R"({"txn_id":)" + txn + R"(,"prv_txn":)";
            if (a.body == head + R"(0,"result":5,"sum":0,"comment":"Internal error"})" "\n")
              return Verdict::InternalError;
            if (!a.body.starts_with(head)) return Verdict::Other;
            if (a.body.ends_with(R"(,"result":0,"sum":100,"comment":"OK"})" "\n")) return Verdict::Paid;
            if (a.body.ends_with(R"(,"result":3,"sum":100,"comment":"Payment with transaction_id: )" + txn +
                                 R"(, already exists"})" "\n"))
              return Verdict::Duplicate;
            return Verdict::Other;
          },
          KaspiPay, false, [](const std::string& sum) { return R"("sum":)" + Shortest(sum) + ","; },
          Verdict::InternalError};
}

inline Answer SoapPay(const std::string& txn, const std::string& tiyin, const std::string& account) {
  const std::string body =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:PerformTransactionArguments>"
      "<password>s3cret</password><username>merchant</username><amount>" + tiyin + "</amount><parameters>"
      "<paramKey>clientid</paramKey><paramValue>" + account + "</paramValue></parameters><transactionId>" + txn +
      "</transactionId><transactionTime>2024-03-01T12:00:00+05:00</transactionTime>"
      "</uws:PerformTransactionArguments></soapenv:Body></soapenv:Envelope>";
  return Call(osmp::PaymePush, web::Request("POST", "/customer_api/callbacks/osmp/payme", {}, body, "127.0.0.1:40000"));
}

inline Protocol SoapPerformTransaction(const std::string& account = "1001") {
  return {"SOAP PerformTransaction",
          {{"Login", "merchant"},
           {"Password", "s3cret"},
           {"Authorization type", "Account ID"},
           {"Internal currency ID", "860"},
           {"Payment method ID", "7"},
           {"Turn on inet after payment(1,0)", "1"}},
          "Payme",
          "Payme",
          "Payme:",
          Hundred(SoapPay, true, account),
          [](const Answer& a, const std::string&) {
            if (a.status != 200) return Verdict::Other;
            auto has = [&](const std::string& part) { return a.body.find(part) != std::string::npos; };
            if (has("<errorMsg>Request is inccorrect</errorMsg><status>603</status>")) return Verdict::BadAmount;
            if (has("<errorMsg>Internal error</errorMsg><status>102</status>") &&
                has("<providerTrnId></providerTrnId>"))
              return Verdict::InternalError;
            if (has("<errorMsg>Success</errorMsg><status>0</status>")) return Verdict::Paid;
            if (has("<errorMsg>Transaction already exists</errorMsg><status>201</status>")) return Verdict::Duplicate;
            return Verdict::Other;
          },
          SoapPay, true, {}, Verdict::InternalError, true};
}

// A Uzum operation ("create", "confirm", ...) with the bank's credentials of the rows below.
inline Answer UzumCall(const std::string& op, const std::string& body) {
  web::Headers h;
  h.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
  return Call(osmp::UzumBankUZPush,
              web::Request("POST", "/customer_api/callbacks/osmp/uzumbankuz/" + op, h, body, "127.0.0.1:40000"));
}

inline Answer UzumPay(const std::string& txn, const std::string& tiyin, const std::string& account) {
  return UzumCall("create", R"({"serviceId":5,"timestamp":1709276400123,"transId":")" + txn +
                                R"(","params":{"account":)" + account + R"(},"amount":)" + tiyin + "}");
}

inline Protocol UzumCreate(const std::string& account = "1001") {
  return {"Uzum create",
          {{"Login", "uzum"},
           {"Password", "pa:ss"},
           {"Internal currency ID", "860"},
           {"Payment method ID", "9"},
           {"Turn on inet after payment(1,0)", "1"},
           {"Payment fees(Percent)", "2"}},
          "UzumBankUZ",
          "UzumBankUZ",
          "UzumBankUZ:",
          Hundred(UzumPay, true, account),
          [](const Answer& a, const std::string& txn) {
            // An amount it will not book, or one that is not a whole number of tiyin.
            if (a.status == 400 && (a.body.ends_with(R"("errorCode":"10011"})" "\n") ||
                                    a.body.ends_with(R"("errorCode":"10002"})" "\n")))
              return Verdict::BadAmount;
            if (a.status == 400 &&
                a.body == R"({"serviceId":0,"transId":"","status":"FAILED","timestamp":0,"transTime":0,)"
                          R"("confirmTime":0,"reverseTime":null,"errorCode":"99999"})" "\n")
              return Verdict::InternalError;
            if (a.status == 400 && a.body.starts_with(R"({"serviceId":5,"transId":")" + txn + R"(","status":"FAILED")") &&
                a.body.ends_with(R"("errorCode":"10010"})" "\n"))
              return Verdict::Duplicate;
            if (a.status == 200 && a.body.starts_with(R"({"serviceId":5,"transId":")" + txn + R"(","status":"CREATED")"))
              return Verdict::Paid;
            return Verdict::Other;
          },
          UzumPay, true, {}, Verdict::InternalError};
}

}  // namespace osmptest
