// Every protocol that takes a booked payment back through the core: one row per caller (how to
// ask for the reversal, what its error and its success answers are), against a core that never
// answers the negative booking (one row per way of losing the answer), a core that takes the
// money back while the cancelled state cannot be stored, an order whose booking had no answer,
// and one whose booking never reached the core, alone and racing the partner's retry.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "core/internal.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"
#include "payments/terminals/reversal.h"
#include "support/dropping_upstream.h"
#include "terminals/fixture.h"
#include "terminals/gateway_requests.h"
#include "terminals/test_log.h"
#include "web/http_client.h"

namespace {

using namespace osmptest;

struct Answer {
  int status = 0;
  std::string body;
};

Answer Call(web::Handler h, web::Request r) {
  web::ResponseWriter w;
  h(w, r);
  return {w.Status(), w.Body()};
}

const std::string kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

struct Protocol {
  const char* name;
  core::PaymentSystem settings;
  std::string orderName, txnPrefix;
  std::function<Answer(const std::string& txn)> reverse;
  std::function<bool(const Answer&)> isError;      // the protocol's error answer, exactly
  std::function<bool(const Answer&)> isCancelled;  // its answer of a payment taken back
  std::function<bool(const Answer&)> isWithdrawn;  // of one whose booking never reached the core
};

struct Caller {
  Protocol p;
  std::string state, extendedID;  // of the stored order the core holds the money of
};

std::vector<Protocol> Protocols() {
  const support::SystemParams soap = {{"Login", "merchant"}, {"Password", "s3cret"}};
  auto soapCancel = [](const std::string& txn) {
    const std::string body =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:CancelTransactionArguments><password>s3cret"
        "</password><username>merchant</username><transactionId>" +
        txn + "</transactionId></uws:CancelTransactionArguments></soapenv:Body></soapenv:Envelope>";
    return Call(osmp::PaymePush,
                web::Request("POST", "/customer_api/callbacks/osmp/payme", {}, body, "127.0.0.1:40000"));
  };
  auto soapResult = [](const std::string& msgAndStatus, const std::string& state) {
    return [=](const Answer& a) {
      return a.status == 200 && a.body.find("<ns2:CancelTransactionResult") != std::string::npos &&
             a.body.find(msgAndStatus) != std::string::npos &&
             a.body.find("<transactionState>" + state + "</transactionState>") != std::string::npos;
    };
  };

  auto cyberplatCancel = [](const std::string& txn) {
    return Call(osmp::CyberplatPush, Get("/customer_api/callbacks/osmp/cyberplat?action=cancel&receipt=" + txn));
  };
  auto cyberplatError = [](const Answer& a) {
    return a.status == 200 && a.body == kXmlHead + "<response><code>9</code><message>Internal error</message></response>";
  };
  auto cyberplatCancelled = [](const Answer& a) {
    return a.status == 200 && a.body.starts_with(kXmlHead + "<response><code>0</code><message>Ok</message><authcode>");
  };

  const support::SystemParams uzum = {{"Login", "uzum"}, {"Password", "pa:ss"}};
  auto uzumReverse = [](const std::string& txn) {
    web::Headers h;
    h.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
    return Call(osmp::UzumBankUZPush,
                web::Request("POST", "/customer_api/callbacks/osmp/uzumbankuz/reverse", h,
                             R"({"serviceId":5,"timestamp":1,"transId":")" + txn + R"("})", "127.0.0.1:40000"));
  };
  auto uzumError = [](const Answer& a) {
    return a.status == 400 &&
           a.body == R"({"serviceId":5,"transId":"","status":"FAILED","timestamp":0,"transTime":0,"confirmTime":0,)"
                     R"("reverseTime":null,"errorCode":"99999"})" "\n";
  };
  auto uzumReversed = [](const Answer& a) {
    return a.status == 200 && a.body.find(R"("status":"REVERSED")") != std::string::npos;
  };

  auto ckassaRevoke = [](const std::string& txn) {
    return Call(osmp::CKassaPush, Post("/customer_api/callbacks/osmp/ckassa",
                                       CKassaBody("<act>8</act><pay_id>" + txn + "</pay_id>")));
  };
  auto ckassaAnswer = [](const std::string& code, const std::string& text) {
    return [=](const Answer& a) {
      return a.status == 200 && a.body.starts_with(kXmlHead + "<response><params><err_code>" + code +
                                                   "</err_code><err_text>" + text + "</err_text></params><sign>");
    };
  };

  return {
      {"merchant SOAP CancelTransaction", support::System("Payme", soap), "Payme", "Payme:", soapCancel,
       soapResult("<errorMsg>Internal error</errorMsg><status>102</status>", ""),
       soapResult("<errorMsg>Success</errorMsg><status>0</status>", "2"),
       soapResult("<errorMsg>Ok</errorMsg><status>0</status>", "2")},
      {"Cyberplat cancel", support::System("Cyberplat", {}), "Cyberplat", "Cyberplat:", cyberplatCancel,
       cyberplatError, cyberplatCancelled, cyberplatCancelled},
      {"Uzum reverse", support::System("UzumBankUZ", uzum), "UzumBankUZ", "UzumBankUZ:", uzumReverse, uzumError,
       uzumReversed, uzumReversed},
      {"CKassa revoke", support::System("CKassa", {{"Password", "ckpass"}}), "CKassa", "CKassa:", ckassaRevoke,
       ckassaAnswer("99", "Internal error"), ckassaAnswer("0", "OK"), ckassaAnswer("0", "OK")},
  };
}

// Every standing in which the core holds the order's money.
std::vector<Caller> Callers() {
  const auto p = Protocols();
  return {{p[0], "1", ""}, {p[1], "1", ""}, {p[2], "1", "core_accepted"}, {p[2], "2", "core_accepted"},
          {p[3], "1", ""}};
}

class Cancels : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(1, 1001, "alice");
  }

  // The stored order's id.
  std::string Order(const Protocol& p, const std::string& txn, const std::string& state, const std::string& ext) {
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, transaction_time, "
               "personal_account_id, amount, iso_currency_code, state, extended_id, payment_system_amount) VALUES "
               "(1, '" + p.orderName + "', '" + p.txnPrefix + txn + "', 1709276400000000000, 1001, 97.5, 643, " +
               state + ", '" + ext + "', 10000)");
    return tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("?");
  }
  std::string Order(const Caller& c, const std::string& txn) { return Order(c.p, txn, c.state, c.extendedID); }
  testsupport::Row Stored(const Protocol& p, const std::string& txn) {
    auto rows = tdb().Query("SELECT state, extended_id FROM payment_orders WHERE transaction_id = '" + p.txnPrefix +
                            txn + "'");
    return rows.size() == 1 ? rows[0] : testsupport::Row{};
  }
};

// The negative booking reaches the core (at most once) and its answer is lost: the partner gets
// its error, never a success, and no repeat sends another negative booking, even once the core
// answers again.
TEST_F(Cancels, ReversalWithoutAnswerIsNeverReportedAsDoneNorSentTwice) {
  web::HttpClientOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(500);
  quick.total_timeout = std::chrono::milliseconds(300);
  core::internal::SetClientOptions(quick);
  core_.SetDefault(support::Reply::Text(""));  // the core of the repeats accepts everything

  int n = 0;
  for (const bool dropping : {false, true}) {
    for (const Caller& c : Callers()) {
      SCOPED_TRACE(std::string(c.p.name) + (dropping ? ": connection dropped" : ": silent past the time-out"));
      SetSystems({c.p.settings});
      const std::string txn = "rv" + std::to_string(n++);
      Order(c, txn);

      // A silent stand-in of its own per row: each silent request holds one of its handler threads.
      support::StandIn silent;
      silent.NeverAnswer();
      support::DroppingUpstream dropper;
      core::internal::SetCoreRestApi((dropping ? dropper.url() : silent.url()) + "/api");
      const Answer first = c.p.reverse(txn);
      EXPECT_TRUE(c.p.isError(first)) << first.status << " " << first.body;

      if (dropping) {
        EXPECT_EQ(dropper.dropped(), std::vector<std::string>{"POST /api/tariffing/payments HTTP/1.1"});
      } else {
        // The client gave up first; the stand-in may record the request a moment later.
        ASSERT_TRUE(silent.WaitForRequests(1, std::chrono::seconds(30)));
        EXPECT_EQ(silent.count(), 1u);
        auto sent = boost::json::parse(silent.last().body).as_object();
        EXPECT_DOUBLE_EQ(sent.at("payment_incurrency").to_number<double>(), -97.5);
        EXPECT_EQ(sent.at("method").as_int64(), 3);
      }
      EXPECT_EQ(Stored(c.p, txn), (testsupport::Row{c.state, "reversal_in_doubt"}));

      core::internal::SetCoreRestApi(core_.url() + "/api");
      for (int i = 0; i < 2; ++i) {
        const Answer again = c.p.reverse(txn);
        EXPECT_TRUE(c.p.isError(again)) << again.status << " " << again.body;
      }
      EXPECT_EQ(core_.count(), 0u);
      EXPECT_EQ(Stored(c.p, txn), (testsupport::Row{c.state, "reversal_in_doubt"}));
      EXPECT_EQ(dropper.dropped().size(), dropping ? 1u : 0u);
      EXPECT_EQ(silent.count(), dropping ? 0u : 1u);
      silent.Stop();
    }
  }
  core::internal::SetClientOptions({});
}

// The core takes the money back but the cancelled state cannot be stored: every protocol tells
// its partner the payment is cancelled, the mark stays while the state cannot be stored, and no
// repeat reaches the core again. The process stores the cancelled state at the repeat, which is
// answered as the cancelled payment it is.
TEST_F(Cancels, AcceptedReversalWhoseStateIsNotStoredIsAnsweredCancelledOnce) {
  core_.SetDefault(support::Reply::Text(""));
  int n = 0;
  for (const Caller& c : Callers()) {
    SCOPED_TRACE(c.p.name);
    SetSystems({c.p.settings});
    const std::string txn = "ns" + std::to_string(n++);
    Order(c, txn);
    const size_t before = core_.count();
    tdb().Exec("CREATE TRIGGER payment_orders_no_cancel BEFORE UPDATE ON payment_orders FOR EACH ROW BEGIN IF "
               "NEW.state = 3 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; END");
    const Answer first = c.p.reverse(txn);
    tdb().Exec("DROP TRIGGER payment_orders_no_cancel");
    EXPECT_TRUE(c.p.isCancelled(first)) << first.status << " " << first.body;
    EXPECT_EQ(Stored(c.p, txn), (testsupport::Row{c.state, "reversal_in_flight"}));

    const Answer again = c.p.reverse(txn);
    EXPECT_FALSE(c.p.isError(again)) << again.status << " " << again.body;
    EXPECT_EQ(Stored(c.p, txn)[0], std::optional<std::string>("3"));
    EXPECT_EQ(core_.count() - before, 1u);
  }
}

// An order still waiting for a booking that got no answer may hold money in the core: no
// protocol cancels it without the core. The partner gets the error, the order stays as it is,
// and the log names it for hand settlement.
TEST_F(Cancels, WaitingOrderWithUnknownBookingIsNotCancelled) {
  LogPath();
  core_.SetDefault(support::Reply::Text(""));
  int n = 0;
  for (const Protocol& p : Protocols()) {
    SCOPED_TRACE(p.name);
    SetSystems({p.settings});
    const std::string txn = "w" + std::to_string(n++);
    const std::string id = Order(p, txn, "2", "");
    for (int i = 0; i < 2; ++i) {
      const Answer a = p.reverse(txn);
      EXPECT_TRUE(p.isError(a)) << a.status << " " << a.body;
    }
    EXPECT_EQ(Stored(p, txn), (testsupport::Row{"2", ""}));
    EXPECT_NE(ReadLog().find("Cancel refused, booking outcome unknown, settle by hand, order id: " + id +
                             ", transaction_id: \\\"" + txn + "\\\""),
              std::string::npos);
  }
  EXPECT_EQ(core_.count(), 0u);
}

// Nobody listens where the core should be: the negative booking never left, so nothing was taken
// back. The order is as it was, the partner gets its error, and once the core answers again the
// partner's next cancel reverses the payment, once.
TEST_F(Cancels, NeverSentReversalIsRestoredAndGoesThroughLater) {
  core_.SetDefault(support::Reply::Text(""));
  int n = 0;
  for (const Caller& c : Callers()) {
    SCOPED_TRACE(c.p.name);
    SetSystems({c.p.settings});
    const std::string txn = "ns" + std::to_string(n++);
    Order(c, txn);

    core::internal::SetCoreRestApi("http://127.0.0.1:1/api");
    const Answer first = c.p.reverse(txn);
    EXPECT_TRUE(c.p.isError(first)) << first.status << " " << first.body;
    EXPECT_EQ(Stored(c.p, txn), (testsupport::Row{c.state, c.extendedID}));

    core::internal::SetCoreRestApi(core_.url() + "/api");
    const size_t before = core_.count();
    const Answer again = c.p.reverse(txn);
    EXPECT_TRUE(c.p.isCancelled(again)) << again.status << " " << again.body;
    EXPECT_EQ(core_.count(), before + 1);
    EXPECT_EQ(Stored(c.p, txn).at(0), std::optional<std::string>("3"));
  }
}

// An order whose booking never reached the core holds nothing there: every protocol cancels it
// from its mark (kept, so that a repeat of the payment is not answered as paid) without asking
// the core, and answers as its text does for such an order.
TEST_F(Cancels, NeverSentOrderIsCancelledWithoutTheCore) {
  LogPath();
  int n = 0;
  for (const Protocol& p : Protocols()) {
    SCOPED_TRACE(p.name);
    SetSystems({p.settings});
    const std::string txn = "nso" + std::to_string(n++);
    Order(p, txn, "2", "core_not_sent");
    const Answer a = p.reverse(txn);
    EXPECT_TRUE(p.isWithdrawn(a)) << a.status << " " << a.body;
    EXPECT_EQ(Stored(p, txn), (testsupport::Row{"3", "core_not_sent"}));
    EXPECT_NE(ReadLog().find("Transaction exists but not sended to core, just set canceled state without make "
                             "request to core : \\\"" + txn + "\\\""),
              std::string::npos);
    const Answer again = p.reverse(txn);
    EXPECT_FALSE(p.isError(again)) << again.status << " " << again.body;
    EXPECT_EQ(Stored(p, txn), (testsupport::Row{"3", "core_not_sent"}));
  }
  EXPECT_EQ(core_.count(), 0u);
}

// A cancel and the partner's retry of a never-sent booking meet (two processes, so no lock keeps
// them apart): the retry took the mark between the cancel's read and its write. The cancel sees
// that it lost and decides on what the retry left: an order still in flight is refused like any
// booking without an answer, one the retry has booked meanwhile is reversed once.
TEST_F(Cancels, CancelThatLosesToTheRetryDecidesOnWhatTheRetryLeft) {
  core_.SetDefault(support::Reply::Text(""));
  const Protocol p = Protocols()[0];
  SetSystems({p.settings});
  const struct {
    const char* name;
    std::string retryLeft;  // the standing the retry's claim and booking left it in
    osmp::CancelOutcome outcome;
    testsupport::Row stored;
    size_t reversals;
  } cases[] = {
      {"retry in flight", "state = 2, extended_id = ''", osmp::CancelOutcome::SettleByHand, {"2", ""}, 0},
      {"retry booked", "state = 1, extended_id = ''", osmp::CancelOutcome::Cancelled, {"3", ""}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string txn = "race" + std::to_string(n++);
    const std::string id = Order(p, txn, "2", "core_not_sent");
    auto read = osmp::services.db->SelectPaymentOrderTransactionID(p.txnPrefix + txn, p.orderName);
    ASSERT_TRUE(read.has_value());
    const size_t before = core_.count();
    tdb().Exec("UPDATE payment_orders SET " + c.retryLeft + " WHERE id = " + id);
    EXPECT_EQ(osmp::cancelOrder(*read, "Canceled payment from Payme", txn), c.outcome);
    EXPECT_EQ(Stored(p, txn), c.stored);
    EXPECT_EQ(core_.count() - before, c.reversals);
  }
}

// The test database, through which another process's cancel runs once, right after the pay
// step has read the stored order of a never-sent booking and before it claims it.
class CancelAfterRead : public LookupDB {
 public:
  CancelAfterRead(const mysqldb::DBConfig& c, std::shared_ptr<mysqldb::ConnPool> pool) : LookupDB(c, std::move(pool)) {}

  // The pay step's duplicate test reads with the partner's sum.
  db::Result<domain::PaymentOrder> SelectPaymentOrderTransactionIDV2(const std::string& transactionID,
                                                                     const std::string& name) override {
    auto order = LookupDB::SelectPaymentOrderTransactionIDV2(transactionID, name);
    if (order && order->ExtendedID == osmp::kNotSentMark && !cancelled) {
      cancelled = osmp::cancelOrder(*order, "Canceled payment from ckassa", transactionID);
    }
    return order;
  }

  std::optional<osmp::CancelOutcome> cancelled;
};

// The other way round: the cancel moved the order between the retry's read and its claim. The
// retry loses, books nothing and is never answered as paid.
TEST_F(Cancels, RetryThatLosesToACancelBooksNothing) {
  core_.SetDefault(support::Reply::Text(""));
  SetSystems({support::System("CKassa", {{"Password", "ckpass"},
                                         {"Internal currency ID", "643"},
                                         {"Payment method ID", "11"},
                                         {"Turn on inet after payment(1,0)", "1"},
                                         {"Payment fees(Percent)", "2.5"}})});
  auto pool = mysqldb::createConn(tdb().Config());
  ASSERT_TRUE(pool);
  auto db = std::make_shared<CancelAfterRead>(tdb().Config(), *pool);
  osmp::Init(db);
  const Protocol p = Protocols()[3];
  Order(p, "R1", "2", "core_not_sent");  // 97.5 to 1001, as the retry below asks

  const std::string pay = "<act>2</act><account>1001</account><pay_amount>10000</pay_amount><pay_id>R1</pay_id>";
  const Answer a = Call(osmp::CKassaPush, Post("/customer_api/callbacks/osmp/ckassa", CKassaBody(pay)));
  EXPECT_EQ(a.body, CKassaAnswer("<err_code>99</err_code><err_text>Internal error</err_text>", CKassaSign(pay)));
  EXPECT_EQ(db->cancelled, std::optional(osmp::CancelOutcome::Withdrawn));
  EXPECT_EQ(Stored(p, "R1"), (testsupport::Row{"3", "core_not_sent"}));
  EXPECT_EQ(core_.count(), 0u);
}

}  // namespace
