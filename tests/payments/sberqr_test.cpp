// Sberbank QR payments over the fast payment system: token and order calls over mutual TLS to a
// stand-in bank that demands the client certificate of the test CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include "common/crypto.h"
#include "core/core_fixture.h"
#include "payments/acquirers/sberqr.h"
#include "payments/fixture.h"
#include "support/tls_fixtures.h"

namespace {

using namespace paytest;

// RqUID characters are upper- and lower-case A to F plus the digits, 22 in all. IsRqUID requires
// 32 of them.
constexpr const char* kAlphabet = "AaBbCcDdEeFf0123456789";

// Both URLs are built on the test server's base, so the token call goes to /oauth/token and order
// calls go under /qr/order/v3. The 2.5 percent fee is why 200 is booked as 195 in CheckOutcomes.
Params QrParams(const std::string& base, const std::string& cert, const std::string& key) {
  return {{"Oauth api url", base + "/oauth/token"},
          {"Clinet ID", "qr-client"},
          {"Clinet Secret", "Qr-Secret-77"},
          {"Client certificate path", cert},
          {"Private key path", key},
          {"Api url", base + "/qr/order/v3"},
          {"Terminal ID", "T-100"},
          {"Order number prefix", "QR-"},
          {"ISO 4217 currency ID", "643"},
          {"Payment description", "Internet & TV"},
          {"Position name", "Internet"},
          {"Position description", "Top-up"},
          {"Internal currency ID", "643"},
          {"Payment fees(Percent)", "2.5"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"}};
}

// The access token comes back as the Bearer value of the following order call.
// SecretsStayOutOfTheLog searches the log for it.
support::Reply Token() {
  return support::Reply::Json(
      R"({"access_token":"Acc-Token-55","expires_in":60,"scope":"s","session_state":"x","token_type":"Bearer"})");
}

// order_id becomes the stored transaction id, prefixed with "SberQrSBP:". An empty state, code or
// orderID lets MakeOutcomes build each creation result.
std::string Creation(const std::string& state, const std::string& code, const std::string& orderID = "qr-ord-1") {
  return R"({"rq_tm":"2024-03-01T09:15:00Z","order_number":"QR-1","order_form_url":"https://qr.example/f/1",)"
         R"("error_code":")" + code + R"(","rq_uid":"x","order_id":")" + orderID + R"(","order_state":")" + state +
         R"("})";
}

// Only order_state changes between the status replies; the id and tid match what StoredOrder
// keeps.
std::string StatusReply(const std::string& state) {
  return R"({"order_operation_params":[{"operation_sum":20000,"operation_type":"PAY"}],"error_code":"000000",)"
         R"("order_id":"qr-ord-1","order_state":")" + state + R"(","tid":"T-100"})";
}

bool IsRqUID(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of(kAlphabet) == std::string::npos;
}

class SberQrTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string& d = support::TlsFixtureDir();
    // acquirer_ca_file points at the fixture CA for this test only; TearDown unsets it.
    setenv("acquirer_ca_file", (d + "/ca.pem").c_str(), 1);
    // No case here waits for a time-out: room for TLS handshakes on a busy machine.
    web::HttpClientOptions patient;
    // 30 seconds is used for both the connect and the total limit.
    patient.connect_timeout = patient.total_timeout = std::chrono::seconds(30);
    paymentsystems::internal::SetClientOptions(patient);
    // The server's mutual TLS context accepts only client certificates issued by the test CA.
    qr_ = std::make_unique<support::StandIn>(support::MutualTlsContext());
    // A pair of files per test: the certificate cache keeps what it loaded for the process.
    dir_ = d + "/sberqr_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    // By default each test pays with the client certificate of the test CA; the certificate tests
    // switch or delete it.
    Use("client_ca");
    AddCustomer(10, {42, 43});
  }
  void TearDown() override {
    // The environment variable is removed and the server shut down before the base teardown runs.
    unsetenv("acquirer_ca_file");
    qr_.reset();
    PayTest::TearDown();
  }

  // Settings naming this test's certificate files, filled from the fixture client `client`.
  void Use(const std::string& client, const Params& more = {}) {
    const std::string& d = support::TlsFixtureDir();
    // Copying overwrites earlier files, so Use can be called again within one test to swap the
    // certificate or restore deleted files.
    for (const char* ext : {".pem", ".key"})
      std::filesystem::copy_file(d + "/" + client + ext, dir_ + "/client" + ext,
                                 std::filesystem::copy_options::overwrite_existing);
    SetSystems({System("SberQrSBP", With(QrParams(qr_->url(), dir_ + "/client.pem", dir_ + "/client.key"), more))});
  }
  // Same settings as Use with no extras, for calling sberQrCreation directly.
  core::PaymentSystem Settings() { return System("SberQrSBP", QrParams(qr_->url(), dir_ + "/client.pem", dir_ + "/client.key")); }

  web::ResponseWriter Make(double amount) {
    std::string body = PayBody(43, amount, "SberQrSBP");
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42, 43}));
    web::ResponseWriter w;
    paymentsystems::SberQrSBP(w, r, body);
    return w;
  }
  // value() throws when the query returns NULL. For LastOrder that happens on an empty table, so
  // call it only after an order is stored.
  int64_t OrderCount() { return std::stoll(tdb().Scalar("SELECT COUNT(*) FROM payment_orders").value()); }
  int64_t LastOrder() { return std::stoll(tdb().Scalar("SELECT MAX(id) FROM payment_orders").value()); }

  // A waiting order as the make function leaves it.
  int64_t StoredOrder(double amount, const std::string& extended) {
    // The stored order waits at state 2 with the transaction id that a successful creation leaves.
    // extended_id holds the status query that Check sends back to the bank.
    int64_t id = AddOrder(42, amount, "SberQrSBP:qr-ord-1", 2, "SberQrSBP");
    tdb().Exec("UPDATE payment_orders SET extended_id = '" + extended + "' WHERE id = " + std::to_string(id));
    return id;
  }
  int64_t Check(int64_t id) { return paymentsystems::SberQrSBPCheckPay(*lookup_->SelectPaymentOrder(std::to_string(id))); }

  std::unique_ptr<support::StandIn> qr_;
  std::string dir_;
};

TEST_F(SberQrTest, MakeSendsTokenAndCreationAndStoresTheStatusQuery) {
  qr_->Enqueue(Token());
  qr_->Enqueue(support::Reply::Json(Creation("CREATED", "")));
  // 1.5 is sent as order_sum 150, in hundredths.
  auto w = Make(1.5);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const int64_t id = LastOrder();
  // The caller is given the shop's own order id, not the bank's order_id; the bank's id goes only
  // into the stored transaction id.
  EXPECT_EQ(w.Body(), "{\"amount\":1.5,\"orderId\":\"" + std::to_string(id) +
                          "\",\"formUrl\":\"https://qr.example/f/1\",\"formData\":\"\"}\n");

  auto reqs = qr_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& token = reqs[0];
  EXPECT_EQ(token.path, "/oauth/token");
  EXPECT_EQ(token.headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(token.headers.Get("Authorization"), "Basic " + common::crypto::Base64Encode("qr-client:Qr-Secret-77"));
  // The token scope names the creation call; a status check asks for a different scope.
  EXPECT_EQ(token.body, "grant_type=client_credentials&scope=https%3A%2F%2Fapi.sberbank.ru%2Fqr%2Forder.create");
  // The same RqUID is sent on the token request and on the creation call of one payment.
  const std::string rqUID = token.headers.Get("RqUID");
  EXPECT_TRUE(IsRqUID(rqUID)) << rqUID;

  const auto& create = reqs[1];
  EXPECT_EQ(create.path, "/qr/order/v3/creation");
  EXPECT_EQ(create.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(create.headers.Get("Accept"), "*/*");
  EXPECT_EQ(create.headers.Get("Authorization"), "Bearer Acc-Token-55");
  EXPECT_EQ(create.headers.Get("RqUID"), rqUID);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(create.body, m, std::regex(R"re("rq_tm":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")re")))
      << create.body;
  const std::string tm = m[1];
  const std::string ids = std::to_string(id);
  EXPECT_EQ(create.body, R"({"rq_uid":")" + rqUID + R"(","rq_tm":")" + tm +
                             R"(","member_id":"10","order_number":"QR-)" + ids + R"(","order_create_date":")" + tm +
                             R"(","order_params_type":[{"position_name":"Internet","position_count":1,)"
                             R"("position_sum":150,"position_description":"Top-up"}],"id_qr":"T-100","order_sum":150,)"
                             R"("currency":"643","description":"Internet \u0026 TV","sbp_member_id":"100000000111"})");

  EXPECT_EQ(OrderField(id, "transaction_id"), "SberQrSBP:qr-ord-1");
  // The stored status query is indented JSON holding the creation's rq_uid and rq_tm, the bank's
  // order_id, the terminal and the stored id as partner_order_number.
  EXPECT_EQ(OrderField(id, "extended_id"), "{\n \"rq_uid\": \"" + rqUID + "\",\n \"rq_tm\": \"" + tm +
                                               "\",\n \"order_id\": \"qr-ord-1\",\n \"tid\": \"T-100\",\n"
                                               " \"partner_order_number\": \"" + ids + "\"\n}");
  EXPECT_EQ(OrderField(id, "state"), "2");

  // Hundredths are rounded, not cut.
  EXPECT_NE(paymentsystems::sberQrCreation(Settings(), rqUID, tm, 10, 5, 0.29).find(R"("order_sum":29,)"),
            std::string::npos);
}

TEST_F(SberQrTest, MakeOutcomes) {
  struct Case {
    const char* what;
    std::vector<support::Reply> replies;  // token, then creation
    int status;
    bool ordered;  // a payment order is stored
    const char* txid;
  };
  // A creation succeeds with state CREATED whatever the code, or with code 000000 and no state. A
  // rejection, a missing order id, a bank error record or an HTML page answers 400 but keeps a
  // waiting order without a transaction id. A failed token call answers 400 and stores nothing.
  std::vector<Case> cases = {
      {"created", {Token(), support::Reply::Json(Creation("CREATED", "999"))}, 200, true, "SberQrSBP:qr-ord-1"},
      {"code 000000 without a state", {Token(), support::Reply::Json(Creation("", "000000"))}, 200, true,
       "SberQrSBP:qr-ord-1"},
      {"rejected", {Token(), support::Reply::Json(Creation("REJECTED", "100"))}, 400, true, ""},
      {"accepted without an order id", {Token(), support::Reply::Json(Creation("CREATED", "", ""))}, 400, true, ""},
      {"bank error record", {Token(), support::Reply::Json(R"({"moreInformation":"x","httpCode":"400"})", 400)}, 400,
       true, ""},
      {"HTML 500", {Token(), support::Reply::Html500()}, 400, true, ""},
      {"token refused", {support::Reply::Json(R"({"httpCode":"401","httpMessage":"Unauthorized"})", 401)}, 400,
       false, ""},
      {"token unreadable", {support::Reply::Json(R"({"access_token":5})")}, 400, false, ""},
  };
  for (const auto& c : cases) {
    qr_->ClearRequests();
    for (const auto& r : c.replies) qr_->Enqueue(r);
    const int64_t before = OrderCount();
    auto w = Make(200);
    EXPECT_EQ(w.Status(), c.status) << c.what << ": " << w.Body();
    // Equal counts prove that the creation call is never made after a token failure.
    EXPECT_EQ(qr_->count(), c.replies.size()) << c.what;
    ASSERT_EQ(OrderCount(), before + (c.ordered ? 1 : 0)) << c.what;
    if (c.ordered) {
      EXPECT_EQ(OrderField(LastOrder(), "state"), "2") << c.what;
      // COALESCE turns a NULL transaction id into "", so failures compare against an empty string.
      EXPECT_EQ(OrderField(LastOrder(), "COALESCE(transaction_id, '')"), c.txid) << c.what;
    }
  }
  // Making a payment never books anything with the core.
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(SberQrTest, CheckOutcomes) {
  const std::string stored = "{\n \"rq_uid\": \"AAAAbbbbCCCCdddd0000111122223333\",\n \"rq_tm\": "
                             "\"2024-03-01T09:15:00Z\",\n \"order_id\": \"qr-ord-1\",\n \"tid\": \"T-100\",\n"
                             " \"partner_order_number\": \"5\"\n}";
  struct Case {
    const char* what;
    std::vector<support::Reply> replies;  // token, then status
    int64_t state;
  };
  // PAID and CONFIRMED book the order and return 1, and DECLINED closes it with 0. Any other
  // state, including a lower-case "paid", as well as an HTML page or a refused token, keeps it
  // waiting at 2.
  std::vector<Case> cases = {
      {"paid", {Token(), support::Reply::Json(StatusReply("PAID"))}, 1},
      {"confirmed", {Token(), support::Reply::Json(StatusReply("CONFIRMED"))}, 1},
      {"declined", {Token(), support::Reply::Json(StatusReply("DECLINED"))}, 0},
      {"created", {Token(), support::Reply::Json(StatusReply("CREATED"))}, 2},
      {"lower-case paid", {Token(), support::Reply::Json(StatusReply("paid"))}, 2},
      {"no state", {Token(), support::Reply::Json(StatusReply(""))}, 2},
      {"HTML 500", {Token(), support::Reply::Html500()}, 2},
      {"token refused", {support::Reply::Json(R"({"httpCode":"401"})", 401)}, 2},
  };
  for (const auto& c : cases) {
    qr_->ClearRequests();
    core_.ClearRequests();
    for (const auto& r : c.replies) qr_->Enqueue(r);
    core_.Enqueue(support::Reply::Json("{}"));
    // A fresh waiting order is stored for each case, so earlier results do not carry over.
    EXPECT_EQ(Check(StoredOrder(200, stored)), c.state) << c.what;
    ASSERT_EQ(qr_->count(), c.replies.size()) << c.what;
    auto token = qr_->requests()[0];
    EXPECT_EQ(token.body, "grant_type=client_credentials&scope=https%3A%2F%2Fapi.sberbank.ru%2Fqr%2Forder.status");
    if (c.replies.size() == 2) {
      auto status = qr_->last();
      EXPECT_EQ(status.path, "/qr/order/v3/status");
      // The status body is the stored query sent back compact, with its keys in stored order.
      EXPECT_EQ(status.body, R"({"rq_uid":"AAAAbbbbCCCCdddd0000111122223333","rq_tm":"2024-03-01T09:15:00Z",)"
                             R"("order_id":"qr-ord-1","tid":"T-100","partner_order_number":"5"})");
      // The query keeps the creation's id; the call carries its own token's.
      EXPECT_EQ(status.headers.Get("RqUID"), token.headers.Get("RqUID"));
      EXPECT_NE(status.headers.Get("RqUID"), "AAAAbbbbCCCCdddd0000111122223333");
    }
    ASSERT_EQ(core_.count(), c.state == 1 ? 1u : 0u) << c.what;
    if (c.state == 1) {
      auto v = common::json::Parse(core_.last().body);
      ASSERT_TRUE(v);
      // 200 less the 2.5 percent fee gives 195.
      EXPECT_EQ(v->as_object().at("payment_incurrency").to_number<double>(), 195) << c.what;
    }
  }

  // Without a stored query there is nothing to ask: closed, the bank not called.
  qr_->ClearRequests();
  // An empty extended_id closes the order with 0 without any token or status call.
  EXPECT_EQ(Check(StoredOrder(200, "")), 0);
  EXPECT_EQ(qr_->count(), 0u);
}

TEST_F(SberQrTest, RqUIDIsFreshPerPayment) {
  std::set<std::string> seen;
  // Each of 500 ids must be well formed and distinct from all the others; the generator returns an
  // empty optional on failure.
  for (int i = 0; i < 500; ++i) {
    auto id = paymentsystems::sberQrRqUID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(IsRqUID(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 500u);
  // Every character of the alphabet turns up: none is left out by the mapping.
  std::string all;
  for (const auto& s : seen) all += s;
  for (const char* c = kAlphabet; *c; ++c) EXPECT_NE(all.find(*c), std::string::npos) << *c;

  // Two payments: each its own id, shared by its token request and its creation call.
  for (int i = 0; i < 2; ++i) {
    qr_->Enqueue(Token());
    qr_->Enqueue(support::Reply::Json(Creation("CREATED", "")));
    ASSERT_EQ(Make(10).Status(), 200);
  }
  auto reqs = qr_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].headers.Get("RqUID"), reqs[1].headers.Get("RqUID"));
  EXPECT_EQ(reqs[2].headers.Get("RqUID"), reqs[3].headers.Get("RqUID"));
  EXPECT_NE(reqs[0].headers.Get("RqUID"), reqs[2].headers.Get("RqUID"));
}

TEST_F(SberQrTest, CertificateIsLoadedOnceAndRetriedAfterAFailure) {
  // Missing files: refused before anything is sent, and nothing kept.
  std::filesystem::remove(dir_ + "/client.key");
  // A missing key file fails before any request is sent and before an order is stored, unlike a
  // failed creation, which does keep an order.
  EXPECT_EQ(Make(10).Status(), 400);
  EXPECT_EQ(qr_->count(), 0u);
  EXPECT_EQ(OrderCount(), 0);

  // The files appear: the next payment loads them.
  Use("client_ca");
  qr_->Enqueue(Token());
  qr_->Enqueue(support::Reply::Json(Creation("CREATED", "")));
  EXPECT_EQ(Make(10).Status(), 200);

  // Loaded once: the files are no longer read.
  std::filesystem::remove(dir_ + "/client.pem");
  std::filesystem::remove(dir_ + "/client.key");
  qr_->Enqueue(Token());
  qr_->Enqueue(support::Reply::Json(Creation("CREATED", "")));
  EXPECT_EQ(Make(10).Status(), 200);
  // Four requests means two payments with a token and a creation call each; none was sent by the
  // failed first payment.
  EXPECT_EQ(qr_->count(), 4u);
}

TEST_F(SberQrTest, BankRefusesAnotherCertificate) {
  Use("client_other_ca");
  // Every request would get a token reply, so a count of zero means the TLS handshake itself was
  // refused.
  qr_->SetDefault(Token());
  EXPECT_EQ(Make(10).Status(), 400);
  // When the bank cannot be reached, the check keeps the order waiting at 2 rather than closing
  // it.
  EXPECT_EQ(Check(StoredOrder(10, R"({"order_id":"qr-ord-1"})")), 2);
  EXPECT_EQ(qr_->count(), 0u);
}

TEST_F(SberQrTest, SecretsStayOutOfTheLog) {
  coretest::LogCapture log;
  qr_->Enqueue(Token());
  qr_->Enqueue(support::Reply::Json(Creation("CREATED", "")));
  ASSERT_EQ(Make(10).Status(), 200);
  qr_->Enqueue(Token());
  qr_->Enqueue(support::Reply::Json(StatusReply("CREATED")));
  EXPECT_EQ(Check(LastOrder()), 2);
  std::string all;
  for (const auto& l : log.Lines()) all += l.msg + "\n";
  EXPECT_NE(all.find("Making sber qr sbp request: "), std::string::npos) << all;
  // Neither the client secret, the access token nor the Basic credential built from them may
  // appear anywhere in the captured log.
  for (const std::string secret :
       {std::string("Qr-Secret-77"), std::string("Acc-Token-55"), common::crypto::Base64Encode("qr-client:Qr-Secret-77")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

}  // namespace
