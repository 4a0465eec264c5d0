// The check/pay protocols of the QIWI and Sberbank layout: one table of (member, request class) to
// the exact answer bytes, then payments, repeats and stored ids per member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;

// Tests eight check/pay terminal handlers that share the QIWI and Sberbank answer layout, calling
// each handler directly with a built request and comparing its exact XML bytes. The builders below
// assemble the expected answers. Serve sends one request to a Member's handler, and Configure
// installs that member's settings for the next request. The first test walks one table of (member,
// request class) rows, reconfiguring before each row, and expects nothing to be booked. The later
// tests make real payments and check the stored payment_orders rows and the number of core calls.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Wraps `text` in the named element. An empty `text` still gives the full pair, "<sum></sum>", so
// an expected answer always lists every element of its layout, even when it is empty.
std::string El(const std::string& name, const std::string& text) { return "<" + name + ">" + text + "</" + name + ">"; }
// A check answer: result, comment, then osmp_txn_id. It is empty unless `txn` is given, as with
// the rows where the handler does not echo the partner's txn_id.
std::string C3(const std::string& result, const std::string& comment, const std::string& txn = "") {
  return kHead + "<response>" + El("result", result) + El("comment", comment) + El("osmp_txn_id", txn) + "</response>";
}
// The Sberbank-layout check answer, which has only result and comment and no transaction element
// at all.
std::string C2(const std::string& result, const std::string& comment) {
  return kHead + "<response>" + El("result", result) + El("comment", comment) + "</response>";
}
// The ExpressPay check answer, which adds the subscriber's balance and the echoed sum between the
// comment and osmp_txn_id. For example, CB("0", "ok", "-3.46", "12,5", "5") is the check of
// sum=12,5 against the balance of -3.456 that SetUp stores.
std::string CB(const std::string& result, const std::string& comment, const std::string& balance = "",
               const std::string& sum = "", const std::string& txn = "") {
  return kHead + "<response>" + El("result", result) + El("comment", comment) + El("balance", balance) +
         El("sum", sum) + El("osmp_txn_id", txn) + "</response>";
}
// A pay answer, whose element order differs from the check answers: osmp_txn_id, prv_txn (the
// stored order id) and sum come first, then result and comment. For example, P("0", "OK", "77",
// id, "100.00") is a booked payment of sum=100.
std::string P(const std::string& result, const std::string& comment, const std::string& txn = "",
              const std::string& prv = "", const std::string& sum = "") {
  return kHead + "<response>" + El("osmp_txn_id", txn) + El("prv_txn", prv) + El("sum", sum) + El("result", result) +
         El("comment", comment) + "</response>";
}
// The comment for an absent URL parameter, with its quotes written as &#39;. The expected bytes
// must carry the escaped form exactly as the handler writes it.
std::string Missing(const std::string& name) { return "Url Param &#39;" + name + "&#39; is missing"; }
// The comment for a sum the handler cannot use, as with "x", "1,5", "-1" or "0" in the rows below.
// The element name in it is sum, whatever the actual fault is.
const std::string kBadSum = "Param &#39;sum&#39; not found";

// One protocol under test: its handler, the settings name Configure registers, and the partner
// name placed in the request's PaymentSystemName path variable.
struct Member {
  const char* name;
  web::Handler handler;
  std::string settingsName;
  std::string route;  // the universal endpoint's partner name
};

// Only the universal member has a route. For the others the path variable is set empty, and their
// orders are stored under settingsName, as the PaymentsAndRepeats rows show.
const Member kQiwiV2{"QIWI V2", osmp::QiwiV2Push, "QIWIV2", ""};
const Member kMKB{"MKB V2.1", osmp::MKBv21Push, "MKBv2.1", ""};
// Its route "shopA" becomes both the stored payment_system_name and the transaction prefix
// ("shopA:77"), rather than the settings name.
const Member kUniversal{"universal QIWI", osmp::UniversalQiwiPush, "Universal qiwi", "shopA"};
const Member kFSG{"FSG", osmp::FSGPush, "FSG", ""};
const Member kExpressPay{"ExpressPay", osmp::ExpressPayPush, "ExpressPay", ""};
const Member kSberbank{"Sberbank", osmp::SberbankPush, "SberbankV2", ""};
const Member kV1B{"Sberbank V1B", osmp::SberbankV1Push, "SberbankV1B", ""};
const Member kV4{"Sberbank V4", osmp::SberbankV4Push, "SberbankV4", ""};

// The member's settings for a row.
enum class Given { Standard, Disabled, NoCurrency, BadAuthType, Credentials };

// The answer body together with its Content-Type header. That header is expected to be empty
// exactly when the body is empty.
struct Answer {
  std::string body, contentType;
};

// Builds a GET carrying `query` and calls the handler directly, so the path text is never used for
// routing. `auth` is "user:password" and becomes a Basic Authorization header. `route`, when
// given, overrides the member's partner name, as the universal tests need.
Answer Serve(const Member& m, const std::string& query, const std::string& auth = "", const std::string& route = "") {
  web::Headers h;
  // With no credentials the request has no Authorization header at all, which is not the same as
  // sending wrong ones (compare the V1B rows).
  if (!auth.empty()) h.Set("Authorization", "Basic " + common::crypto::Base64Encode(auth));
  web::Request r("GET", "/customer_api/callbacks/osmp/x?" + query, h, "", "127.0.0.1:40000");
  r.SetPathVar("PaymentSystemName", route.empty() ? m.route : route);
  web::ResponseWriter w;
  m.handler(w, r);
  // Each protocol reports its errors in the body, so every answer here, including the empty ones,
  // must come with HTTP 200.
  EXPECT_EQ(w.Status(), 200);
  return {w.Body(), w.FinalHeaders().Get("Content-Type")};
}

class CheckPayFamily : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(1, 1001, "alice");
    // Gives the customer a balance with three decimals. The ExpressPay check rows expect "-3.46",
    // which shows the balance is rounded to two places in the answer.
    tdb().Exec("UPDATE accounts SET balance = -3.456 WHERE id = 1001");
  }

  // Builds the member's settings for one row from QiwiParams, changing entries by their position
  // in that list, so a reordering of QiwiParams would change what each Given means. Every row
  // calls this again, so no row's settings carry into the next.
  void Configure(const Member& m, Given s) {
    auto params = QiwiParams();
    // An empty currency setting is what the "bad setting" rows expect to turn a pay request into
    // an internal error.
    if (s == Given::NoCurrency) params[1].second = "";
    // A lower-case authorization type; the "auth type" rows expect the handler to reject it with
    // an internal error.
    if (s == Given::BadAuthType) params[0].second = "account id";
    if (s == Given::Credentials) {
      params.push_back({"Login", "partner"});
      params.push_back({"Password", "s3cret"});
    }
    auto system = System(m.settingsName, params);
    // Setting the system's first data value to "no" is what makes the rows answer "Payment system
    // disabled". The order in which each member reaches that test differs, as the table shows.
    if (s == Given::Disabled) system.Data[0].Value = "no";
    SetSystems({system});
  }
};

TEST_F(CheckPayFamily, AnswersByRequestClass) {
  // A complete check request for the customer Configure's fixture created, with account 1001.
  const std::string check = "command=check&account=1001&txn_id=5&sum=10";
  // An empty answer means the handler writes no body and no Content-Type, as with Sberbank and V4
  // when there is no usable command.
  struct Row {
    const Member& m;
    const char* what;
    Given setup;
    std::string query, answer, auth = "";
  } rows[] = {
      // QIWI V2: its own codes.
      {kQiwiV2, "no command", Given::Standard, "account=1001", C3("300", Missing("command"))},
      {kQiwiV2, "other command", Given::Standard, "command=status", C3("2", "Command is invalid")},
      {kQiwiV2, "disabled check", Given::Disabled, check, C3("2", "Payment system disabled")},
      {kQiwiV2, "disabled pay", Given::Disabled, "command=pay", P("2", "Payment system disabled")},
      {kQiwiV2, "check without txn_id", Given::Standard, "command=check&account=1001&sum=1", C3("300", Missing("txn_id"))},
      {kQiwiV2, "pay without account", Given::Standard, "command=pay&txn_id=5&sum=1", P("300", Missing("account"))},
      {kQiwiV2, "check with bad sum", Given::Standard, "command=check&account=1001&txn_id=5&sum=x", C3("300", kBadSum)},
      {kQiwiV2, "pay with bad sum", Given::Standard, "command=pay&account=1001&txn_id=5&sum=x", P("2", kBadSum)},
      {kQiwiV2, "bad setting", Given::NoCurrency, "command=pay&account=1001&txn_id=5&sum=1", P("2", "Internal error")},
      {kQiwiV2, "check not found", Given::Standard, "command=check&account=999&txn_id=5&sum=1", C3("5", "User not found", "5")},
      {kQiwiV2, "pay not found", Given::Standard, "command=pay&account=999&txn_id=5&sum=1", P("5", "User not found", "5")},
      {kQiwiV2, "bad account", Given::Standard, "command=check&account=x&txn_id=5&sum=1",
       C3("4", "Account ID have invalid format", "5")},
      {kQiwiV2, "auth type", Given::BadAuthType, "command=pay&account=1001&txn_id=5&sum=1", P("8", "Internal error")},
      {kQiwiV2, "check", Given::Standard, check, C3("0", "ok", "5")},
      // MKB V2.1: QIWI's codes, no sum in the check, no echo on subscriber failures.
      {kMKB, "no command", Given::Standard, "account=1001", C3("300", Missing("command"))},
      {kMKB, "other command", Given::Standard, "command=status", C3("2", "Command is invalid")},
      {kMKB, "disabled", Given::Disabled, check, C3("2", "Payment system disabled")},
      {kMKB, "check without sum", Given::Standard, "command=check&account=1001&txn_id=5", C3("0", "ok", "5")},
      {kMKB, "check not found", Given::Standard, "command=check&account=999&txn_id=5", C3("2", "User not found")},
      {kMKB, "pay bad account", Given::Standard, "command=pay&account=x&txn_id=5&sum=1",
       P("2", "Account ID have invalid format")},
      {kMKB, "pay with bad sum", Given::Standard, "command=pay&account=1001&txn_id=5&sum=1,5", P("2", kBadSum)},
      {kMKB, "auth type", Given::BadAuthType, check, C3("2", "Internal error")},
      // Universal QIWI: frame and disabled test before the command.
      {kUniversal, "disabled, no command", Given::Disabled, "", C3("2", "Payment system disabled")},
      {kUniversal, "no command", Given::Standard, "", C3("300", Missing("command"))},
      {kUniversal, "command in upper case", Given::Standard, "command=CHECK", C3("2", "Command is invalid")},
      {kUniversal, "check without txn_id", Given::Standard, "command=check&account=1001", C3("2", Missing("txn_id"))},
      {kUniversal, "check without sum", Given::Standard, "command=check&account=1001&txn_id=5", C3("0", "ok", "5")},
      {kUniversal, "bad account", Given::Standard, "command=check&account=abc&txn_id=5",
       C3("2", "Account ID have invalid format", "5")},
      {kUniversal, "pay not found", Given::Standard, "command=pay&account=999&txn_id=5&sum=1", P("2", "User not found", "5")},
      {kUniversal, "pay with bad sum", Given::Standard, "command=pay&account=1001&txn_id=5&sum=-1", P("2", kBadSum)},
      {kUniversal, "bad setting", Given::NoCurrency, "command=pay&account=1001&txn_id=5&sum=1", P("2", "Internal error")},
      // FSG: disabled "8", the Basic check first in each command, different codes per command.
      {kFSG, "disabled, no command", Given::Disabled, "", C3("8", "Payment system disabled")},
      {kFSG, "no command", Given::Standard, "", C3("300", Missing("command"))},
      {kFSG, "other command needs no credentials", Given::Credentials, "command=status", C3("2", "Command is invalid")},
      {kFSG, "check without credentials", Given::Credentials, check, C3("8", "Basic auth failed")},
      {kFSG, "pay with a wrong password", Given::Credentials, "command=pay&account=1001&txn_id=5&sum=1",
       P("8", "Basic auth failed"), "partner:wrong"},
      {kFSG, "check with credentials", Given::Credentials, check, C3("0", "ok", "5"), "partner:s3cret"},
      {kFSG, "check without account", Given::Standard, "command=check&txn_id=5", C3("4", Missing("account"))},
      {kFSG, "check without txn_id", Given::Standard, "command=check&account=1001", C3("300", Missing("txn_id"))},
      {kFSG, "pay without account", Given::Standard, "command=pay&txn_id=5&sum=1", P("2", Missing("account"))},
      {kFSG, "check not found", Given::Standard, "command=check&account=999&txn_id=5", C3("5", "User not found")},
      {kFSG, "pay not found", Given::Standard, "command=pay&account=999&txn_id=5&sum=1", P("2", "User not found")},
      {kFSG, "check bad account", Given::Standard, "command=check&account=x&txn_id=5",
       C3("4", "Account ID have invalid format")},
      {kFSG, "check auth type", Given::BadAuthType, "command=check&account=1001&txn_id=5", C3("8", "Internal error")},
      {kFSG, "pay auth type", Given::BadAuthType, "command=pay&account=1001&txn_id=5&sum=1", P("2", "Internal error")},
      // ExpressPay: the command before the settings, the Basic check in the entry, the balance.
      {kExpressPay, "no command, no settings", Given::Disabled, "", C3("300", Missing("command"))},
      {kExpressPay, "disabled", Given::Disabled, "command=anything", C3("2", "Payment system disabled")},
      {kExpressPay, "other command without credentials", Given::Credentials, "command=status", C3("8", "Basic auth failed")},
      {kExpressPay, "other command", Given::Standard, "command=status", C3("2", "Command is invalid")},
      {kExpressPay, "check echoes the sum", Given::Standard, "command=check&account=1001&txn_id=5&sum=12,5",
       CB("0", "ok", "-3.46", "12,5", "5")},
      {kExpressPay, "check with credentials", Given::Credentials, "command=check&account=1001&txn_id=5&sum=1",
       CB("0", "ok", "-3.46", "1", "5"), "partner:s3cret"},
      {kExpressPay, "check without sum", Given::Standard, "command=check&account=1001&txn_id=5", CB("300", Missing("sum"))},
      {kExpressPay, "check without account", Given::Standard, "command=check&txn_id=5&sum=1", CB("4", Missing("account"))},
      {kExpressPay, "check not found", Given::Standard, "command=check&account=999&txn_id=5&sum=1", CB("5", "User not found")},
      {kExpressPay, "check auth type", Given::BadAuthType, "command=check&account=1001&txn_id=5&sum=1",
       CB("8", "Internal error")},
      {kExpressPay, "pay with a comma sum", Given::Standard, "command=pay&account=1001&txn_id=5&sum=12,5", P("300", kBadSum)},
      {kExpressPay, "pay without account", Given::Standard, "command=pay&txn_id=5&sum=1", P("4", Missing("account"))},
      {kExpressPay, "pay bad setting", Given::NoCurrency, "command=pay&account=1001&txn_id=5&sum=1", P("8", "Internal error")},
      {kExpressPay, "pay bad account", Given::Standard, "command=pay&account=x&txn_id=5&sum=1",
       P("4", "Account ID have invalid format")},
      // Sberbank: no answer without a usable command; the check answers result and comment.
      {kSberbank, "no command", Given::Standard, "account=1001", ""},
      {kSberbank, "command in other case", Given::Standard, "command=CHECK&account=1001", ""},
      {kSberbank, "first command counts", Given::Standard, "command=check&command=pay&account=1001", C2("0", "ok")},
      {kSberbank, "disabled check", Given::Disabled, "command=check&account=1001", C2("2", "Payment system disabled")},
      {kSberbank, "disabled pay", Given::Disabled, "command=pay&account=1001", P("1", "Internal error")},
      {kSberbank, "check without account", Given::Standard, "command=check", C2("2", Missing("account"))},
      {kSberbank, "check not found", Given::Standard, "command=check&account=999", C2("2", "User not found")},
      {kSberbank, "check auth type", Given::BadAuthType, "command=check&account=1001", C2("2", "Internal error")},
      {kSberbank, "pay auth type", Given::BadAuthType, "command=pay&account=1001&txn_id=5&sum=1", P("1", "Internal error")},
      {kSberbank, "pay bad setting", Given::NoCurrency, "command=pay&account=1001&txn_id=5&sum=1", P("1", "Internal error")},
      {kSberbank, "pay without sum", Given::Standard, "command=pay&account=1001&txn_id=5", P("2", Missing("sum"))},
      {kSberbank, "pay with bad sum", Given::Standard, "command=pay&account=1001&txn_id=5&sum=x", P("2", kBadSum)},
      {kSberbank, "pay not found", Given::Standard, "command=pay&account=999&txn_id=5&sum=1", P("2", "User not found")},
      // V1B: the Basic check in the entry, before the command and the disabled test.
      {kV1B, "no credentials, no command", Given::Credentials, "", C2("7", "Basic auth failed")},
      {kV1B, "pay without credentials", Given::Credentials, "command=pay&account=1001&txn_id=5&sum=1",
       C2("7", "Basic auth failed")},
      {kV1B, "right user, wrong password", Given::Credentials, "command=check&account=1001", C2("7", "Basic auth failed"),
       "partner:wrong"},
      {kV1B, "credentials, no command", Given::Credentials, "", "", "partner:s3cret"},
      {kV1B, "credentials, check", Given::Credentials, "command=check&account=1001", C2("0", "ok"), "partner:s3cret"},
      {kV1B, "disabled check", Given::Disabled, "command=check&account=1001", C2("2", "Payment system disabled")},
      {kV1B, "disabled pay", Given::Disabled, "command=pay&account=1001", P("1", "Internal error")},
      // V4: its own codes.
      {kV4, "no command", Given::Standard, "", ""},
      {kV4, "disabled check", Given::Disabled, "command=check&account=1001", C2("7", "Payment system disabled")},
      {kV4, "disabled pay", Given::Disabled, "command=pay&account=1001", P("7", "Internal error")},
      {kV4, "bad setting", Given::NoCurrency, "command=pay&account=1001&txn_id=5&sum=1", P("300", "Internal error")},
      {kV4, "check without account", Given::Standard, "command=check", C2("4", Missing("account"))},
      {kV4, "pay without txn_id", Given::Standard, "command=pay&account=1001&sum=1", P("6", Missing("txn_id"))},
      {kV4, "pay without sum", Given::Standard, "command=pay&account=1001&txn_id=5", P("9", Missing("sum"))},
      {kV4, "pay with bad sum", Given::Standard, "command=pay&account=1001&txn_id=5&sum=0", P("9", kBadSum)},
      {kV4, "check not found", Given::Standard, "command=check&account=999", C2("3", "User not found")},
      {kV4, "pay bad account", Given::Standard, "command=pay&account=x&txn_id=5&sum=1",
       P("4", "Account ID have invalid format")},
      {kV4, "auth type", Given::BadAuthType, "command=check&account=1001", C2("300", "Internal error")},
      {kV4, "check", Given::Standard, "command=check&account=1001", C2("0", "ok")},
  };
  // This loop uses no SCOPED_TRACE, so each failure names the member and the row in its own
  // message.
  for (const auto& row : rows) {
    Configure(row.m, row.setup);
    const Answer a = Serve(row.m, row.query, row.auth);
    EXPECT_EQ(a.body, row.answer) << row.m.name << ": " << row.what;
    EXPECT_EQ(a.contentType, row.answer.empty() ? "" : "application/xml") << row.m.name << ": " << row.what;
  }
  // Every row is either a check or a pay request that fails before booking. The table as a whole
  // must therefore leave no order and make no core call.
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

// A payment, its repeat, and what was stored and booked, per member.
TEST_F(CheckPayFamily, PaymentsAndRepeats) {
  // orderName and storedTxn locate the stored order; storedTxn carries a "name:" prefix for the
  // universal, FSG and V1B members. paid and repeated are the result codes of the first and the
  // repeated pay.
  struct Row {
    const Member& m;
    std::string orderName, storedTxn, paid, repeated, comment;
    std::string internal;  // the internal error code
  } rows[] = {
      {kQiwiV2, "QIWIV2", "77", "0", "0", "OK", "8"},
      {kMKB, "MKBv2.1", "77", "0", "0", "OK", "2"},
      {kUniversal, "shopA", "shopA:77", "0", "0", "OK", "2"},
      {kFSG, "FSG", "FSG:77", "0", "0", "OK", "2"},
      {kExpressPay, "ExpressPay", "77", "0", "0", "OK", "8"},
      {kSberbank, "SberbankV2", "77", "0", "0", "payment successful", "1"},
      {kV1B, "SberbankV1B", "SberbankV1B:77", "0", "0", "payment successful", "1"},
      {kV4, "SberbankV4", "77", "0", "8", "payment successful", "300"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.m.name);
    Configure(row.m, Given::Standard);
    // The core's call count before this member runs, so each member's single booking is counted on
    // its own.
    const size_t calls = core_.count();
    const std::string body = Serve(row.m, "command=pay&account=1001&txn_id=77&sum=100").body;
    const std::string where = "payment_system_name = '" + row.orderName + "' AND transaction_id = '" + row.storedTxn + "'";
    // If no order was stored, "none" stands in, and the P comparison on the next line fails
    // instead of the test dereferencing an empty result.
    const std::string id = tdb().Scalar("SELECT id FROM payment_orders WHERE " + where).value_or("none");
    EXPECT_EQ(body, P(row.paid, row.comment, "77", id, "100.00"));
    // State 1 with the booked amount 97. The partner's sum of 100 is echoed, but the stored amount
    // is net of the fee in QiwiParams (see FeeIsTakenFromTheBookedAmount).
    EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, ' ', amount) FROM payment_orders WHERE id = " + id), "1 97");
    // The same repeat books nothing and echoes the sum; one with another sum books nothing and
    // gets the internal error, never the duplicate answer (V4's 8 says "payment successful").
    EXPECT_EQ(Serve(row.m, "command=pay&account=1001&txn_id=77&sum=100").body,
              P(row.repeated, row.comment, "77", id, "100.00"));
    // The same txn_id with sum 5.5 is a differing repeat. It must get the member's internal error
    // with empty transaction elements, never the duplicate or success answer.
    EXPECT_EQ(Serve(row.m, "command=pay&account=1001&txn_id=77&sum=5.5").body, P(row.internal, "Internal error"));
    // Three requests produce one core call: only the first booking reaches the core.
    EXPECT_EQ(core_.count(), calls + 1);
    // The repeats stored no second order under this member's name and transaction id.
    EXPECT_EQ(Count(where), "1");
  }
  // Each member looks only under its own name: eight orders of one txn_id.
  EXPECT_EQ(Count("transaction_id LIKE '%77'"), "8");
}

// The universal endpoint: partner names keep their orders apart, and a name that belongs to
// another protocol or acquirer creates nothing.
TEST_F(CheckPayFamily, UniversalQiwiPartnerNames) {
  Configure(kUniversal, Given::Standard);
  const std::string pay = "command=pay&account=1001&txn_id=77&sum=100";
  // The same pay request sent under the partner names "a" and "b". Each partner name must create
  // its own order, stored as "a:77" and "b:77".
  const std::string a = Serve(kUniversal, pay, "", "a").body;
  const std::string b = Serve(kUniversal, pay, "", "b").body;
  const auto idA = tdb().Scalar("SELECT id FROM payment_orders WHERE payment_system_name = 'a' AND transaction_id = 'a:77'");
  const auto idB = tdb().Scalar("SELECT id FROM payment_orders WHERE payment_system_name = 'b' AND transaction_id = 'b:77'");
  ASSERT_TRUE(idA && idB);
  EXPECT_EQ(a, P("0", "OK", "77", *idA, "100.00"));
  EXPECT_EQ(b, P("0", "OK", "77", *idB, "100.00"));
  // A repeat under "a" answers with a's order id and books nothing, so the core still shows two
  // calls.
  EXPECT_EQ(Serve(kUniversal, pay, "", "a").body, P("0", "OK", "77", *idA, "100.00"));
  EXPECT_EQ(core_.count(), 2u);

  // Each name must be refused and create nothing. "SBERBANKV2" is refused although the member
  // registers "SberbankV2", so the expected check ignores case.
  for (const char* reserved : {"FSG", "Cyberplat", "qiwi_push", "sberbank", "SBERBANKV2", "Universal qiwi"}) {
    EXPECT_EQ(Serve(kUniversal, pay, "", reserved).body, C3("2", "Payment system name is reserved")) << reserved;
  }
  // The reserved names added no orders to the two made above.
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(core_.count(), 2u);
}

// The fee comes off the booked amount only; a fee of 2.5 on 100 books 97.5.
TEST_F(CheckPayFamily, FeeIsTakenFromTheBookedAmount) {
  // Sets the entry at position 4 of QiwiParams, which this test treats as the fee, to 2.5.
  auto params = QiwiParams();
  params[4].second = "2.5";
  SetSystems({System("FSG", params)});
  // The pay answer still echoes the partner's full sum of 100.00, so the fee shows only in the
  // stored order.
  EXPECT_EQ(Serve(kFSG, "command=pay&account=1001&txn_id=9&sum=100").body.find("<sum>100.00</sum>") != std::string::npos,
            true);
  // The stored amount is 100 less 2.5, giving 97.5, under FSG's prefixed transaction id "FSG:9".
  EXPECT_EQ(tdb().Scalar("SELECT amount FROM payment_orders WHERE transaction_id = 'FSG:9'"), "97.5");
}

}  // namespace
