// The amount an order books is the order's own, whichever path books it: a customer's card
// payment of a bank that is asked about it is booked less its payment system's fee, a recurrent
// charge as the bank charged the card, and a payment a bank notifies or BankOfMaldives confirms
// in full.
#include <gtest/gtest.h>

#include <functional>

#include "acquirers/fixture.h"
#include "common/crypto.h"
#include "common/json.h"
#include "payments/acquirers/bankofmaldives.h"
#include "payments/acquirers/robokassa.h"

namespace {

using namespace acqtest;
using support::Reply;

// Settings ids of the two systems this test adds to the fixture's banks.
constexpr int64_t kBomID = 21, kRoboID = 22;

class OneAmountTest : public AcqTest {
 protected:
  void SetUp() override {
    AcqTest::SetUp();
    if (HasFatalFailure()) return;
    paymentsystems::bankOfMaldivesTestHost = bank_.url();
    paymentsystems::bankOfMaldivesProductionHost = bank_.url() + "/production";
    // Every system takes 3 %, also those whose payments are booked in full.
    SetSystems({System("Sberbank", SberParams()), System("Tinkoff", TinkoffParams(), kTinkoffID),
                System("BankOfMaldives", With(Common(), {{"API Key", "key-1"}}), kBomID),
                System("Robokassa", With(Common(), {{"Login", "shop"}, {"Password init payment", "pass1"},
                                                    {"Password check payment", "pass2"}}),
                       kRoboID)});
    // The two bindings give account 42 a Tinkoff binding under 9001 and account 43 a Sberbank
    // binding under bind-1.
    AddBinding(10, 42, 500, 200, "9001", "Tinkoff", kTinkoffID);
    AddBinding(10, 43, 500, 200, "bind-1", "Sberbank");
    // The core answers every request with {} by default. A booking therefore fails only where a
    // case queues a refusal first.
    core_.SetDefault(Reply::Json("{}"));
  }

  // What the core was sent to book, every try.
  std::vector<double> Booked() {
    std::vector<double> out;
    for (const auto& rec : core_.requests())
      if (rec.path == "/api/tariffing/payments")
        out.push_back(common::json::Parse(rec.body)->at("payment_incurrency").to_number<double>());
    return out;
  }

  // The highest order id, or 0 while the table is empty.
  int64_t LastOrder() { return std::stoll(tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("0")); }

  // ---- The ways an order comes to be

  // Tinkoff charges the account's card; `charge` is the bank's answer to the charge.
  int64_t TinkoffCharge(Reply charge) {
    // The bank answers in the order queued: first the Init, then `charge` for the charge request
    // that follows it.
    bank_.Enqueue(Reply::Json(R"({"Success":true,"PaymentId":"700"})"));
    bank_.Enqueue(std::move(charge));
    paymentsystems::TinkoffRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Tinkoff"));
    return LastOrder();
  }
  int64_t SberbankCharge() {
    // The register answer comes first, then the binding payment's answer with errorCode 0.
    bank_.Enqueue(Reply::Json(Registered("rec-1")));
    bank_.Enqueue(Reply::Json(R"({"errorCode":0})"));
    EXPECT_TRUE(paymentsystems::SberbankRecurrent(*lookup_->SelectCustomerRecurrentPayment(43, "Sberbank")));
    return LastOrder();
  }
  int64_t CardPayment(const std::string& system, bool binding = false) {
    bank_.Enqueue(Reply::Json(system == "Tinkoff" ? R"({"Success":true,"PaymentId":"700","PaymentURL":"https://t/"})"
                                                  : Registered("rec-1")));
    // Each card payment is 500 on account 42. `binding` is passed as Pay's recurrent flag.
    EXPECT_EQ(Pay(system, 500, 42, binding).Status(), 200);
    return LastOrder();
  }

  // ---- The paths that book it

  void Checker(const std::string& bankSays) {
    bank_.Enqueue(Reply::Json(bankSays));
    // The status answer queued above is what the checker gets from the bank.
    ASSERT_TRUE(payments::internal::checkerPass(48));
  }
  void TinkoffReturn(int64_t order) {
    bank_.Enqueue(Reply::Json(R"({"Status":"CONFIRMED"})"));
    // The order id goes in as OrderId, as the bank's return address would carry it.
    web::Request r("GET", "/customer_api/callbacks/tinkoff?OrderId=" + std::to_string(order), {}, "", "127.0.0.1:4");
    web::ResponseWriter w;
    callbacks::Tinkoff(w, r);
  }
  void TinkoffNotification() {
    // OrderId tk-1 names order 1. The table is truncated before each case, and a truncated table
    // numbers its rows from 1 again.
    std::string body = R"({"TerminalKey":"TestTerminal","OrderId":"tk-1","Success":true,"Status":"CONFIRMED",)"
                       R"("PaymentId":700,"ErrorCode":"0","Amount":50000)";
    auto fields = paymentsystems::tinkoffTokenFields(body + "}");
    body += ",\"Token\":\"" + paymentsystems::tinkoffToken(*fields, "pw-1") + "\"}";
    // This CONFIRMED answer is queued for any state request the handler makes to the bank.
    bank_.Enqueue(Reply::Json(R"({"Status":"CONFIRMED"})"));
    web::Request r("POST", "/customer_api/callbacks/tinkoff_notification", {}, body, "127.0.0.1:4");
    web::ResponseWriter w;
    callbacks::TinkoffNotification(w, r);
  }
  void SberbankReturn() {
    bank_.Enqueue(Reply::Json(Status(2)));
    // rec-1 is the bank's id for the order, as the register answer queued for the charge or card
    // payment gave it.
    web::Request r("GET", "/customer_api/callbacks/checkpayment?orderId=rec-1", {}, "", "127.0.0.1:4");
    web::ResponseWriter w;
    payments::CheckPaymentImmediately(w, r);
  }
};

TEST_F(OneAmountTest, EveryPathOfAnOrderBooksTheAmountOfItsKind) {
  const std::string tkPaid = R"({"Status":"CONFIRMED"})", sbPaid = Status(2);
  const Reply confirmed = Reply::Json(R"({"Success":true,"Status":"CONFIRMED"})");
  // A 400 answer from the core, queued ahead of the default so that only the next booking is
  // refused.
  const Reply refusal = Reply::Json(R"({"error":"account locked"})", 400);
  struct Case {
    const char* what;
    std::function<void()> run;
    double booked;  // every try of the order
  };
  const std::vector<Case> cases = {
      // A recurrent charge: what the bank charged the card.
      {"Tinkoff charge, booked by its own step", [&] { TinkoffCharge(confirmed); }, 500},
      {"Tinkoff charge, its booking refused, then the checker",
       [&] {
         // The refused booking and the checker's retry both reach the core, and both must book
         // 500.
         core_.Enqueue(refusal);
         TinkoffCharge(confirmed);
         Checker(tkPaid);
       },
       500},
      {"Tinkoff charge, its answer lost, then the checker",
       [&] {
         // An HTML 500 stands for a charge answer that was lost. The order stays open until
         // another path books it.
         TinkoffCharge(Reply::Html500());
         Checker(tkPaid);
       },
       500},
      {"Tinkoff charge, its answer lost, the notification first",
       [&] {
         TinkoffCharge(Reply::Html500());
         TinkoffNotification();
       },
       500},
      {"Tinkoff charge, its answer lost, then its return address",
       [&] { TinkoffReturn(TinkoffCharge(Reply::Html500())); }, 500},
      {"Sberbank charge, by the checker",
       [&] {
         SberbankCharge();
         Checker(sbPaid);
       },
       500},
      {"Sberbank charge, by the return", [&] {
         SberbankCharge();
         SberbankReturn();
       },
       500},
      // A customer's card payment: less the fee.
      {"Tinkoff card payment, by the checker",
       [&] {
         CardPayment("Tinkoff");
         // 485 is the 500 paid less the 3 % fee that Common sets: 500 × 0.03 = 15.
         Checker(tkPaid);
       },
       485},
      {"Tinkoff card payment, by the return", [&] { TinkoffReturn(CardPayment("Tinkoff")); }, 485},
      {"Tinkoff card payment, the notification first",
       [&] {
         CardPayment("Tinkoff");
         TinkoffNotification();
       },
       485},
      {"Tinkoff card payment binding the card, booking refused, then the checker",
       [&] {
         // The first checker run meets the refused booking and the second run books again. Every
         // try must book 485.
         CardPayment("Tinkoff", /*binding=*/true);
         core_.Enqueue(refusal);
         Checker(tkPaid);
         Checker(tkPaid);
       },
       485},
      {"Sberbank card payment, by the checker",
       [&] {
         CardPayment("Sberbank");
         Checker(sbPaid);
       },
       485},
      {"Sberbank card payment, by the return", [&] {
         CardPayment("Sberbank");
         SberbankReturn();
       },
       485},
      {"Tinkoff order stored by an earlier version, by the checker",
       [&] {
         // An order stored with its service id in the "Tinkoff:700" form is still booked less the
         // fee.
         AddOrder(42, 500, "Tinkoff:700", 2, "Tinkoff", 60, kTinkoffID);
         Checker(tkPaid);
       },
       485},
      // Confirmed or notified by the bank: in full.
      {"BankOfMaldives, by the checker",
       [&] {
         AddOrder(42, 500, "T-1", 2, "BankOfMaldives", 60, kBomID);
         // A history whose state is CONFIRMED is what makes the checker book the order.
         Checker(R"({"id":"T-1","history":[{"state":"CONFIRMED","updatedDate":"2026-01-05T10:00:00.000Z"}]})");
       },
       500},
      {"Robokassa, by its notification",
       [&] {
         const std::string id = std::to_string(AddOrder(42, 500, "", 2, "robokassa", 60, kRoboID));
         // The signature is the MD5 of sum, order id and the check password joined by colons, the
         // form the notification handler verifies against pass2.
         web::Request r("GET",
                        "/customer_api/callbacks/robokassa?OutSum=500.00&InvId=" + id + "&SignatureValue=" +
                            common::crypto::Md5Hex("500.00:" + id + ":pass2"),
                        {}, "", "127.0.0.1:4");
         web::ResponseWriter w;
         callbacks::Robokassa(w, r);
       },
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no orders, so LastOrder and the one-row checks below see only that
    // case's order.
    tdb().Truncate({"payment_orders"});
    // The binding keys go back to those set in SetUp, 9001 for account 42 and bind-1 for 43, so
    // every case starts from the same bindings.
    tdb().Exec("UPDATE customer_recurrent_payments SET service_key = IF(account_id = 42, '9001', 'bind-1')");
    bank_.ClearRequests();
    core_.ClearRequests();
    c.run();
    const auto booked = Booked();
    // Every path has to book at least once. An empty list would let the amount checks below pass
    // for nothing.
    ASSERT_FALSE(booked.empty());
    for (double amount : booked) EXPECT_EQ(amount, c.booked);
    // "1" holds only when there is one order and its state is 1. A second order, or one left
    // unbooked, changes the string.
    EXPECT_EQ(tdb().Scalar("SELECT GROUP_CONCAT(state) FROM payment_orders"), "1");
    // The order names what the core holds.
    EXPECT_EQ(std::stod(tdb().Scalar("SELECT booking_amount FROM payment_orders").value_or("0")), c.booked);
  }
}

}  // namespace
