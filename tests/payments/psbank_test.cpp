// PSB acquiring: order number, signature, the payment link, the status check with booking and
// the fiscal receipt.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/crypto.h"
#include "payments/acquirers/psbank.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

// The secret key is hex in mixed case. PsbParams and ExpectedSign both use it, so the signatures
// the bank would compute and the ones the acquirer sends come from the same key.
constexpr const char* kKey = "00112233445566778899aaBBccDDeeff";
// Paths of the three bank calls: payment link, status check and fiscal receipt. Tests compare a
// recorded request's path against them.
constexpr const char* kLink = "/cgi-bin/payment_ref/generate_payment_ref";
constexpr const char* kCheck = "/cgi-bin/check_operation/ecomm_check";
constexpr const char* kReceipt = "/cgi-bin/54fz/send_receipt";

// The "Order number prefix" 12 is why every expected ORDER value starts with "12". The service
// name holds angle brackets so the receipt test can see them escaped in JSON. Receipts stay off
// until a test adds "Receipt enabled".
Params PsbParams() {
  return {{"Internal currency ID", "643"},   {"Order number prefix", "12"},   {"Currency code", "643"},
          {"Payment description", "Internet"}, {"Terminal key", "79036777"},  {"Merchant name", "ISP"},
          {"Merchant code", "000599979036777"}, {"Secret key", kKey},          {"Payment fees(Percent)", "0"},
          {"Payment method ID", "12"},        {"Receipt taxation", "1"},      {"Receipt Pay attribute", "4"},
          {"Receipt service name", "Internet <access>"}, {"Receipt group", "main"}, {"Receipt OFD", "1"}};
}

// Returns the value of the first pair with this name in the recorded url-encoded body. An absent
// field gives nullopt, so it fails a comparison with any string instead of reading as empty.
std::optional<std::string> FormParam(const support::Recorded& rec, const std::string& name) {
  for (const auto& [k, v] : web::ParseForm(rec.body))
    if (k == name) return v;
  return std::nullopt;
}

// The signature a bank would compute over the received form.
std::string ExpectedSign(const support::Recorded& rec, const std::vector<std::string_view>& fields) {
  // The received pairs are copied in their received order, so the signature is recomputed over
  // exactly what was sent.
  paymentsystems::PsbForm form;
  for (const auto& kv : web::ParseForm(rec.body)) form.push_back(kv);
  // value() throws when signing fails, so a failed signature ends the test instead of comparing as
  // empty.
  return paymentsystems::psbankSign(form, fields, kKey).value();
}

class PSBankTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    // A fatal failure in the base setup leaves no usable fixture, so the rest of the setup is
    // skipped.
    if (HasFatalFailure()) return;
    // The BACKREF expected in the link test is built from this portal URL.
    setenv("web_customer_portal_url", "https://portal.example/", 1);
    paymentsystems::Init(lookup_);
    // Both hosts point at the local bank server, the production one under "/production", so every
    // bank call is recorded whichever host the code picks.
    paymentsystems::psbankTestHost = bank_.url();
    paymentsystems::psbankProductionHost = bank_.url() + "/production";
    SetSystems({System("PSBank", PsbParams())});
    // Customer 10 owns accounts 42 and 43; the payment bodies below name one of them.
    AddCustomer(10, {42, 43});
  }
  // Runs the makepayment handler as customer 10 and returns the writer, which holds the status and
  // body the customer would get.
  web::ResponseWriter Make(const std::string& body) {
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42, 43}));
    web::ResponseWriter w;
    paymentsystems::PSBank(w, r, body);
    return w;
  }
  // Rebuilds the order from its stored row so the checker works on what the database holds.
  // Returns the state PSBankCheckPay gives: in these tests 1 when booked and 2 when left waiting.
  int64_t Check(int64_t id) {
    domain::PaymentOrder o;
    o.ID = id;
    o.State = std::stoll(OrderField(id, "state"));
    o.PaymentSystemType = std::stoll(OrderField(id, "payment_system_type"));
    o.TransactionID = OrderField(id, "transaction_id");
    o.PersonalAccountID = std::stoll(OrderField(id, "personal_account_id"));
    o.Amount = std::stod(OrderField(id, "amount"));
    o.IsoCurrencyCode = std::stoll(OrderField(id, "iso_currency_code"));
    o.PaymentSystemName = "PSBank";
    return paymentsystems::PSBankCheckPay(o);
  }
};

TEST(PSBankSign, SigningStringOfTheLinkAndItsKey) {
  // 6150.003643-11-77000042: empty fields count as "-", the others are length-prefixed.
  paymentsystems::PsbForm form = {{"AMOUNT", "150.00"}, {"CURRENCY", "643"}, {"TERMINAL", ""},
                                  {"TRTYPE", "1"},      {"BACKREF", ""},     {"ORDER", "7000042"},
                                  {"DESC", "ignored"},  {"EMAIL", "x@y"}};
  // Only the listed fields are signed, in list order. DESC and EMAIL are in the form but not in
  // the list, so they do not change the result.
  std::vector<std::string_view> fields = {"AMOUNT", "CURRENCY", "TERMINAL", "TRTYPE", "BACKREF", "ORDER"};
  EXPECT_EQ(paymentsystems::psbankSign(form, fields, "00112233445566778899AABBCCDDEEFF").value(),
            "B75128009BDD93B46497E67711685D0E0E1B24509EE09CBD42B920A068295ACB");
  // kKey is the same hex in mixed case, so equal results show the key's case does not matter.
  EXPECT_EQ(paymentsystems::psbankSign(form, fields, kKey), paymentsystems::psbankSign(form, fields, "00112233445566778899AABBCCDDEEFF"));
  // A seven-digit key has odd length and "zz" is not hex; both give no signature at all.
  EXPECT_FALSE(paymentsystems::psbankSign(form, fields, "0011223"));
  EXPECT_FALSE(paymentsystems::psbankSign(form, fields, "zz"));
}

TEST(PSBankOrderNumber, PaddingAndLimits) {
  struct Case {
    const char* prefix;
    int64_t id;
    const char* number;  // nullptr: refused
  };
  // The id is zero-padded to six digits after the prefix: 345 gives 12000345. A longer id is kept
  // whole: 1234567 gives 121234567. Prefix "007" keeps its zeros. A 14-character prefix gives 20
  // characters and passes. A 15-character prefix is refused, as are an empty prefix and one
  // containing a letter.
  for (const Case& c : {Case{"12", 345, "12000345"}, Case{"12", 1234567, "121234567"}, Case{"007", 1, "007000001"},
                        Case{"12345678901234", 345, "12345678901234000345"},
                        Case{"123456789012345", 345, nullptr}, Case{"", 345, nullptr}, Case{"A1", 345, nullptr}}) {
    auto n = paymentsystems::psbankOrderNumber(c.prefix, c.id);
    if (c.number) {
      // value_or turns a refusal into the readable text "refused" in the failure message.
      EXPECT_EQ(n.value_or("refused"), c.number) << c.prefix;
    } else {
      EXPECT_FALSE(n) << c.prefix;
    }
  }
}

TEST_F(PSBankTest, LinkIsSignedAndTheOrderStored) {
  // The bank answers with the payment link and an empty error.
  bank_.Enqueue(support::Reply::Json(R"({"ref":"https://psb.example/pay/1","error":""})"));
  auto w = Make(PayBody(43, 150, "PSBank"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The newest row is the order this call just made.
  auto id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value();
  // The answer echoes the amount, gives the order id as a string and the bank's link as formUrl,
  // and leaves formData empty.
  EXPECT_EQ(w.Body(), "{\"amount\":150,\"orderId\":\"" + id + "\",\"formUrl\":\"https://psb.example/pay/1\","
                      "\"formData\":\"\"}\n");
  // The stored transaction id is the system name, a colon and the order id.
  EXPECT_EQ(OrderField(std::stoll(id), "transaction_id"), "PSBank:" + id);
  EXPECT_EQ(OrderField(std::stoll(id), "payment_system_name"), "PSBank");

  auto rec = bank_.last();
  EXPECT_EQ(rec.path, kLink);
  EXPECT_EQ(rec.headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // Repeats the six-digit padding after prefix "12"; this holds while the id has at most six
  // digits.
  std::string padded = std::string(6 - id.size(), '0') + id;
  EXPECT_EQ(FormParam(rec, "ORDER"), "12" + padded);
  EXPECT_EQ(FormParam(rec, "AMOUNT"), "150.00");
  // BACKREF is the portal URL from SetUp plus the callback path and the order id.
  EXPECT_EQ(FormParam(rec, "BACKREF"), "https://portal.example/customer_api/callbacks/psbank?OrderId=" + id);
  // The link's signature covers these six fields in this order.
  EXPECT_EQ(FormParam(rec, "P_SIGN"),
            ExpectedSign(rec, {"AMOUNT", "CURRENCY", "TERMINAL", "TRTYPE", "BACKREF", "ORDER"}));
}

TEST_F(PSBankTest, RefusedOrUnreadableLinkStoresNoTransaction) {
  // A JSON error answer, an HTML 500 page and a body that is not JSON are the three failures
  // tried.
  for (auto reply : {support::Reply::Json(R"({"ERROR":"bad terminal"})"), support::Reply::Html500(),
                     support::Reply::Text("not json")}) {
    // The table is emptied each round so the count below sees only this round's order.
    tdb().Exec("DELETE FROM payment_orders");
    bank_.Enqueue(reply);
    auto w = Make(PayBody(42, 10, "PSBank"));
    EXPECT_NE(w.Status(), 200);
    // The order row is still written, in state 2 with no transaction id.
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE state = 2 AND COALESCE(transaction_id, '') = ''"), "1");
  }
  // A key that is not hex stops before anything is sent.
  SetSystems({System("PSBank", With(PsbParams(), {{"Secret key", "abc"}}))});
  // Requests are cleared so the count covers only the attempt with the bad key.
  bank_.ClearRequests();
  Make(PayBody(42, 10, "PSBank"));
  // "abc" is odd-length, which signing refuses, and no request reaches the bank.
  EXPECT_EQ(bank_.count(), 0u);
}

TEST_F(PSBankTest, OnlyResultZeroBooks) {
  struct Case {
    support::Reply reply;
    int64_t state;
  };
  // Only "0" under result, with the key in either case, books. "00", "1", a missing result and
  // error pages all leave state 2.
  std::vector<Case> cases = {{support::Reply::Json(R"({"result":"0"})"), 1},
                             {support::Reply::Json(R"({"RESULT":"0"})"), 1},
                             {support::Reply::Json(R"({"result":"00"})"), 2},
                             {support::Reply::Json(R"({"result":"1"})"), 2},
                             {support::Reply::Json(R"({})"), 2},
                             {support::Reply::Html500(), 2},
                             {support::Reply::Text("<html>502</html>", 502), 2}};
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case gets a fresh waiting order, so one case's booking cannot affect the next.
    int64_t id = AddOrder(42, 100, "PSBank:x", 2, "PSBank");
    bank_.ClearRequests();
    core_.ClearRequests();
    bank_.Enqueue(cases[i].reply);
    // A core reply is queued every round but is used only by a booking, so core_.count() tells
    // whether one happened.
    core_.Enqueue(support::Reply::Json("{}"));
    EXPECT_EQ(Check(id), cases[i].state) << i;
    EXPECT_EQ(core_.count(), cases[i].state == 1 ? 1u : 0u) << i;
    auto rec = bank_.last();
    EXPECT_EQ(rec.path, kCheck);
    // The check uses the same padded order number as the link.
    EXPECT_EQ(FormParam(rec, "ORDER"), "12" + std::string(6 - std::to_string(id).size(), '0') + std::to_string(id));
    // NONCE and TIMESTAMP change on each call, so only their lengths, 16 and 14, are checked.
    EXPECT_EQ(FormParam(rec, "NONCE").value_or("").size(), 16u);
    EXPECT_EQ(FormParam(rec, "TIMESTAMP").value_or("").size(), 14u);
    // The check's signature covers eleven fields in this order, not the link's six.
    EXPECT_EQ(FormParam(rec, "P_SIGN"),
              ExpectedSign(rec, {"AMOUNT", "CURRENCY", "ORDER", "MERCH_NAME", "MERCHANT", "TERMINAL", "EMAIL",
                                 "TRTYPE", "TIMESTAMP", "NONCE", "BACKREF"}));
  }
}

TEST_F(PSBankTest, ReceiptFollowsABookingInRoundedKopecks) {
  SetSystems({System("PSBank", With(PsbParams(), {{"Receipt enabled", "yes"}}))});
  // 19.99 is not exact in binary, so 19.99*100 can fall just below 1999. The expected Price of
  // 1999 needs rounding, not truncation.
  int64_t id = AddOrder(42, 19.99, "PSBank:x", 2, "PSBank");
  // Replies are used in order: the check's answer first, then the receipt's. The receipt is sent
  // only after the booking.
  bank_.Enqueue(support::Reply::Json(R"({"result":"0"})"));
  bank_.Enqueue(support::Reply::Html500());  // the receipt's answer is not examined
  core_.Enqueue(support::Reply::Json("{}"));
  EXPECT_EQ(Check(id), 1);
  EXPECT_EQ(core_.count(), 1u);
  auto receipts = BankRequests(kReceipt);
  ASSERT_EQ(receipts.size(), 1u);
  // The receipt's RequestId must equal the NONCE sent with it.
  std::string nonce = FormParam(receipts[0], "NONCE").value_or("");
  EXPECT_EQ(FormParam(receipts[0], "RECEIPT_INFO"),
            R"({"Lines":[{"Description":"Internet \u003caccess\u003e","Price":1999,"QtyDecimal":1,"TaxId":1,)"
            R"("PayAttribute":4}],"PhoneOrEmail":"","RequestId":")" + nonce +
                R"(","Device":"auto","DocumentType":0,"NonCash":[1999],"Group":"main"})");
  // The receipt signature covers only TERMINAL, TIMESTAMP and NONCE.
  EXPECT_EQ(FormParam(receipts[0], "P_SIGN"), ExpectedSign(receipts[0], {"TERMINAL", "TIMESTAMP", "NONCE"}));

  // A receipt that cannot be built leaves the booking as it is.
  SetSystems({System("PSBank", With(PsbParams(), {{"Receipt enabled", "yes"}, {"Receipt taxation", "x"}}))});
  int64_t second = AddOrder(42, 5, "PSBank:y", 2, "PSBank");
  bank_.ClearRequests();
  core_.ClearRequests();
  bank_.Enqueue(support::Reply::Json(R"({"result":"0"})"));
  core_.Enqueue(support::Reply::Json("{}"));
  // The booking still happens, with one core call, and no receipt request is sent.
  EXPECT_EQ(Check(second), 1);
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_TRUE(BankRequests(kReceipt).empty());
}

}  // namespace
