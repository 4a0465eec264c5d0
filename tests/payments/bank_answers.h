#pragma once
// A bank's status answers against its check function: for each answer, a fresh waiting order is
// checked and the returned state and the bookings at the core are compared with the row.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "payments/fixture.h"

namespace paytest {

// What a proxy in front of a bank answers when the bank is down.
inline support::Reply Html502() {
  support::Reply r = support::Reply::Text("<html><body><h1>502 Bad Gateway</h1></body></html>", 502);
  r.headers.Set("Content-Type", "text/html");
  return r;
}

struct AnswerRow {
  const char* name;
  support::Reply reply;  // the bank's answer to the status question
  int64_t state;         // what the check returns
  bool booked;           // whether the core was asked to book
  support::Reply core = support::Reply::Json("{}");
};

class BankAnswerTest : public PayTest {
 protected:
  // Checks an order named `orderName` (settings `settingsID`, transaction `txid`, 200 on account
  // 42) once per row; `inspect` then sees the bank's request and the core's requests.
  void CheckEachAnswer(const std::string& orderName, int64_t settingsID, const std::string& txid,
                       const std::vector<AnswerRow>& rows,
                       const std::function<void(const support::Recorded& bank,
                                                const std::vector<support::Recorded>& core)>& inspect) {
    auto check = payments::mapCheckFunc.at(orderName);
    ASSERT_TRUE(check);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      core_.ClearRequests();
      bank_.ClearRequests();
      core_.SetDefault(row.core);
      bank_.Enqueue(row.reply);
      int64_t id = AddOrder(42, 200, txid, 2, orderName, 60, settingsID);
      EXPECT_EQ(check(*lookup_->SelectPaymentOrder(std::to_string(id))), row.state);
      auto bookings = core_.requests();
      EXPECT_EQ(bookings.size(), row.booked ? 1u : 0u);
      inspect(bank_.last(), bookings);
    }
  }
};

}  // namespace paytest
