// PayKeeper: the token and invoice form of a payment start, the receipt carried in the form, and
// what each invoice status does to an order.
#include <gtest/gtest.h>

#include "common/json.h"
#include "core/core_fixture.h"
#include "payments/acquirers/paykeeper.h"
#include "payments/bank_answers.h"

namespace {

using namespace paytest;
using support::Reply;

constexpr int64_t kPayKeeperID = 31;

Params PkParams() {
  return {{"Username", "pk-admin"},          {"Password", "pk pass\"1"},
          {"Internal currency ID", "643"},   {"Service name", "Internet {{AccountID}} / {{AccountID}}"},
          {"Payment fees(Percent)", "1.5"},  {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"}};
}

Params ReceiptParams() {
  return With(PkParams(), {{"Receipt enabled", "yes"},
                           {"Service name", "Internet for {{AccountID}}"},
                           {"Receipt service name", "Internet {{AccountID}}"},
                           {"Receipt tax", "vat20"},
                           {"Receipt payment object", "service"},
                           {"Receipt payment type", "full_payment"}});
}

const Reply kToken = Reply::Json(R"({"token":"tok-7f3a"})");

class PayKeeperTest : public BankAnswerTest {
 protected:
  void SetUp() override {
    BankAnswerTest::SetUp();
    if (HasFatalFailure()) return;
    Configure(PkParams());
    AddCustomer(10, {42, 43});
  }
  void Configure(const Params& p) {
    SetSystems({System("PayKeeper", With(p, {{"Payment URL", bank_.url() + "/"}}), kPayKeeperID)});
  }
  core::PaymentSystem Settings(const Params& p) { return System("PayKeeper", p, kPayKeeperID); }

  web::ResponseWriter Pay(double amount, int64_t account = 43) {
    std::string body = PayBody(account, amount, "PayKeeper");
    auto user = std::make_shared<domain::User>(*Customer(10, {42, 43}));
    user->Email = "c10+pay@example.com";
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, user);
    web::ResponseWriter w;
    payments::MakePayment(w, r, *domain::ParseAcquireRequest(body), *user, body);
    return w;
  }
  std::string Orders() { return tdb().Scalar("SELECT COUNT(*) FROM payment_orders").value_or("?"); }
};

TEST_F(PayKeeperTest, StartTakesATokenAndCreatesTheInvoice) {
  bank_.Enqueue(kToken);
  bank_.Enqueue(Reply::Json(R"({"invoice_id":"20240517093","invoice_url":"https://pk.example/bill/20240517093/"})"));
  auto w = Pay(100);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value();
  EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "multipart/form-data");
  EXPECT_EQ(w.Body(), R"({"amount":100,"orderId":")" + id +
                          R"(","formUrl":"https://pk.example/bill/20240517093/","formData":""})" "\n");
  EXPECT_EQ(OrderField(std::stoll(id), "transaction_id"), "20240517093");
  EXPECT_EQ(OrderField(std::stoll(id), "state"), "2");

  auto requests = bank_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string auth = "Basic cGstYWRtaW46cGsgcGFzcyIx";  // pk-admin:pk pass"1
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/info/settings/token/");
  EXPECT_EQ(requests[0].headers.Get("Authorization"), auth);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/change/invoice/preview");
  EXPECT_EQ(requests[1].headers.Get("Authorization"), auth);
  EXPECT_EQ(requests[1].headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(requests[1].body, "client_email=c10%2Bpay%40example.com&clientid=43&order_id=" + id +
                                  "&pay_amount=100.00&service_name=Internet+43+%2F+43&token=tok-7f3a");
}

TEST_F(PayKeeperTest, ReceiptTextIsByteExactAndEscaped) {
  EXPECT_EQ(paymentsystems::payKeeperServiceName(Settings(ReceiptParams()), 100, 43),
            R"({ "cart" : [{ "name" : "Internet 43",   "price" : 100.00,  "quantity" : 1,  "sum" : 100.00,  )"
            R"("tax" : "vat20",  "item_type" : "service",  "payment_type" : "full_payment" }], )"
            R"("service_name" : "Internet for 43"})");
  EXPECT_EQ(paymentsystems::payKeeperServiceName(Settings(With(ReceiptParams(), {{"Receipt enabled", "Yes"}})), 100,
                                                 43),
            "Internet for 43");

  // A quote in a setting stays inside its string: the receipt keeps its two members and its
  // one line keeps its price.
  const std::string hostile = R"(Net", "price" : 0.01, "x" : ")";
  auto text = paymentsystems::payKeeperServiceName(
      Settings(With(ReceiptParams(), {{"Receipt service name", hostile}, {"Receipt tax", "vat\\20"}})), 19.99, 43);
  auto v = common::json::Parse(text);
  ASSERT_TRUE(v && v->is_object()) << text;
  const auto& o = v->get_object();
  EXPECT_EQ(o.size(), 2u) << text;
  const auto& line = o.at("cart").as_array().at(0).as_object();
  EXPECT_EQ(line.size(), 7u) << text;
  EXPECT_EQ(line.at("name").as_string(), hostile);
  EXPECT_EQ(line.at("tax").as_string(), "vat\\20");
  EXPECT_DOUBLE_EQ(line.at("price").to_number<double>(), 19.99);
}

TEST_F(PayKeeperTest, StartFailures) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    const char* orders;  // payment orders left behind
  };
  std::vector<Case> cases = {
      {"token unreachable", {Reply::Never()}, "0"},
      {"token answer is an error page", {Html502()}, "0"},
      {"token answer without token", {Reply::Json(R"({"result":"fail","msg":"auth"})")}, "0"},
      {"invoice unreachable", {kToken, Reply::Never()}, "1"},
      {"invoice answer is an error page", {kToken, Html502()}, "1"},
      {"invoice answer without invoice id", {kToken, Reply::Json(R"({"result":"fail","msg":"bad amount"})")}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb().Truncate({"payment_orders"});
    for (const auto& r : c.replies) bank_.Enqueue(r);
    auto w = Pay(100);
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.Body(), "{\"error\":\"Payment failed\"}\n");
    EXPECT_EQ(Orders(), c.orders);
    // An order that exists waits without a transaction, so no checker ever asks about it.
    EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE state <> 2 OR transaction_id <> ''"), "0");
  }
}

TEST_F(PayKeeperTest, InvoiceStatusDecidesTheOrder) {
  std::vector<AnswerRow> rows = {
      {"paid", Reply::Json(R"({"id":"inv-5","status":"paid","pay_amount":"200.00"})"), 1, true},
      {"paid, core refuses", Reply::Json(R"({"status":"paid"})"), 2, true, Reply::Json(R"({"error":"locked"})", 400)},
      {"created", Reply::Json(R"({"status":"created"})"), 2, false},
      {"sent", Reply::Json(R"({"status":"sent"})"), 2, false},
      {"expired waits: no status is known to be final", Reply::Json(R"({"status":"expired"})"), 2, false},
      {"unknown status", Reply::Json(R"({"status":"stuck"})"), 2, false},
      {"error answer without status", Reply::Json(R"({"result":"fail","msg":"Invoice not found"})", 404), 2, false},
      {"html 502", Html502(), 2, false},
      {"unreadable body", Reply::Json(R"({"status":"pa)"), 2, false},
      {"transport failure", Reply::Never(), 2, false},
  };
  using Requests = std::vector<support::Recorded>;
  CheckEachAnswer("PayKeeper", kPayKeeperID, "inv 5&x", rows, [](const support::Recorded& bank, const Requests& core) {
    EXPECT_EQ(bank.path, "/info/invoice/byid");
    EXPECT_EQ(QueryParam(bank, "id"), "inv 5&x");
    EXPECT_EQ(bank.headers.Get("Authorization"), "Basic cGstYWRtaW46cGsgcGFzcyIx");
    if (core.empty()) return;
    auto v = common::json::Parse(core[0].body);
    ASSERT_TRUE(v && v->is_object());
    EXPECT_DOUBLE_EQ(v->get_object().at("payment_incurrency").to_number<double>(), 197);  // less the 1.5 % fee
    EXPECT_EQ(v->get_object().at("account_id").to_number<int64_t>(), 42);
  });
}

TEST_F(PayKeeperTest, CredentialsStayOutOfTheLog) {
  coretest::LogCapture log;
  bank_.Enqueue(kToken);
  bank_.Enqueue(Reply::Json(R"({"invoice_id":"77","invoice_url":"https://pk.example/bill/77/"})"));
  ASSERT_EQ(Pay(100).Status(), 200);
  bank_.Enqueue(Reply::Json(R"({"status":"created"})"));
  payments::mapCheckFunc.at("PayKeeper")(*lookup_->SelectPaymentOrder(
      tdb().Scalar("SELECT MAX(id) FROM payment_orders").value()));
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    for (const char* secret : {"tok-7f3a", "pk pass", "cGstYWRtaW46"})
      EXPECT_EQ(l.msg.find(secret), std::string::npos) << l.msg;
  }
}

}  // namespace
