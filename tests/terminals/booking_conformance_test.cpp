// Every terminal protocol against the failures of the shared pay step: one row per protocol (how
// to send a pay request, how to read its answer), one test per failure. A new protocol adds a
// row to kProtocols.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "core/internal.h"
#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"
#include "web/http_client.h"

namespace {

using namespace osmptest;

// What an answer says, as far as the pay step is concerned.
enum class Verdict { Paid, Duplicate, InternalError, Other };

const char* Name(Verdict v) {
  switch (v) {
    case Verdict::Paid: return "paid";
    case Verdict::Duplicate: return "duplicate";
    case Verdict::InternalError: return "internal error";
    case Verdict::Other: break;
  }
  return "other";
}

struct Answer {
  int status = 0;
  std::string body;
};

struct Protocol {
  const char* name;
  support::SystemParams settings;
  std::string settingsName;
  std::string orderName;                  // the stored orders' payment_system_name
  std::string txnPrefix;                  // put before the partner's id when stored
  std::function<Answer(const std::string& txn)> pay;  // a pay request of 100.00 for account 1001
  std::function<Verdict(const Answer&, const std::string& txn)> classify;
};

Answer Call(web::Handler h, web::Request r) {
  web::ResponseWriter w;
  h(w, r);
  return {w.Status(), w.Body()};
}

const std::string kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

Protocol Qiwi() {
  return {
      "QIWI", QiwiParams(), "QIWI", "qiwi_push", "",
      [](const std::string& txn) {
        return Call(osmp::QiwiPush, Get("/customer_api/callbacks/osmp/qiwi?command=pay&account=1001&txn_id=" + txn +
                                        "&sum=100"));
      },
      [](const Answer& a, const std::string& txn) {
        if (a.status != 200) return Verdict::Other;
        if (a.body == kXmlHead + "<response><osmp_txn_id></osmp_txn_id><prv_txn></prv_txn><sum></sum><result>2"
                                 "</result><comment>Internal error</comment></response>")
          return Verdict::InternalError;
        // A repeat of a booked payment gets the same answer as the payment itself.
        const std::string paid = "<response><osmp_txn_id>" + txn + "</osmp_txn_id><prv_txn>";
        const std::string tail = "</prv_txn><sum>100.00</sum><result>0</result><comment>OK</comment></response>";
        if (a.body.starts_with(kXmlHead + paid) && a.body.ends_with(tail)) return Verdict::Paid;
        return Verdict::Other;
      }};
}

Protocol Kaspi() {
  return {"Kaspi",
          {{"Authorization type", "Account ID"},
           {"Internal currency ID", "398"},
           {"Payment method ID", "4"},
           {"Turn on inet after payment(1,0)", "1"},
           {"Payment fees(Percent)", "3"}},
          "KaspiBank",
          "KaspiBank",
          "",
          [](const std::string& txn) {
            return Call(osmp::KaspiBankPush, Get("/customer_api/callbacks/osmp/kaspibank?command=pay&txn_date="
                                                 "20240301120000&account=1001&txn_id=" +
                                                 txn + "&sum=100"));
          },
          [](const Answer& a, const std::string& txn) {
            if (a.status != 200) return Verdict::Other;
            const std::string head = R"({"txn_id":)" + txn + R"(,"prv_txn":)";
            if (a.body == head + R"(0,"result":5,"sum":0,"comment":"Internal error"})" "\n")
              return Verdict::InternalError;
            if (!a.body.starts_with(head)) return Verdict::Other;
            if (a.body.ends_with(R"(,"result":0,"sum":100,"comment":"OK"})" "\n")) return Verdict::Paid;
            if (a.body.ends_with(R"(,"result":3,"sum":100,"comment":"Payment with transaction_id: )" + txn +
                                 R"(, already exists"})" "\n"))
              return Verdict::Duplicate;
            return Verdict::Other;
          }};
}

Protocol SoapPerformTransaction() {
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
          [](const std::string& txn) {
            const std::string body =
                "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:PerformTransactionArguments>"
                "<password>s3cret</password><username>merchant</username><amount>10000</amount><parameters>"
                "<paramKey>clientid</paramKey><paramValue>1001</paramValue></parameters><transactionId>" +
                txn +
                "</transactionId><transactionTime>2024-03-01T12:00:00+05:00</transactionTime>"
                "</uws:PerformTransactionArguments></soapenv:Body></soapenv:Envelope>";
            return Call(osmp::PaymePush,
                        web::Request("POST", "/customer_api/callbacks/osmp/payme", {}, body, "127.0.0.1:40000"));
          },
          [](const Answer& a, const std::string&) {
            if (a.status != 200) return Verdict::Other;
            auto has = [&](const std::string& part) { return a.body.find(part) != std::string::npos; };
            if (has("<errorMsg>Internal error</errorMsg><status>102</status>") &&
                has("<providerTrnId></providerTrnId>"))
              return Verdict::InternalError;
            if (has("<errorMsg>Success</errorMsg><status>0</status>")) return Verdict::Paid;
            if (has("<errorMsg>Transaction already exists</errorMsg><status>201</status>")) return Verdict::Duplicate;
            return Verdict::Other;
          }};
}

Protocol UzumCreate() {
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
          [](const std::string& txn) {
            web::Headers h;
            h.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
            const std::string body = R"({"serviceId":5,"timestamp":1709276400123,"transId":")" + txn +
                                     R"(","params":{"account":1001},"amount":10000})";
            return Call(osmp::UzumBankUZPush,
                        web::Request("POST", "/customer_api/callbacks/osmp/uzumbankuz/create", h, body,
                                     "127.0.0.1:40000"));
          },
          [](const Answer& a, const std::string& txn) {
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
          }};
}

// The XML protocols below: an answer is read by the code element that carries the outcome.
Verdict ByCode(const Answer& a, const std::string& head, const std::string& internal, const std::string& paid,
               const std::string& duplicate) {
  if (a.status != 200 || !a.body.starts_with(kXmlHead)) return Verdict::Other;
  const std::string body = a.body.substr(kXmlHead.size());
  if (body == internal) return Verdict::InternalError;
  if (body.starts_with(head + paid)) return Verdict::Paid;
  if (body.starts_with(head + duplicate)) return Verdict::Duplicate;
  return Verdict::Other;
}

support::SystemParams XmlPayParams() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "3"}};
}

Protocol SberbankV3() {
  return {"Sberbank V3", XmlPayParams(), "SberbankV3", "SberbankV3", "SberbankV3:",
          [](const std::string& txn) {
            return Call(osmp::SberbankV3Push, Get("/customer_api/callbacks/osmp/sberbankv3?ACTION=payment&ACCOUNT=1001"
                                                  "&PAY_DATE=d&AMOUNT=100&PAY_ID=" + txn));
          },
          [](const Answer& a, const std::string&) {
            return ByCode(a, "<response>",
                          "<response><CODE>-1</CODE><MESSAGE>Internal error</MESSAGE><REG_DATE></REG_DATE>"
                          "<SYS_DATE></SYS_DATE></response>",
                          "<CODE>0</CODE><MESSAGE></MESSAGE><REG_DATE>", "<CODE>8</CODE>");
          }};
}

Protocol Rncb() {
  return {"RNCB", XmlPayParams(), "RNCB", "RNCB", "",
          [](const std::string& txn) {
            return Call(osmp::RNCBPush, Get("/customer_api/callbacks/osmp/rncb?QueryType=pay&Summa=100&Account=1001"
                                            "&Exec_date=5&Payment_id=" + txn));
          },
          [](const Answer& a, const std::string&) {
            if (a.status != 200 || !a.body.starts_with(kXmlHead + "<PAYRESPONSE><OUT_PAYMENT_ID>")) return Verdict::Other;
            if (a.body.ends_with("</OUT_PAYMENT_ID><ERROR>2</ERROR><COMMENTS>Internal error</COMMENTS></PAYRESPONSE>"))
              return Verdict::InternalError;
            if (a.body.ends_with("</OUT_PAYMENT_ID><ERROR>0</ERROR><COMMENTS>Success</COMMENTS></PAYRESPONSE>"))
              return Verdict::Paid;
            if (a.body.ends_with("</OUT_PAYMENT_ID><ERROR>10</ERROR><COMMENTS>Double payment</COMMENTS></PAYRESPONSE>"))
              return Verdict::Duplicate;
            return Verdict::Other;
          }};
}

Protocol Cyberplat() {
  return {"Cyberplat", XmlPayParams(), "Cyberplat", "Cyberplat", "Cyberplat:",
          [](const std::string& txn) {
            return Call(osmp::CyberplatPush, Get("/customer_api/callbacks/osmp/cyberplat?action=payment&amount=100"
                                                 "&number=1001&receipt=" + txn));
          },
          [](const Answer& a, const std::string&) {
            return ByCode(a, "<response>", "<response><code>-3</code><message>Internal error</message></response>",
                          "<code>0</code><message>Ok</message><authcode>", "<code>10</code>");
          }};
}

Protocol CommerzbankTajikistan() {
  auto params = XmlPayParams();
  params.push_back({"Login", "bank"});
  params.push_back({"Password", "pw"});
  return {"Commerzbank Tajikistan", params, "CommerzbankTajikistan", "commerzbank_tajikistan_push", "",
          [](const std::string& txn) {
            return Call(osmp::CBTJPush, Get("/customer_api/callbacks/osmp/commerzbanktajikistan?action=1&number=1001"
                                            "&amount=100&tranid=" + txn + "&sign=" +
                                            common::crypto::Md5Hex("bank" + txn + "1001pw")));
          },
          [](const Answer& a, const std::string&) {
            const std::string body = a.body.size() > kXmlHead.size() ? a.body.substr(kXmlHead.size()) : "";
            const bool pay = body.starts_with("<response><code>") && body.find("<action>New payment</action>") != std::string::npos;
            if (a.status != 200 || !pay) return Verdict::Other;
            if (body.starts_with("<response><code>3</code>") &&
                body.ends_with("<message>Internal error</message><rcpt></rcpt></response>"))
              return Verdict::InternalError;
            if (body.starts_with("<response><code>0</code>")) return Verdict::Paid;
            if (body.starts_with("<response><code>7</code>")) return Verdict::Duplicate;
            return Verdict::Other;
          }};
}

// The rows: every terminal protocol that books through the shared pay step.
const std::vector<Protocol>& Protocols() {
  static const std::vector<Protocol> rows = {Qiwi(),       Kaspi(),     SoapPerformTransaction(), UzumCreate(),
                                             SberbankV3(), Rncb(),      Cyberplat(),
                                             CommerzbankTajikistan()};
  return rows;
}

class BookingConformance : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    std::vector<core::PaymentSystem> systems;
    for (const auto& p : Protocols()) systems.push_back(System(p.settingsName, p.settings));
    SetSystems(systems);
    AddCustomer(1, 1001, "alice");
  }

  Verdict Pay(const Protocol& p, const std::string& txn) { return p.classify(p.pay(txn), txn); }

  std::string Where(const Protocol& p, const std::string& txn) {
    return "payment_system_name = '" + p.orderName + "' AND transaction_id = '" + p.txnPrefix + txn + "'";
  }
  std::string State(const Protocol& p, const std::string& txn) {
    return tdb().Scalar("SELECT state FROM payment_orders WHERE " + Where(p, txn)).value_or("none");
  }
};

#define EXPECT_VERDICT(actual, expected) EXPECT_STREQ(Name(actual), Name(expected))

// The core answers and refuses: internal error, the order in state 0, and the partner's retry
// (the core would accept now) books nothing and is not told success either.
TEST_F(BookingConformance, CoreRefuses) {
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    core_.SetDefault(support::Reply::Json(R"({"error":"account blocked"})", 400));
    const size_t calls = core_.count();
    EXPECT_VERDICT(Pay(p, "1100"), Verdict::InternalError);
    EXPECT_EQ(State(p, "1100"), "0");
    EXPECT_EQ(core_.count(), calls + 1);

    core_.SetDefault(support::Reply::Text(""));
    EXPECT_VERDICT(Pay(p, "1100"), Verdict::InternalError);
    EXPECT_EQ(core_.count(), calls + 1);
    EXPECT_EQ(Count(Where(p, "1100")), "1");
  }
}

// Nobody listens where the core should be: internal error, the order stays waiting (state 2),
// and a repeat books nothing.
TEST_F(BookingConformance, CoreUnreachable) {
  core::internal::SetCoreRestApi("http://127.0.0.1:1/api");
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    EXPECT_VERDICT(Pay(p, "1200"), Verdict::InternalError);
    EXPECT_EQ(State(p, "1200"), "2");
    EXPECT_VERDICT(Pay(p, "1200"), Verdict::InternalError);
    EXPECT_EQ(Count(Where(p, "1200")), "1");
  }
}

// The core takes the request and never answers: the outcome is unknown, the order stays waiting.
TEST_F(BookingConformance, CoreTimeOut) {
  web::HttpClientOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(500);
  quick.total_timeout = std::chrono::milliseconds(300);
  core::internal::SetClientOptions(quick);
  core_.NeverAnswer();
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    const size_t calls = core_.count();
    EXPECT_VERDICT(Pay(p, "1300"), Verdict::InternalError);
    EXPECT_EQ(State(p, "1300"), "2");
    EXPECT_EQ(core_.count(), calls + 1);
  }
  core::internal::SetClientOptions({});
  core_.Stop();
}

// The subscriber is found, then the duplicate test fails (the order table is gone): internal
// error, nothing stored, nothing sent.
TEST_F(BookingConformance, DatabaseDownDuringTheDuplicateTest) {
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    tdb().Exec("RENAME TABLE payment_orders TO payment_orders_away");
    const Verdict v = Pay(p, "1400");
    tdb().Exec("RENAME TABLE payment_orders_away TO payment_orders");
    EXPECT_VERDICT(v, Verdict::InternalError);
  }
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(Count(), "0");
}

// The duplicate test works, the insert fails: nothing is sent to the core.
TEST_F(BookingConformance, InsertRefused) {
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    EXPECT_VERDICT(WithInsertsRefused([&] { return Pay(p, "1500"); }), Verdict::InternalError);
  }
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(Count(), "0");
}

// A stored order of the same transaction that was never booked (refused, unknown outcome, no
// state): the repeat is never success and books nothing.
TEST_F(BookingConformance, RepeatOfAnUnbookedOrder) {
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    int n = 0;
    for (const char* state : {"0", "2", "NULL"}) {
      const std::string txn = std::to_string(1600 + n++);
      tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, "
                 "amount, iso_currency_code, state) VALUES (1, '" + p.orderName + "', '" + p.txnPrefix + txn +
                 "', 1001, 97, 643, " + state + ")");
      EXPECT_VERDICT(Pay(p, txn), Verdict::InternalError) << "state " << state;
      EXPECT_EQ(Count(Where(p, txn)), "1");
    }
  }
  EXPECT_EQ(core_.count(), 0u);
}

// Identical requests at the same moment book once; every answer is the payment or its duplicate.
TEST_F(BookingConformance, ConcurrentIdenticalRequests) {
  SlowCore();
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    const size_t calls = core_.count();
    const auto answers = AllAtOnce(10, [&] { return std::string(Name(Pay(p, "1700"))); });
    int paid = 0;
    for (const auto& a : answers) {
      paid += a == Name(Verdict::Paid);
      EXPECT_TRUE(a == Name(Verdict::Paid) || a == Name(Verdict::Duplicate)) << a;
    }
    EXPECT_GE(paid, 1);
    EXPECT_EQ(Count(Where(p, "1700")), "1");
    EXPECT_EQ(core_.count(), calls + 1);
  }
}

}  // namespace
