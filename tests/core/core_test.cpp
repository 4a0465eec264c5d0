/*
 * Tests the core module's HTTP client against a local test server, `core_`, that records each
 * request and answers from a queue of replies or from a default reply. The tests check how a
 * reply's status and body become an ok flag, a message or a booking outcome, and which headers and
 * exact bodies each operation sends. They also check how money calls are named in the log, dated
 * and tracked while in flight. The fixture also supplies the captured log `log_` and helpers such
 * as `SendOrder`, `BookOrder`, `PointAtNothing` and `TestNames`. The base address, the client
 * options and the booking drain are process-wide state, so tests set the address before each case,
 * reset the options afterwards, and reopen the drain through `Reopened`.
 */
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <functional>
#include <limits>

#include "common/drain.h"
#include "common/log_time.h"
#include "core/core.h"
#include "core/internal.h"
#include "core/services.h"
#include "core_fixture.h"
#include "web/http.h"

namespace coretest {
namespace {

using support::Reply;

// The body `Reply::Html500` is expected to carry; the failed-send log line must quote it verbatim,
// which shows the body is logged even when it is not JSON.
constexpr std::string_view kHtml =
    "<html><head><title>500 Internal Server Error</title></head><body><h1>Internal Server Error</h1></body></html>";

// A JSON reply with the given status; the default empty body is what the 204 cases send, so they
// have no error text to read.
Reply Status(int status, std::string body = {}) { return Reply::Json(std::move(body), status); }

// Only the account and the amount are set, so every other member keeps its default; this is why
// bodies built from it show `"currency_id":0` and log lines show `method 0`. Hundredths of 1000 is
// written as 10 in a body.
core::CorePayment Payment(int64_t account, int64_t hundredths) {
  core::CorePayment p;
  p.AccountID = account;
  p.PaymentIncurrency = common::money::Hundredths(hundredths);
  return p;
}

// So that a core that never answers fails the call quickly.
web::HttpClientOptions ShortTimeout() {
  web::HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(2);
  // The 300 ms total bound is what ends a call to a `Reply::Never` reply; the connect bound alone
  // would let it wait seconds longer.
  o.total_timeout = std::chrono::milliseconds(300);
  return o;
}

// How the core answers, and what the action calls make of it.
struct FrameCase {
  const char* name;
  // Receives the fixture and the server; a row may queue a reply, or instead repoint or break the
  // client's base address.
  std::function<void(CoreTest&, support::StandIn&)> arrange;
  bool ok;
  std::string message;
};

TEST_F(CoreTest, StatusTableOfTheRequestFrame) {
  // 200 reads as "OK" even with an error member. Any other status is a failure whose message is
  // the body's `error` member, and it is empty when there is none or the body is HTML. A status of
  // 201, for example, gives false with "created?".
  const std::vector<FrameCase> cases = {
      {"200", [](auto&, auto& s) { s.Enqueue(Status(200, R"({"error":"ignored"})")); }, true, "OK"},
      {"201 is a refusal", [](auto&, auto& s) { s.Enqueue(Status(201, R"({"error":"created?"})")); }, false, "created?"},
      {"204 without a body", [](auto&, auto& s) { s.Enqueue(Status(204)); }, false, ""},
      {"400 with error", [](auto&, auto& s) { s.Enqueue(Status(400, R"({"other":1,"error":"Not enough money"})")); }, false,
       "Not enough money"},
      {"500 with HTML", [](auto&, auto& s) { s.Enqueue(Reply::Html500()); }, false, ""},
      {"302 is not followed",
       [](auto&, auto& s) {
         // The Location points back at the same server; following it would add a second request,
         // which the per-row count below catches.
         Reply moved = Status(302, R"({"error":"moved"})");
         moved.headers.Set("Location", s.url() + "/landing");
         s.Enqueue(moved);
       },
       false, "moved"},
      {"unreachable", [](auto&, auto&) { PointAtNothing(); }, false, "Connection with core not available"},
      {"host and port unset", [](auto&, auto&) { core::internal::SetCoreRestApi("http://:/api"); }, false,
       "Connection with core not available"},
      {"time-out",
       [](auto&, auto& s) {
         core::internal::SetClientOptions(ShortTimeout());
         s.Enqueue(Reply::Never());
       },
       false, "Connection with core not available"},
  };
  // Each row runs against the same server, so counts are taken before the call and compared as
  // differences rather than totals.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::internal::SetCoreRestApi(core_.url() + "/api");
    c.arrange(*this, core_);
    // Counted before the call so that the check below can demand exactly one new error line with
    // this message.
    const int logged = log_.Count("error", c.message);
    const size_t arrived = core_.count();
    auto [ok, message] = core::coreRequest(R"({"a":1})", "/customer/x");
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(message, c.message);
    // Allows one new request at most: a followed 302 would arrive twice, once at the API path and
    // once at /landing.
    EXPECT_LE(core_.count(), arrived + 1) << "a redirect was followed";
    // Failures to reach the core are not required to log at error level, since an unreached send
    // is logged at info level in SendPaymentIsTrueOnlyOn200.
    if (!c.ok && c.message != "Connection with core not available") {
      EXPECT_EQ(log_.Count("error", c.message), logged + 1);
    }
    // Clears the short time-out set by the time-out row so that it cannot shorten the calls of
    // later rows.
    core::internal::SetClientOptions({});
  }
  // The session token, sent in each Cookie header, must never reach the log, whatever the reply
  // was.
  EXPECT_FALSE(log_.Contains(kToken));
}

TEST_F(CoreTest, OnlyTheTokenCookieIsSent) {
  core_.SetDefault(Status(200));
  // ASSERT rather than EXPECT, because the request count and the indexes below rely on both calls
  // having gone through.
  ASSERT_TRUE(core::coreRequest(R"({"a":1})", "/customer/x").ok);
  ASSERT_TRUE(core::coreDeleteRequest("/customer/y?id=1").ok);

  auto reqs = core_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("Cookie"), std::string("token=") + kToken);
  EXPECT_EQ(reqs[1].headers.Get("Cookie"), std::string("token=") + kToken);
  for (const auto& r : reqs) {
    for (const auto& [name, value] : r.headers.All()) {
      // Header names are compared without case; any header other than these three fails with its
      // name and value.
      EXPECT_TRUE(web::EqualsIgnoreCase(name, "Host") || web::EqualsIgnoreCase(name, "Cookie") ||
                  web::EqualsIgnoreCase(name, "Content-Length"))
          << name << ": " << value;
    }
  }
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/customer/x");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/api/customer/y?id=1");
  // A DELETE carries its parameters in the query and sends an empty body.
  EXPECT_EQ(reqs[1].body, "");
}

// The booking's date is the one its order holds for it, and its accepted line names it as the
// core keeps it; a reversal is named apart, with its amount below 0.
TEST_F(CoreTest, BookingBodyHasAllElevenMembersInOrder) {
  // Every field is set to a distinct non-default value so that the body check shows where each one
  // lands in the member order.
  core::CorePayment p;
  p.AccountID = 1001;
  p.PaymentIncurrency = common::money::Hundredths(15050);
  p.CurrencyID = 643;
  p.Method = 5;
  p.TurnOnInet = 1;
  core_.SetDefault(Status(200));
  // Whole Unix seconds from the system clock, the same unit `actual_date` is written in.
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taken before the first send and after the last, so each `actual_date` must fall inside this
  // closed range.
  const int64_t before = seconds();
  EXPECT_TRUE(SendOrder(p, 1));

  // A reversal must carry a negative amount; a positive one is refused before sending, as the next
  // test shows.
  p.PaymentIncurrency = common::money::Hundredths(-10000);
  p.Comment = "Payment from <QIWI> & \"Co\"";
  p.AdminComment = "op";
  p.PaymentExtNumber = "X-1";
  p.BurnTime = 2;
  p.PaymentToInvoice = 3;
  EXPECT_TRUE(SendOrder(p, 2, core::MoneyKind::Reversal));

  const int64_t after = seconds();

  auto reqs = core_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The expected info lines up to `actual_date `; the loop below appends the date found in the
  // body. The amount 15050 appears as 150.5, with no trailing zero.
  const std::vector<std::string> accepted = {
      R"(Booking accepted by core, order id: 1, order name: "QIWI", transaction id: "t-1"; in the core: )"
      R"(account_id 1001, payment_incurrency 150.5, method 5, comment "", actual_date )",
      R"(Reversal accepted by core, order id: 2, order name: "QIWI", transaction id: "t-2", extended id before: )"
      R"(''; in the core: account_id 1001, payment_incurrency -100, method 5, comment "Payment from <QIWI> & )"
      R"(\"Co\"", actual_date )"};
  // `TestNames` records each naming of an order; the last two entries belong to the booking and
  // the reversal sent above.
  const auto named = TestNames().Named();
  ASSERT_GE(named.size(), 2u);
  const core::CallName booking = named[named.size() - 2], reversal = named.back();
  EXPECT_EQ(booking.orderID, 1);
  EXPECT_FALSE(booking.reversal);
  EXPECT_EQ(booking.hundredths, 15050);
  EXPECT_EQ(booking.method, 5);
  EXPECT_EQ(reversal.orderID, 2);
  EXPECT_TRUE(reversal.reversal);
  EXPECT_EQ(reversal.hundredths, -10000);
  // For each request, this finds the date in the body and checks it against the time bounds and
  // against the `earliest` recorded when its order was named. It then requires exactly one
  // accepted line ending with that date.
  for (size_t i = 0; i < reqs.size(); ++i) {
    static const std::regex dated(R"("actual_date":([0-9]+),)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reqs[i].body, m, dated)) << reqs[i].body;
    const std::string date = m[1];
    EXPECT_GE(std::stoll(date), before);
    EXPECT_LE(std::stoll(date), after);
    EXPECT_EQ(std::stoll(date), (i == 0 ? booking : reversal).earliest);
    EXPECT_EQ(log_.Count("info", accepted[i] + date), 1) << reqs[i].body;
    // Puts a fixed text in place of the clock-dependent date, so the whole body can be compared
    // exactly below.
    reqs[i].body.replace(m.position(1), date.size(), "1714560000");
  }
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/tariffing/payments");
  // Members the payment leaves unset still appear, with zeros and empty texts, in this fixed order
  // of eleven.
  EXPECT_EQ(reqs[0].body,
            R"({"account_id":1001,"payment_incurrency":150.5,"currency_id":643,"actual_date":1714560000,)"
            R"("burn_time":0,"method":5,"admin_comment":"","comment":"","payment_ext_number":"",)"
            R"("payment_to_invoice":0,"turn_on_inet":1})");
  EXPECT_EQ(reqs[1].body,
            R"({"account_id":1001,"payment_incurrency":-100,"currency_id":643,"actual_date":1714560000,)"
            R"("burn_time":2,"method":5,"admin_comment":"op","comment":"Payment from \u003cQIWI\u003e \u0026 \"Co\"",)"
            R"("payment_ext_number":"X-1","payment_to_invoice":3,"turn_on_inet":1})");
  EXPECT_EQ(reqs[0].headers.Get("Cookie"), std::string("token=") + kToken);
}

// A booking carries the date its order holds, whatever the clock says when it leaves; one its
// order could not be made to hold never reaches the core and is logged as never sent.
TEST_F(CoreTest, ABookingCarriesTheDateItsOrderHoldsOrIsNeverSent) {
  core_.SetDefault(Status(200));
  // The date a booking carries is this name's `earliest` plus the 7 given here, as the body check
  // below computes.
  Names later(7);
  // The `{2, "booking_pending:x"}` pair is the standing the order had; it must show up unchanged
  // in the recorded name.
  const core::OrderBooking held(later, 5, "QIWI", "t-5", {2, "booking_pending:x"});
  ASSERT_EQ(core::BookPayment(Payment(1001, 1000), held), core::BookingOutcome::Accepted);
  ASSERT_EQ(later.Named().size(), 1u);
  // Named only as its step left the order.
  EXPECT_EQ(later.Named()[0].standing.state, 2);
  EXPECT_EQ(later.Named()[0].standing.mark, "booking_pending:x");
  // For example, if the name recorded an `earliest` of E, the body must contain `"actual_date":`
  // followed by E + 7 and a comma.
  const int64_t date = later.Named()[0].earliest + 7;
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_NE(core_.last().body.find(R"("actual_date":)" + std::to_string(date) + ","), std::string::npos)
      << core_.last().body;

  // A naming that fails: the booking must stop before any request, so the server's count stays at
  // 1.
  Names refusing;
  refusing.Refuse();
  const core::OrderBooking unnamed(refusing, 6, "QIWI", "t-6", kTakenOrder);
  EXPECT_EQ(core::BookPayment(Payment(1001, 1000), unnamed, core::BookingLine("Payment created but not sent to core")),
            core::BookingOutcome::NotSent);
  EXPECT_EQ(core_.count(), 1u);
  // The failure line starts with the BookingLine passed in, then the order's names, then the
  // outcome with the database's refusal quoted.
  EXPECT_EQ(log_.Count("error", R"(Payment created but not sent to core, order id: 6, order name: "QIWI", )"
                                R"(transaction id: "t-6": outcome: never sent, the core was not reached (its order )"
                                R"(does not hold what the core would keep of it: "the database refused it"); nothing )"
                                R"(booked, the next retry books it)"),
            1);
  // A plain refusal does not mark the order as moved; only the settled case below does.
  EXPECT_FALSE(unnamed.Moved());
  // An order settled meanwhile: nothing sent, and its step is told to leave the order alone.
  Names settled;
  // `Refuse(true)` stands for an order settled by something else; nothing is sent, and `Moved()`
  // tells its step to leave the order alone.
  settled.Refuse(true);
  const core::OrderBooking moved(settled, 9, "QIWI", "t-9", kTakenOrder);
  EXPECT_EQ(core::BookPayment(Payment(1001, 1000), moved), core::BookingOutcome::NotSent);
  EXPECT_TRUE(moved.Moved());
  EXPECT_EQ(core_.count(), 1u);
  // A booking of no money, or a reversal that gives money, is no call the core could tell apart.
  EXPECT_EQ(BookOrder(Payment(1001, 0)), core::BookingOutcome::Refused);
  EXPECT_EQ(BookOrder(Payment(1001, 1000), 7, core::MoneyKind::Reversal), core::BookingOutcome::Refused);
  EXPECT_EQ(core_.count(), 1u);
}

TEST_F(CoreTest, SendPaymentIsTrueOnlyOn200) {
  core::CorePayment p = Payment(1, 1000);

  // Even a 2xx other than 200 fails a payment send, and the log quotes the body as it came.
  core_.Enqueue(Status(201, R"({"error":"dup"})"));
  EXPECT_FALSE(SendOrder(p));
  EXPECT_EQ(log_.Count("error", R"(Failed send payment to core: {"error":"dup"})"), 1);

  core_.Enqueue(Reply::Html500());
  EXPECT_FALSE(SendOrder(p));
  EXPECT_EQ(log_.Count("error", "Failed send payment to core: " + std::string(kHtml)), 1);

  // Not reaching the core is logged at info level: nothing was sent, and the payment flows keep
  // the payment payable.
  PointAtNothing();
  // The unreached send may log at info level but must add no error line, so the error count is
  // taken before the call.
  int errors = log_.CountLevel("error");
  EXPECT_FALSE(SendOrder(p));
  EXPECT_EQ(log_.CountLevel("error"), errors);
  EXPECT_GE(log_.CountLevel("info"), 1);
  // Only the two answered sends arrived; the third had no server to reach.
  EXPECT_EQ(core_.count(), 2u);
}

// Only a plain 200 books, only a 4xx refuses, and only a booking that never left is "not sent":
// anything that may have reached the core is an unknown outcome.
TEST_F(CoreTest, BookingOutcomeOfEveryAnswer) {
  using Outcome = core::BookingOutcome;
  // Rows are the reply or failure to arrange, the outcome `BookOrder` must return, and how many
  // requests the server must see.
  struct Case {
    const char* name;
    std::function<void(support::StandIn&)> arrange;
    Outcome want;
    size_t arrivals;  // requests the stand-in gets
  };
  // A reply of this status with an empty body.
  auto answer = [](int status) { return [status](support::StandIn& s) { s.Enqueue(Status(status)); }; };
  // A redirect whose target on the same server answers with the default 200, so following it would
  // turn an unknown outcome into Accepted.
  auto moved = [](int status) {
    return [status](support::StandIn& s) {
      // To a page that answers 200: followed, the booking would pass for accepted.
      Reply r = Status(status);
      r.headers.Set("Location", s.url() + "/landing");
      s.Enqueue(r);
    };
  };
  // Repoints the client to a base address that cannot be reached or cannot be parsed, so no
  // request arrives.
  auto at = [](std::string base) { return [base](support::StandIn&) { core::internal::SetCoreRestApi(base); }; };
  const std::vector<Case> cases = {
      {"200", answer(200), Outcome::Accepted, 1},
      {"201", answer(201), Outcome::Unknown, 1},
      {"202", answer(202), Outcome::Unknown, 1},
      {"204", answer(204), Outcome::Unknown, 1},
      {"301", moved(301), Outcome::Unknown, 1},
      {"302", moved(302), Outcome::Unknown, 1},
      {"307", moved(307), Outcome::Unknown, 1},
      {"308", moved(308), Outcome::Unknown, 1},
      {"400", answer(400), Outcome::Refused, 1},
      {"404", answer(404), Outcome::Refused, 1},
      {"409", answer(409), Outcome::Refused, 1},
      {"500", answer(500), Outcome::Unknown, 1},
      {"503", answer(503), Outcome::Unknown, 1},
      {"no answer within the time-out",
       [](support::StandIn& s) {
         // Long enough that a loaded machine has sent the request before it runs out.
         web::HttpClientOptions o;
         // One second instead of the 300 ms of ShortTimeout, so the request is on the wire and the
         // outcome is Unknown rather than NotSent.
         o.total_timeout = std::chrono::seconds(1);
         core::internal::SetClientOptions(o);
         s.Enqueue(Reply::Never());
       },
       Outcome::Unknown, 1},
      {"connection refused", at("http://127.0.0.1:1/api"), Outcome::NotSent, 0},
      {"host and port unset", at("http://:/api"), Outcome::NotSent, 0},
      {"port not a number", at("http://127.0.0.1:core/api"), Outcome::NotSent, 0},
      {"TLS to a plain server", [](support::StandIn& s) {
         std::string base = s.url();
         // Drops the first four characters, "http", of the server's URL and puts "https" in their
         // place, keeping host and port.
         core::internal::SetCoreRestApi("https" + base.substr(4) + "/api");
       }, Outcome::NotSent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row, so its request count starts at zero and equals the row's
    // arrivals exactly.
    support::StandIn core;
    core.SetDefault(Status(200));
    // The working address is set first; `arrange` may then replace it for the unreachable rows.
    core::internal::SetCoreRestApi(core.url() + "/api");
    c.arrange(core);
    EXPECT_EQ(BookOrder(Payment(1, 1000)), c.want);
    // The client may give up on a silent core before the stand-in has recorded the request.
    if (c.arrivals > 0) {
      EXPECT_TRUE(core.WaitForRequests(c.arrivals, std::chrono::seconds(30)));
    }
    EXPECT_EQ(core.count(), c.arrivals);
    // Clears the one-second time-out so later rows use the default options again.
    core::internal::SetClientOptions({});
  }
}

TEST_F(CoreTest, SendPaymentTimesOutAsUnreachable) {
  core::internal::SetClientOptions(ShortTimeout());
  // The request arrives, but no answer comes before the 300 ms bound; the send counts as failed,
  // not as accepted.
  core_.NeverAnswer();
  EXPECT_FALSE(SendOrder(Payment(1, 1000)));
  EXPECT_EQ(core_.count(), 1u);
}

// A booking carries its amount as the exact decimal text of its hundredths, in the form a double
// of that value was written in (a whole amount "81"); its order is named with the same count, and
// its line says what the body said. (An amount that is no number never becomes a count: see the
// conversions of common::money.)
TEST_F(CoreTest, ABookingsBodyAndItsNameCarryOneCountOfHundredths) {
  struct Case {
    int64_t hundredths;
    const char* text;
    core::MoneyKind kind = core::MoneyKind::Booking;
  };
  // Each row gives hundredths and the exact text the body must carry. 8100 is written "81" and
  // 7890 "78.9", so trailing zeros are dropped. 100000000000 is written "1000000000" with no
  // exponent. The negative rows are reversals, since only a reversal may carry a negative amount.
  const Case cases[] = {
      {7898, "78.98"},  // 81 less 2.5 %, rounded once
      {8100, "81"},
      {7890, "78.9"},
      {1, "0.01"},
      {100000000000, "1000000000"},
      {-9749, "-97.49", core::MoneyKind::Reversal},
      {-5, "-0.05", core::MoneyKind::Reversal},
  };
  core_.SetDefault(Status(200));
  // Each row gets its own order id, from 101 on, so the recorded name can be matched to its row.
  int64_t order = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ++order;
    ASSERT_TRUE(SendOrder(Payment(1001, c.hundredths), order, c.kind));
    // The amount text is checked in place between the account and currency members, so a
    // differently formatted number fails.
    EXPECT_NE(core_.last().body.find(std::string(R"({"account_id":1001,"payment_incurrency":)") + c.text +
                                     R"(,"currency_id":0,)"),
              std::string::npos)
        << core_.last().body;
    // The naming of the order must carry the same count of hundredths as the body's amount text.
    const core::CallName named = TestNames().Named().back();
    EXPECT_EQ(named.orderID, order);
    EXPECT_EQ(named.hundredths, c.hundredths);
    EXPECT_TRUE(log_.Contains(std::string("; in the core: account_id 1001, payment_incurrency ") + c.text +
                              ", method 0, "));
  }
}

// One case per body shape the customer operations send.
struct BodyCase {
  const char* name;
  // The operation under test, reduced to a CoreResult so rows of different return types share one
  // table.
  std::function<core::CoreResult()> call;
  const char* method;
  const char* target;
  const char* body;
};

TEST_F(CoreTest, CustomerOperationsSendExactBodies) {
  // Amounts go out in the same form as bookings: 10000 hundredths as 100, 50 as 0.5, and
  // 123456789012 as 1234567890.12. Profile texts are escaped as in the booking body.
  const std::vector<BodyCase> cases = {
      {"ChangeTariff", [] { return core::ChangeTariff({12, 34, 56, 78}); }, "POST", "/api/customer/tarifflinks",
       R"({"user_id":12,"account_id":34,"next_tariff_id":56,"tariff_link_id":78})"},
      {"EditProfile", [] { return core::EditProfile({7, "Ann <A&B>", "a@b.c", "+7900", "pw"}); }, "PUT",
       "/api/customer/profile",
       R"({"user_id":7,"full_name":"Ann \u003cA\u0026B\u003e","email":"a@b.c","mobile_telephone":"+7900","password":"pw"})"},
      {"MoveFunds whole", [] { return core::MoveFunds({1, 2, common::money::Hundredths(10000), 3}); }, "POST", "/api/customer/move_funds",
       R"({"account_id_from":1,"account_id_to":2,"amount":100,"user_id":3})"},
      {"MoveFunds half", [] { return core::MoveFunds({1, 2, common::money::Hundredths(50), 3}); }, "POST", "/api/customer/move_funds",
       R"({"account_id_from":1,"account_id_to":2,"amount":0.5,"user_id":3})"},
      {"PromisedPayment", [] { return core::PromisedPayment({1, 2, common::money::Hundredths(30025)}); }, "POST",
       "/api/customer/promised_payments", R"({"user_id":1,"account_id":2,"value":300.25})"},
      {"CardPayment", [] { return core::CardPayment({1, 2, 3, "12 34"}); }, "POST", "/api/customer/card_payment",
       R"({"user_id":1,"account_id":2,"card_id":3,"secret":"12 34"})"},
      {"TurboMode", [] { return core::TurboMode({9, 1, 4}); }, "POST", "/api/customer/enable_turbo_mode",
       R"({"slink_id":9,"user_id":1,"tms_id":4})"},
      {"SuspendAccount", [] { return core::SuspendAccount({2, 1, 100, 200}); }, "POST",
       "/api/customer/enable_voluntary_blocking", R"({"account_id":2,"user_id":1,"start":100,"end":200})"},
      {"ResumeAccount", [] { return core::ResumeAccount({2, 1}); }, "POST", "/api/customer/disable_voluntary_blocking",
       R"({"account_id":2,"user_id":1})"},
      {"MakeCustomServicePayment", [] { return core::MakeCustomServicePayment({1, "m", "k", "n", "c", common::money::Hundredths(999)}); },
       "POST", "/api/customer/custom_service_payment",
       R"({"user_id":1,"mark":"m","service_key":"k","service_name":"n","comment":"c","amount":9.99})"},
      {"MakeCustomServicePaymentRevoke", [] { return core::MakeCustomServicePaymentRevoke({1, "m", "k", "n", "c", common::money::Hundredths(999)}); },
       "POST", "/api/customer/custom_service_revoke",
       R"({"user_id":1,"mark":"m","service_key":"k","service_name":"n","comment":"c","amount":9.99})"},
      {"MakeCustomServicePaymentFromAccount",
       [] { return core::MakeCustomServicePaymentFromAccount({5, "m", "k", "n", "", common::money::Hundredths(123456789012)}); }, "POST",
       "/api/customer/custom_service_payment_account",
       R"({"account_id":5,"mark":"m","service_key":"k","service_name":"n","comment":"","amount":1234567890.12})"},
      {"MakeCustomServicePaymentRevokeAccount",
       [] { return core::MakeCustomServicePaymentRevokeAccount({5, "m", "k", "n", "", common::money::Hundredths(200)}); }, "POST",
       "/api/customer/custom_service_revoke_account",
       R"({"account_id":5,"mark":"m","service_key":"k","service_name":"n","comment":"","amount":2})"},
      {"ChangeAccountIntStatus", [] { return core::ChangeAccountIntStatus({5, 1, 0}); }, "POST",
       "/api/customer/change_account_int_status", R"({"account_id":5,"user_id":1,"int_status":0})"},
      {"ConnectService", [] { return core::ConnectService({5, 1, 8, 1}); }, "POST", "/api/customer/connect_service",
       R"({"account_id":5,"user_id":1,"service_id":8,"is_use_bonus":1})"},
      {"ConnectTariff", [] { return core::ConnectTariff({5, 1, 8, 0}); }, "POST", "/api/customer/connect_tariff",
       R"({"account_id":5,"user_id":1,"tariff_id":8,"is_use_bonus":0})"},
      {"Connect24TVService", [] { return core::Connect24TVService(5, 77); }, "POST",
       "/api/customer/connect_24tv_service", R"({"account_id":5,"packet_id":77})"},
      {"ConnectSIRService",
       [] {
         // This call returns a value-or-error; mapping it onto `{has_value, text}` lets it share
         // the checks of the other rows.
         auto r = core::ConnectSIRService(5);
         return core::CoreResult{r.has_value(), r.value_or("")};
       },
       "POST", "/api/customer/connect_sir_service", R"({"account_id":5})"},
      {"RemoveService", [] { return core::RemoveService(7, 9); }, "DELETE",
       "/api/customer/customer_service_links?user_id=7&slink_id=9", ""},
  };
  core_.SetDefault(Status(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears earlier rows' requests so that the count of one and `last()` both refer to this call.
    core_.ClearRequests();
    auto [ok, message] = c.call();
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "OK");
    ASSERT_EQ(core_.count(), 1u);
    auto r = core_.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Cookie"), std::string("token=") + kToken);
  }
}

TEST_F(CoreTest, RefusalTextReachesTheCaller) {
  // Each refusal is queued just before its own call, so each call gets its own 409.
  core_.Enqueue(Status(409, R"({"error":"Already blocked"})"));
  // The message is the body's `error` member as sent, for a status other than 400.
  EXPECT_EQ(core::SuspendAccount({2, 1, 100, 200}).message, "Already blocked");
  core_.Enqueue(Status(409, R"({"error":"Not blocked"})"));
  auto resumed = core::ResumeAccount({2, 1});
  EXPECT_FALSE(resumed.ok);
  EXPECT_EQ(resumed.message, "Not blocked");
}

TEST_F(CoreTest, ConnectSIRServiceTurnsTheFrameIntoAnError) {
  core_.Enqueue(Status(200));
  // On 200 the value holds the frame's message, "OK".
  auto ok = core::ConnectSIRService(5);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "OK");

  core_.Enqueue(Status(400, R"({"error":"No such service"})"));
  auto refused = core::ConnectSIRService(5);
  ASSERT_FALSE(refused.has_value());
  // A refusal puts the core's error text into the error side.
  EXPECT_EQ(refused.error(), "No such service");

  PointAtNothing();
  auto unreachable = core::ConnectSIRService(5);
  ASSERT_FALSE(unreachable.has_value());
  // An unreached core gives the same fixed text that coreRequest reports.
  EXPECT_EQ(unreachable.error(), "Connection with core not available");
}

TEST_F(CoreTest, SubscriptionIdIsOneEscapedQueryValue) {
  core_.SetDefault(Status(200));
  // Each reserved character is percent-encoded: & as %26, = as %3D, space as %20 rather than +, /
  // as %2F, + as %2B, and é as its two UTF-8 bytes.
  ASSERT_TRUE(core::Remove24TVService(7, 3, "a&b=c d/+é").ok);
  auto r = core_.last();
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.target, "/api/customer/24tv_service?user_id=7&packet_id=3&sub_id=a%26b%3Dc%20d%2F%2B%C3%A9");
  // Decoding the query must give back exactly three pairs, with the original text as the last
  // value.
  auto query = web::ParseForm(r.query);
  ASSERT_EQ(query.size(), 3u);
  EXPECT_EQ(query[2].first, "sub_id");
  EXPECT_EQ(query[2].second, "a&b=c d/+é");
}

TEST_F(CoreTest, InitBuildsTheBaseAddressAndLoadsAtOnce) {
  // Init reads its settings from these environment variables.
  setenv("core_rest_api_host", "127.0.0.1", 1);
  setenv("core_rest_api_port", std::to_string(core_.port()).c_str(), 1);
  setenv("settings_reload_delay", "0", 1);
  setenv("core_token", "from-the-environment", 1);
  // Clears the token held in memory, so the token sent can only have come from Init reading the
  // environment.
  core::internal::SetCoreToken("");
  // The payment systems Init loads: a list of one entry with id 4, which must reach the queue.
  core_.SetDefault(Status(200, R"([{"id":4,"name":"QIWI","data":[]}])"));
  auto queue = std::make_shared<core::ListQueue>();
  std::atomic<bool> done{false};
  std::optional<core::PaymentSystemListPtr> handed;
  // Blocks in `Receive` until Init delivers a list; the jthread's stop token ends the wait if none
  // comes, and the thread is joined at scope end.
  std::jthread listener([&](std::stop_token st) {
    handed = queue->Receive(st);
    done = true;
  });

  core::Init({queue});
  EXPECT_EQ(core::CoreRestApi(), "http://127.0.0.1:" + std::to_string(core_.port()) + "/api");
  EXPECT_EQ(log_.Count("info", "Core module started"), 1);
  ASSERT_TRUE(core_.WaitForRequests(1));
  // Polls for up to 5 seconds, 500 times 10 ms, for the listener to have received the list.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done.load());
  ASSERT_TRUE(handed.has_value());
  ASSERT_EQ((*handed)->size(), 1u);
  EXPECT_EQ((**handed)[0].ID, 4);
  EXPECT_EQ(core_.last().target, "/api/settings/payment_systems");
  // The token is read by Init, once: a later change of the environment is not sent.
  EXPECT_EQ(core_.last().headers.Get("Cookie"), "token=from-the-environment");
  // Changed after Init, so the next request must still carry the token Init read.
  setenv("core_token", "changed", 1);
  core_.SetDefault(Status(200));
  ASSERT_TRUE(core::coreRequest("{}", "/customer/x").ok);
  EXPECT_EQ(core_.last().headers.Get("Cookie"), "token=from-the-environment");
  unsetenv("core_token");

  // Unset keys are joined as empty texts; every call then finds no core.
  unsetenv("core_rest_api_host");
  unsetenv("core_rest_api_port");
  core::Init({});
  EXPECT_EQ(core::CoreRestApi(), "http://:/api");
  EXPECT_EQ(core::ChangeTariff({1, 2, 3, 4}).message, "Connection with core not available");
  unsetenv("settings_reload_delay");
  // Drops the loaded list of payment systems, so later tests do not start with the entry loaded
  // here.
  core::internal::SetPaymentSystems(nullptr);
}

// Every call that moves money through the core, with the names a stop that cuts it logs.
struct MoneyCase {
  const char* name;
  std::function<bool()> call;  // true when the core accepted it
  const char* path;
  core::MoneyKind kind;
  // The exact text the in-flight entry must carry: its kind's names, with amounts in the same form
  // as bodies, e.g. 1500 hundredths as "amount: 15".
  const char* names;
};

// One row per money call, each with the path it posts to and the kind it is tracked under. Revokes
// sent with an empty amount name "amount: 0". Card payments name the card id but not its secret.
std::vector<MoneyCase> MoneyCalls() {
  return {
      {"custom service payment", [] { return core::MakeCustomServicePayment({1, "c-77", "k", "n", "c", common::money::Hundredths(1500)}).ok; },
       "/api/customer/custom_service_payment", core::MoneyKind::Charge,
       R"(custom service payment, user id: 1, mark: "c-77", amount: 15)"},
      {"custom service payment from an account",
       [] { return core::MakeCustomServicePaymentFromAccount({5, "tx-1", "k", "n", "", common::money::Hundredths(250)}).ok; },
       "/api/customer/custom_service_payment_account", core::MoneyKind::Charge,
       R"(custom service payment, account id: 5, mark: "tx-1", amount: 2.5)"},
      {"custom service revoke", [] { return core::MakeCustomServicePaymentRevoke({1, "r-1", "", "", "c", {}}).ok; },
       "/api/customer/custom_service_revoke", core::MoneyKind::Charge,
       R"(custom service revoke, user id: 1, mark: "r-1", amount: 0)"},
      {"custom service revoke of an account",
       [] { return core::MakeCustomServicePaymentRevokeAccount({5, "r-2", "", "", "c", {}}).ok; },
       "/api/customer/custom_service_revoke_account", core::MoneyKind::Charge,
       R"(custom service revoke, account id: 5, mark: "r-2", amount: 0)"},
      {"24TV packet", [] { return core::Connect24TVService(55, 7, "100").ok; }, "/api/customer/connect_24tv_service",
       core::MoneyKind::Charge, R"(24TV packet connect, account id: 55, packet id: 7, price: "100")"},
      {"move funds", [] { return core::MoveFunds({1, 2, common::money::Hundredths(10000), 3}).ok; }, "/api/customer/move_funds",
       core::MoneyKind::CustomerCharge, "move funds, user id: 3, from account id: 1, to account id: 2, amount: 100"},
      {"promised payment", [] { return core::PromisedPayment({1, 2, common::money::Hundredths(30025)}).ok; }, "/api/customer/promised_payments",
       core::MoneyKind::CustomerCharge, "promised payment, user id: 1, account id: 2, amount: 300.25"},
      // Named without the card's secret.
      {"card payment", [] { return core::CardPayment({1, 2, 3, "9876"}).ok; }, "/api/customer/card_payment",
       core::MoneyKind::CustomerCharge, "card payment, user id: 1, account id: 2, card id: 3"},
      // Calls that carry a cost of their own.
      {"turbo mode", [] { return core::TurboMode({9, 1, 4}).ok; }, "/api/customer/enable_turbo_mode",
       core::MoneyKind::CustomerCharge, "turbo mode, user id: 1, service link id: 9, turbo setting id: 4"},
      {"service connect", [] { return core::ConnectService({5, 1, 8, 1}).ok; }, "/api/customer/connect_service",
       core::MoneyKind::CustomerCharge, "service connect, user id: 1, account id: 5, service id: 8, use bonus: 1"},
      {"tariff connect", [] { return core::ConnectTariff({5, 1, 8, 0}).ok; }, "/api/customer/connect_tariff",
       core::MoneyKind::CustomerCharge, "tariff connect, user id: 1, account id: 5, tariff id: 8, use bonus: 0"},
      {"tariff switch", [] { return core::ChangeTariff({12, 34, 56, 78}).ok; }, "/api/customer/tarifflinks",
       core::MoneyKind::CustomerCharge,
       "tariff switch, user id: 12, account id: 34, next tariff id: 56, tariff link id: 78"},
      {"voluntary suspension", [] { return core::SuspendAccount({2, 1, 100, 200}).ok; },
       "/api/customer/enable_voluntary_blocking", core::MoneyKind::CustomerCharge,
       "voluntary suspension, user id: 1, account id: 2, start: 100, end: 200"},
      {"booking of an order", [] { return SendOrder(Payment(8, 1000), 8); }, "/api/tariffing/payments",
       core::MoneyKind::Booking, R"(order id: 8, order name: "QIWI", transaction id: "t-8")"},
  };
}

// Opens the booking drain again when a test that stops is done.
struct Reopened {
  // Runs even when an ASSERT leaves the test early, so a closed drain does not carry over into
  // later tests.
  ~Reopened() { common::bookingDrain().Reopen(); }
};

// Once the stop began, no call that moves money leaves the process: each answers as a core that
// was not reached, and a charge says that the stop refused it.
TEST_F(CoreTest, NoMoneyCallLeavesOnceTheStopBegan) {
  Reopened reopen;
  core_.SetDefault(Status(200));
  // With nothing in flight, a close with no wait succeeds at once; from here on every money call
  // meets a closed drain.
  ASSERT_TRUE(common::bookingDrain().Close(std::chrono::milliseconds(0)));
  for (const MoneyCase& c : MoneyCalls()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
  }
  // A charge refused by the stop says so through `stopping`, uses the unreachable message, and
  // counts as never sent.
  const core::MoneyResult charge = core::MakeCustomServicePayment({1, "c-77", "k", "n", "c", common::money::Hundredths(1500)});
  EXPECT_EQ(charge.message, core::kCoreNotAvailable);
  EXPECT_TRUE(charge.stopping);
  EXPECT_EQ(charge.outcome, core::BookingOutcome::NotSent);
  // None of the calls above reached the server.
  EXPECT_EQ(core_.count(), 0u);
}

// The log times ("2026-12-16T11:35:32Z") of every second from `from` to `to`.
std::set<std::string> SecondsBetween(std::chrono::system_clock::time_point from,
                                     std::chrono::system_clock::time_point to) {
  // The set of log-time texts of each second the span touches.
  std::set<std::string> out;
  // Runs one second past `to` and then erases that second's text, so the span's own seconds are
  // kept whatever their fraction. For example, from 10.0 to 12.0 the loop visits 10, 11, 12 and
  // 13, and 13 is erased; from 10.6 to 12.2 it visits 10.6, 11.6 and 12.6, and the erased text,
  // for 13.2, is not in the set.
  for (auto t = from; t <= to + std::chrono::seconds(1); t += std::chrono::seconds(1))
    out.insert(common::log::TimeText(t));
  out.erase(common::log::TimeText(to + std::chrono::seconds(1)));
  return out;
}

// The send time a line ends with (before what the core keeps of a booking), or "" when it ends
// with none.
std::string SentAtEnd(const std::string& line) {
  // Captures the non-space time after "sent at". The booking part may follow it, but nothing else
  // may, so a time earlier in the line does not match.
  static const std::regex sent(
      "; sent at (\\S+): settle only once the core can no longer be working on it(; in the core: .*)?$");
  std::smatch m;
  return std::regex_search(line, m, sent) ? std::string(m[1]) : "";
}

// The booking's date at the core that a line ends with, as the log writes a time; "" when none.
std::string DateAtEnd(const std::string& line) {
  // The comment member may contain backslash-escaped characters; the second group is the
  // `actual_date` seconds, turned into the log's time text so it can be compared with
  // SecondsBetween.
  static const std::regex dated("; in the core: account_id [0-9]+, payment_incurrency [-0-9.e+]+, method [0-9]+, "
                                "comment \"([^\"\\\\]|\\\\.)*\", actual_date ([0-9]+)$");
  std::smatch m;
  if (!std::regex_search(line, m, dated)) return "";
  return common::log::TimeText(std::chrono::system_clock::from_time_t(std::stoll(m[2])));
}

// A call that moves money holds the stop while it is at the core, and is listed with its names
// and when it left for the line of a stop that cuts it; once answered it holds nothing.
TEST_F(CoreTest, AMoneyCallAtTheCoreHoldsTheStopAndIsNamed) {
  Reopened reopen;
  // Keeps the server's handler from answering until the test opens it, so the call stays at the
  // core while the drain and the in-flight list are examined.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  for (const MoneyCase& c : MoneyCalls()) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    core_.ClearRequests();
    core_.SetHandler([gate](web::ResponseWriter& w, web::Request&) {
      std::unique_lock lock(gate->mu);
      // The 30-second limit lets the handler return even if the test never opens the gate.
      gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
      w.Write("{}");
    });
    const auto before = std::chrono::system_clock::now();
    // Run on its own thread, since the call blocks until the gate opens.
    auto call = std::async(std::launch::async, c.call);
    auto letGo = [&] {
      {
        std::lock_guard lock(gate->mu);
        gate->open = true;
      }
      gate->cv.notify_all();
    };
    // If the request never came, the gate is opened and the call collected before moving on, so no
    // row is left blocked on it.
    if (!core_.WaitForRequests(1, std::chrono::seconds(10))) {
      letGo();
      ADD_FAILURE() << "never reached the core";
      call.get();
      continue;
    }
    EXPECT_EQ(core_.last().path, c.path);
    // While a call is at the core, a close with no wait fails: the stop would have to wait for it.
    EXPECT_FALSE(common::bookingDrain().Close(std::chrono::milliseconds(0))) << "the stop would not wait for it";
    const auto inFlight = core::BookingsInFlight();
    ASSERT_EQ(inFlight.size(), 1u);
    EXPECT_EQ(inFlight[0].kind, c.kind);
    EXPECT_EQ(inFlight[0].names, c.names);
    // The line a stop would write for this call must end with a send time that lies between the
    // start of the call and now.
    const std::string cut = core::CutByStopLine(inFlight[0]).Text();
    EXPECT_TRUE(SecondsBetween(before, std::chrono::system_clock::now()).contains(SentAtEnd(cut))) << cut;
    // A booking names the date it carried, the one its order holds.
    if (c.kind == core::MoneyKind::Booking)
      EXPECT_EQ(DateAtEnd(cut), common::log::TimeText(std::chrono::system_clock::from_time_t(
                                    TestNames().Named().back().earliest)))
          << cut;
    letGo();
    // The gated handler answers "{}", which counts as accepted, so the call returns true once
    // released.
    EXPECT_TRUE(call.get()) << "a call already sent when the stop began is answered as the core answers";
    EXPECT_TRUE(core::BookingsInFlight().empty());
    // Once answered, the call holds nothing, so the drain closes at once; it is reopened for the
    // next row.
    EXPECT_TRUE(common::bookingDrain().Close(std::chrono::milliseconds(0)));
    common::bookingDrain().Reopen();
  }
}

// A call whose place was taken before the stop began sends nothing once it has begun, whichever
// frame sends it: only calls already sent get the stop's time.
TEST_F(CoreTest, AMoneyCallPlacedBeforeTheStopSendsNothingAfterIt) {
  Reopened reopen;
  core_.SetDefault(Status(200));
  {
    // Taking the order's place before the close holds the drain, which is why the close below
    // fails.
    const core::OrderBooking order(TestNames(), 41, "QIWI", "t-41", kTakenOrder);
    ASSERT_TRUE(order);
    EXPECT_FALSE(common::bookingDrain().Close(std::chrono::milliseconds(0)));
    // The drain is closing, so the send step refuses the booking and nothing reaches the server.
    EXPECT_EQ(core::BookPayment(Payment(8, 10), order), core::BookingOutcome::NotSent);
  }
  // The order's scope has ended before the drain is reopened for the second case.
  common::bookingDrain().Reopen();
  {
    const core::BookingLine names("custom service payment, user id: 1");
    const core::MoneyCall place(core::MoneyKind::Charge, names);
    ASSERT_TRUE(place);
    EXPECT_FALSE(common::bookingDrain().Close(std::chrono::milliseconds(0)));
    // The same refusal through the internal frame a charge uses: its place was taken before the
    // close, but it still does not send.
    const core::MoneyResult r = core::internal::MoneyFrame(place, names, "/customer/custom_service_payment", "{}");
    EXPECT_EQ(r.outcome, core::BookingOutcome::NotSent);
    EXPECT_TRUE(r.stopping);
    EXPECT_EQ(r.message, core::kCoreNotAvailable);
  }
  EXPECT_EQ(core_.count(), 0u);
}

// A line of an unknown outcome ends with when its call left, whichever way it was made; a call
// the stop cut before it left says so, and a refusal or a call never sent names no send.
TEST_F(CoreTest, ALineOfAnUnknownOutcomeEndsWithTheSendTime) {
  Reopened reopen;
  core::internal::SetClientOptions(ShortTimeout());
  struct Case {
    const char* name;
    std::function<void(support::StandIn&)> arrange;
    bool sent;  // the line names its send
  };
  // Each reply is run against each call. The 500 and the silent core may have reached the core, so
  // their lines must name a send time. A refusal and an unreached core must not.
  const std::vector<Case> answers = {
      {"500", [](auto& s) { s.Enqueue(Reply::Html500()); }, true},
      {"no answer", [](auto& s) { s.Enqueue(Reply::Never()); }, true},
      {"400", [](auto& s) { s.Enqueue(Status(400, R"({"error":"No"})")); }, false},
      {"not reached", [](auto&) { PointAtNothing(); }, false},
  };
  struct Call {
    const char* name;
    std::function<void()> call;
    std::string lead;  // the line's start
    bool dated;        // a booking: the line names the date it carried
  };
  const std::vector<Call> calls = {
      {"booking of an order",
       [] {
         const core::OrderBooking order(TestNames(), 42, "QIWI", "t-42", kTakenOrder);
         core::BookPayment(Payment(8, 10), order, core::BookingLine("Payment created but not sent to core"));
       },
       R"(Payment created but not sent to core, order id: 42, order name: "QIWI", transaction id: "t-42": outcome: )",
       true},
      {"customer charge", [] { core::MoveFunds({1, 2, common::money::Hundredths(10000), 3}); },
       "Customer charge failed, move funds, user id: 3, from account id: 1, to account id: 2, amount: 100: outcome: ",
       false},
  };
  for (const Case& a : answers) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.name) + ", " + a.name);
      core::internal::SetCoreRestApi(core_.url() + "/api");
      a.arrange(core_);
      // Only lines logged after this point count, so lines from earlier pairs cannot match.
      const size_t seen = log_.Lines().size();
      const auto before = std::chrono::system_clock::now();
      c.call();
      const auto after = std::chrono::system_clock::now();
      std::vector<std::string> lines;
      const std::vector<LogLine> all = log_.Lines();
      for (size_t i = seen; i < all.size(); ++i)
        if (all[i].level == "error" && all[i].msg.starts_with(c.lead)) lines.push_back(all[i].msg);
      // Exactly one error line starts with this call's lead.
      ASSERT_EQ(lines.size(), 1u);
      if (a.sent) {
        EXPECT_TRUE(SecondsBetween(before, after).contains(SentAtEnd(lines[0]))) << lines[0];
        // A booking names the date its order holds, taken before it was sent.
        if (c.dated)
          EXPECT_TRUE(SecondsBetween(before, after).contains(DateAtEnd(lines[0]))) << lines[0];
        else
          EXPECT_EQ(DateAtEnd(lines[0]), "") << lines[0];
      } else {
        EXPECT_EQ(lines[0].find("sent at"), std::string::npos) << lines[0];
      }
    }
  }
  // Placed, and cut by the stop before its send step.
  const core::OrderBooking order(TestNames(), 43, "QIWI", "t-43", kTakenOrder);
  // The order placed just above is the only money call in flight.
  const auto inFlight = core::BookingsInFlight();
  ASSERT_EQ(inFlight.size(), 1u);
  const std::string cut = core::CutByStopLine(inFlight[0]).Text();
  EXPECT_TRUE(cut.ends_with("; not sent: the stop came before it left")) << cut;
  // Nor does a call the stop refused at its send step leave a time behind.
  ASSERT_FALSE(common::bookingDrain().Close(std::chrono::milliseconds(0)));
  EXPECT_EQ(core::BookPayment(Payment(8, 10), order), core::BookingOutcome::NotSent);
  // The send step was refused, so no send time was ever recorded for the call.
  EXPECT_FALSE(order.Call().Sent().Known());
  // The in-flight line written after the refusal still says the call never left.
  const std::string after = core::CutByStopLine(core::BookingsInFlight().at(0)).Text();
  EXPECT_TRUE(after.ends_with("; not sent: the stop came before it left")) << after;
}

// A customer's action that may charge and that the core did not accept is logged once, with its
// names and what became of it, and with whom to tell when its outcome is unknown.
TEST_F(CoreTest, ACustomerChargeTheCoreDidNotAcceptIsLoggedWithItsOutcome) {
  struct Case {
    const char* name;
    std::function<void(support::StandIn&)> arrange;
    std::string outcome;
  };
  // The three outcomes a charge line may state. Only the unknown one tells the reader to look the
  // charge up in the core and tell the customer. The unreached one is matched only up to its
  // opening parenthesis.
  const std::vector<Case> answers = {
      {"refused", [](auto& s) { s.Enqueue(Status(409, R"({"error":"No money"})")); },
       "outcome: refused by core, HTTP status 409; nothing booked"},
      {"unknown", [](auto& s) { s.Enqueue(Reply::Html500()); },
       "outcome: unknown (HTTP status 500); the core may have charged it: look the charge up in the core and tell "
       "the customer"},
      {"not reached", [](auto&) { PointAtNothing(); }, "outcome: never sent, the core was not reached ("},
  };
  struct Call {
    const char* name;
    std::function<core::CoreResult()> call;
    const char* names;
  };
  const std::vector<Call> calls = {
      {"move funds", [] { return core::MoveFunds({1, 2, common::money::Hundredths(10000), 3}); },
       "move funds, user id: 3, from account id: 1, to account id: 2, amount: 100"},
      {"promised payment", [] { return core::PromisedPayment({1, 2, common::money::Hundredths(30025)}); },
       "promised payment, user id: 1, account id: 2, amount: 300.25"},
      {"card payment", [] { return core::CardPayment({1, 2, 3, "9876"}); },
       "card payment, user id: 1, account id: 2, card id: 3"},
      {"turbo mode", [] { return core::TurboMode({9, 1, 4}); },
       "turbo mode, user id: 1, service link id: 9, turbo setting id: 4"},
  };
  for (const Case& a : answers) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.name) + ", " + a.name);
      core::internal::SetCoreRestApi(core_.url() + "/api");
      a.arrange(core_);
      EXPECT_FALSE(c.call().ok);
      // The expected start of the line: the fixed lead, the call's names and then its outcome.
      const std::string lead = std::string("Customer charge failed, ") + c.names + ": " + a.outcome;
      int found = 0;
      // Counts matching error lines across the whole log; each pair must add exactly one.
      for (const LogLine& l : log_.Lines()) found += l.level == "error" && l.msg.starts_with(lead);
      EXPECT_EQ(found, 1) << lead;
      // The card's secret, "9876", must appear in no log line at any point.
      EXPECT_FALSE(log_.Contains("9876")) << "the card's secret";
    }
  }
}

// A charge without an order tells a refusal from an unknown outcome, as a booking does.
TEST_F(CoreTest, ChargeOutcomeTellsRefusedFromUnknown) {
  struct Case {
    const char* name;
    std::function<void(support::StandIn&)> arrange;
    core::BookingOutcome outcome;
    std::string message;
  };
  // A 204 or a 500 may have charged, so they are Unknown. A silent core is Unknown too, though its
  // message is the unreachable text. Only a core nobody listens on is NotSent.
  const std::vector<Case> cases = {
      {"200", [](auto& s) { s.Enqueue(Status(200)); }, core::BookingOutcome::Accepted, "OK"},
      {"400", [](auto& s) { s.Enqueue(Status(400, R"({"error":"No money"})")); }, core::BookingOutcome::Refused,
       "No money"},
      {"500", [](auto& s) { s.Enqueue(Reply::Html500()); }, core::BookingOutcome::Unknown, ""},
      {"204", [](auto& s) { s.Enqueue(Status(204)); }, core::BookingOutcome::Unknown, ""},
      {"no answer", [](auto& s) { s.Enqueue(Reply::Never()); }, core::BookingOutcome::Unknown,
       std::string(core::kCoreNotAvailable)},
      {"nobody listens", [](auto&) { PointAtNothing(); }, core::BookingOutcome::NotSent,
       std::string(core::kCoreNotAvailable)},
  };
  // Shortens the wait on the silent row. These options are not reset here, unlike in the other
  // tests.
  core::internal::SetClientOptions(ShortTimeout());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::internal::SetCoreRestApi(core_.url() + "/api");
    c.arrange(core_);
    const core::MoneyResult r = core::MakeCustomServicePayment({1, "c-1", "k", "n", "c", common::money::Hundredths(500)});
    EXPECT_EQ(r.outcome, c.outcome);
    // `ok` is true exactly when the outcome is Accepted.
    EXPECT_EQ(r.ok, c.outcome == core::BookingOutcome::Accepted);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace coretest
