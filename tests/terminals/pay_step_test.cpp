// The shared pay step on its own: what it answers to a transaction, by the standing of the order
// stored for it and by what the repeat asks for, and what reaches the core.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "payments/terminals/pay_lock.h"
#include "payments/terminals/pay_step.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;
using osmp::PayAnswer;

const char* Name(PayAnswer a) {
  switch (a) {
    case PayAnswer::Paid: return "paid";
    case PayAnswer::Repeat: return "repeat";
    case PayAnswer::RepeatDiffers: return "repeat that differs";
    case PayAnswer::BadAmount: return "bad amount";
    case PayAnswer::InternalError: return "internal error";
  }
  return "?";
}

constexpr const char* kOrderName = "PayStepTest";
// The stored order of every standing: account 1001, 97.00.
constexpr int64_t kAccount = 1001;
constexpr double kAmount = 97;
// Stored with this transaction time, an order belongs to another endpoint sharing the name.
constexpr int64_t kOthersTime = 7;

bool notOthers(const domain::PaymentOrder& o) { return o.TransactionTime != kOthersTime; }

class PayStepTest : public OsmpTest {
 protected:
  // The order of `txn` as `state`/`mark` hold it ("none": no order).
  void Store(const std::string& txn, const std::string& state, const std::string& mark, int64_t time) {
    if (state == "none") return;
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, transaction_time, "
               "personal_account_id, amount, iso_currency_code, state, extended_id) VALUES (1, '" +
               std::string(kOrderName) + "', '" + txn + "', " + std::to_string(time) + ", " +
               std::to_string(kAccount) + ", " + std::to_string(kAmount) + ", 643, " + state + ", '" + mark + "')");
  }

  std::vector<boost::json::object> Bookings() {
    std::vector<boost::json::object> out;
    for (const auto& r : core_.requests())
      if (r.path == "/api/tariffing/payments") out.push_back(boost::json::parse(r.body).as_object());
    return out;
  }

  osmp::PayLock lock_;
};

// Only a repeat of a booked (or cancelled) order gets a repeat answer; one that differs from an
// order that was never booked (refused, unknown outcome, never sent, another endpoint's) gets the
// internal error, as does any repeat of one withdrawn before it was sent, and nothing reaches the
// core but a new transaction or the retry of a never-sent order with its own account and amount.
TEST_F(PayStepTest, AnswerByStoredStandingAndRepeat) {
  struct Standing {
    const char* name;
    const char* state;  // "none": nothing stored
    const char* mark;
    int64_t time;
  };
  const Standing standings[] = {
      {"none", "none", "", 0},
      {"booked", "1", "", 0},
      {"cancelled", "3", "", 0},
      {"withdrawn: cancelled, never sent", "3", "core_not_sent", 0},
      {"cancelled after the core refused it", "3", "core_refused", 0},
      {"refused", "0", "", 0},
      {"unknown outcome", "2", "", 0},
      {"never sent", "2", "core_not_sent", 0},
      {"another endpoint's, never sent", "2", "core_not_sent", kOthersTime},
  };
  struct Repeat {
    const char* name;
    int64_t account;
    double amount;
    bool withoutAmount;
  };
  const Repeat repeats[] = {
      {"same", kAccount, kAmount, false},
      {"other account", 1002, kAmount, false},
      {"other amount", kAccount, 50, false},
      {"no amount", kAccount, 0, true},
      {"no amount, other account", 1002, 0, true},
  };
  const PayAnswer P = PayAnswer::Paid, R = PayAnswer::Repeat, D = PayAnswer::RepeatDiffers,
                  B = PayAnswer::BadAmount, I = PayAnswer::InternalError;
  // expected[standing][repeat]
  const PayAnswer expected[][5] = {
      {P, P, P, B, B},  // none: a new transaction; without an amount nothing to book
      {R, D, D, R, D},  // booked
      {R, D, D, R, D},  // cancelled
      {I, I, I, I, I},  // withdrawn: the core never held it, so no repeat reads as paid
      {I, I, I, I, I},  // cancelled after a refusal: the same
      {I, I, I, I, I},  // refused
      {I, I, I, I, I},  // unknown outcome
      {P, I, I, I, I},  // never sent: booked only by a retry with its account and amount
      {I, I, I, I, I},  // another endpoint's
  };
  int n = 0;
  for (size_t s = 0; s < std::size(standings); ++s) {
    for (size_t r = 0; r < std::size(repeats); ++r) {
      const Standing& st = standings[s];
      const Repeat& rp = repeats[r];
      SCOPED_TRACE(std::string(st.name) + " x " + rp.name);
      const std::string txn = "t" + std::to_string(n++);
      Store(txn, st.state, st.mark, st.time);
      const auto storedBefore =
          tdb().Query("SELECT id, personal_account_id, amount, IFNULL(state, 'NULL'), extended_id FROM payment_orders "
                      "WHERE transaction_id = '" + txn + "'");
      const size_t sent = Bookings().size();
      bool answered = false;
      osmp::PayOutcome got;
      osmp::pay(
          lock_,
          {.orderName = kOrderName, .transactionID = txn, .accountID = rp.account, .amount = rp.amount,
           .settings = {643, 4, 1, 0}, .acceptedMark = {}, .withoutAmount = rp.withoutAmount, .admit = {},
           .idParts = {}},
          [&](const osmp::PayOutcome& o) {
            answered = true;
            got = o;
          },
          {.own = notOthers});
      ASSERT_TRUE(answered);
      const PayAnswer want = expected[s][r];
      EXPECT_STREQ(Name(got.answer), Name(want));

      const auto bookings = Bookings();
      const auto storedAfter =
          tdb().Query("SELECT id, personal_account_id, amount, IFNULL(state, 'NULL'), extended_id FROM payment_orders "
                      "WHERE transaction_id = '" + txn + "'");
      if (want != PayAnswer::Paid) {
        EXPECT_EQ(bookings.size(), sent) << "the core got a booking";
        EXPECT_EQ(storedAfter, storedBefore) << "the stored order changed";
        if (want == PayAnswer::Repeat || want == PayAnswer::RepeatDiffers) {
          ASSERT_EQ(storedBefore.size(), 1u);
          EXPECT_EQ(std::to_string(got.orderID), storedBefore[0][0].value_or(""));
          EXPECT_EQ(got.amount, kAmount) << "a repeat is told the stored amount";
        }
        continue;
      }
      // Booked once: a new order, or the never-sent one with its stored account and amount.
      ASSERT_EQ(bookings.size(), sent + 1);
      EXPECT_EQ(bookings.back().at("account_id").to_number<int64_t>(), rp.account);
      EXPECT_EQ(bookings.back().at("payment_incurrency").to_number<double>(), rp.amount);
      ASSERT_EQ(storedAfter.size(), 1u);
      EXPECT_EQ(storedAfter[0][3].value_or(""), "1");
      if (!storedBefore.empty()) EXPECT_EQ(storedAfter[0][0], storedBefore[0][0]);
    }
  }
}

// A repeat is judged by the partner's sum as stored with the order, never by the amount today's
// fee leaves of it: a never-sent order is booked by its identical retry with the amount stored
// when it was made, whatever the fee is now, and by no other sum; a booked order's repeat is told
// the stored sum. Orders stored before the sum was kept (payment_system_amount 0) still compare
// the amount.
TEST_F(PayStepTest, RepeatIsJudgedByThePartnersSum) {
  const struct {
    const char* name;
    const char* state;  // "none": nothing stored
    const char* mark;
    double storedAmount;
    int64_t storedSum;  // hundredths; 0: stored before the sum was kept
    double sum, amount;  // the repeat: the partner's sum and what today's fee leaves of it
    PayAnswer want;
    double answeredAmount, answeredSum;  // as the outcome carries them
  } cases[] = {
      {"new", "none", "", 0, 0, 100, 97, PayAnswer::Paid, 97, 100},
      {"never sent, the fee changed since", "2", "core_not_sent", 97, 10000, 100, 50, PayAnswer::Paid, 97, 100},
      {"never sent, another sum that today's fee takes to the stored amount", "2", "core_not_sent", 97, 10000, 194, 97,
       PayAnswer::InternalError, 0, 0},
      {"booked, the fee changed since", "1", "", 97, 10000, 100, 50, PayAnswer::Repeat, 97, 100},
      // A differing repeat is told the partner's sum as stored, as the identical repeat is.
      {"booked at 1 %, a sum one hundredth more", "1", "", 0.5, 50, 0.51, 0.5049, PayAnswer::RepeatDiffers, 0.5, 0.5},
      {"booked at 2 %, another sum", "1", "", 98, 10000, 101, 98.98, PayAnswer::RepeatDiffers, 98, 100},
      {"booked, stored before the sum was kept, another sum", "1", "", 97, 0, 101, 97.97, PayAnswer::RepeatDiffers, 97,
       97},
      {"booked at 1 %, the same sum", "1", "", 0.5, 50, 0.5, 0.495, PayAnswer::Repeat, 0.5, 0.5},
      {"never sent, stored before the sum was kept", "2", "core_not_sent", 97, 0, 100, 97, PayAnswer::Paid, 97, 100},
      {"never sent, stored before the sum was kept, the fee changed since", "2", "core_not_sent", 97, 0, 100, 50,
       PayAnswer::InternalError, 0, 0},
      {"booked, stored before the sum was kept", "1", "", 97, 0, 100, 97, PayAnswer::Repeat, 97, 100},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string txn = "s" + std::to_string(n++);
    if (std::string(c.state) != "none") {
      tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, personal_account_id, "
                 "amount, iso_currency_code, state, extended_id, payment_system_amount) VALUES (1, '" +
                 std::string(kOrderName) + "', '" + txn + "', " + std::to_string(kAccount) + ", " +
                 std::to_string(c.storedAmount) + ", 643, " + c.state + ", '" + c.mark + "', " +
                 std::to_string(c.storedSum) + ")");
    }
    const size_t sent = Bookings().size();
    osmp::PayOutcome got;
    osmp::pay(lock_,
              {.orderName = kOrderName, .transactionID = txn, .accountID = kAccount, .amount = c.amount,
               .gross = c.sum, .settings = {643, 4, 1, 0}, .acceptedMark = {}, .admit = {}, .idParts = {}},
              [&](const osmp::PayOutcome& o) { got = o; });
    EXPECT_STREQ(Name(got.answer), Name(c.want));
    EXPECT_EQ(got.amount, c.answeredAmount);
    EXPECT_EQ(got.gross, c.answeredSum);
    const auto bookings = Bookings();
    if (c.want != PayAnswer::Paid) {
      EXPECT_EQ(bookings.size(), sent) << "the core got a booking";
      continue;
    }
    ASSERT_EQ(bookings.size(), sent + 1);
    EXPECT_EQ(bookings.back().at("payment_incurrency").to_number<double>(), c.answeredAmount);
    // The partner's sum is kept with a new order; an older order keeps what it had.
    EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id, '/', payment_system_amount) FROM payment_orders "
                           "WHERE transaction_id = '" + txn + "'"),
              std::string("1//") + (std::string(c.state) == "none" ? "10000" : std::to_string(c.storedSum)));
  }
}

}  // namespace
