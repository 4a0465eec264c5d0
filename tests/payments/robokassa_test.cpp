// Robokassa: the signed payment-page address and the result notification that books the order.
#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "payments/acquirers/robokassa.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

// Both passwords are accepted for notifications, as EitherPasswordInAnyCaseBooksOnce shows.
Params RoboParams() {
  return {{"Login", "shop"},
          {"Password init payment", "pass1"},
          {"Password check payment", "pass2"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Test mode(yes,no)", "no"}};
}

// "{{AccountID}}" in the shop item takes the account number: account 12 gives "acc-12".
Params ReceiptParams() {
  return With(RoboParams(), {{"Receipt enabled", "yes"},
                             {"Receipt taxation", "osn"},
                             {"Receipt service name", "Internet"},
                             {"Receipt payment object", "service"},
                             {"Receipt tax", "none"},
                             {"Shop item", "acc-{{AccountID}}"}});
}

TEST(RobokassaPage, AddressWithoutReceipt) {
  auto ps = support::System("Robokassa", RoboParams());
  // Order 77, amount 150 and account 12 give OutSum "150,00", with a comma as decimal mark; there
  // is no Receipt or Shp_item.
  EXPECT_EQ(paymentsystems::robokassaPageURL(ps, 77, 150, 12),
            paymentsystems::robokassaHost +
                "/Merchant/Index.aspx?MerchantLogin=shop&OutSum=150,00&InvId=77&Description=payment"
                "&SignatureValue=b00263b15e1360e1ad632fe1bbf1b63d");
}

TEST(RobokassaPage, ReceiptIsSignedUnescapedAndSentEscaped) {
  auto ps = support::System("Robokassa", ReceiptParams());
  // Irregular spaces, a tab and the leading space in the name are kept, because the signed text
  // must match exactly.
  const std::string receipt =
      "{ \"sno\": \"osn\",  \"items\": [ { \"name\": \" Internet\",  \"quantity\": 1, \t\"sum\": 150.50,  "
      "\"payment_method\": \"full_payment\",  \"payment_object\": \"service\",  \"nomenclature_code\": \"acc-12\",  "
      "\"tax\": \"none\" }]}";
  EXPECT_EQ(paymentsystems::robokassaReceipt(ps, 150.5, "acc-12"), receipt);
  // Receipt is query-escaped in the address, and Shp_item comes after the signature.
  EXPECT_EQ(paymentsystems::robokassaPageURL(ps, 77, 150.5, 12),
            paymentsystems::robokassaHost +
                "/Merchant/Index.aspx?MerchantLogin=shop&OutSum=150,50&InvId=77&Description=payment&Receipt=" +
                web::QueryEscape(receipt) + "&SignatureValue=772cc58aa66cc2c91a4cbf5c73b36ac6&Shp_item=acc-12");
}

TEST(RobokassaPage, OnlyExactYesAddsTheTestFlag) {
  // Only exact "yes" appends "&IsTest=1" at the end.
  for (auto [mode, flagged] : {std::pair{"yes", true}, {"Yes", false}, {"no", false}, {"", false}}) {
    auto ps = support::System("Robokassa", With(RoboParams(), {{"Test mode(yes,no)", mode}}));
    std::string url = paymentsystems::robokassaPageURL(ps, 5, 10.5, 1);
    EXPECT_EQ(url.ends_with("&IsTest=1"), flagged) << mode;
    // 10.5 is written "10,50" in every mode.
    EXPECT_NE(url.find("&OutSum=10,50&"), std::string::npos) << url;
  }
}

class RobokassaTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    // Systems 9 and 7 are the payment_system_type values that AddOrder's last argument refers to
    // below.
    SetSystems({System("Robokassa", RoboParams(), 9), System("Sberbank", SberParams(), 7)});
    AddCustomer(10, {42});
    // The core accepts every booking unless a test queues another reply.
    core_.SetDefault(support::Reply::Json("{}"));
  }

  // MD5 hex of "OutSum:InvId:password", the text the notification handler checks.
  static std::string Sign(const std::string& outSum, const std::string& invID, const std::string& password) {
    return common::crypto::Md5Hex(outSum + ":" + invID + ":" + password);
  }

  web::ResponseWriter Notify(const std::string& query) {
    // Notifications arrive as GET with the parameters in the query.
    web::Request r("GET", "/customer_api/callbacks/robokassa?" + query, {}, "", "203.0.113.9:5000");
    web::ResponseWriter w;
    callbacks::Robokassa(w, r);
    return w;
  }

  static std::string Query(const std::string& outSum, const std::string& invID, const std::string& signature) {
    return "OutSum=" + outSum + "&InvId=" + invID + "&SignatureValue=" + signature;
  }
};

TEST_F(RobokassaTest, MakeStoresTheOrderAndAnswersItsPage) {
  std::string body = PayBody(42, 150, "Robokassa");
  auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42}));
  web::ResponseWriter w;
  paymentsystems::Robokassa(w, r, body);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto rows = tdb().Query("SELECT id, payment_system_type, payment_system_name, transaction_id, amount, state "
                          "FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  // The stored type is 9 and the name is lower-case "robokassa", with no transaction id and state
  // 2.
  EXPECT_EQ(rows[0][1], "9");
  EXPECT_EQ(rows[0][2], "robokassa");
  EXPECT_EQ(rows[0][3].value_or(""), "");
  EXPECT_EQ(rows[0][4], "150");
  EXPECT_EQ(rows[0][5], "2");
  auto answer = common::json::Parse(w.Body());
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->at("orderId").as_string()), rows[0][0].value());
  // formUrl is the page address for this order and account 42.
  EXPECT_EQ(std::string(answer->at("formUrl").as_string()),
            paymentsystems::robokassaPageURL(System("Robokassa", RoboParams(), 9), std::stoll(rows[0][0].value()), 150,
                                             42));
}

// Every notification that must not book: nothing reaches the core and the order keeps its state.
TEST_F(RobokassaTest, ForgedOrMisdirectedNotificationsBookNothing) {
  int64_t waiting = AddOrder(42, 150, "", 2, "robokassa", 60, 9);
  int64_t paid = AddOrder(42, 150, "", 1, "robokassa", 60, 9);
  int64_t other = AddOrder(42, 150, "bank-7", 2, "sberbank", 60, 7);
  std::string w = std::to_string(waiting), p = std::to_string(paid), o = std::to_string(other);
  struct Case {
    const char* name;
    std::string query;
    int64_t order;
    const char* state;
  };
  // Each case breaks one condition: wrong password, another order's signature, a correctly signed
  // wrong amount, a Sberbank order, an order already paid, no signature, no order id.
  const Case cases[] = {
      {"bad signature", Query("150.00", w, Sign("150.00", w, "guess")), waiting, "2"},
      {"signature of another order", Query("150.00", w, Sign("150.00", p, "pass1")), waiting, "2"},
      {"signed, other amount", Query("1.00", w, Sign("1.00", w, "pass1")), waiting, "2"},
      {"order of another acquirer", Query("150.00", o, Sign("150.00", o, "pass1")), other, "2"},
      {"order already paid", Query("150.00", p, Sign("150.00", p, "pass1")), paid, "1"},
      {"no signature", "OutSum=150.00&InvId=" + w, waiting, "2"},
      {"no order id", "OutSum=150.00&SignatureValue=" + Sign("150.00", "", "pass1"), waiting, "2"},
  };
  for (const Case& c : cases) {
    auto resp = Notify(c.query);
    // A refused notification gets an empty body.
    EXPECT_EQ(resp.Body(), "") << c.name;
    EXPECT_EQ(OrderField(c.order, "state"), c.state) << c.name;
  }
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(RobokassaTest, EitherPasswordInAnyCaseBooksOnce) {
  for (auto [password, upper] : {std::pair{"pass1", false}, {"pass2", true}}) {
    core_.ClearRequests();
    int64_t id = AddOrder(42, 150.5, "", 2, "robokassa", 60, 9);
    std::string invID = std::to_string(id);
    // "150.500000" matches the stored 150.5 because amounts are compared as numbers.
    std::string sig = Sign("150.500000", invID, password);
    // pass2 is tried with an upper-case hex signature, which is also accepted.
    if (upper)
      for (char& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto resp = Notify(Query("150.500000", invID, sig));
    EXPECT_EQ(resp.Status(), 200);
    // Acceptance is answered with "OK" followed by InvId.
    EXPECT_EQ(resp.Body(), "OK" + invID) << password;
    EXPECT_EQ(OrderField(id, "state"), "1") << password;
    ASSERT_EQ(core_.count(), 1u) << password;
    auto booked = common::json::Parse(core_.last().body);
    EXPECT_EQ(booked->at("payment_incurrency").to_number<double>(), 150.5);  // in full, no fee

    // Robokassa repeats a notification until it sees "OK": the repeat books nothing.
    EXPECT_EQ(Notify(Query("150.500000", invID, sig)).Body(), "");
    EXPECT_EQ(core_.count(), 1u);
  }
}

TEST_F(RobokassaTest, RefusedBookingWaitsForTheNextNotification) {
  int64_t id = AddOrder(42, 99.99, "", 2, "robokassa", 60, 9);
  std::string invID = std::to_string(id);
  std::string q = Query("99.99", invID, Sign("99.99", invID, "pass2"));
  // The core refuses this booking with 400, so the order stays waiting and the answer is empty.
  core_.Enqueue(support::Reply::Json(R"({"error":"account locked"})", 400));
  EXPECT_EQ(Notify(q).Body(), "");
  EXPECT_EQ(OrderField(id, "state"), "2");
  // The same notification then books, so the core is called twice in all.
  EXPECT_EQ(Notify(q).Body(), "OK" + invID);
  EXPECT_EQ(OrderField(id, "state"), "1");
  EXPECT_EQ(core_.count(), 2u);
}

TEST_F(RobokassaTest, LostSettingsLeaveTheOrderWaiting) {
  int64_t id = AddOrder(42, 10, "", 2, "robokassa", 60, 55);  // no payment system 55
  std::string invID = std::to_string(id);
  // The signature is valid, but the order's system 55 has no settings to check it against.
  EXPECT_EQ(Notify(Query("10.00", invID, Sign("10.00", invID, "pass1"))).Body(), "");
  EXPECT_EQ(OrderField(id, "state"), "2");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(RobokassaTest, ConcurrentRepeatsBookOnce) {
  int64_t id = AddOrder(42, 150, "", 2, "robokassa", 60, 9);
  std::string invID = std::to_string(id);
  std::string q = Query("150.00", invID, Sign("150.00", invID, "pass1"));
  std::string bodies[4];
  std::vector<std::thread> threads;
  // Four threads send the same notification; each copies the query and writes only its own body
  // slot.
  for (auto& b : bodies) threads.emplace_back([&, q] { b = Notify(q).Body(); });
  for (auto& t : threads) t.join();
  // Exactly one thread gets "OK"; the other three get empty bodies.
  EXPECT_EQ(std::count(std::begin(bodies), std::end(bodies), "OK" + invID), 1);
  EXPECT_EQ(core_.count(), 1u);
  EXPECT_EQ(OrderField(id, "state"), "1");
}

}  // namespace
