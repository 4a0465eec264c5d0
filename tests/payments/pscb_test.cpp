// PSCB acquiring: the signed payment message handed to the customer and the state query.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/crypto.h"
#include "payments/acquirers/pscb.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

// The "PS-" prefix makes order 77 "PS-77". The secret contains '&', and the state query shows it
// is appended to the signed text as it stands.
Params PscbParams() {
  return {{"Internal currency ID", "643"}, {"Order number prefix", "PS-"}, {"Language", "ru"},
          {"Market place", "mp1"},         {"Secret key", "sec&ret"},      {"Payment fees(Percent)", "0"},
          {"Payment method ID", "12"}};
}

// The return address for order 77, built from the API URL set in SetUp. The message uses it for
// both successUrl and failUrl.
const std::string kBack = "https://portal.example/customer_api/callbacks/pscb?OrderId=77";

class PSCBTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    // This acquirer reads the API URL variable, not the portal URL used by PSBank and RFI.
    setenv("web_customer_portal_api_url", "https://portal.example/customer_api/", 1);
    paymentsystems::pscbTestHost = bank_.url();
    paymentsystems::pscbProductionHost = bank_.url() + "/production";
    SetSystems({System("PSCB Acquiring", PscbParams())});
    AddCustomer(10, {42, 43});
  }
  // Builds the system settings with the extra pairs applied over PscbParams.
  core::PaymentSystem Settings(const Params& more = {}) { return System("PSCB Acquiring", With(PscbParams(), more)); }
  // Order 77 matches the id in kBack; account 42 appears in the message's details text.
  static domain::PaymentOrder Order(double amount) {
    domain::PaymentOrder o;
    o.ID = 77;
    o.State = domain::ORDER_STATE_WAIT;  // as the checker reads it from the row
    o.PersonalAccountID = 42;
    o.Amount = amount;
    o.PaymentSystemType = 7;
    return o;
  }
};

TEST_F(PSCBTest, MessageAndSignatureAreByteExact) {
  struct Case {
    double amount;
    const char* amountText;
    const char* sign;
    const char* base64;
  };
  for (const Case& c :
       {Case{1500, "1500", "1e8adbf14edc05e4ece428925bbf273e921ba0ef8eaef579917710a804fcea27",
             "eyJhbW91bnQiOjE1MDAsIm9yZGVySWQiOiJQUy03NyIsInN1Y2Nlc3NVcmwiOiJodHRwczovL3BvcnRhbC5leGFtcGxlL2N1c3RvbW"
             "VyX2FwaS9jYWxsYmFja3MvcHNjYj9PcmRlcklkPTc3IiwiZmFpbFVybCI6Imh0dHBzOi8vcG9ydGFsLmV4YW1wbGUvY3VzdG9tZXJf"
             "YXBpL2NhbGxiYWNrcy9wc2NiP09yZGVySWQ9NzciLCJkaXNwbGF5TGFuZ3VhZ2UiOiJydSIsImRldGFpbHMiOiJGcm9tIGN1c3Rv"
             "bWVyIHdpdGggYWNjb3VudDogNDIifQ=="},
        Case{99.9, "99.9", "fc3129400a15514b5f1ffdb2ad45f49968c4cce8f31c0f73f178f9fd831b09b5",
             "eyJhbW91bnQiOjk5LjksIm9yZGVySWQiOiJQUy03NyIsInN1Y2Nlc3NVcmwiOiJodHRwczovL3BvcnRhbC5leGFtcGxlL2N1c3Rvb"
             "WVyX2FwaS9jYWxsYmFja3MvcHNjYj9PcmRlcklkPTc3IiwiZmFpbFVybCI6Imh0dHBzOi8vcG9ydGFsLmV4YW1wbGUvY3VzdG9tZXJf"
             "YXBpL2NhbGxiYWNrcy9wc2NiP09yZGVySWQ9NzciLCJkaXNwbGF5TGFuZ3VhZ2UiOiJydSIsImRldGFpbHMiOiJGcm9tIGN1c3Rv"
             "bWVyIHdpdGggYWNjb3VudDogNDIifQ=="}}) {
    // The amount is written without padding: 1500 as 1500 and 99.9 as 99.9.
    std::string message = paymentsystems::pscbPayMessage(Settings(), Order(c.amount));
    EXPECT_EQ(message, std::string(R"({"amount":)") + c.amountText + R"(,"orderId":"PS-77","successUrl":")" + kBack +
                           R"(","failUrl":")" + kBack +
                           R"(","displayLanguage":"ru","details":"From customer with account: 42"})");
    // The form data is marketPlace, the message in base64 and the signature. Any change to the
    // message text changes both of the last two, so both are compared byte for byte.
    EXPECT_EQ(paymentsystems::pscbFormData(Settings(), message),
              std::string("marketPlace=mp1&message=") + c.base64 + "&signature=" + c.sign);
  }
}

TEST_F(PSCBTest, ReceiptOnlyWhenEnabled) {
  auto with = paymentsystems::pscbPayMessage(
      Settings({{"Receipt enabled", "yes"}, {"Receipt service name", "Net & TV"}, {"Receipt tax", "none"}}),
      Order(10.5));
  EXPECT_NE(with.find(R"(,"data":{"fdReceipt":{"companyEmail":"","items":[{"text":"Net \u0026 TV","quantity":1,)"
                      R"("price":10.5,"amount":10.5,"tax":"none","type":"full_payment"}]}}})"),
            std::string::npos)
      << with;
  // Only exact "yes" enables the receipt; "Yes" leaves the data block out.
  EXPECT_EQ(paymentsystems::pscbPayMessage(Settings({{"Receipt enabled", "Yes"}}), Order(10.5)).find("\"data\""),
            std::string::npos);
}

TEST_F(PSCBTest, MakeStoresTheOrderWithItsTransaction) {
  std::string body = PayBody(43, 150, "PSCB Acquiring");
  auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42, 43}));
  web::ResponseWriter w;
  paymentsystems::PSCB(w, r, body);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value();
  // The stored transaction id is the system name, a colon and the order id, and the order waits in
  // state 2.
  EXPECT_EQ(OrderField(std::stoll(id), "transaction_id"), "PSCB Acquiring:" + id);
  EXPECT_EQ(OrderField(std::stoll(id), "state"), "2");
  // formUrl is the bank host followed by "/pay".
  EXPECT_NE(w.Body().find("\"formUrl\":\"" + bank_.url() + "/pay\""), std::string::npos) << w.Body();
  EXPECT_EQ(bank_.count(), 0u);  // the customer's browser posts the form, not the portal
}

TEST_F(PSCBTest, OnlyAFinishedPaymentBooks) {
  struct Case {
    support::Reply reply;
    int64_t state;
  };
  // Booking needs both status STATUS_SUCCESS and payment state "end". The second case shows key
  // names are matched in any case.
  std::vector<Case> cases = {{support::Reply::Json(R"({"status":"STATUS_SUCCESS","payment":{"state":"end"}})"), 1},
                             {support::Reply::Json(R"({"STATUS":"STATUS_SUCCESS","Payment":{"STATE":"end"}})"), 1},
                             {support::Reply::Json(R"({"status":"STATUS_SUCCESS","payment":{"state":"rej"}})"), 2},
                             {support::Reply::Json(R"({"status":"STATUS_SUCCESS"})"), 2},
                             {support::Reply::Json(R"({"status":"STATUS_FAILURE","payment":{"state":"end"}})"), 2},
                             {support::Reply::Html500(), 2}};
  for (size_t i = 0; i < cases.size(); ++i) {
    int64_t id = AddOrder(42, 100, "PSCB Acquiring:x", 2, "PSCB Acquiring");
    bank_.ClearRequests();
    core_.ClearRequests();
    bank_.Enqueue(cases[i].reply);
    core_.Enqueue(support::Reply::Json("{}"));
    // The fixed order's fields are reused with the stored id, so the checker sees a waiting order
    // of 100.
    domain::PaymentOrder o = Order(100);
    o.ID = id;
    EXPECT_EQ(paymentsystems::PSCBCheckPay(o), cases[i].state) << i;
    EXPECT_EQ(core_.count(), cases[i].state == 1 ? 1u : 0u) << i;
    auto rec = bank_.last();
    EXPECT_EQ(rec.path, "/merchantApi/checkPayment");
    // The body must be exactly this JSON, because the Signature header hashes these bytes followed
    // by the secret.
    std::string query = R"({"orderId":"PS-)" + std::to_string(id) + R"(","marketPlace":"mp1"})";
    EXPECT_EQ(rec.body, query);
    EXPECT_EQ(rec.headers.Get("Signature"), common::crypto::Sha256Hex(query + "sec&ret"));
  }
}

}  // namespace
