// Bank of Maldives: the created transaction and the decision by the newest history entry.
#include <gtest/gtest.h>

#include "common/json.h"
#include "payments/acquirers/bankofmaldives.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

Params BomParams(const std::string& mode = "yes") {
  return {{"Internal currency ID", "462"},
          {"Test mode(yes,no)", mode},
          {"API Key", "key-1"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"}};
}

// The amount goes to the bank in whole hundredths, rounded rather than cut: 1.15 times 100 as a
// double lies just under 115, and 0.29 times 100 just under 29, so truncation would send 114 and
// 28 where 115 and 29 are expected.
TEST(BankOfMaldivesBody, AmountInRoundedHundredths) {
  EXPECT_EQ(paymentsystems::bankOfMaldivesCreateBody(7, 12, 150.5),
            R"({"localId":"7","customerReference":"12","amount":15050,"currency":"MVR",)"
            R"("appVersion":"vendingSoftware1.0","apiVersion":"2.0"})");
  EXPECT_NE(paymentsystems::bankOfMaldivesCreateBody(7, 12, 1.15).find("\"amount\":115,"), std::string::npos);
  EXPECT_NE(paymentsystems::bankOfMaldivesCreateBody(7, 12, 0.29).find("\"amount\":29,"), std::string::npos);
}

class BankOfMaldivesTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    paymentsystems::bankOfMaldivesTestHost = bank_.url();
    paymentsystems::bankOfMaldivesProductionHost = bank_.url() + "/production";
    SetSystems({System("BankOfMaldives", BomParams(), 9)});
    AddCustomer(10, {42});
    core_.SetDefault(support::Reply::Json("{}"));
  }
  // Builds the bank's transaction answer for id T-1, with one object per (state, updatedDate) pair
  // in the given order. With no pairs the history list is empty.
  static std::string History(std::initializer_list<std::pair<const char*, const char*>> entries) {
    std::string s = R"({"id":"T-1","history":[)";
    // Stops a comma from being written before the first entry.
    bool first = true;
    for (auto [state, time] : entries) {
      s += std::string(first ? "" : ",") + R"({"state":")" + state + R"(","updatedDate":")" + time + "\"}";
      first = false;
    }
    return s + "]}";
  }
};

TEST_F(BankOfMaldivesTest, MakeCreatesTheTransaction) {
  // The expected path below has no "/production" prefix, so this capitalised value keeps the test
  // host.
  SetSystems({System("BankOfMaldives", BomParams("No"), 9)});  // only "no" selects production
  bank_.Enqueue(support::Reply::Json(R"({"id":"T-77","shortUrl":"https://bml.example/p/x","state":"QR_CODE"})"));
  std::string body = PayBody(42, 150.5, "BankOfMaldives");
  auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {42}));
  web::ResponseWriter w;
  paymentsystems::BankOfMaldives(w, r, body);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The table holds only this order, so this is its id. The bank's localId and the reply's orderId
  // must both equal it.
  std::string id = tdb().Scalar("SELECT id FROM payment_orders").value();
  EXPECT_EQ(w.Body(), "{\"amount\":150.5,\"orderId\":\"" + id +
                          "\",\"formUrl\":\"https://bml.example/p/x\",\"formData\":\"\"}\n");
  // The id in the bank's answer is stored as the order's transaction_id, which the check later
  // asks about.
  EXPECT_EQ(OrderField(std::stoll(id), "transaction_id"), "T-77");
  auto sent = bank_.last();
  EXPECT_EQ(sent.path, "/public/transactions");
  EXPECT_EQ(sent.headers.Get("Authorization"), "key-1");
  EXPECT_EQ(common::json::Parse(sent.body)->at("localId").as_string(), id);

  // A second attempt whose bank answer is an HTML 500 must give 400 with the generic error body,
  // not the bank's page.
  bank_.Enqueue(support::Reply::Html500());
  web::ResponseWriter failed;
  paymentsystems::BankOfMaldives(failed, r, body);
  EXPECT_EQ(failed.Status(), 400);
  EXPECT_EQ(failed.Body(), "{\"error\":\"Payment failed\"}\n");
}

// The check judges a transaction by the history entry with the latest updatedDate, wherever it
// sits in the list. State 1 books at the core, 0 closes without booking, and 2 keeps waiting.
// Entries with equal times go to the one listed first. A time with two fractional digits, an
// offset, or an impossible day in any entry makes the whole answer unreadable.
TEST_F(BankOfMaldivesTest, NewestHistoryEntryDecides) {
  struct Case {
    const char* name;
    support::Reply reply;
    int64_t state;
    size_t booked;
  };
  const Case cases[] = {
      {"confirmed is newest, listed last",
       support::Reply::Json(History({{"CANCELLED", "2026-01-05T09:00:00.000Z"}, {"CONFIRMED", "2026-01-05T10:00:00.000Z"}})),
       1, 1},
      {"confirmed is newest, listed first",
       support::Reply::Json(History({{"CONFIRMED", "2026-01-05T10:00:00.000Z"}, {"CANCELLED", "2026-01-05T09:00:00.000Z"}})),
       1, 1},
      {"tie: the earlier entry decides",
       support::Reply::Json(History({{"REFUNDED", "2026-01-05T10:00:00.000Z"}, {"CONFIRMED", "2026-01-05T10:00:00.000Z"}})),
       0, 0},
      {"milliseconds order entries",
       support::Reply::Json(History({{"CONFIRMED", "2026-01-05T10:00:00.001Z"}, {"CANCELLED", "2026-01-05T10:00:00.000Z"}})),
       1, 1},
      {"two fractional digits",
       support::Reply::Json(History({{"CONFIRMED", "2026-01-05T10:00:00.00Z"}})), 2, 0},
      {"offset instead of Z",
       support::Reply::Json(History({{"CANCELLED", "2026-01-05T10:00:00.000+05:00"}})), 2, 0},
      {"bad time in a later entry",
       support::Reply::Json(History({{"CONFIRMED", "2026-01-05T10:00:00.000Z"}, {"CANCELLED", "2026-02-30T10:00:00.000Z"}})),
       2, 0},
      {"other state", support::Reply::Json(History({{"QR_CODE_GENERATED", "2026-01-05T10:00:00.000Z"}})), 2, 0},
      {"empty history", support::Reply::Json(History({})), 2, 0},
      {"refund requested", support::Reply::Json(History({{"REFUND_REQUESTED", "2026-01-05T10:00:00.000Z"}})), 0, 0},
      {"html error page", support::Reply::Html500(), 2, 0},
      {"never answers", support::Reply::Never(), 2, 0},
  };
  // Each case starts with empty request logs and an empty order table, so the counts below belong
  // to that case alone.
  for (const Case& c : cases) {
    core_.ClearRequests();
    bank_.ClearRequests();
    bank_.Enqueue(c.reply);
    // A stored order: the credit step marks the row before it books.
    tdb().Truncate({"payment_orders"});
    // The order is filled by hand with the same id, transaction, account and amount as the stored
    // row, since the check takes the object rather than reading the row.
    domain::PaymentOrder o;
    o.ID = AddOrder(42, 150.5, "T-1", 2, "BankOfMaldives", 60, 9);
    o.State = domain::ORDER_STATE_WAIT;  // as the checker reads it from the row
    o.PaymentSystemType = 9;
    o.PaymentSystemName = "BankOfMaldives";
    o.TransactionID = std::string("T-1");
    o.PersonalAccountID = 42;
    o.Amount = 150.5;
    o.IsoCurrencyCode = 462;
    EXPECT_EQ(paymentsystems::BankOfMaldivesCheckPay(o), c.state) << c.name;
    EXPECT_EQ(core_.count(), c.booked) << c.name;
    ASSERT_EQ(bank_.count(), 1u) << c.name;
    // Exactly one status question is sent, and its path ends in the order's transaction id.
    EXPECT_EQ(bank_.last().path, "/public/transactions/T-1") << c.name;
    // The settings carry no fee entry, and the booking passes the full 150.5 on as
    // payment_incurrency.
    if (c.booked)
      EXPECT_EQ(common::json::Parse(core_.last().body)->at("payment_incurrency").to_number<double>(), 150.5);
  }
}

}  // namespace
