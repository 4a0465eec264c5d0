// RFI: the payment link, and the return call that binds the bank's transaction to its order.
#include <gtest/gtest.h>

#include <cstdlib>

#include "payments/acquirers/rfi.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

// The key contains '&'; the link test shows it still arrives as "k&1" in the key parameter.
Params RfiParams() {
  return {{"Internal currency ID", "643"}, {"Key", "k&1"}, {"Api-Key", "api"}, {"Payment fees(Percent)", "0"},
          {"Payment method ID", "12"}};
}

// Builds the bank's details answer, with order_id and cost as strings.
std::string Details(const std::string& status, int64_t orderID, const std::string& cost) {
  return R"({"transaction_status":")" + status + R"(","order_id":")" + std::to_string(orderID) + R"(","cost":")" +
         cost + R"("})";
}

class RFITest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    setenv("web_customer_portal_url", "https://portal.example/", 1);
    paymentsystems::Init(lookup_);
    paymentsystems::rfiHost = bank_.url();
    SetSystems({System("RFI", RfiParams())});
    AddCustomer(10, {42, 43});
  }
  // The return call is a POST with its parameters in the query and an empty body.
  web::ResponseWriter Callback(const std::string& query) {
    web::Request r("POST", "/customer_api/callbacks/rfi?" + query, {}, "", "127.0.0.1:40000");
    web::ResponseWriter w;
    paymentsystems::RFICallback(w, r);
    return w;
  }
  // Adds a waiting order (state 2) for account 42 under the given system name, with no transaction
  // id unless one is given.
  int64_t Order(double amount, const std::string& name = "RFI", const std::string& txid = "") {
    return AddOrder(42, amount, txid, 2, name);
  }
};

TEST_F(RFITest, LinkIsAnsweredAndNoTransactionStored) {
  bank_.Enqueue(support::Reply::Json(R"({"status":"ok","url":"https://rfi.example/p/1"})"));
  std::string body = PayBody(43, 150, "RFI");
  auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42, 43}));
  web::ResponseWriter w;
  paymentsystems::RFI(w, r, body);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value();
  EXPECT_EQ(w.Body(), "{\"amount\":150,\"orderId\":\"" + id + "\",\"formUrl\":\"https://rfi.example/p/1\","
                      "\"formData\":\"\"}\n");
  // Making the link stores no transaction id; it arrives only with the return call.
  EXPECT_EQ(OrderField(std::stoll(id), "COALESCE(transaction_id, '')"), "");
  auto rec = bank_.last();
  EXPECT_EQ(rec.path, "/alba/build_link/input_short/");
  // cost is written with two decimals and order_id is the stored order's id.
  EXPECT_EQ(QueryParam(rec, "cost"), "150.00");
  EXPECT_EQ(QueryParam(rec, "order_id"), id);
  EXPECT_EQ(QueryParam(rec, "key"), "k&1");

  // A status of "error" from the bank is answered with 400.
  bank_.Enqueue(support::Reply::Json(R"({"status":"error"})"));
  web::ResponseWriter refused;
  paymentsystems::RFI(refused, r, body);
  EXPECT_EQ(refused.Status(), 400);
}

TEST_F(RFITest, ReturnCallOutcomes) {
  struct Case {
    std::string name;
    double amount;
    std::string orderName;
    std::string queryTid;            // as sent in the return call's query
    std::string tid;                 // as decoded
    std::optional<std::string> details;  // the bank's details answer; nullopt: no call expected
    int64_t state;
    bool stored;  // the tid becomes the order's transaction id
    bool booked;
  };
  // Missing tid or another acquirer's order: no bank call and nothing stored. "payed" or an
  // unknown status: tid stored, still waiting. "error": state 0. "success": books.
  std::vector<Case> cases = {
      {"missing tid", 150, "RFI", "", "", std::nullopt, 2, false, false},
      {"another acquirer's order", 150, "sberbank", "t1", "t1", std::nullopt, 2, false, false},
      {"payed keeps waiting", 150, "RFI", "t2", "t2", "payed", 2, true, false},
      {"unknown status keeps waiting", 150, "RFI", "t3", "t3", "", 2, true, false},
      {"explicit error closes", 150, "RFI", "t4", "t4", "error", 0, true, false},
      {"success books", 150, "RFI", "a%26b", "a&b", "success", 1, true, true},
  };
  for (const Case& c : cases) {
    int64_t id = Order(c.amount, c.orderName);
    bank_.ClearRequests();
    core_.ClearRequests();
    // Details are queued only when a bank call is expected, which bank_.count() checks below.
    if (c.details) bank_.Enqueue(support::Reply::Json(Details(*c.details, id, "150.00")));
    core_.Enqueue(support::Reply::Json("{}"));
    // The tid is left out when empty. "a%26b" decodes to "a&b", and the decoded form is stored and
    // sent to the bank.
    std::string query = "order_id=" + std::to_string(id) + (c.queryTid.empty() ? "" : "&tid=" + c.queryTid);
    auto w = Callback(query);
    // Every outcome redirects with 303 to the portal root.
    EXPECT_EQ(w.Status(), 303) << c.name;
    EXPECT_EQ(w.FinalHeaders().Get("Location"), "https://portal.example/") << c.name;
    EXPECT_EQ(OrderField(id, "state"), std::to_string(c.state)) << c.name;
    EXPECT_EQ(OrderField(id, "transaction_id"), c.stored ? c.tid : "") << c.name;
    EXPECT_EQ(core_.count(), c.booked ? 1u : 0u) << c.name;
    EXPECT_EQ(bank_.count(), c.details ? 1u : 0u) << c.name;
    if (c.details) {
      EXPECT_EQ(QueryParam(bank_.last(), "tid"), c.tid) << c.name;
      EXPECT_EQ(QueryParam(bank_.last(), "api_key"), "api") << c.name;
    }
  }
}

TEST_F(RFITest, SuccessBooksOnceAndARepeatChangesNothing) {
  int64_t id = Order(150);
  // The cost "150" has no decimals yet books the order of 150, so the amounts are compared as
  // numbers.
  bank_.Enqueue(support::Reply::Json(Details("success", id, "150")));
  core_.Enqueue(support::Reply::Json("{}"));
  Callback("order_id=" + std::to_string(id) + "&tid=t9");
  EXPECT_EQ(OrderField(id, "state"), "1");
  bank_.Enqueue(support::Reply::Json(Details("success", id, "150")));
  // A repeat with a new tid keeps the first tid and makes no second core call.
  Callback("order_id=" + std::to_string(id) + "&tid=t10");
  EXPECT_EQ(OrderField(id, "transaction_id"), "t9");
  EXPECT_EQ(core_.count(), 1u);
}

TEST_F(RFITest, ATransactionPaysOnlyItsOwnOrder) {
  // A small real payment must not settle a larger order, by naming it in the return call.
  int64_t small = Order(10);
  int64_t large = Order(5000);
  // SetDefault answers every request, so each callback below gets these details.
  bank_.SetDefault(support::Reply::Json(Details("success", small, "10.00")));
  core_.SetDefault(support::Reply::Json("{}"));
  // The details name the small order while the return call names the large one, so nothing is
  // booked.
  Callback("order_id=" + std::to_string(large) + "&tid=t-small");
  EXPECT_EQ(OrderField(large, "state"), "2");
  EXPECT_EQ(core_.count(), 0u);

  // The details name the right order but another amount.
  bank_.SetDefault(support::Reply::Json(Details("success", large, "10.00")));
  Callback("order_id=" + std::to_string(large) + "&tid=t-other");
  EXPECT_EQ(OrderField(large, "state"), "2");
  EXPECT_EQ(core_.count(), 0u);

  // A transaction already bound to another order is refused before the bank is asked.
  bank_.SetDefault(support::Reply::Json(Details("success", small, "10.00")));
  // The small order books with t-small, so that tid is now bound to it.
  Callback("order_id=" + std::to_string(small) + "&tid=t-small");
  EXPECT_EQ(OrderField(small, "state"), "1");
  int64_t third = Order(10);
  bank_.ClearRequests();
  // The same tid for a third order is refused without a bank call; the single core call is the
  // small order's booking.
  Callback("order_id=" + std::to_string(third) + "&tid=t-small");
  EXPECT_EQ(OrderField(third, "transaction_id"), "");
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(core_.count(), 1u);
}

}  // namespace
