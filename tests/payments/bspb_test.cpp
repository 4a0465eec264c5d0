// BSPB: TKKPG documents posted over mutual TLS to a stand-in gateway that demands the client
// certificate of the test CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "payments/acquirers/bspb.h"
#include "payments/fixture.h"
#include "support/tls_fixtures.h"

namespace {

using namespace paytest;

// Besides the fixed settings, `client` picks the certificate and key pair from the TLS fixture
// directory. "client_ca" is the pair the gateway accepts, while "client_other_ca" is refused, as
// the MutualTls cases show.
Params BspbParams(const std::string& client = "client_ca") {
  const std::string& d = support::TlsFixtureDir();
  return {{"Internal currency ID", "643"},
          {"Language", "RU"},
          {"Merchant code", "M-77"},
          {"Currency for BSPB", "643"},
          {"Payment description", "Internet & TV"},
          {"Certificate file path", d + "/" + client + ".pem"},
          {"Certificate private key file path", d + "/" + client + ".key"},
          {"Payment fees(Percent)", "0"},
          {"Payment method ID", "12"}};
}

// A CreateOrder answer with the given Status. `order` replaces the OrderID/SessionID pair, so a
// case can drop the session.
std::string Created(const std::string& status, const std::string& order = "<OrderID>123</OrderID><SessionID>XYZ</SessionID>") {
  return "<TKKPG><Response><Operation>CreateOrder</Operation><Status>" + status + "</Status><Order>" + order +
         "<URL>https://pg.example/pay</URL></Order></Response></TKKPG>";
}

// A GetOrderStatus answer for order 123. Either Status or OrderStatus may be passed empty to leave
// that element blank.
std::string OrderStatus(const std::string& status, const std::string& orderStatus) {
  return "<TKKPG><Response><Operation>GetOrderStatus</Operation><Status>" + status +
         "</Status><Order><OrderID>123</OrderID><OrderStatus>" + orderStatus + "</OrderStatus></Order></Response></TKKPG>";
}

class BSPBTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    // The portal API URL is the base of the approve, cancel and decline URLs sent in each created
    // order, as DocumentsAreByteExact shows.
    setenv("web_customer_portal_api_url", "https://portal.example/customer_api/", 1);
    // The gateway's own certificate is verified against this CA file. MutualTls swaps it for
    // another CA to show an unverifiable gateway is refused.
    setenv("acquirer_ca_file", (support::TlsFixtureDir() + "/ca.pem").c_str(), 1);
    // No case here waits for a time-out: room for TLS handshakes on a busy machine.
    web::HttpClientOptions patient;
    patient.connect_timeout = patient.total_timeout = std::chrono::seconds(30);
    paymentsystems::internal::SetClientOptions(patient);
    gateway_ = std::make_unique<support::StandIn>(support::MutualTlsContext());
    paymentsystems::bspbTestHost = gateway_->url();
    paymentsystems::bspbProductionHost = gateway_->url() + "/production";
    SetSystems({System("BSPB", BspbParams())});
    // Customer 10 holds accounts 42 and 43. Make pays into 43 while Check stores its orders on 42.
    AddCustomer(10, {42, 43});
  }
  void TearDown() override {
    // The CA variable is cleared and the gateway closed before the base teardown runs.
    unsetenv("acquirer_ca_file");
    gateway_.reset();
    PayTest::TearDown();
  }

  // Runs the makepayment handler directly, with a session for customer 10, and returns its
  // response for inspection.
  web::ResponseWriter Make(double amount) {
    std::string body = PayBody(43, amount, "BSPB");
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42, 43}));
    web::ResponseWriter w;
    paymentsystems::BSPB(w, r, body);
    return w;
  }
  // The newest order by id, which is the one the preceding Make stored even when it failed.
  int64_t LastOrder() { return std::stoll(tdb().Scalar("SELECT MAX(id) FROM payment_orders").value()); }
  // Stores a waiting order of 100 with the given transaction id, then checks the row as read back
  // from the lookup DB.
  int64_t Check(const std::string& txid) {
    int64_t id = AddOrder(42, 100, txid, 2, "BSPB");
    return paymentsystems::BSPBCheckPay(*lookup_->SelectPaymentOrder(std::to_string(id)));
  }

  std::unique_ptr<support::StandIn> gateway_;
};

// Amounts travel as integer hundredths: 19.99 gives 1999, 100 gives 10000, and 0.125 gives 12,
// dropping the half hundredth. The description is XML-escaped, so "&" goes out as "&amp;", and one
// return URL carrying the order id serves approve, cancel and decline.
TEST_F(BSPBTest, DocumentsAreByteExact) {
  const auto ps = System("BSPB", BspbParams());
  const std::string back = "https://portal.example/customer_api/callbacks/bspb?OrderId=77";
  for (auto [amount, wire] : {std::pair{19.99, "1999"}, {100.0, "10000"}, {0.125, "12"}}) {
    EXPECT_EQ(paymentsystems::bspbCreateOrder(ps, 77, amount),
              "<TKKPG><Request><Operation>CreateOrder</Operation><Language>RU</Language><Order>"
              "<Merchant>M-77</Merchant><OrderType>Purchase</OrderType><Amount>" +
                  std::string(wire) +
                  "</Amount><Currency>643</Currency><Description>Internet &amp; TV</Description><ApproveURL>" + back +
                  "</ApproveURL><CancelURL>" + back + "</CancelURL><DeclineURL>" + back +
                  "</DeclineURL></Order></Request></TKKPG>")
        << amount;
  }
  // The status query takes the order id and session id as separate arguments and places SessionID
  // ahead of the Order element.
  EXPECT_EQ(paymentsystems::bspbGetOrderStatus(ps, "123", "XYZ"),
            "<TKKPG><Request><Operation>GetOrderStatus</Operation><Language>RU</Language><SessionID>XYZ</SessionID>"
            "<Order><Merchant>M-77</Merchant><OrderID>123</OrderID></Order></Request></TKKPG>");
}

// Only Status "00" with both ids answers 200. It keeps the order at 2 and stores
// "OrderID,SessionID" as transaction_id. A refusal ("01") closes the order with 0. A missing
// session, another root or an HTML error leaves it waiting with no transaction id.
TEST_F(BSPBTest, MakeOutcomes) {
  struct Case {
    const char* what;
    support::Reply reply;
    int status;
    const char* state;
    const char* txid;
  };
  std::vector<Case> cases = {
      {"created", support::Reply::Xml(Created("00")), 200, "2", "123,XYZ"},
      {"refused", support::Reply::Xml(Created("01")), 400, "0", ""},
      {"created without a session", support::Reply::Xml(Created("00", "<OrderID>123</OrderID>")), 400, "2", ""},
      {"another root", support::Reply::Xml("<Other><Response><Status>00</Status></Response></Other>"), 400, "2", ""},
      {"HTML 500", support::Reply::Html500(), 400, "2", ""},
  };
  for (const auto& c : cases) {
    gateway_->ClearRequests();
    gateway_->Enqueue(c.reply);
    auto w = Make(19.99);
    const int64_t id = LastOrder();
    EXPECT_EQ(w.Status(), c.status) << c.what << ": " << w.Body();
    EXPECT_EQ(OrderField(id, "state"), c.state) << c.what;
    EXPECT_EQ(OrderField(id, "COALESCE(transaction_id, '')"), c.txid) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(w.Body(), "{\"amount\":19.99,\"orderId\":\"" + std::to_string(id) +
                              "\",\"formUrl\":\"https://pg.example/pay?ORDERID=123\\u0026SESSIONID=XYZ\","
                              "\"formData\":\"\"}\n");
    } else {
      EXPECT_EQ(w.Body(), "{\"error\":\"Payment failed\"}\n") << c.what;
    }
    // Each payment makes exactly one POST to /Exec, whose body equals the document built for the
    // stored order id.
    ASSERT_EQ(gateway_->count(), 1u) << c.what;
    auto rec = gateway_->last();
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.path, "/Exec");
    EXPECT_EQ(rec.headers.Get("Content-Type"), "application/xml");
    EXPECT_EQ(rec.body, paymentsystems::bspbCreateOrder(System("BSPB", BspbParams()), id, 19.99));
  }
  // No creation outcome books anything at the core.
  EXPECT_EQ(core_.count(), 0u);

  // Only "no" selects the production gateway.
  for (auto [mode, path] : {std::pair{"no", "/production/Exec"}, {"No", "/Exec"}, {"", "/Exec"}}) {
    // With adds a test-mode entry to the settings. The expected paths show that "No" and an empty
    // value both keep the test host.
    SetSystems({System("BSPB", With(BspbParams(), {{"Test mode(yes,no)", mode}}))});
    gateway_->Enqueue(support::Reply::Xml(Created("00")));
    EXPECT_EQ(Make(5).Status(), 200);
    EXPECT_EQ(gateway_->last().path, path) << mode;
  }
}

// The transaction id "123,XYZ,extra" still gives order 123 and session XYZ, so parts after the
// second are ignored. APPROVED gives 1 and one booking. CREATED or a blank status gives 2.
// DECLINED, CANCELED, REFUNDED and ERROR give 0.
TEST_F(BSPBTest, CheckOutcomes) {
  struct Case {
    const char* what;
    support::Reply reply;
    int64_t state;
  };
  std::vector<Case> cases = {
      {"approved", support::Reply::Xml(OrderStatus("00", "APPROVED")), 1},
      {"created", support::Reply::Xml(OrderStatus("00", "CREATED")), 2},
      {"no order status", support::Reply::Xml(OrderStatus("00", "")), 2},
      {"declined", support::Reply::Xml(OrderStatus("00", "DECLINED")), 0},
      {"canceled", support::Reply::Xml(OrderStatus("00", "CANCELED")), 0},
      {"refunded", support::Reply::Xml(OrderStatus("00", "REFUNDED")), 0},
      {"error", support::Reply::Xml(OrderStatus("00", "ERROR")), 0},
      // A Status other than "00" is the gateway's own failure, whatever the order status says.
      {"error reply approved", support::Reply::Xml(OrderStatus("05", "APPROVED")), 2},
      {"error reply declined", support::Reply::Xml(OrderStatus("30", "DECLINED")), 2},
      {"no Status", support::Reply::Xml(OrderStatus("", "DECLINED")), 2},
      {"another root", support::Reply::Xml("<TKKPGX></TKKPGX>"), 2},
      {"HTML 500", support::Reply::Html500(), 2},
  };
  for (const auto& c : cases) {
    gateway_->ClearRequests();
    core_.ClearRequests();
    gateway_->Enqueue(c.reply);
    // A core answer is queued in every case, but the count below shows only an approved order uses
    // it.
    core_.Enqueue(support::Reply::Json("{}"));
    EXPECT_EQ(Check("123,XYZ,extra"), c.state) << c.what;
    EXPECT_EQ(core_.count(), c.state == 1 ? 1u : 0u) << c.what;
    ASSERT_EQ(gateway_->count(), 1u) << c.what;
    EXPECT_EQ(gateway_->last().body, paymentsystems::bspbGetOrderStatus(System("BSPB", BspbParams()), "123", "XYZ"));
  }

  // An order the gateway never created waits, and the gateway is not asked.
  gateway_->ClearRequests();
  // Unless both an order id and a session id are present, the check answers 2 without contacting
  // the gateway.
  for (const char* txid : {"", "123", "123,", ",XYZ"}) EXPECT_EQ(Check(txid), 2) << txid;
  EXPECT_EQ(gateway_->count(), 0u);

  // A gateway that cannot be reached keeps the order waiting.
  paymentsystems::bspbTestHost = "https://127.0.0.1:1";
  // With the test host on port 1 of the local machine the connection fails, and the order still
  // answers 2.
  EXPECT_EQ(Check("123,XYZ"), 2);
}

// A status answer longer than any request (a list of operations, a signed envelope) is read;
// one beyond the bounds of a bank's answer is an answer that cannot be read: the order waits.
TEST_F(BSPBTest, LongStatusAnswers) {
  // Places extra elements after Order inside Response of an APPROVED answer, so only the size of
  // the answer varies between cases.
  auto approved = [](const std::string& more) {
    return "<TKKPG><Response><Operation>GetOrderStatus</Operation><Status>00</Status><Order><OrderID>123</OrderID>"
           "<OrderStatus>APPROVED</OrderStatus></Order>" + more + "</Response></TKKPG>";
  };
  auto repeated = [](const std::string& part, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    const char* what;
    std::string more;
    int64_t state;
  };
  const std::string operation = "<Operation><Type>Purchase</Type><Amount>10000</Amount></Operation>";  // 6 markup
  // The first two answers exceed a request's size, yet are read and booked. The last two, one with
  // 132,000 empty elements and one with a 4 MiB element, pass the answer's bounds and are treated
  // as unreadable.
  const Case cases[] = {
      // About 270 KiB and 24,000 markup bytes, both beyond a request's bounds.
      {"a list of 4,000 operations", "<Operations>" + repeated(operation, 4000) + "</Operations>", 1},
      {"a signed envelope of 1 MiB", "<Signature>" + std::string(1 << 20, 'A') + "</Signature>", 1},
      {"more markup than an answer's bound", "<List>" + repeated("<O/>", 132000) + "</List>", 2},
      {"a body beyond an answer's bound", "<Signature>" + std::string(4 << 20, 'A') + "</Signature>", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_->ClearRequests();
    core_.ClearRequests();
    gateway_->Enqueue(support::Reply::Xml(approved(c.more)));
    core_.Enqueue(support::Reply::Json("{}"));
    // Every case makes exactly one request, and only an answer read as APPROVED books at the core.
    EXPECT_EQ(Check("123,XYZ"), c.state);
    EXPECT_EQ(core_.count(), c.state == 1 ? 1u : 0u);
    EXPECT_EQ(gateway_->count(), 1u);
  }
}

// The certificate is presented, and checked before anything is sent; the gateway's own
// certificate is verified.
TEST_F(BSPBTest, MutualTls) {
  // Each broken setup must fail both Make (400, order left at 2) and Check (2) before any document
  // reaches the gateway. The broken setups are a missing file, no paths, a mismatched key, a
  // client certificate the gateway does not trust, or a gateway certificate outside the configured
  // CA.
  struct Case {
    const char* what;
    std::string cert, key, ca;
  };
  const std::string& d = support::TlsFixtureDir();
  std::vector<Case> cases = {
      {"no certificate file", d + "/missing.pem", d + "/client_ca.key", "ca"},
      {"no key file", d + "/client_ca.pem", d + "/missing.key", "ca"},
      {"no paths set", "", "", "ca"},
      {"key of another certificate", d + "/client_ca.pem", d + "/client_other_ca.key", "ca"},
      {"certificate the gateway does not trust", d + "/client_other_ca.pem", d + "/client_other_ca.key", "ca"},
      {"gateway certificate not trusted", d + "/client_ca.pem", d + "/client_ca.key", "other_ca"},
  };
  for (const auto& c : cases) {
    // "other_ca" points verification at a CA that did not sign the gateway's certificate.
    setenv("acquirer_ca_file", (d + "/" + c.ca + ".pem").c_str(), 1);
    SetSystems({System("BSPB", With(BspbParams(), {{"Certificate file path", c.cert},
                                                   {"Certificate private key file path", c.key}}))});
    // A DECLINED answer would turn a check into 0 if any request got through, so the 2 expected
    // below also shows nothing was read.
    gateway_->SetDefault(support::Reply::Xml(OrderStatus("00", "DECLINED")));
    auto w = Make(10);
    EXPECT_EQ(w.Status(), 400) << c.what;
    EXPECT_EQ(OrderField(LastOrder(), "state"), "2") << c.what;
    EXPECT_EQ(Check("123,XYZ"), 2) << c.what;
    // The request log is never cleared in this loop, so a zero count holds for all cases together.
    EXPECT_EQ(gateway_->count(), 0u) << c.what;
  }
}

}  // namespace
