// Every terminal protocol against the failures of the shared pay step: one row per protocol (how
// to send a pay request, how to read its answer), one test per failure. A new protocol adds a
// row to kProtocols.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/drain.h"
#include "common/money.h"
#include "core/internal.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"
#include "support/dropping_upstream.h"
#include "terminals/booking_rows.h"
#include "terminals/fixture.h"
#include "terminals/gateway_requests.h"
#include "terminals/test_log.h"
#include "web/http_client.h"

namespace {

using namespace osmptest;

Protocol KassiraNet() {
  // The stored id is the prefix, trans and term.
  const PayOf payOf = [](const std::string& txn, const std::string& sum, const std::string& account) {
    return Call(osmp::KassiraNetPush, Get("/customer_api/callbacks/osmp/kassiranet?uact=payment&cid=" + account +
                                          "&sum=" + sum + "&trans=T&term=" + txn));
  };
  return {"uact (KassiraNet)",
          {{"Internal currency ID", "643"}, {"Payment method ID", "5"}, {"Turn on inet after payment(1,0)", "1"},
           {"Payment fees(Percent)", "3"}},
          "KassiraNet",
          "KassiraNet",
          "KassiraNet:T",
          Hundred(payOf, false, "1001"),
          [](const Answer& a, const std::string&) {
            if (a.status != 200) return Verdict::Other;
            if (a.body == "status=-100&message=Internal error") return Verdict::InternalError;
            if (a.body == "status=-5&message=Параметр 'sum' не число") return Verdict::BadAmount;
            if (a.body == "status=0&summa=100") return Verdict::Paid;
            if (a.body == "status=1&message=Платеж уже существует") return Verdict::Duplicate;
            if (a.body == "status=-3&message=Параметры 'trans' и 'term' принадлежат другому платежу")
              return Verdict::Refused;
            return Verdict::Other;
          },
          payOf, false, [](const std::string& sum) { return "summa=" + Shortest(sum); }, Verdict::Refused};
}

Protocol Eleksnet() {
  // The stored id is termid, reqno and reqdt joined; only termid is not empty here.
  const PayOf payOf = [](const std::string& txn, const std::string& summa, const std::string& account) {
    return Call(osmp::EleksnetPush, Post("/customer_api/callbacks/osmp/eleksnet", "type=11&reqid=" + account +
                                                                                      "&reqno=&reqdt=&summa=" + summa +
                                                                                      "&termid=" + txn));
  };
  return {"Eleksnet",
          {{"Internal currency ID", "643"}, {"Payment method ID", "6"}, {"Turn on inet after payment(1,0)", "1"},
           {"Payment fees(Percent)", "3"}},
          "Eleksnet v3.5",
          "Eleksnet v3.5",
          "",
          Hundred(payOf, true, "1001"),
          [](const Answer& a, const std::string&) {
            if (a.status != 200) return Verdict::Other;
            if (a.body == "ans_code=45&message=Internal error") return Verdict::InternalError;
            if (a.body == "ans_code=49&message=Параметр 'summa' не число") return Verdict::BadAmount;
            if (a.body == "ans_code=00&message=Платёж разрешён/успешная операция") return Verdict::Paid;
            if (a.body.starts_with("ans_code=00&ansid=")) return Verdict::Duplicate;
            return Verdict::Other;
          },
          payOf, true, {}, Verdict::InternalError};
}

Protocol YooKassaOld() {
  const PayOf payOf = [](const std::string& txn, const std::string& amount, const std::string& account) {
    return Call(osmp::YooKassaOldPush, Post("/customer_api/callbacks/osmp/yookassaold",
                                            YooKassaNotice("paymentAviso", amount, txn, account)));
  };
  return {"old YooKassa",
          {{"Shop Id", "55"}, {"Shop Password", "shoppass"}, {"Payment method ID", "8"},
           {"Turn on inet after payment(1,0)", "1"}, {"Payment fees(Percent)", "3"}},
          "YooKassaOld",
          "yookassaold",
          "",
          [payOf](const std::string& txn) { return payOf(txn, "100.00", "1001"); },
          [](const Answer& a, const std::string& txn) {
            if (a.status != 200) return Verdict::Other;
            auto has = [&](const std::string& part) { return a.body.find(part) != std::string::npos; };
            if (has(R"(code="200" invoiceId=")" + txn + R"(" message="Internal error")")) return Verdict::InternalError;
            if (has(R"(code="200" message="amount &#34;)") && has(R"(&#34; is not a payable amount")"))
              return Verdict::BadAmount;
            if (has(R"(code="0" invoiceId=")" + txn + R"(" shopId="55")")) return Verdict::Paid;
            if (has(R"(code="100" message="Payment with transaction_id: )" + txn + ", already exists")) return Verdict::Duplicate;
            return Verdict::Other;
          },
          payOf, false, {}, Verdict::InternalError};
}

Protocol CKassa() {
  const PayOf payOf = [](const std::string& txn, const std::string& amount, const std::string& account) {
    return Call(osmp::CKassaPush, Post("/customer_api/callbacks/osmp/ckassa",
                                       CKassaBody("<act>2</act><account>" + account + "</account><pay_amount>" +
                                                  amount + "</pay_amount><pay_id>" + txn + "</pay_id>")));
  };
  return {"CKassa",
          {{"Password", "ckpass"}, {"Internal currency ID", "643"}, {"Payment method ID", "11"},
           {"Turn on inet after payment(1,0)", "1"}, {"Payment fees(Percent)", "3"}},
          "CKassa",
          "CKassa",
          "CKassa:",
          Hundred(payOf, true, "1001"),
          [](const Answer& a, const std::string&) {
            if (a.status != 200) return Verdict::Other;
            auto has = [&](const std::string& part) { return a.body.find(part) != std::string::npos; };
            if (!has("</params><sign>")) return Verdict::Other;
            if (has("<err_code>99</err_code><err_text>Internal error</err_text></params>")) return Verdict::InternalError;
            if (has("<err_code>29</err_code><err_text>Param &#39;pay_amount&#39; is inccorect</err_text></params>"))
              return Verdict::BadAmount;
            if (has("<err_code>0</err_code><err_text>Success payment</err_text><reg_id>")) return Verdict::Paid;
            if (has("<err_code>1</err_code><err_text>Success payment</err_text><reg_id>")) return Verdict::Duplicate;
            // Its own refusal of a repeat that differs from the stored payment.
            if (has("<err_code>30</err_code><err_text>Payment already exists with different pay_amount or "
                    "account</err_text></params>"))
              return Verdict::Refused;
            return Verdict::Other;
          },
          payOf, true, {}, Verdict::Refused};
}

// The rows: every terminal protocol that books through the shared pay step.
// A member of the QIWI/Sberbank check/pay layout: pay record, its internal-error and bad-sum codes,
// its success and duplicate codes.
Protocol CheckPayMember(const char* name, web::Handler handler, std::string settingsName, std::string orderName,
                        std::string txnPrefix, std::string internalCode, std::string badSumCode, std::string comment,
                        std::string duplicateCode, std::string route = "") {
  const std::string tail = "</prv_txn><sum>100.00</sum><result>";
  const PayOf payOf = [handler, route](const std::string& txn, const std::string& sum, const std::string& account) {
    web::Request r =
        Get("/customer_api/callbacks/osmp/x?command=pay&account=" + account + "&txn_id=" + txn + "&sum=" + sum);
    r.SetPathVar("PaymentSystemName", route);
    return Call(handler, r);
  };
  return {name, QiwiParams(), settingsName, orderName, txnPrefix, Hundred(payOf, false, "1001"),
          [=](const Answer& a, const std::string& txn) {
            if (a.status != 200) return Verdict::Other;
            const std::string refused = kXmlHead + "<response><osmp_txn_id></osmp_txn_id><prv_txn></prv_txn><sum></sum><result>";
            if (a.body == refused + internalCode + "</result><comment>Internal error</comment></response>")
              return Verdict::InternalError;
            if (a.body == refused + badSumCode + "</result><comment>Param &#39;sum&#39; not found</comment></response>")
              return Verdict::BadAmount;
            if (!a.body.starts_with(kXmlHead + "<response><osmp_txn_id>" + txn + "</osmp_txn_id><prv_txn>"))
              return Verdict::Other;
            const std::string end = "</result><comment>" + comment + "</comment></response>";
            if (duplicateCode != "0" && a.body.ends_with(tail + duplicateCode + end)) return Verdict::Duplicate;
            if (a.body.ends_with(tail + "0" + end)) return Verdict::Paid;
            return Verdict::Other;
          },
          payOf, false, [](const std::string& sum) { return "<sum>" + sum + "</sum>"; }, Verdict::InternalError};
}

// The XML protocols below: an answer is read by the code element that carries the outcome.
Verdict ByCode(const Answer& a, const std::string& head, const std::string& internal, const std::string& paid,
               const std::string& duplicate, const std::string& badAmount) {
  if (a.status != 200 || !a.body.starts_with(kXmlHead)) return Verdict::Other;
  const std::string body = a.body.substr(kXmlHead.size());
  if (body == internal) return Verdict::InternalError;
  if (body == badAmount) return Verdict::BadAmount;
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
  const PayOf payOf = [](const std::string& txn, const std::string& amount, const std::string& account) {
    return Call(osmp::SberbankV3Push, Get("/customer_api/callbacks/osmp/sberbankv3?ACTION=payment&ACCOUNT=" + account +
                                          "&PAY_DATE=d&AMOUNT=" + amount + "&PAY_ID=" + txn));
  };
  return {"Sberbank V3", XmlPayParams(), "SberbankV3", "SberbankV3", "SberbankV3:", Hundred(payOf, false, "1001"),
          [](const Answer& a, const std::string&) {
            return ByCode(a, "<response>",
                          "<response><CODE>-1</CODE><MESSAGE>Internal error</MESSAGE><REG_DATE></REG_DATE>"
                          "<SYS_DATE></SYS_DATE></response>",
                          "<CODE>0</CODE><MESSAGE></MESSAGE><REG_DATE>", "<CODE>8</CODE>",
                          "<response><CODE>4</CODE><MESSAGE>Param &#39;AMOUNT&#39; not found</MESSAGE><REG_DATE>"
                          "</REG_DATE><SYS_DATE></SYS_DATE></response>");
          },
          payOf, false, {}, Verdict::InternalError};
}

Protocol Rncb() {
  const PayOf payOf = [](const std::string& txn, const std::string& amount, const std::string& account) {
    return Call(osmp::RNCBPush, Get("/customer_api/callbacks/osmp/rncb?QueryType=pay&Summa=" + amount + "&Account=" +
                                    account + "&Exec_date=5&Payment_id=" + txn));
  };
  return {"RNCB", XmlPayParams(), "RNCB", "RNCB", "", Hundred(payOf, false, "1001"),
          [](const Answer& a, const std::string&) {
            if (a.body == kXmlHead + "<PAYRESPONSE><OUT_PAYMENT_ID></OUT_PAYMENT_ID><ERROR>2</ERROR><COMMENTS>Param "
                                     "&#39;sum&#39; not found</COMMENTS></PAYRESPONSE>")
              return Verdict::BadAmount;
            if (a.status != 200 || !a.body.starts_with(kXmlHead + "<PAYRESPONSE><OUT_PAYMENT_ID>")) return Verdict::Other;
            if (a.body.ends_with("</OUT_PAYMENT_ID><ERROR>2</ERROR><COMMENTS>Internal error</COMMENTS></PAYRESPONSE>"))
              return Verdict::InternalError;
            if (a.body.ends_with("</OUT_PAYMENT_ID><ERROR>0</ERROR><COMMENTS>Success</COMMENTS></PAYRESPONSE>"))
              return Verdict::Paid;
            if (a.body.ends_with("</OUT_PAYMENT_ID><ERROR>10</ERROR><COMMENTS>Double payment</COMMENTS></PAYRESPONSE>"))
              return Verdict::Duplicate;
            return Verdict::Other;
          },
          payOf, false, {}, Verdict::InternalError};
}

Protocol Cyberplat() {
  const PayOf payOf = [](const std::string& txn, const std::string& amount, const std::string& account) {
    return Call(osmp::CyberplatPush, Get("/customer_api/callbacks/osmp/cyberplat?action=payment&amount=" + amount +
                                         "&number=" + account + "&receipt=" + txn));
  };
  return {"Cyberplat", XmlPayParams(), "Cyberplat", "Cyberplat", "Cyberplat:", Hundred(payOf, false, "1001"),
          [](const Answer& a, const std::string&) {
            return ByCode(a, "<response>", "<response><code>-3</code><message>Internal error</message></response>",
                          "<code>0</code><message>Ok</message><authcode>", "<code>10</code>",
                          "<response><code>3</code><message>Amount is incorrect</message></response>");
          },
          payOf, false, {}, Verdict::InternalError};
}

Protocol CommerzbankTajikistan() {
  auto params = XmlPayParams();
  params.push_back({"Login", "bank"});
  params.push_back({"Password", "pw"});
  const PayOf payOf = [](const std::string& txn, const std::string& amount, const std::string& account) {
    return Call(osmp::CBTJPush, Get("/customer_api/callbacks/osmp/commerzbanktajikistan?action=1&number=" + account +
                                    "&amount=" + amount + "&tranid=" + txn + "&sign=" +
                                    common::crypto::Md5Hex("bank" + txn + account + "pw")));
  };
  return {"Commerzbank Tajikistan", params, "CommerzbankTajikistan", "commerzbank_tajikistan_push", "",
          Hundred(payOf, false, "1001"),
          [](const Answer& a, const std::string&) {
            const std::string body = a.body.size() > kXmlHead.size() ? a.body.substr(kXmlHead.size()) : "";
            const bool pay = body.starts_with("<response><code>") && body.find("<action>New payment</action>") != std::string::npos;
            if (a.status != 200 || !pay) return Verdict::Other;
            if (body.starts_with("<response><code>3</code>") &&
                body.find("&#34; is not a payable amount</message><rcpt></rcpt></response>") != std::string::npos)
              return Verdict::BadAmount;
            if (body.starts_with("<response><code>3</code>") &&
                body.ends_with("<message>Internal error</message><rcpt></rcpt></response>"))
              return Verdict::InternalError;
            if (body.starts_with("<response><code>0</code>")) return Verdict::Paid;
            if (body.starts_with("<response><code>7</code>")) return Verdict::Duplicate;
            return Verdict::Other;
          },
          payOf, false, {}, Verdict::InternalError};
}

// The rows: every terminal protocol that books through the shared pay step.
const std::vector<Protocol>& Protocols() {
  static const std::vector<Protocol> rows = {
      Qiwi(),
      Kaspi(),
      SoapPerformTransaction(),
      UzumCreate(),
      KassiraNet(),
      Eleksnet(),
      YooKassaOld(),
      CKassa(),
      SberbankV3(),
      Rncb(),
      Cyberplat(),
      CommerzbankTajikistan(),
      CheckPayMember("QIWI V2", osmp::QiwiV2Push, "QIWIV2", "QIWIV2", "", "8", "2", "OK", "0"),
      CheckPayMember("MKB V2.1", osmp::MKBv21Push, "MKBv2.1", "MKBv2.1", "", "2", "2", "OK", "0"),
      CheckPayMember("universal QIWI", osmp::UniversalQiwiPush, "Universal qiwi", "shopA", "shopA:", "2", "2", "OK", "0",
                     "shopA"),
      CheckPayMember("FSG", osmp::FSGPush, "FSG", "FSG", "FSG:", "2", "2", "OK", "0"),
      CheckPayMember("ExpressPay", osmp::ExpressPayPush, "ExpressPay", "ExpressPay", "", "8", "300", "OK", "0"),
      CheckPayMember("Sberbank", osmp::SberbankPush, "SberbankV2", "SberbankV2", "", "1", "2", "payment successful", "0"),
      CheckPayMember("Sberbank V1B", osmp::SberbankV1Push, "SberbankV1B", "SberbankV1B", "SberbankV1B:", "1", "2",
                     "payment successful", "0"),
      CheckPayMember("Sberbank V4", osmp::SberbankV4Push, "SberbankV4", "SberbankV4", "", "300", "9",
                     "payment successful", "8"),
  };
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

  // Every row's settings with a fee of 0: what is paid is what is booked.
  void WithoutFees() { WithFee("0"); }
  // Every row's settings with the fee `fee`; none: each row's own.
  void WithFee(std::optional<std::string> fee) {
    std::vector<core::PaymentSystem> systems;
    for (const auto& p : Protocols()) {
      auto params = p.settings;
      if (fee) {
        std::erase_if(params, [](const auto& kv) { return kv.first == "Payment fees(Percent)"; });
        params.push_back({"Payment fees(Percent)", *fee});
      }
      systems.push_back(System(p.settingsName, params));
    }
    SetSystems(systems);
  }

  // `amount` as the row's pay request writes it.
  static std::string Sent(const Protocol& p, double amount) {
    return p.minorUnits ? std::to_string(common::money::ToHundredthsRounded(amount))
                        : common::money::FormatFixed2(amount);
  }

  // The amounts the core was asked to book, in order.
  std::vector<double> BookedAmounts() {
    std::vector<double> out;
    for (const auto& r : core_.requests()) {
      if (r.path == "/api/tariffing/payments")
        out.push_back(boost::json::parse(r.body).as_object().at("payment_incurrency").to_number<double>());
    }
    return out;
  }

  // Account and amount of the order, once booked (a Uzum order: created and accepted by the core).
  std::vector<std::vector<std::optional<std::string>>> BookedOrder(const Protocol& p, const std::string& txn) {
    return tdb().Query("SELECT personal_account_id, amount FROM payment_orders WHERE " + Where(p, txn) +
                       " AND (state = 1 OR extended_id = 'core_accepted')");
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
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    // A stand-in of its own per protocol: each silent request holds one of its handler threads.
    support::StandIn silent;
    silent.NeverAnswer();
    core::internal::SetCoreRestApi(silent.url() + "/api");
    EXPECT_VERDICT(Pay(p, "1300"), Verdict::InternalError);
    EXPECT_EQ(State(p, "1300"), "2");
    // The client gave up first; the stand-in may record the request a moment later.
    EXPECT_TRUE(silent.WaitForRequests(1, std::chrono::seconds(30)));
    EXPECT_EQ(silent.count(), 1u);
    silent.Stop();
  }
  core::internal::SetClientOptions({});
  core::internal::SetCoreRestApi(core_.url() + "/api");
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

// The duplicate test works, the insert fails: nothing is sent to the core, and no line tells of
// a payment being made.
TEST_F(BookingConformance, InsertRefused) {
  const auto paymentLines = [] {
    const std::string log = ReadLog();
    size_t n = 0;
    for (const std::string text : {"Making payment with transactionID", "Payment created with transactionID"})
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const size_t before = paymentLines();
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    EXPECT_VERDICT(WithInsertsRefused([&] { return Pay(p, "1500"); }), Verdict::InternalError);
  }
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(paymentLines(), before);
}

// A stored order of the same transaction that was never booked (refused, unknown outcome, no
// state, never sent): a repeat is answered with the internal error, never as paid nor as a
// duplicate ("already done"), and books nothing; so is one asking for another account or amount.
// Only the never-sent order's retry with its own account and amount may book it (see
// tests/faults), so that one is not sent here.
TEST_F(BookingConformance, RepeatOfAnUnbookedOrder) {
  AddCustomer(2, 1002, "bob");
  struct Standing {
    const char* state;
    const char* mark;
  };
  const Standing standings[] = {{"0", ""}, {"2", ""}, {"NULL", ""}, {"2", "core_not_sent"}};
  int n = 0;
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    for (const auto& st : standings) {
      SCOPED_TRACE(std::string("state ") + st.state + " " + st.mark);
      const std::string txn = std::to_string(1600 + n++);
      tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, "
                 "amount, iso_currency_code, state, extended_id) VALUES (1, '" + p.orderName + "', '" + p.txnPrefix +
                 txn + "', 1001, 97, 643, " + st.state + ", '" + st.mark + "')");
      const auto before = tdb().Query("SELECT personal_account_id, amount, state, extended_id FROM payment_orders WHERE " +
                                      Where(p, txn));
      const std::string hundred = p.minorUnits ? "10000" : "100", other = p.minorUnits ? "432100" : "4321";
      std::vector<std::pair<std::string, std::string>> repeats = {{other, "1001"}, {hundred, "1002"}};
      if (std::string(st.mark).empty()) repeats.push_back({hundred, "1001"});
      for (const auto& [amount, account] : repeats) {
        SCOPED_TRACE(amount + " to " + account);
        const Answer a = p.payOf(txn, amount, account);
        EXPECT_VERDICT(p.classify(a, txn), Verdict::InternalError) << a.body;
      }
      EXPECT_EQ(tdb().Query("SELECT personal_account_id, amount, state, extended_id FROM payment_orders WHERE " +
                            Where(p, txn)),
                before);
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

// The core's answer is lost after it may have booked (a 504 from a proxy, a connection dropped
// after the request) or its acceptance not stored (a 200 whose state write fails): the partner's
// retry never books again and the order is never closed as booked or refused. The retry of an
// unknown outcome gets the internal error; that of an acceptance this process saw, the answer of
// a booked payment, as the first request was told.
TEST_F(BookingConformance, UnknownOutcomeIsBookedExactlyOnce) {
  struct Case {
    const char* what;
    bool dropping = false;
    bool failStateWrite = false;
  };
  const std::vector<Case> cases = {{"504 from a proxy"}, {"dropped after the request", true},
                                   {"200, then the state write fails", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::DroppingUpstream dropping;
    if (c.dropping) core::internal::SetCoreRestApi(dropping.url() + "/api");
    core_.SetDefault(c.failStateWrite ? support::Reply::Json("{}") : support::Reply::Text("Gateway Timeout", 504));
    if (c.failStateWrite) {
      tdb().Exec("CREATE TRIGGER payment_orders_no_ok BEFORE UPDATE ON payment_orders FOR EACH ROW "
                 "BEGIN IF NEW.state = 1 OR NEW.extended_id = 'core_accepted' THEN "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; END");
    }
    for (const auto& p : Protocols()) {
      SCOPED_TRACE(p.name);
      const std::string txn = std::to_string(1900 + n++);
      const size_t before = c.dropping ? dropping.dropped().size() : core_.count();
      Pay(p, txn);
      for (int retry = 0; retry < 2; ++retry) {
        const Verdict v = Pay(p, txn);
        if (c.failStateWrite) {
          EXPECT_TRUE(v == Verdict::Duplicate || v == Verdict::Paid) << Name(v);
        } else {
          EXPECT_VERDICT(v, Verdict::InternalError);
        }
      }
      const size_t after = c.dropping ? dropping.dropped().size() : core_.count();
      EXPECT_EQ(after - before, 1u);
      EXPECT_EQ(State(p, txn), "2");
      EXPECT_EQ(Count(Where(p, txn)), "1");
    }
    tdb().Exec("DROP TRIGGER IF EXISTS payment_orders_no_ok");
    core::internal::SetCoreRestApi(core_.url() + "/api");
  }
}

// A request waits for its transaction's lock a bounded time, then gets the internal error and
// books nothing; the booking that held the lock is unaffected.
TEST_F(BookingConformance, LockWaitIsBounded) {
  const auto bound = osmp::lockWaitBound;
  const auto repeatBound = osmp::repeatWaitBound;
  osmp::lockWaitBound = std::chrono::milliseconds(100);
  osmp::repeatWaitBound = std::chrono::milliseconds(100);
  int n = 0;
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    support::StandIn silent;
    silent.NeverAnswer();
    core::internal::SetCoreRestApi(silent.url() + "/api");
    const std::string held = std::to_string(2000 + n++);
    std::thread first([&] { Pay(p, held); });
    ASSERT_TRUE(silent.WaitForRequests(1, std::chrono::seconds(30)));
    EXPECT_VERDICT(Pay(p, held), Verdict::InternalError);
    EXPECT_EQ(Count(Where(p, held)), "1");
    silent.Stop();  // the first booking's call fails: its outcome is unknown
    first.join();
    EXPECT_EQ(silent.count(), 1u);
    EXPECT_EQ(State(p, held), "2");
  }
  osmp::lockWaitBound = bound;
  osmp::repeatWaitBound = repeatBound;
  core::internal::SetCoreRestApi(core_.url() + "/api");
}

// A repeat that comes while its transaction's first request is still with the core waits for
// that request's end, past the bound a busy protocol is waited for, and is answered from it: the
// duplicate answer of the booked transaction, never the internal error; nothing is booked twice.
TEST_F(BookingConformance, ARepeatWaitsForItsFirstRequest) {
  const auto bound = osmp::lockWaitBound;
  osmp::lockWaitBound = std::chrono::milliseconds(100);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  size_t seen = 0;
  core_.SetHandler([&](web::ResponseWriter& w, web::Request&) {
    std::unique_lock lock(mu);
    if (seen++ == 0) cv.wait(lock, [&] { return release; });
    w.Write("{}");
  });
  auto releaseCore = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  int n = 0;
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    {
      std::lock_guard lock(mu);
      seen = 0;
      release = false;
    }
    const std::string txn = std::to_string(2400 + n++);
    const size_t calls = core_.count();
    Verdict firstVerdict = Verdict::Other;
    std::thread first([&] { firstVerdict = Pay(p, txn); });
    std::future<Verdict> repeat;
    if (core_.WaitForRequests(calls + 1, std::chrono::seconds(30))) {
      repeat = std::async(std::launch::async, [&] { return Pay(p, txn); });
      // Well past the protocol's lock bound, and still waiting.
      EXPECT_EQ(repeat.wait_for(std::chrono::milliseconds(1000)), std::future_status::timeout);
    } else {
      ADD_FAILURE() << "the first booking never reached the core";
    }
    releaseCore();
    first.join();
    EXPECT_VERDICT(firstVerdict, Verdict::Paid);
    if (repeat.valid()) {
      // The QIWI family words a repeat of a booked payment as its success.
      const Verdict v = repeat.get();
      EXPECT_TRUE(v == Verdict::Duplicate || v == Verdict::Paid) << Name(v);
    }
    EXPECT_EQ(core_.count(), calls + 1);
  }
  osmp::lockWaitBound = bound;
}

// A booking the core is slow to answer holds back its own transaction only: another transaction
// of the same protocol is booked while it is out.
TEST_F(BookingConformance, SlowBookingHoldsBackOnlyItsOwnTransaction) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  size_t seen = 0;
  core_.SetHandler([&](web::ResponseWriter& w, web::Request&) {
    std::unique_lock lock(mu);
    if (seen++ == 0) cv.wait(lock, [&] { return release; });
    w.Write("{}");
  });
  auto releaseSlow = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  int n = 0;
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    {
      std::lock_guard lock(mu);
      seen = 0;
      release = false;
    }
    const std::string slow = std::to_string(2200 + n++), other = std::to_string(2200 + n++);
    const size_t calls = core_.count();
    Verdict slowVerdict = Verdict::Other;
    std::thread first([&] { slowVerdict = Pay(p, slow); });
    if (core_.WaitForRequests(calls + 1, std::chrono::seconds(30))) {
      EXPECT_VERDICT(Pay(p, other), Verdict::Paid);
      EXPECT_EQ(State(p, slow), "2");  // still with the core
    } else {
      ADD_FAILURE() << "the first booking never reached the core";
    }
    releaseSlow();
    first.join();
    EXPECT_VERDICT(slowVerdict, Verdict::Paid);
    EXPECT_EQ(core_.count(), calls + 2);
  }
}

// The amount is rounded to hundredths once, from its decimal value, and that is what is stored,
// booked and echoed. One that rounds to 0, that lies above the ceiling, or that is not a whole
// number of hundredths where the protocol counts in them is refused with the protocol's own
// answer, and nothing is stored or sent.
TEST_F(BookingConformance, AmountsAreRoundedOnceAndAbsurdOnesRefused) {
  WithoutFees();
  struct Case {
    const char* units;  // as a protocol counting whole units writes it; nullptr: no such case
    const char* minor;  // as a protocol counting hundredths writes it; nullptr: no such case
    double booked;      // 0: refused
    // Where the protocol reads its hundredths in any decimal form (minorDecimal); none: `booked`.
    std::optional<double> bookedFromDecimal = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"1.005", nullptr, 1.01},  // the half is read from the decimal, not from the binary 1.00499...
      {"0.005", nullptr, 0.01},
      {"0.004", nullptr, 0},
      {"1e308", nullptr, 0},
      {"99999999999", "9999999999900", 0},
      {"1000000000", "100000000000", 1e9},  // the ceiling itself
      {"1000000000.01", "100000000001", 0},
      {nullptr, "1.5", 0},
      {nullptr, "1e5", 0, 1000},
      {nullptr, "9223372036854775808", 0},  // beyond 64 bits
  };
  int n = 0;
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    for (const auto& c : cases) {
      const char* amount = p.minorUnits ? c.minor : c.units;
      if (!amount) continue;
      SCOPED_TRACE(amount);
      const std::string txn = std::to_string(2400 + n++);
      const size_t sent = BookedAmounts().size();
      const Answer a = p.payOf(txn, amount, "1001");
      const double expected = p.minorDecimal && c.bookedFromDecimal ? *c.bookedFromDecimal : c.booked;
      if (expected == 0) {
        EXPECT_VERDICT(p.classify(a, txn), Verdict::BadAmount) << a.body;
        EXPECT_EQ(Count(Where(p, txn)), "0");
        EXPECT_EQ(BookedAmounts().size(), sent);
        continue;
      }
      const auto order = BookedOrder(p, txn);
      ASSERT_EQ(order.size(), 1u) << a.body;
      EXPECT_EQ(std::stod(order[0][1].value_or("0")), expected);
      const auto booked = BookedAmounts();
      ASSERT_EQ(booked.size(), sent + 1);
      EXPECT_EQ(booked.back(), expected);
      if (p.echo) {
        EXPECT_NE(a.body.find(p.echo(common::money::FormatFixed2(expected))), std::string::npos) << a.body;
      }
    }
  }
}

// A repeat of a booked payment that asks for another account or amount books nothing, leaves the
// order as it was, and is never answered as paid nor with its own amount (see differingRepeat).
TEST_F(BookingConformance, RepeatWithAnotherAccountOrAmountIsNeverPaid) {
  WithoutFees();
  AddCustomer(2, 1002, "bob");
  int n = 0;
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    const std::string txn = std::to_string(2600 + n++);
    ASSERT_STREQ(Name(Pay(p, txn)), Name(Verdict::Paid));
    const size_t sent = BookedAmounts().size();
    const std::string hundred = p.minorUnits ? "10000" : "100", other = p.minorUnits ? "432100" : "4321";
    const std::pair<std::string, std::string> repeats[] = {{other, "1001"}, {hundred, "1002"}, {other, "1002"}};
    for (const auto& [amount, account] : repeats) {
      SCOPED_TRACE(amount + " to " + account);
      const Answer a = p.payOf(txn, amount, account);
      EXPECT_VERDICT(p.classify(a, txn), p.differingRepeat) << a.body;
      EXPECT_EQ(a.body.find("4321"), std::string::npos) << a.body;
    }
    EXPECT_EQ(BookedAmounts().size(), sent);
    EXPECT_EQ(Count(Where(p, txn)), "1");
    const auto order = BookedOrder(p, txn);
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0][0].value_or("NULL"), "1001");
    EXPECT_EQ(order[0][1].value_or("NULL"), "100");
    // The same request again is still its duplicate.
    const Verdict same = Pay(p, txn);
    EXPECT_TRUE(same == Verdict::Duplicate || same == Verdict::Paid) << Name(same);
  }
}

// The fee changes between a payment and the partner's repeats. A repeat is judged by the sum the
// partner sent, never by what today's fee leaves of it: the identical retry of a payment that
// never reached the core books it once, with the amount stored when it was made, and another sum
// (even one that today's fee takes to the stored amount) books nothing; the identical repeat of a
// booked payment is its duplicate, told the sum as first sent.
TEST_F(BookingConformance, RepeatsAfterTheFeeChangedAreJudgedByThePartnersSum) {
  int n = 0;
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    WithFee(std::nullopt);
    const std::string booked = std::to_string(2700 + n++), notSent = std::to_string(2700 + n++);
    ASSERT_STREQ(Name(Pay(p, booked)), Name(Verdict::Paid));
    core::internal::SetCoreRestApi("http://127.0.0.1:1/api");
    EXPECT_VERDICT(Pay(p, notSent), Verdict::InternalError);
    core::internal::SetCoreRestApi(core_.url() + "/api");
    auto standing = [&] {
      return tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE " + Where(p, notSent))
          .value_or("none");
    };
    ASSERT_EQ(standing(), "2/core_not_sent");
    const double stored =
        std::stod(tdb().Scalar("SELECT amount FROM payment_orders WHERE " + Where(p, notSent)).value_or("0"));
    const size_t sent = BookedAmounts().size();

    WithFee("50");
    const Answer other = p.payOf(notSent, Sent(p, 2 * stored), "1001");
    EXPECT_VERDICT(p.classify(other, notSent), Verdict::InternalError) << other.body;
    EXPECT_EQ(BookedAmounts().size(), sent);
    EXPECT_EQ(standing(), "2/core_not_sent");

    const Answer retry = p.pay(notSent);
    EXPECT_VERDICT(p.classify(retry, notSent), Verdict::Paid) << retry.body;
    if (p.echo) EXPECT_NE(retry.body.find(p.echo("100.00")), std::string::npos) << retry.body;
    const Verdict again = Pay(p, notSent);
    EXPECT_TRUE(again == Verdict::Duplicate || again == Verdict::Paid) << Name(again);
    const auto order = BookedOrder(p, notSent);
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(std::stod(order[0][1].value_or("0")), stored);

    const Answer repeat = p.pay(booked);
    const Verdict v = p.classify(repeat, booked);
    EXPECT_TRUE(v == Verdict::Duplicate || v == Verdict::Paid) << repeat.body;
    // A duplicate answer that carries a sum is read with 100 by the row's classify.
    if (p.echo && v == Verdict::Paid) EXPECT_NE(repeat.body.find(p.echo("100.00")), std::string::npos) << repeat.body;

    const auto amounts = BookedAmounts();
    ASSERT_EQ(amounts.size(), sent + 1);
    EXPECT_EQ(amounts.back(), stored);
  }
}

// At a fee of 60 %, 100.00 and 100.01 both leave 40.00. A repeat with 100.01 of a payment booked
// at 100.00 asks for another sum: it books nothing and is never answered as that payment's
// duplicate with its own sum (see differingRepeat); the identical repeat is told 100.00.
TEST_F(BookingConformance, RepeatWithASumOneHundredthAwayIsADifferingRepeat) {
  WithFee("60");
  int n = 0;
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    const std::string txn = std::to_string(2800 + n++);
    ASSERT_STREQ(Name(Pay(p, txn)), Name(Verdict::Paid));
    const size_t sent = BookedAmounts().size();
    const std::string near = p.minorUnits ? "10001" : "100.01";
    const Answer a = p.payOf(txn, near, "1001");
    EXPECT_VERDICT(p.classify(a, txn), p.differingRepeat) << a.body;
    EXPECT_EQ(a.body.find(near), std::string::npos) << a.body;
    const Answer same = p.pay(txn);
    const Verdict sv = p.classify(same, txn);
    EXPECT_TRUE(sv == Verdict::Duplicate || sv == Verdict::Paid) << same.body;
    if (p.echo && sv == Verdict::Paid) EXPECT_NE(same.body.find(p.echo("100.00")), std::string::npos) << same.body;
    EXPECT_EQ(BookedAmounts().size(), sent);
  }
}

// An id longer than its column is refused before anything is stored or sent.
TEST_F(BookingConformance, OverLongIdIsRefusedBeforeAnyInsert) {
  for (const auto& p : Protocols()) {
    SCOPED_TRACE(p.name);
    const Verdict v = Pay(p, std::string(300, '1'));
    EXPECT_TRUE(v == Verdict::InternalError || v == Verdict::Other) << Name(v);
  }
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(Count(), "0");
}

// "abc", "ABC" and "abc " are three payments, not one payment and two duplicates.
TEST_F(BookingConformance, TransactionIdsDifferingInCaseOrTrailingSpaceAreThreePayments) {
  const Protocol p = Qiwi();
  for (const char* txn : {"abc", "ABC", "abc%20"}) {
    SCOPED_TRACE(txn);
    const Answer a = p.pay(txn);
    EXPECT_NE(a.body.find("<result>0</result><comment>OK</comment>"), std::string::npos) << a.body;
  }
  EXPECT_EQ(core_.count(), 3u);
  EXPECT_EQ(Count("payment_system_name = 'qiwi_push' AND state = 1"), "3");
}

// A stop lets the booking in flight finish and store its outcome; no new booking starts.
TEST_F(BookingConformance, StopLetsTheBookingInFlightFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  core_.SetHandler([&](web::ResponseWriter& w, web::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    w.Write("{}");
  });
  const Protocol p = Qiwi();
  std::thread booking([&] { Pay(p, "2100"); });
  ASSERT_TRUE(core_.WaitForRequests(1, std::chrono::seconds(30)));
  auto drained = std::async(std::launch::async, [] { return common::bookingDrain().Close(std::chrono::seconds(60)); });
  // The stop has begun only once the drain is closed; the other payment comes after that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!common::bookingDrain().Closed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(common::bookingDrain().Closed());
  // While the booking is out, the stop waits for it; a new payment (of another protocol, whose
  // lock is free) is not taken.
  const Protocol other = Kaspi();
  EXPECT_VERDICT(Pay(other, "2101"), Verdict::InternalError);
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(drained.get());
  booking.join();
  common::bookingDrain().Reopen();
  EXPECT_EQ(State(p, "2100"), "1");
  EXPECT_EQ(Count(Where(other, "2101")), "0");
  EXPECT_EQ(core_.count(), 1u);
}

}  // namespace
