// Two orders of one transaction. A stalled insert and the partner's retry inside the stall must
// not leave them (the stall ends as a refusal); and where two orders hold one transaction all the
// same, no status, repeat or cancel acts on one of them: the protocol's error, every order id in
// the log with "settle by hand", nothing withdrawn, nothing reversed. Only when every order is
// still never sent does a retry book the lowest, once, and withdraw the others.
#include <gtest/gtest.h>

#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "db/mysqldb/mysqldb.h"
#include "payments/terminals/handlers.h"
#include "support/process.h"
#include "terminals/booking_rows.h"
#include "terminals/fixture.h"
#include "terminals/gateway_requests.h"
#include "terminals/test_log.h"

namespace {

using namespace osmptest;
using namespace std::chrono_literals;

bool Has(const Answer& a, const std::string& part) { return a.body.find(part) != std::string::npos; }

// A protocol with a status and a cancel: its requests for one transaction of 100.00 to 1001, and
// how its answers read.
struct Row {
  const char* name = "";
  support::SystemParams settings;
  std::string settingsName, orderName, txnPrefix;
  std::function<Answer(const std::string&)> pay, status, cancel;
  std::function<bool(const Answer&)> statusPaid;  // the status of a payment the core holds
  std::function<bool(const Answer&)> cancelled;   // any success answer of the cancel
};

std::vector<Row> Rows() {
  const support::SystemParams fees = {{"Authorization type", "Account ID"},
                                      {"Internal currency ID", "643"},
                                      {"Payment method ID", "11"},
                                      {"Turn on inet after payment(1,0)", "1"}};
  auto with = [&](support::SystemParams more) {
    auto all = fees;
    for (auto& p : more) all.push_back(std::move(p));
    return all;
  };

  auto ckassa = [](const std::string& params) {
    return Call(osmp::CKassaPush, Post("/customer_api/callbacks/osmp/ckassa", CKassaBody(params)));
  };
  auto cyberplat = [](const std::string& query) {
    return Call(osmp::CyberplatPush, Get("/customer_api/callbacks/osmp/cyberplat?" + query));
  };
  auto soap = [](const std::string& operation, const std::string& inner) {
    const std::string body = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:" + operation +
                             "><password>s3cret</password><username>merchant</username>" + inner + "</uws:" +
                             operation + "></soapenv:Body></soapenv:Envelope>";
    return Call(osmp::PaymePush, web::Request("POST", "/customer_api/callbacks/osmp/payme", {}, body, "127.0.0.1:40000"));
  };

  return {
      {"CKassa", with({{"Password", "ckpass"}, {"Payment fees(Percent)", "0"}}), "CKassa", "CKassa", "CKassa:",
       [=](const std::string& t) {
         return ckassa("<act>2</act><account>1001</account><pay_amount>10000</pay_amount><pay_id>" + t + "</pay_id>");
       },
       [=](const std::string& t) { return ckassa("<act>4</act><pay_id>" + t + "</pay_id>"); },
       [=](const std::string& t) { return ckassa("<act>8</act><pay_id>" + t + "</pay_id>"); },
       [](const Answer& a) { return Has(a, "<err_code>0</err_code><err_text>Success payment</err_text>"); },
       [](const Answer& a) { return Has(a, "<err_code>0</err_code>"); }},
      {"Cyberplat", with({{"Payment fees(Percent)", "0"}}), "Cyberplat", "Cyberplat", "Cyberplat:",
       [=](const std::string& t) { return cyberplat("action=payment&receipt=" + t + "&amount=100&number=1001"); },
       [=](const std::string& t) { return cyberplat("action=status&receipt=" + t); },
       [=](const std::string& t) { return cyberplat("action=cancel&receipt=" + t); },
       [](const Answer& a) { return Has(a, "<code>10</code>"); },
       [](const Answer& a) { return Has(a, "<code>0</code>"); }},
      {"merchant SOAP", with({{"Login", "merchant"}, {"Password", "s3cret"}}), "Payme", "Payme", "Payme:",
       [](const std::string& t) { return SoapPay(t, "10000", "1001"); },
       [=](const std::string& t) { return soap("CheckTransactionArguments", "<transactionId>" + t + "</transactionId>"); },
       [=](const std::string& t) { return soap("CancelTransactionArguments", "<transactionId>" + t + "</transactionId>"); },
       [](const Answer& a) {
         return Has(a, "<transactionState>1</transactionState>") &&
                Has(a, "<transactionStateErrorMsg>Success</transactionStateErrorMsg>");
       },
       [](const Answer& a) { return Has(a, "<status>0</status>"); }},
      {"Uzum", with({{"Login", "uzum"}, {"Password", "pa:ss"}, {"Payment fees(Percent)", "0"}}), "UzumBankUZ",
       "UzumBankUZ", "UzumBankUZ:", [](const std::string& t) { return UzumPay(t, "10000", "1001"); },
       [](const std::string& t) {
         return UzumCall("status", R"({"serviceId":5,"timestamp":1,"transId":")" + t + R"("})");
       },
       [](const std::string& t) {
         return UzumCall("reverse", R"({"serviceId":5,"timestamp":1,"transId":")" + t + R"("})");
       },
       [](const Answer& a) { return a.status == 200 && Has(a, R"("status":"CREATED")"); },
       [](const Answer& a) { return a.status == 200; }},
  };
}

class Twins : public OsmpTest {
 protected:
  void SetUp() override {
    LogPath();
    // The portal's sessions give up on an answer after 3 s; the test's own do not.
    mysqldb::SessionTimeouts quick;
    quick.read = 3;
    mysqldb::SetSessionTimeouts(quick);
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(1, 1001, "alice");
    core_.SetDefault(support::Reply::Json("{}"));
  }
  void TearDown() override {
    OsmpTest::TearDown();
    mysqldb::SetSessionTimeouts({});
  }

  void Use(const Row& r) { SetSystems({System(r.settingsName, r.settings)}); }

  // Bookings (positive) and reversals (negative) the core got.
  size_t CoreCalls(bool reversals) {
    size_t n = 0;
    for (const auto& r : core_.requests())
      n += r.path == "/api/tariffing/payments" && (r.body.find("\"payment_incurrency\":-") != std::string::npos) == reversals;
    return n;
  }

  std::string Order(const Row& r, const std::string& txn, const std::string& state, const std::string& ext,
                    const std::string& partnerSum = "10000") {
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, transaction_time, "
               "personal_account_id, amount, iso_currency_code, state, extended_id, payment_system_amount) VALUES "
               "(1, '" + r.orderName + "', '" + r.txnPrefix + txn + "', 1709276400000000000, 1001, 100, 643, " +
               state + ", '" + ext + "', " + partnerSum + ")");
    return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("?");
  }

  std::string Standings(const Row& r, const std::string& txn) {
    std::string out;
    for (const auto& row : tdb().Query("SELECT state, extended_id FROM payment_orders WHERE transaction_id = '" +
                                       r.txnPrefix + txn + "' ORDER BY id"))
      out += row[0].value_or("NULL") + "/" + row[1].value_or("NULL") + " ";
    return out;
  }

  std::string Waiting() {
    return tdb()
        .Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + tdb().Config().Name +
                "' AND INFO LIKE 'INSERT INTO payment_orders%'")
        .value_or("?");
  }
};

// A billing session holds the order table's gaps while the partner pays and retries at once;
// the hold ends and the partner retries once more, repeats, asks the status and cancels. The
// payment is booked once, its status is paid, and the cancel takes the money back (never a
// cancel answered as done with a booked twin left behind).
TEST_F(Twins, StalledInsertAndRetryInsideTheStallLeaveOneBookedOrder) {
  for (const Row& r : Rows()) {
    SCOPED_TRACE(r.name);
    Use(r);
    const std::string txn = std::string("stall-") + r.name[0] + r.name[1];
    const size_t bookedBefore = CoreCalls(false), reversedBefore = CoreCalls(true);

    auto holder = tdb().HoldOrderRows("TRUE");
    r.pay(txn);
    std::atomic<bool> retried{false};
    std::thread retry([&] {
      r.pay(txn);
      retried = true;
    });
    // The retry is answered, or its insert waits behind the hold like the first one's.
    EXPECT_TRUE(support::WaitUntil([&] { return retried || Waiting() == "2"; }, 20s));
    *holder << "COMMIT";
    retry.join();
    holder.reset();
    ASSERT_TRUE(support::WaitUntil([&] { return Waiting() == "0"; }, 20s));

    r.pay(txn);  // the partner retries until it has its answer
    r.pay(txn);  // and once more: a repeat
    EXPECT_EQ(CoreCalls(false) - bookedBefore, 1u) << Standings(r, txn);
    const Answer status = r.status(txn);
    EXPECT_TRUE(r.statusPaid(status)) << status.body << "\n" << Standings(r, txn);
    // One booked order: the cancel takes its money back, once.
    const Answer cancel = r.cancel(txn);
    EXPECT_TRUE(r.cancelled(cancel)) << cancel.body;
    EXPECT_EQ(CoreCalls(true) - reversedBefore, 1u) << cancel.body << "\n" << Standings(r, txn);
    EXPECT_EQ(CoreCalls(false) - bookedBefore, 1u);
  }
}

// Two orders hold one transaction: the lower never sent, the other booked (or both booked). No
// step acts on one of them: no status of one twin, no repeat booked, no cancel answered as done,
// no row moved; the log names both with "settle by hand".
TEST_F(Twins, NoStepActsOnOneOfTwoOrdersOfATransaction) {
  for (const Row& r : Rows()) {
    for (const char* first : {"core_not_sent", ""}) {
      SCOPED_TRACE(std::string(r.name) + ", first order's mark: " + first);
      Use(r);
      const std::string txn = std::string("twin-") + r.name[0] + r.name[1] + (*first ? "n" : "b");
      const std::string a = Order(r, txn, *first ? "2" : "1", first);
      const std::string b = Order(r, txn, "1", r.orderName == "UzumBankUZ" ? "core_accepted" : "");
      const std::string before = Standings(r, txn);
      const size_t calls = core_.count();

      const Answer status = r.status(txn);
      EXPECT_FALSE(r.statusPaid(status)) << status.body;
      r.pay(txn);
      const Answer cancel = r.cancel(txn);
      EXPECT_FALSE(r.cancelled(cancel)) << cancel.body;
      EXPECT_EQ(Standings(r, txn), before);
      EXPECT_EQ(core_.count(), calls);
      const std::string log = ReadLog();
      EXPECT_NE(log.find("2 orders hold transaction id \\\"" + r.txnPrefix + txn + "\\\" of \\\"" + r.orderName +
                         "\\\" (order ids: " + a + ", " + b + "), none acted on, settle by hand"),
                std::string::npos)
          << log;
    }
  }
}

// Kaspi: the pay and its retry both lost their inserts' answers, and both orders were stored,
// never sent. The next retry books the lower once and withdraws the other; later retries are
// repeats. Where one of them lacks the never-sent mark (its booking may have reached the core),
// nothing is booked and nothing withdrawn.
TEST_F(Twins, RetryBooksOneOfNeverSentTwinsAndWithdrawsTheOther) {
  Row kaspi;
  kaspi.settings = Kaspi().settings;
  kaspi.settingsName = kaspi.orderName = "KaspiBank";
  Use(kaspi);
  const Protocol p = Kaspi();

  const std::string a = Order(kaspi, "900", "2", "core_not_sent", "10000");
  const std::string b = Order(kaspi, "900", "2", "core_not_sent", "10000");
  EXPECT_STREQ(Name(p.classify(p.pay("900"), "900")), Name(Verdict::Paid));
  EXPECT_EQ(CoreCalls(false), 1u);
  EXPECT_EQ(Standings(kaspi, "900"), "1/ 3/twin_withdrawn ");
  EXPECT_NE(ReadLog().find("Payment order " + b + " withdrawn (twin_withdrawn) as the twin of order " + a),
            std::string::npos);
  EXPECT_STREQ(Name(p.classify(p.pay("900"), "900")), Name(Verdict::Duplicate));
  EXPECT_EQ(CoreCalls(false), 1u);

  Order(kaspi, "901", "2", "core_not_sent", "10000");
  Order(kaspi, "901", "2", "", "10000");
  EXPECT_STREQ(Name(p.classify(p.pay("901"), "901")), Name(Verdict::InternalError));
  EXPECT_EQ(CoreCalls(false), 1u);
  EXPECT_EQ(Standings(kaspi, "901"), "2/core_not_sent 2/ ");
}

}  // namespace
