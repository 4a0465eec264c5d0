// The CKassa terminal protocol against the real database and a stand-in core.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/internal.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"
#include "terminals/fixture.h"
#include "terminals/gateway_requests.h"

namespace {

using namespace osmptest;

Params CKassaParams() {
  return {{"Password", "ckpass"},
          {"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "11"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "2.5"}};
}

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Unsigned(const std::string& code, const std::string& text) {
  return kHead + "<response><params><err_code>" + code + "</err_code><err_text>" + text +
         "</err_text></params></response>";
}

std::string Inner(const std::string& code, const std::string& text, const std::string& more = "") {
  return "<err_code>" + code + "</err_code><err_text>" + text + "</err_text>" + more;
}

class CKassaTest : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("CKassa", CKassaParams())});
    AddCustomer(1, 1001, "alice");
    tdb().Exec("UPDATE accounts SET balance = 12.5 WHERE id = 1001");
  }

  std::string Send(const std::string& body) {
    web::Request r = Post("/customer_api/callbacks/osmp/ckassa", body);
    web::ResponseWriter w;
    osmp::CKassaPush(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/xml");
    return w.Body();
  }
  // A signed request and the signed answer expected for `inner`.
  void Expect(const std::string& params, const std::string& inner, const char* name) {
    EXPECT_EQ(Send(CKassaBody(params)), CKassaAnswer(inner, CKassaSign(params))) << name;
  }
  std::string OrderID(const std::string& payID) {
    return tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = 'CKassa:" + payID + "'").value_or("none");
  }
};

TEST_F(CKassaTest, CheckAndRefusals) {
  struct Case {
    const char* name;
    std::string params, inner;
  } cases[] = {
      {"check", "<act>1</act><account>1001</account>",
       Inner("0", "OK", "<account>1001</account><client_name>Customer alice</client_name><balance>12.50</balance>")},
      {"unknown account", "<act>1</act><account>999</account>", Inner("20", "Account not found")},
      {"account not a number", "<act>1</act><account>x1</account>", Inner("12", "Account ID have invalid format")},
      {"act 01", "<act>01</act><account>1001</account>", Inner("29", "Param ACT is not valid")},
      {"act with a blank", "<act>1 </act><account>1001</account>", Inner("29", "Param ACT is not valid")},
      {"pay_amount with a point", "<act>2</act><account>1001</account><pay_amount>10.50</pay_amount><pay_id>p</pay_id>",
       Inner("29", "Param &#39;pay_amount&#39; is inccorect")},
      {"pay_amount zero", "<act>2</act><account>1001</account><pay_amount>0</pay_amount><pay_id>p</pay_id>",
       Inner("29", "Param &#39;pay_amount&#39; is inccorect")},
      {"pay_id empty", "<act>2</act><account>1001</account><pay_amount>100</pay_amount><pay_id></pay_id>",
       Inner("29", "Param &#39;pay_id&#39; is inccorect")},
      {"status of nothing", "<act>4</act><pay_id>none</pay_id>", Inner("12", "Payment not found")},
      {"revoke of nothing", "<act>8</act><pay_id>none</pay_id>", Inner("12", "Payment not found")},
  };
  for (const auto& c : cases) Expect(c.params, c.inner, c.name);

  // An upper-case signature is accepted, and the answer is signed over it as sent.
  const std::string params = "<act>1</act><account>999</account>";
  std::string sign = CKassaSign(params);
  for (char& ch : sign) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Send(CKassaBody(params, sign)), CKassaAnswer(Inner("20", "Account not found"), sign));

  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

// The signature covers exactly the element acted on: anything that could put other bytes under
// it, or another element beside it, is refused unsigned.
TEST_F(CKassaTest, SignatureCoversWhatIsActedOn) {
  const std::string pay = "<act>2</act><account>1001</account><pay_amount>100000</pay_amount><pay_id>x</pay_id>";
  const std::string check = "<act>1</act><account>1001</account>";
  const std::string sign = CKassaSign(check);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"wrong password", CKassaBody(check, CKassaSign(check, "other"))},
      {"second params acted on", "params=<r><params>" + check + "</params><params>" + pay + "</params><sign>" + sign +
                                     "</sign></r>"},
      {"signed params in a comment", "params=<r><!--<params>" + check + "</params>--><params>" + pay +
                                         "</params><sign>" + sign + "</sign></r>"},
      {"signed params in CDATA", "params=<r><x><![CDATA[<params>" + check + "</params>]]></x><params>" + pay +
                                     "</params><sign>" + sign + "</sign></r>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.body), Unsigned("13", "Sign is not correct")) << c.name;
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);

  // Unparsable documents get the declaration alone.
  EXPECT_EQ(Send("short"), kHead);
  EXPECT_EQ(Send("params=<r><params>"), kHead);
  EXPECT_EQ(Send("params=<?xml version=\"1.0\" encoding=\"koi8-r\"?><r><params>" + check + "</params></r>"), kHead);
  EXPECT_EQ(Send("params=<?xml version=\"1.0\" encoding=\"Windows-1251\"?><r><params>" + check + "</params></r>"),
            kHead);
  // windows-1251 is read after conversion, signed over the bytes as sent.
  const std::string cp = "<act>1</act><account>1001</account><note>\xcf\xf0\xe8\xe2\xe5\xf2</note>";
  EXPECT_EQ(Send("params=<?xml version=\"1.0\" encoding=\"windows-1251\"?><any><params>" + cp + "</params><sign>" +
                 CKassaSign(cp) + "</sign></any>"),
            CKassaAnswer(Inner("0", "OK",
                               "<account>1001</account><client_name>Customer alice</client_name><balance>12.50</balance>"),
                         CKassaSign(cp)));
}

// Documents beyond the bounds of partner XML are refused as unparsable ones are: the
// declaration alone, nothing booked. A windows-1251 text is bounded as sent, not as converted.
TEST_F(CKassaTest, DocumentsBeyondTheBoundsGetTheDeclarationAlone) {
  const std::string pay = "<act>2</act><account>1001</account><pay_amount>10000</pay_amount><pay_id>big</pay_id>";
  const auto signedWith = [&](const std::string& extra) {
    return "params=<request><params>" + pay + "</params><sign>" + CKassaSign(pay) + "</sign>" + extra + "</request>";
  };
  std::string markup, deep = "x";
  for (int i = 0; i < 2100; ++i) markup += "<x/>";
  for (int i = 0; i < 40; ++i) deep = "<x>" + deep + "</x>";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"longer than the bound", signedWith("<pad>" + std::string(70000, 'p') + "</pad>")},
      {"too long to hold a text within the bound once decoded", signedWith(std::string(8u << 20, ' '))},
      {"more markup than the bound", signedWith(markup)},
      {"nested deeper than the bound", signedWith(deep)},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.body), kHead) << c.name;
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);

  const std::string cp = "<act>1</act><account>1001</account><note>" + std::string(60000, '\xcf') + "</note>";
  EXPECT_EQ(Send("params=<?xml version=\"1.0\" encoding=\"windows-1251\"?><any><params>" + cp + "</params><sign>" +
                 CKassaSign(cp) + "</sign></any>"),
            CKassaAnswer(Inner("0", "OK",
                               "<account>1001</account><client_name>Customer alice</client_name><balance>12.50</balance>"),
                         CKassaSign(cp)));
}

TEST_F(CKassaTest, Settings) {
  SetSystems({});
  EXPECT_EQ(Send(CKassaBody("<act>1</act>")), Unsigned("99", "CKassa payments disabled"));
  auto p = CKassaParams();
  p[0].second = "";
  SetSystems({System("CKassa", p)});
  EXPECT_EQ(Send(CKassaBody("<act>1</act>")), Unsigned("99", "CKassa payments disabled"));
  p = CKassaParams();
  p[3].second = "x";
  SetSystems({System("CKassa", p)});
  Expect("<act>2</act><account>1001</account><pay_amount>100</pay_amount><pay_id>s</pay_id>",
         Inner("99", "Internal error"), "bad method setting");
  EXPECT_EQ(Count(), "0");
}

TEST_F(CKassaTest, PayStatusRevoke) {
  const std::string pay = "<act>2</act><account>1001</account><pay_amount>10000</pay_amount><pay_id>A1</pay_id>";
  EXPECT_EQ(Send(CKassaBody(pay)), CKassaAnswer(Inner("0", "Success payment", "<reg_id>1</reg_id>"), CKassaSign(pay)));
  const std::string id = OrderID("A1");
  ASSERT_EQ(id, "1");
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(amount, '/', state, '/', iso_currency_code) FROM payment_orders"), "97.5/1/643");
  ASSERT_EQ(core_.count(), 1u);

  Expect(pay, Inner("1", "Success payment", "<reg_id>1</reg_id>"), "repeat");
  Expect("<act>2</act><account>1001</account><pay_amount>20000</pay_amount><pay_id>A1</pay_id>",
         Inner("30", "Payment already exists with different pay_amount or account"), "repeat, other amount");
  Expect("<act>4</act><pay_id>A1</pay_id>", Inner("0", "Success payment"), "status");
  EXPECT_EQ(core_.count(), 1u);

  // Revoke: a reversing payment of the booked amount, then the order is cancelled.
  Expect("<act>8</act><pay_id>A1</pay_id>", Inner("0", "OK"), "revoke");
  ASSERT_EQ(core_.count(), 2u);
  auto json = boost::json::parse(core_.last().body);
  EXPECT_EQ(json.at("payment_incurrency").as_double(), -97.5);
  EXPECT_EQ(json.at("method").as_int64(), 3);
  EXPECT_EQ(json.at("comment").as_string(), "Canceled payment from ckassa");
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders"), "3");
  Expect("<act>8</act><pay_id>A1</pay_id>", Inner("0", "Payment has already been reversed"), "revoke again");
  Expect("<act>4</act><pay_id>A1</pay_id>", Inner("99", "Internal error"), "status of a revoked payment");
  EXPECT_EQ(core_.count(), 2u);

  // The core refuses the reversal: the order stays booked.
  Expect("<act>2</act><account>1001</account><pay_amount>500</pay_amount><pay_id>B2</pay_id>",
         Inner("0", "Success payment", "<reg_id>2</reg_id>"), "second payment");
  core_.SetDefault(support::Reply::Json(R"({"error":"no"})", 400));
  Expect("<act>8</act><pay_id>B2</pay_id>", Inner("99", "Internal error"), "reversal refused");
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = 2"), "1");

  // A refused booking: never success; its revoke cancels without a core call.
  Expect("<act>2</act><account>1001</account><pay_amount>700</pay_amount><pay_id>C3</pay_id>",
         Inner("99", "Internal error"), "booking refused");
  const size_t calls = core_.count();
  Expect("<act>4</act><pay_id>C3</pay_id>", Inner("99", "Internal error"), "status of a refused payment");
  Expect("<act>8</act><pay_id>C3</pay_id>", Inner("0", "OK"), "revoke of a refused payment");
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = 3"), "3");
  EXPECT_EQ(core_.count(), calls);
}

// The core is down: the payment is refused and stays payable, and the terminal's retry, once the
// core is back, books it once. A revoke that never reached the core took nothing back: the
// payment stays booked and the next revoke reverses it.
TEST_F(CKassaTest, NeverSentPaymentAndRevokeGoThroughLater) {
  const std::string pay = "<act>2</act><account>1001</account><pay_amount>10000</pay_amount><pay_id>D1</pay_id>";
  core::internal::SetCoreRestApi("http://127.0.0.1:1/api");
  Expect(pay, Inner("99", "Internal error"), "core down");
  core::internal::SetCoreRestApi(core_.url() + "/api");
  // Nothing of it was booked: another amount is no existing payment, nor a retry of it.
  Expect("<act>2</act><account>1001</account><pay_amount>20000</pay_amount><pay_id>D1</pay_id>",
         Inner("99", "Internal error"), "retry, other amount");
  EXPECT_EQ(core_.count(), 0u);
  Expect(pay, Inner("0", "Success payment", "<reg_id>1</reg_id>"), "retry");
  Expect(pay, Inner("1", "Success payment", "<reg_id>1</reg_id>"), "repeat");
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders"), "1/");

  core::internal::SetCoreRestApi("http://127.0.0.1:1/api");
  Expect("<act>8</act><pay_id>D1</pay_id>", Inner("99", "Internal error"), "revoke, core down");
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders"), "1");
  core::internal::SetCoreRestApi(core_.url() + "/api");
  Expect("<act>8</act><pay_id>D1</pay_id>", Inner("0", "OK"), "revoke");
  EXPECT_EQ(core_.count(), 2u);
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders"), "3");
}

// Every way a revoke can end, by the order's standing and the core's answer to the negative
// booking, and what the partner's repeat of it then gets once the core answers again. Only a
// reversal the core took is answered done; one without an answer is never sent again.
TEST_F(CKassaTest, RevokeOutcomes) {
  const std::string kOk = Inner("0", "OK"), kDone = Inner("0", "Payment has already been reversed"),
                    kError = Inner("99", "Internal error");
  enum class Core { Accepts, Refuses, Down, Lost };
  const struct {
    const char* name;
    std::string state, mark;  // the stored order's standing
    Core core;                // how the core takes the first revoke's negative booking
    std::string first, firstStanding;
    size_t firstSent;
    std::string repeat, repeatStanding;
    size_t repeatSent;
  } cases[] = {
      {"booked, reversal accepted", "1", "", Core::Accepts, kOk, "3/", 1, kDone, "3/", 0},
      {"booked, reversal refused", "1", "", Core::Refuses, kError, "1/", 1, kOk, "3/", 1},
      {"booked, reversal never sent", "1", "", Core::Down, kError, "1/", 0, kOk, "3/", 1},
      {"booked, reversal answer lost", "1", "", Core::Lost, kError, "1/reversal_in_doubt", 1, kError,
       "1/reversal_in_doubt", 0},
      {"booking never sent", "2", "core_not_sent", Core::Accepts, kOk, "3/core_not_sent", 0, kDone, "3/core_not_sent", 0},
      {"booking answer lost", "2", "", Core::Accepts, kError, "2/", 0, kError, "2/", 0},
      {"booking refused", "0", "", Core::Accepts, kOk, "3/core_refused", 0, kDone, "3/core_refused", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payID = "R" + std::to_string(n++);
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, "
               "amount, iso_currency_code, state, extended_id) VALUES (1, 'CKassa', 'CKassa:" + payID +
               "', 1001, 97.5, 643, " + c.state + ", '" + c.mark + "')");
    auto standing = [&] {
      return tdb()
          .Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE transaction_id = 'CKassa:" +
                  payID + "'")
          .value_or("none");
    };
    const std::string revoke = "<act>8</act><pay_id>" + payID + "</pay_id>";

    support::StandIn core;
    switch (c.core) {
      case Core::Accepts: core.SetDefault(support::Reply::Text("")); break;
      case Core::Refuses: core.SetDefault(support::Reply::Json(R"({"error":"no"})", 400)); break;
      case Core::Lost: core.AnswerHtml500(); break;
      case Core::Down: break;
    }
    core::internal::SetCoreRestApi(c.core == Core::Down ? "http://127.0.0.1:1/api" : core.url() + "/api");
    Expect(revoke, c.first, "first revoke");
    EXPECT_EQ(standing(), c.firstStanding);
    EXPECT_EQ(core.count(), c.firstSent);
    if (c.firstSent == 1) {
      auto json = boost::json::parse(core.last().body);
      EXPECT_EQ(json.at("payment_incurrency").as_double(), -97.5);
      EXPECT_EQ(json.at("comment").as_string(), "Canceled payment from ckassa");
    }

    core::internal::SetCoreRestApi(core_.url() + "/api");
    const size_t before = core_.count();
    Expect(revoke, c.repeat, "repeat");
    EXPECT_EQ(standing(), c.repeatStanding);
    EXPECT_EQ(core_.count() - before, c.repeatSent);
  }
  // A payment whose reversal had no answer may be taken back already: not reported as standing.
  Expect("<act>4</act><pay_id>R3</pay_id>", kError, "status after a lost reversal");
}

// The core refuses a payment and the terminal revokes it ("0 OK", cancelled without the core): the
// money was never booked, so a later pay of that pay_id is never told "Success payment" and books
// nothing, and its status stays "not booked".
TEST_F(CKassaTest, RefusedPaymentRevokedIsNeverAnsweredPaid) {
  const std::string pay = "<act>2</act><account>1001</account><pay_amount>10000</pay_amount><pay_id>p2</pay_id>";
  const std::string revoke = "<act>8</act><pay_id>p2</pay_id>", status = "<act>4</act><pay_id>p2</pay_id>";
  core_.SetDefault(support::Reply::Json(R"({"error":"account blocked"})", 400));
  Expect(pay, Inner("99", "Internal error"), "booking refused");
  ASSERT_EQ(core_.count(), 1u);
  core_.SetDefault(support::Reply::Text(""));
  Expect(revoke, Inner("0", "OK"), "revoke");
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders"), "3/core_refused");
  Expect(pay, Inner("99", "Internal error"), "pay again");
  Expect(status, Inner("99", "Internal error"), "status");
  Expect(revoke, Inner("0", "Payment has already been reversed"), "revoke again");
  EXPECT_EQ(core_.count(), 1u);
}

// A payment holds only its own transaction while the core keeps its booking: a revoke and a status
// request of another payment are answered at once, never queued behind the core nor refused for it.
TEST_F(CKassaTest, RevokeAndStatusOfAnotherPaymentDoNotWaitForOneAtTheCore) {
  support::StandIn silent;
  silent.NeverAnswer();
  core::internal::SetCoreRestApi(silent.url() + "/api");
  std::thread payment([&] {
    Send(CKassaBody("<act>2</act><account>1001</account><pay_amount>100</pay_amount><pay_id>H1</pay_id>"));
  });
  ASSERT_TRUE(silent.WaitForRequests(1, std::chrono::seconds(30)));
  // Ends the held booking should a request wait without a bound, so that it fails instead of hanging.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> cut = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) cut = true;
    silent.Stop();
  });

  Expect("<act>8</act><pay_id>none</pay_id>", Inner("12", "Payment not found"), "revoke");
  Expect("<act>4</act><pay_id>none</pay_id>", Inner("12", "Payment not found"), "status");
  // Both answered while the booking was still held, not once the watchdog let it go.
  EXPECT_FALSE(cut);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  payment.join();
  core::internal::SetCoreRestApi(core_.url() + "/api");
  EXPECT_EQ(silent.count(), 1u);
}

}  // namespace
