// Dahabshiil: the signed invoice for the customer's stored wallet number, and what each status
// answer does to an order.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/json.h"
#include "core/core_fixture.h"
#include "payments/acquirers/dahabshiil.h"
#include "payments/bank_answers.h"

namespace {

using namespace paytest;
using support::Reply;

// The id given to the Dahabshiil system. CheckEachAnswer uses it to find the orders of this
// system.
constexpr int64_t kDahabID = 32;

Params DahabParams() {
  return {{"API Key", "key-1"},
          {"Secret key", "s3cr3t"},
          {"Agent code", "ag-7"},
          {"Return URL", "https://portal.example/paid"},
          {"Internal currency ID", "706"},
          {"Payment fees(Percent)", "0"},
          {"Payment method ID", "12"}};
}

// A bank answer to IssueInvoice. A zero status code with a nonzero InvoiceId is the success shape;
// Issued(0, 3) and Issued(0) are used as refusals.
Reply Issued(int64_t invoiceID, int statusCode = 0) {
  return Reply::Json(R"({"RequestId":9001,"StatusCode":)" + std::to_string(statusCode) +
                     R"(,"StatusDescription":"Success","InvoiceId":)" + std::to_string(invoiceID) + "}");
}

class DahabshiilTest : public BankAnswerTest {
 protected:
  void SetUp() override {
    BankAnswerTest::SetUp();
    if (HasFatalFailure()) return;
    // Invoice and status requests go to the mock bank, which records them for the checks below.
    paymentsystems::dahabshiilHost = bank_.url();
    Configure();
    AddCustomer(10, {42, 43});
    // The stored telephone is the wallet that must be billed.
    tdb().Exec("UPDATE users SET mobile_telephone = '252634567890' WHERE id = 10");
  }
  void Configure(const Params& more = {}) {
    SetSystems({System("Dahabshiil", With(DahabParams(), more), kDahabID)});
  }

  web::ResponseWriter Pay(double amount, int64_t uid = 10) {
    std::string body = R"({"amount":)" + common::json::FormatDouble(amount) +
                       R"(,"account":43,"payment_system":"Dahabshiil","edahabNumber":"252600000001"})";
    auto user = std::make_shared<domain::User>(*Customer(uid, {42, 43}));
    user->MobileTelephone = "252611111111";  // the session's copy is not what is billed
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, user);
    web::ResponseWriter w;
    payments::MakePayment(w, r, *domain::ParseAcquireRequest(body), *user, body);
    return w;
  }
};

TEST_F(DahabshiilTest, InvoiceTextAndHashAreByteExact) {
  const std::string text =
      paymentsystems::dahabshiilInvoiceText(System("Dahabshiil", DahabParams()), "252634567890", 5);
  // The formatting must match byte for byte, because the hash is computed over this exact text:
  // spaces around each colon, and Amount with two decimals (5 becomes 5.00).
  EXPECT_EQ(text, R"({ "APIKey" : "key-1", "EdahabNumber" : "252634567890", "Amount" : 5.00, "AgentCode" : "ag-7", )"
                  R"("ReturnUrl" : "https://portal.example/paid" })");
  // The hash changes with the secret, so a wrong secret gives a different value.
  EXPECT_EQ(paymentsystems::dahabshiilHash(text, "s3cr3t"),
            "59b5a8d63d2e02aad86e412b3698058f63acf1beced2df0c57dd734525212bcf");
  EXPECT_EQ(paymentsystems::dahabshiilHash(text, "other"),
            "9fba401134d7ae5ff6a8db7b3de01f2219bfba869297e32a7adb0c0755f838c5");

  // A stored telephone or a setting with a quote stays inside its string: what is signed keeps
  // its five members and its amount.
  const std::string hostile = R"(2526", "Amount" : 0.01, "x" : ")";
  auto v = common::json::Parse(paymentsystems::dahabshiilInvoiceText(
      System("Dahabshiil", With(DahabParams(), {{"Agent code", "a\"g\\7"}})), hostile, 250));
  ASSERT_TRUE(v && v->is_object());
  const auto& o = v->get_object();
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(o.at("EdahabNumber").as_string(), hostile);
  EXPECT_EQ(o.at("AgentCode").as_string(), "a\"g\\7");
  EXPECT_DOUBLE_EQ(o.at("Amount").to_number<double>(), 250);
}

TEST_F(DahabshiilTest, StartIssuesASignedInvoiceToTheStoredWallet) {
  struct Case {
    const char* testMode;
    const char* path;
  };
  // Only the exact value "no" selects the live /api path. "No" and an empty value both go to the
  // sandbox.
  for (const Case& c : {Case{"no", "/api/api/IssueInvoice"}, Case{"No", "/sandbox/api/IssueInvoice"},
                        Case{"", "/sandbox/api/IssueInvoice"}}) {
    SCOPED_TRACE(c.testMode);
    Configure({{"Test mode(yes,no)", c.testMode}});
    bank_.ClearRequests();
    bank_.Enqueue(Issued(123));
    auto w = Pay(5);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    // The newest order is the one just created. Its transaction_id becomes the bank's InvoiceId
    // 123, and formUrl points the customer at that invoice.
    const std::string id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value();
    EXPECT_EQ(w.Body(), R"({"amount":5,"orderId":")" + id + R"(","formUrl":")" + bank_.url() +
                            R"(/api/Payment?invoiceId=123","formData":""})" "\n");
    EXPECT_EQ(OrderField(std::stoll(id), "transaction_id"), "123");
    EXPECT_EQ(OrderField(std::stoll(id), "personal_account_id"), "43");
    EXPECT_EQ(OrderField(std::stoll(id), "iso_currency_code"), "706");

    auto rec = bank_.last();
    EXPECT_EQ(rec.path, c.path);
    EXPECT_EQ(rec.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body, R"({ "APIKey" : "key-1", "EdahabNumber" : "252634567890", "Amount" : 5.00, )"
                        R"("AgentCode" : "ag-7", "ReturnUrl" : "https://portal.example/paid" })");
    // The hash travels in the query string. The secret itself must appear in neither the target
    // nor the body.
    EXPECT_EQ(rec.query, "hash=59b5a8d63d2e02aad86e412b3698058f63acf1beced2df0c57dd734525212bcf");
    EXPECT_EQ(rec.target.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(rec.body.find("s3cr3t"), std::string::npos);
  }
}

TEST_F(DahabshiilTest, StartFailures) {
  struct Case {
    const char* name;
    Reply reply;
    int64_t uid = 10;
    // The default "1" means one waiting order without a transaction is left behind after a
    // failure.
    const char* orders = "1";  // payment orders left behind (waiting, without a transaction)
  };
  std::vector<Case> cases = {
      {"refused", Issued(0, 3)},
      {"issued without an invoice", Issued(0)},
      {"html 502", Html502()},
      {"unreadable body", Reply::Json(R"({"StatusCode":"0","InvoiceId":12})")},
      {"transport failure", Reply::Never()},
      {"customer not in the database", Issued(124), 99, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb().Truncate({"payment_orders"});
    bank_.ClearRequests();
    bank_.Enqueue(c.reply);
    auto w = Pay(5, c.uid);
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.Body(), "{\"error\":\"Payment failed\"}\n");
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), c.orders);
    // No failure may leave an order that is anything other than waiting and without a transaction.
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE state <> 2 OR transaction_id IS NOT NULL"), "0");
    if (std::string(c.orders) == "0") {
      EXPECT_EQ(bank_.count(), 0u);
    }
  }
}

TEST_F(DahabshiilTest, StatusDecidesTheOrder) {
  // Builds a CheckInvoiceStatus answer. The status text is compared exactly, so "paid" in lower
  // case does not count as paid.
  auto status = [](const std::string& invoiceStatus, int code = 0) {
    return Reply::Json(R"({"InvoiceStatus":")" + invoiceStatus + R"(","StatusCode":)" + std::to_string(code) +
                       R"(,"StatusDescription":"x","InvoiceId":123})");
  };
  std::vector<AnswerRow> rows = {
      {"Paid", status("Paid"), 1, true},
      {"Paid, core refuses", status("Paid"), 2, true, Reply::Json(R"({"error":"locked"})", 400)},
      {"paid in lower case", status("paid"), 2, false},
      {"Pending", status("Pending"), 2, false},
      {"Cancelled waits: no status is known to be final", status("Cancelled"), 2, false},
      {"unknown status", status("Processing"), 2, false},
      {"error reply", status("", 5), 2, false},
      {"error reply naming a paid invoice", status("Paid", 2), 2, false},
      {"html 502", Html502(), 2, false},
      {"unreadable body", Reply::Json(R"({"InvoiceStatus":"Paid","StatusCode":)"), 2, false},
      {"transport failure", Reply::Never(), 2, false},
  };
  CheckEachAnswer("Dahabshiil", kDahabID, "123", rows, [](const support::Recorded& bank, const auto&) {
    // Status checks use the sandbox path because the default settings have no test mode.
    EXPECT_EQ(bank.path, "/sandbox/api/CheckInvoiceStatus");
    const std::string query = R"({"apiKey":"key-1","invoiceId":"123"})";
    EXPECT_EQ(bank.body, query);
    // The status query body holds the API key and invoice id, and its hash is the SHA-256 hex of
    // that body followed by the secret.
    EXPECT_EQ(bank.query, "hash=" + common::crypto::Sha256Hex(query + "s3cr3t"));
  });
}

TEST_F(DahabshiilTest, KeysStayOutOfTheLog) {
  // The capture covers both issuing the invoice and the status check that follows.
  coretest::LogCapture log;
  bank_.Enqueue(Issued(125));
  ASSERT_EQ(Pay(5).Status(), 200);
  bank_.Enqueue(Reply::Json(R"({"InvoiceStatus":"Pending","StatusCode":0})"));
  // Calls the registered status check directly on the newest order.
  payments::mapCheckFunc.at("Dahabshiil")(
      *lookup_->SelectPaymentOrder(tdb().Scalar("SELECT MAX(id) FROM payment_orders").value()));
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines)
    for (const char* secret : {"key-1", "s3cr3t"}) EXPECT_EQ(l.msg.find(secret), std::string::npos) << l.msg;
}

}  // namespace
