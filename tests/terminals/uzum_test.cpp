// The Uzum Bank JSON protocol against the real database and a stand-in core.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>

#include "api/api.h"
#include "common/crypto.h"
#include "common/timeutil.h"
#include "terminals/fixture.h"
#include "payments/terminals/handlers.h"
#include "web/http_client.h"
#include "web/router.h"

namespace {

using namespace osmptest;

constexpr const char* kData = R"("data":{"account":{"value":""},"fio":{"value":""}})";
constexpr int64_t kStamp = 1709276400123;  // the create request's timestamp, ms

Params UzumParams() {
  return {{"Login", "uzum"},
          {"Password", "pa:ss"},
          {"Internal currency ID", "860"},
          {"Payment method ID", "9"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "2"}};
}

std::string Failed(const std::string& code, int64_t serviceID = 0, const std::string& transID = "",
                   int64_t transTime = 0, const std::string& confirmTime = "0") {
  return R"({"serviceId":)" + std::to_string(serviceID) + R"(,"transId":")" + transID +
         R"(","status":"FAILED","timestamp":0,"transTime":)" + std::to_string(transTime) +
         R"(,"confirmTime":)" + confirmTime + R"(,"reverseTime":null,"errorCode":")" + code + "\"}\n";
}

std::string CreateBody(const std::string& transID, int64_t amount = 10000, int64_t account = 1001) {
  return R"({"serviceId":5,"timestamp":)" + std::to_string(kStamp) + R"(,"transId":")" + transID +
         R"(","params":{"account":)" + std::to_string(account) + R"(},"amount":)" + std::to_string(amount) + "}";
}

std::string TxBody(const std::string& transID) {
  return R"({"serviceId":5,"timestamp":1,"transId":")" + transID + R"("})";
}

struct Answer {
  int status = 0;
  std::string body;
};

// Replaces the value of every member named in `members` that holds a current time (ms) by NOW,
// after checking it is close to now.
std::string Now(std::string body, std::initializer_list<const char*> members) {
  for (const char* m : members) {
    std::regex re(std::string("\"") + m + "\":(\\d+)");
    std::smatch match;
    if (!std::regex_search(body, match, re)) {
      ADD_FAILURE() << "no " << m << " in " << body;
      continue;
    }
    EXPECT_LE(std::llabs(std::stoll(match[1]) - common::timeutil::UnixMilliNow()), 5000) << m;
    body.replace(match.position(1), match.length(1), "NOW");
  }
  return body;
}

class UzumTest : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("UzumBankUZ", UzumParams())});
    AddCustomer(1, 1001, "alice");
  }

  Answer Call(const std::string& operation, const std::string& body,
              const std::string& auth = "Basic " + common::crypto::Base64Encode("uzum:pa:ss")) {
    web::Headers h;
    if (!auth.empty()) h.Set("Authorization", auth);
    web::Request r("POST", "/customer_api/callbacks/osmp/uzumbankuz/" + operation, h, body, "127.0.0.1:40000");
    web::ResponseWriter w;
    osmp::UzumBankUZPush(w, r);
    EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/json");
    return {w.Status(), w.Body()};
  }

  std::vector<testsupport::Row> Order(const std::string& transID) {
    return tdb().Query(
        "SELECT state, amount, payment_system_amount, transaction_time, personal_account_id, iso_currency_code, "
        "payment_system_name, id FROM payment_orders WHERE transaction_id = 'UzumBankUZ:" +
        transID + "'");
  }
  std::string State(const std::string& transID) {
    auto rows = Order(transID);
    return rows.size() == 1 && rows[0][0] ? *rows[0][0] : "none";
  }
};

TEST_F(UzumTest, EntryFailures) {
  const std::string good = "Basic " + common::crypto::Base64Encode("uzum:pa:ss");
  struct Case {
    const char* name;
    std::string operation, auth, code;
  } cases[] = {
      {"no Authorization", "check", "", "10001"},
      {"user in other case", "check", "Basic " + common::crypto::Base64Encode("Uzum:pa:ss"), "10001"},
      {"wrong password", "check", "Basic " + common::crypto::Base64Encode("uzum:pa:sS"), "10001"},
      {"not base64", "check", "Basic !!!", "10001"},
      {"no colon", "check", "Basic " + common::crypto::Base64Encode("uzum"), "10001"},
      {"other scheme", "check", "Bearer " + common::crypto::Base64Encode("uzum:pa:ss"), "10001"},
      {"operation in other case", "Check", good, "10003"},
      {"unknown operation", "pay", good, "10003"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.operation, R"({"params":{"account":1001}})", c.auth);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, Failed(c.code)) << c.name;
  }

  // Trailing slashes are stripped before the last segment is taken; an empty path names nothing.
  auto serve = [&](const std::string& path) {
    web::Headers h;
    h.Set("Authorization", good);
    web::Request r("POST", path, h, R"({"params":{"account":1001}})", "127.0.0.1:40000");
    web::ResponseWriter w;
    osmp::UzumBankUZPush(w, r);
    return Answer{w.Status(), w.Body()};
  };
  EXPECT_EQ(serve("/customer_api/callbacks/osmp/uzumbankuz/check/").status, 200);
  EXPECT_EQ(serve("/").body, Failed("10003"));

  // Settings that cannot admit anyone answer 99999 before the credentials are looked at.
  auto noPassword = UzumParams();
  noPassword[1].second = "";
  auto disabled = System("UzumBankUZ", UzumParams());
  disabled.Data[0].Value = "no";
  auto otherGroup = System("UzumBankUZ", UzumParams());
  otherGroup.GroupID = 2;
  const std::vector<core::PaymentSystem> settings[] = {{System("UzumBankUZ", noPassword)}, {disabled}, {otherGroup}, {}};
  for (const auto& list : settings) {
    SetSystems(list);
    auto a = Call("create", CreateBody("x"), "");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, Failed("99999"));
  }
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(UzumTest, Check) {
  auto a = Call("check", R"({"serviceId":77,"timestamp":1,"params":{"account":1001}} trailing text)");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Now(a.body, {"timestamp"}), std::string(R"({"serviceId":77,"timestamp":NOW,"status":"OK",)") + kData + "}\n");

  tdb().Exec("INSERT INTO accounts (id) VALUES (1002)");  // an account nobody holds
  for (const char* body : {R"({"serviceId":77,"params":{"account":1002}})", R"({"serviceId":77,"params":{"account":5}})"}) {
    a = Call("check", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, Failed("99999")) << body;
  }
  EXPECT_EQ(Count(), "0");
}

TEST_F(UzumTest, UndecodableBodies) {
  // Each body against the operations whose record declares the offending member (others ignore it).
  const std::string all = "check create confirm reverse status";
  const std::pair<const char*, std::string> cases[] = {
      {"not json", all},
      {"", all},
      {"[1,2]", all},
      {R"({"serviceId":"5"})", all},
      {R"({"params":{"account":"1001"}})", "check create"},
      {R"({"params":7})", "check create"},
      {R"({"amount":100.5})", "create"},
      {R"({"amount":1e3})", "create"},
      {R"({"transId":17})", "create confirm reverse status"},
      {R"({"serviceId":5,"transId":"t","phone":5})", "confirm"},
  };
  for (const auto& [body, ops] : cases) {
    for (const char* op : {"check", "create", "confirm", "reverse", "status"}) {
      if (ops.find(op) == std::string::npos) continue;
      auto a = Call(op, body);
      EXPECT_EQ(a.status, 400) << op << " " << body;
      EXPECT_NE(a.body.find(R"("errorCode":"10002")"), std::string::npos) << op << " " << body;
    }
  }
  // Confirm reports what it read, and the current time.
  auto a = Call("confirm", R"({"serviceId":5,"transId":"t","phone":5})");
  EXPECT_EQ(Now(a.body, {"confirmTime"}), Failed("10002", 5, "t", 0, "NOW"));
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

// A mistyped member does not hide the others: the failure answer echoes every member that was
// readable, wherever the mistyped one stands.
TEST_F(UzumTest, DecodeFailuresEchoEveryReadableMember) {
  struct Case {
    const char* op;
    std::string body;
    int64_t serviceID;
    std::string transID;
  } cases[] = {
      {"confirm", R"({"serviceId":5,"timestamp":"soon","transId":"t"})", 5, "t"},
      {"confirm", R"({"serviceId":"5","transId":"t"})", 0, "t"},
      {"confirm", R"({"transId":"t","serviceId":5.5})", 0, "t"},
      {"confirm", R"({"serviceId":5,"timestamp":{},"transId":"t","phone":"1"})", 5, "t"},
      {"reverse", R"({"timestamp":[1],"transId":7,"serviceId":5})", 5, ""},
      {"status", R"({"serviceId":5,"timestamp":true})", 5, ""},
  };
  for (const auto& c : cases) {
    auto a = Call(c.op, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    if (std::string(c.op) == "confirm") {
      EXPECT_EQ(Now(a.body, {"confirmTime"}), Failed("10002", c.serviceID, c.transID, 0, "NOW")) << c.body;
    } else {
      EXPECT_EQ(a.body, Failed("10002", c.serviceID, c.transID)) << c.op << " " << c.body;
    }
  }
  EXPECT_EQ(Count(), "0");
}

TEST_F(UzumTest, CreateBooksTheNetAmountAndWaitsForConfirmation) {
  auto a = Call("create", CreateBody("t1"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Now(a.body, {"transTime"}),
            std::string(R"({"serviceId":5,"transId":"t1","status":"CREATED","transTime":NOW,)") + kData +
                R"(,"amount":10000})" + "\n");

  auto rows = Order("t1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "2");
  EXPECT_EQ(*rows[0][1], "98");
  EXPECT_EQ(*rows[0][2], "10000");
  EXPECT_EQ(*rows[0][3], std::to_string(kStamp * 1000000));
  EXPECT_EQ(*rows[0][4], "1001");
  EXPECT_EQ(*rows[0][5], "860");
  EXPECT_EQ(*rows[0][6], "UzumBankUZ");

  ASSERT_EQ(core_.count(), 1u);
  auto json = boost::json::parse(core_.last().body).as_object();
  EXPECT_EQ(json.at("account_id").as_int64(), 1001);
  EXPECT_DOUBLE_EQ(json.at("payment_incurrency").to_number<double>(), 100 - (2.0 / 100) * 100);
  EXPECT_EQ(json.at("currency_id").as_int64(), 860);
  EXPECT_EQ(json.at("method").as_int64(), 9);
  EXPECT_EQ(json.at("turn_on_inet").as_int64(), 1);
  EXPECT_EQ(json.at("comment").as_string(), "Payment from UzumBankUZ");
  EXPECT_EQ(json.at("admin_comment").as_string(), "");

  // The same transaction again: 10010 with the first create's time. With another amount it is not
  // that transaction, which the bank would go on to confirm: the general failure.
  a = Call("create", CreateBody("t1"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Failed("10010", 5, "t1", kStamp));
  a = Call("create", CreateBody("t1", 500));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Failed("99999"));
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(Count(), "1");
}

TEST_F(UzumTest, CreateRefusals) {
  tdb().Exec("INSERT INTO accounts (id, is_deleted) VALUES (1003, 1)");
  auto noFee = UzumParams();
  noFee[5].second = "";
  auto badMethod = UzumParams();
  badMethod[3].second = "nine";
  struct Case {
    const char* name;
    Params params;
    std::string body, code;
  } cases[] = {
      {"no such account", UzumParams(), CreateBody("r1", 10000, 999), "99999"},
      {"deleted account", UzumParams(), CreateBody("r2", 10000, 1003), "99999"},
      {"fee not set", noFee, CreateBody("r3"), "99999"},
      {"method not a number", badMethod, CreateBody("r4"), "99999"},
      {"zero amount", UzumParams(), CreateBody("r5", 0), "10011"},
      {"negative amount", UzumParams(), CreateBody("r6", -100), "10011"},
  };
  for (const auto& c : cases) {
    SetSystems({System("UzumBankUZ", c.params)});
    auto a = Call("create", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, Failed(c.code)) << c.name;
  }
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(UzumTest, ConfirmStatusAndReverse) {
  ASSERT_EQ(Call("create", CreateBody("t2")).status, 200);
  auto status = [&] { return Call("status", TxBody("t2")); };
  auto expectStatus = [&](const std::string& text) {
    auto a = status();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"serviceId":5,"transId":"t2","status":")" + text + R"(","transTime":)" +
                          std::to_string(kStamp) + R"(,"confirmTime":0,"reverseTime":null,)" + kData +
                          R"(,"amount":0})" + "\n");
  };
  expectStatus("CREATED");

  auto a = Call("confirm", TxBody("t2"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Now(a.body, {"confirmTime"}),
            std::string(R"({"serviceId":5,"transId":"t2","status":"CONFIRMED","confirmTime":NOW,)") + kData +
                R"(,"amount":10000})" + "\n");
  expectStatus("CONFIRMED");
  EXPECT_EQ(core_.count(), 1u);  // confirm books nothing

  a = Call("reverse", TxBody("t2"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Now(a.body, {"reverseTime"}),
            std::string(R"({"serviceId":5,"transId":"t2","status":"REVERSED","reverseTime":NOW,)") + kData +
                R"(,"amount":10000})" + "\n");
  ASSERT_EQ(core_.count(), 2u);
  auto json = boost::json::parse(core_.last().body).as_object();
  EXPECT_EQ(json.at("account_id").as_int64(), 1001);
  EXPECT_DOUBLE_EQ(json.at("payment_incurrency").to_number<double>(), -98);
  EXPECT_EQ(json.at("currency_id").as_int64(), 860);
  EXPECT_EQ(json.at("method").as_int64(), 3);
  EXPECT_EQ(json.at("turn_on_inet").as_int64(), 0);
  EXPECT_EQ(json.at("burn_time").as_int64(), 0);
  EXPECT_EQ(json.at("comment").as_string(), "Canceled payment from UzumBankUZ");
  expectStatus("REVERSED");

  // Reversed stays reversed: neither a second reverse nor a confirm changes it.
  a = Call("reverse", TxBody("t2"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Failed("10009", 5));
  a = Call("confirm", TxBody("t2"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Now(a.body, {"confirmTime"}), Failed("10009", 5, "t2", 0, "NOW"));
  EXPECT_EQ(State("t2"), "3");
  EXPECT_EQ(core_.count(), 2u);
}

TEST_F(UzumTest, ReverseOfACreatedOrderTakesTheMoneyBack) {
  ASSERT_EQ(Call("create", CreateBody("t3")).status, 200);
  auto a = Call("reverse", TxBody("t3"));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("status":"REVERSED")"), std::string::npos) << a.body;
  ASSERT_EQ(core_.count(), 2u);
  EXPECT_DOUBLE_EQ(boost::json::parse(core_.last().body).at("payment_incurrency").to_number<double>(), -98);
  EXPECT_EQ(State("t3"), "3");
}

TEST_F(UzumTest, UnknownTransactions) {
  auto a = Call("confirm", R"({"serviceId":5,"transId":"a<b&c"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Now(a.body, {"confirmTime"}), Failed("99999", 5, "a\\u003cb\\u0026c", 0, "NOW"));
  for (const char* op : {"reverse", "status"}) {
    a = Call(op, TxBody("nope"));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, Failed("99999", 5)) << op;
  }
}

TEST_F(UzumTest, ABookingTheCoreRefusedIsNeitherCreatedNorConfirmable) {
  core_.SetDefault(support::Reply::Json(R"({"error":"blocked"})", 400));
  auto a = Call("create", CreateBody("t4"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Failed("99999"));
  EXPECT_EQ(State("t4"), "0");

  core_.SetDefault(support::Reply::Text(""));
  EXPECT_EQ(Call("create", CreateBody("t4")).body, Failed("99999"));  // the retry books nothing
  EXPECT_NE(Call("status", TxBody("t4")).body.find(R"("status":"")"), std::string::npos);
  EXPECT_EQ(Call("confirm", TxBody("t4")).status, 400);
  EXPECT_EQ(Call("reverse", TxBody("t4")).body, Failed("99999", 5));
  EXPECT_EQ(State("t4"), "0");
  EXPECT_EQ(core_.count(), 1u);
}

TEST_F(UzumTest, ABookingWithoutAnswerIsNeitherConfirmedNorReversed) {
  // An answer that tells nothing: the core may have booked it.
  core_.AnswerHtml500();
  auto a = Call("create", CreateBody("t5"));
  EXPECT_EQ(a.body, Failed("99999"));
  EXPECT_EQ(State("t5"), "2");
  EXPECT_EQ(Call("create", CreateBody("t5")).body, Failed("99999"));
  EXPECT_NE(Call("status", TxBody("t5")).body.find(R"("status":"")"), std::string::npos);
  EXPECT_EQ(Call("confirm", TxBody("t5")).status, 400);
  EXPECT_EQ(Call("reverse", TxBody("t5")).body, Failed("99999", 5));
  EXPECT_EQ(State("t5"), "2");
  EXPECT_EQ(Count(), "1");
}

TEST_F(UzumTest, AFailedReversalKeepsTheOrderAndIsNeverRepeatedBlindly) {
  ASSERT_EQ(Call("create", CreateBody("t6")).status, 200);
  ASSERT_EQ(Call("confirm", TxBody("t6")).status, 200);

  // The core refuses: the order stays booked and a later reverse asks again.
  core_.SetDefault(support::Reply::Json(R"({"error":"not now"})", 400));
  EXPECT_EQ(Call("reverse", TxBody("t6")).body, Failed("99999", 5));
  EXPECT_EQ(State("t6"), "1");
  core_.SetDefault(support::Reply::Text(""));

  // No answer: the core may have taken the money back, so nothing is sent again.
  web::HttpClientOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(500);
  quick.total_timeout = std::chrono::milliseconds(300);
  core::internal::SetClientOptions(quick);
  core_.NeverAnswer();
  EXPECT_EQ(Call("reverse", TxBody("t6")).body, Failed("99999", 5));
  core::internal::SetClientOptions({});
  core_.SetDefault(support::Reply::Text(""));
  const size_t sent = core_.count();
  EXPECT_EQ(Call("reverse", TxBody("t6")).body, Failed("99999", 5));
  EXPECT_EQ(Call("confirm", TxBody("t6")).status, 400);
  EXPECT_EQ(core_.count(), sent);
  EXPECT_EQ(State("t6"), "1");
  core_.Stop();
}

// A reversal is marked before the core is asked. Whatever is lost after that (the core's answer,
// a 5xx, the state write) the order is never reversed again, nor confirmed; a mark that cannot
// be stored asks the core nothing.
TEST_F(UzumTest, ReversalMarksBeforeItCalls) {
  struct Case {
    const char* what;
    support::Reply core;
    const char* failWhen;  // trigger condition on the update, or ""
    bool reversed;         // the answer is REVERSED
    bool sent;             // the core got the reversal
    const char* mark;      // extended_id afterwards
  };
  const std::vector<Case> cases = {
      {"200, state write fails", support::Reply::Text(""), "NEW.state = 3", true, true, "reversal_in_flight"},
      {"500 with HTML", support::Reply::Html500(), "", false, true, "reversal_in_doubt"},
      {"504 from a proxy", support::Reply::Text("Gateway Timeout", 504), "", false, true, "reversal_in_doubt"},
      {"mark not stored", support::Reply::Text(""), "NEW.extended_id = 'reversal_in_flight'", false, false, "core_accepted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string txn = "r" + std::to_string(n++);
    core_.SetDefault(support::Reply::Text(""));
    ASSERT_EQ(Call("create", CreateBody(txn)).status, 200);
    ASSERT_EQ(Call("confirm", TxBody(txn)).status, 200);
    const size_t before = core_.count();
    core_.SetDefault(c.core);
    if (*c.failWhen) {
      tdb().Exec(std::string("CREATE TRIGGER payment_orders_fail BEFORE UPDATE ON payment_orders FOR EACH ROW "
                             "BEGIN IF ") + c.failWhen +
                 " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; END");
    }
    const Answer a = Call("reverse", TxBody(txn));
    tdb().Exec("DROP TRIGGER IF EXISTS payment_orders_fail");
    EXPECT_EQ(a.body.find(R"("status":"REVERSED")") != std::string::npos, c.reversed) << a.body;
    EXPECT_EQ(core_.count() - before, c.sent ? 1u : 0u);
    EXPECT_EQ(State(txn), "1");
    EXPECT_EQ(tdb().Scalar("SELECT extended_id FROM payment_orders WHERE transaction_id = 'UzumBankUZ:" + txn + "'"),
              c.mark);

    core_.SetDefault(support::Reply::Text(""));
    const Answer again = Call("reverse", TxBody(txn));
    if (c.sent) {
      // Never a second reversal, nor a confirmation of money that may be gone. A reversal the
      // core accepted is stored by this process at the repeat, which is told it is reversed.
      EXPECT_EQ(again.body.find(R"("errorCode":"10009")") != std::string::npos, c.reversed) << again.body;
      if (!c.reversed) EXPECT_EQ(again.body, Failed("99999", 5));
      EXPECT_EQ(Call("confirm", TxBody(txn)).status, 400);
      EXPECT_EQ(core_.count() - before, 1u);
    } else {
      // Nothing happened: the reversal may be asked again, and goes through once.
      EXPECT_NE(again.body.find(R"("status":"REVERSED")"), std::string::npos) << again.body;
      EXPECT_EQ(core_.count() - before, 1u);
      EXPECT_EQ(State(txn), "3");
    }
  }
}

// A create whose booking the core accepted is answered CREATED even when its "booked" mark
// cannot be stored then: a failure would leave the money in the core with nobody charged. While
// the mark cannot be stored, a repeated create and a status answer from what the process knows,
// as create did; a reverse, which must mark the stored row first, is refused; once the mark can be
// stored, the bank's next step stores it first, and nothing is ever booked again for it.
TEST_F(UzumTest, CreateAcceptedByTheCoreIsReportedCreatedWhateverItsMark) {
  tdb().Exec("CREATE TRIGGER payment_orders_fail BEFORE UPDATE ON payment_orders FOR EACH ROW BEGIN IF "
             "NEW.extended_id = 'core_accepted' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; "
             "END IF; END");
  const Answer a = Call("create", CreateBody("m1"));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("status":"CREATED")"), std::string::npos) << a.body;
  EXPECT_NE(Call("create", CreateBody("m1")).body.find(R"("errorCode":"10010")"), std::string::npos);
  const Answer early = Call("status", TxBody("m1"));
  EXPECT_EQ(early.status, 200);
  EXPECT_NE(early.body.find(R"("status":"CREATED")"), std::string::npos) << early.body;
  EXPECT_EQ(Call("reverse", TxBody("m1")).body, Failed("99999", 5));
  EXPECT_EQ(State("m1"), "2");
  tdb().Exec("DROP TRIGGER payment_orders_fail");

  const Answer status = Call("status", TxBody("m1"));
  EXPECT_NE(status.body.find(R"("status":"CREATED")"), std::string::npos) << status.body;
  EXPECT_NE(Call("create", CreateBody("m1")).body.find(R"("errorCode":"10010")"), std::string::npos);
  EXPECT_NE(Call("confirm", TxBody("m1")).body.find(R"("status":"CONFIRMED")"), std::string::npos);
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(State("m1"), "1");
}

TEST_F(UzumTest, MountedOnItsFiveRoutes) {
  ASSERT_EQ(Call("create", CreateBody("t7")).status, 200);
  web::Router router;
  api::mountRoutes(router, api::routingTable());
  for (const char* op : {"check", "create", "confirm", "reverse", "status"}) {
    web::Headers h;
    h.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
    web::Request r("POST", std::string("/customer_api/callbacks/osmp/uzumbankuz/") + op, h, "{", "127.0.0.1:40000");
    web::ResponseWriter w;
    router.Serve(w, r);
    EXPECT_EQ(w.Status(), 400) << op;
    EXPECT_NE(w.Body().find(R"("errorCode":"10002")"), std::string::npos) << op;
  }
}

}  // namespace
