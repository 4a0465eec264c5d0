/*
 * Configures an AcqTest with six payment systems and a bank_ handler that gives a paid answer on
 * each status path it knows, then lists every settling path as a Settling row. A row pairs a
 * factory that inserts an open order of 100 with a call that sends what that path expects. It also
 * holds an optional check of the answer and whether the call books. SetUp has to run before any
 * row is called: it points the RFI and Paystack hosts at bank_ and stores the keys the rows sign
 * with. Row packs state, transaction id and extended id into one string, so a caller can compare
 * what a call changed.
 */
#pragma once
// Every path that decides an online order's state under its lock, as one table: the banks'
// notifications and return calls, the customer's return and the pending-order checker. Each row
// makes an open order of 100 that its call would settle, and the stand-in bank says "paid"
// whenever it is asked.
#include <functional>
#include <string>
#include <vector>

#include "acquirers/fixture.h"
#include "common/crypto.h"
#include "payments/acquirers/gazprombank.h"
#include "payments/acquirers/intellectmoney.h"
#include "payments/acquirers/paystack.h"
#include "payments/acquirers/rfi.h"

namespace acqtest {

// Ids of the settings rows created in SetUp; each order made by a row refers to its system through
// one of these.
inline constexpr int64_t kRfiID = 21, kPaystackID = 22, kImID = 23, kGpbID = 24;

class SettlingTest : public AcqTest {
 protected:
  struct Settling {
    std::string name;
    std::function<int64_t()> order;  // makes the open order, returns its id
    // Sends the call about order `id`; the answer is handed back (empty for the checker).
    std::function<web::ResponseWriter(int64_t id)> call;
    // Whether the answer tells the partner the payment is settled (it will not ask again);
    // empty when the partner's protocol has no such answer.
    std::function<bool(const web::ResponseWriter&)> settledAnswer;
    // Gazprombank's payment-avail row sets this to false, so only that row is expected to record a
    // transaction id without booking.
    bool books = true;  // false: the call only records the bank's transaction id
  };

  void SetUp() override {
    AcqTest::SetUp();
    // A fatal failure in the base SetUp leaves nothing to configure, so the rest is skipped.
    if (HasFatalFailure()) return;
    paymentsystems::rfiHost = bank_.url();
    paymentsystems::paystackHost = bank_.url();
    // Settings shared by the four systems added here; each gets its own key or allowed-IP range on
    // top through With.
    const Params booking = {{"Internal currency ID", "643"}, {"Payment fees(Percent)", "0"},
                            {"Payment method ID", "12"}, {"Turn on inet after payment(1,0)", "1"}};
    SetSystems({System("Sberbank", SberParams()), System("Tinkoff", TinkoffParams(), kTinkoffID),
                System("RFI", With(booking, {{"Api-Key", "api"}}), kRfiID),
                System("Paystack", With(booking, {{"Secret Key", "sk_test_1"}}), kPaystackID),
                System("IntellectMoney", With(booking, {{"Allowed IPs", "198.51.100.0/24"}}), kImID),
                System("Gazprombank", With(booking, {{"Merchant code", "M1"}, {"Allowed IPs", "198.51.100.0/24"}}),
                       kGpbID)});
    // core_ answers "{}" to any request that is not queued otherwise, so each booking a row makes
    // gets a successful empty answer.
    core_.SetDefault(support::Reply::Json("{}"));
    // Paid, whoever asks about whichever order.
    bank_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
      const std::string path = r.Path();
      if (path == kStatus) return w.Write(Status(2));
      if (path == "/v2/GetState") return w.Write(R"({"Success":true,"Status":"CONFIRMED"})");
      // Paystack verify reports amount 10000, which is the order of 100 in hundredths, so the
      // amounts match.
      if (path.starts_with("/transaction/verify/"))
        return w.Write(R"({"status":true,"message":"ok","data":{"status":"success","amount":10000}})");
      if (path == "/alba/details") {
        // The tid "rfi-<order id>" names its own order.
        const std::string order = r.QueryValue("tid").substr(4);
        return w.Write(R"({"transaction_status":"success","order_id":")" + order + R"(","cost":"100.00"})");
      }
      // Any path not listed gets 404, so a row whose call asks somewhere unexpected sees a failed
      // bank answer instead of "paid".
      w.WriteHeader(404);
    });
  }

  static web::ResponseWriter Send(void (*handler)(web::ResponseWriter&, web::Request&), const std::string& method,
                                  const std::string& target, const std::string& body = "",
                                  const std::string& peer = "198.51.100.7:4000", web::Headers headers = {}) {
    web::Request r(method, target, headers, body, peer);
    web::ResponseWriter w;
    handler(w, r);
    return w;
  }

  // Builds the body without its closing brace and computes token fields from the closed body. It
  // then appends the token signed with the terminal's password "pw-1" and closes the object. The
  // notice names the payment only by PaymentId; the row's order holds "Tinkoff:802" to match 802.
  static std::string TinkoffNotice(int64_t paymentId) {
    const std::string body = R"({"TerminalKey":"TestTerminal","OrderId":"tk-1","Success":true,"Status":"CONFIRMED",)"
                             R"("PaymentId":)" + std::to_string(paymentId) + R"(,"Amount":10000)";
    auto fields = paymentsystems::tinkoffTokenFields(body + "}");
    return body + R"(,"Token":")" + paymentsystems::tinkoffToken(*fields, "pw-1") + "\"}";
  }

  // The order factories capture this by reference to reach AddOrder, so the table must not outlive
  // the fixture. The calls capture nothing and use the static Send.
  std::vector<Settling> Table() {
    // IntellectMoney's settled answer is status 200 with the exact body "OK".
    auto answeredOK = [](const web::ResponseWriter& w) { return w.Status() == 200 && w.Body() == "OK"; };
    // Gazprombank's settled answer is an XML body containing code 1.
    auto codeOne = [](const web::ResponseWriter& w) { return w.Body().find("<code>1</code>") != std::string::npos; };
    return {
        {"pending-order checker", [&] { return AddOrder(42, 100, "chk-1"); },
         [](int64_t) {
           // One pass of the pending-order checker over the order made above; it answers no HTTP
           // request, so an empty writer is returned.
           payments::internal::checkerPass(48);
           return web::ResponseWriter();
         },
         {}},
        {"immediate check", [&] { return AddOrder(42, 100, "imm-1"); },
         [](int64_t) {
           // The check names the order by its transaction id "imm-1", not by its numeric id.
           return Send(payments::CheckPaymentImmediately, "GET", "/customer_api/callbacks/checkpayment?orderId=imm-1");
         },
         {}},
        {"Tinkoff return", [&] { return AddOrder(42, 100, "Tinkoff:801", 2, "Tinkoff", 60, kTinkoffID); },
         [](int64_t id) {
           return Send(callbacks::Tinkoff, "GET", "/customer_api/callbacks/tinkoff?OrderId=" + std::to_string(id));
         },
         {}},
        {"Tinkoff notification", [&] { return AddOrder(42, 100, "Tinkoff:802", 2, "Tinkoff", 60, kTinkoffID); },
         [](int64_t) {
           return Send(callbacks::TinkoffNotification, "POST", "/customer_api/callbacks/tinkoff_notification",
                       TinkoffNotice(802));
         },
         {}},
        {"Paystack webhook", [&] { return AddOrder(42, 100, "Paystack:ISP-9", 2, "Paystack", 60, kPaystackID); },
         [](int64_t) {
           const std::string body = R"({"event":"charge.success","data":{"id":1,"amount":10000,"reference":"ISP-9"}})";
           web::Headers h;
           // The signature is the HMAC-SHA512 hex of the exact body with the Paystack secret key
           // set in SetUp, so the body must not change after signing.
           h.Add("X-Paystack-Signature", common::crypto::HmacSha512Hex("sk_test_1", body));
           return Send(callbacks::PaystackWebhook, "POST", "/customer_api/callbacks/paystack_webhook", body,
                       "203.0.113.9:1", h);
         },
         {}},
        {"RFI return call", [&] { return AddOrder(42, 100, "", 2, "RFI", 60, kRfiID); },
         [](int64_t id) {
           const std::string n = std::to_string(id);
           return Send(paymentsystems::RFICallback, "POST",
                       "/customer_api/callbacks/rfi?order_id=" + n + "&tid=rfi-" + n);
         },
         {}},
        {"IntellectMoney notification", [&] { return AddOrder(42, 100, "", 2, "IntellectMoney", 60, kImID); },
         [](int64_t id) {
           return Send(callbacks::IntellectMoney, "POST", "/customer_api/callbacks/intellectMoney",
                       "orderId=" + std::to_string(id) + "&paymentStatus=5&recipientAmount=100.00");
         },
         answeredOK},
        {"Gazprombank payment-avail", [&] { return AddOrder(42, 100, "", 2, "Gazprombank", 60, kGpbID); },
         [](int64_t id) {
           // The order has no transaction id yet, and the call supplies g-1.
           return Send(callbacks::GazprombankCheckPay, "GET",
                       "/customer_api/callbacks/gazprombank_checkpay?o.order_id=" + std::to_string(id) +
                           "&merch_id=M1&trx_id=g-1");
         },
         codeOne, false},
        {"Gazprombank register-payment", [&] { return AddOrder(42, 100, "g-2", 2, "Gazprombank", 60, kGpbID); },
         [](int64_t id) {
           // This order already holds g-2, the same transaction the registration names.
           return Send(callbacks::GazprombankRegisterPay, "GET",
                       "/customer_api/callbacks/gazprombank_registerpay?o.order_id=" + std::to_string(id) +
                           "&merch_id=M1&result_code=1&p.authcode=A1&trx_id=g-2");
         },
         codeOne},
    };
  }

  // What a call may have changed of the order.
  std::string Row(int64_t id) {
    // State, transaction_id and extended_id joined by "|", with NULL written out so a cleared
    // column is visible.
    return OrderField(id, "CONCAT(IFNULL(state, 'NULL'), '|', IFNULL(transaction_id, 'NULL'), '|', "
                          "IFNULL(extended_id, 'NULL'))");
  }
};

}  // namespace acqtest
