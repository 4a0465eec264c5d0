// RNCB against the real database and a stand-in core: check, pay with the bank's execution time,
// and the register of booked payments.
#include <gtest/gtest.h>

#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"

namespace {

using namespace osmptest;

// Shared XML declaration that starts every expected answer; the helpers below append the RNCB
// response element to it.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Settings of the RNCB system used by SetUp; PayFailuresInOrder changes the second entry (index 1,
// the internal currency ID) to make a setting unreadable.
Params RncbParams() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "2"}};
}

// Error answers leave balance and fio empty, so their BALANCE and FIO tags are still present, only
// empty.
std::string Check(const std::string& error, const std::string& comments, const std::string& balance = "",
                  const std::string& fio = "") {
  return kHead + "<CHECKRESPONSE><ERROR>" + error + "</ERROR><COMMENTS>" + comments + "</COMMENTS><BALANCE>" +
         balance + "</BALANCE><FIO>" + fio + "</FIO></CHECKRESPONSE>";
}

std::string Pay(const std::string& id, const std::string& error, const std::string& comments) {
  return kHead + "<PAYRESPONSE><OUT_PAYMENT_ID>" + id + "</OUT_PAYMENT_ID><ERROR>" + error + "</ERROR><COMMENTS>" +
         comments + "</COMMENTS></PAYRESPONSE>";
}

// Error answers pass "" for full and count, so those tags stay but are empty. Each row gets its
// own PAYMENTS element, so three rows give three PAYMENTS blocks.
std::string Register(const std::string& full, const std::string& error, const std::string& comments,
                     const std::string& count, const std::vector<std::string>& rows = {}) {
  std::string out = kHead + "<BALANCERESPONSE><FULL_SUMMA>" + full + "</FULL_SUMMA><ERROR>" + error +
                    "</ERROR><COMMENTS>" + comments + "</COMMENTS><NUMBER_OF_PAYMENTS>" + count +
                    "</NUMBER_OF_PAYMENTS>";
  for (const auto& r : rows) out += "<PAYMENTS><PAYMENT_ROW>" + r + "</PAYMENT_ROW></PAYMENTS>";
  return out + "</BALANCERESPONSE>";
}

class RncbTest : public OsmpTest {
 protected:
  void SetUp() override {
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("RNCB", RncbParams())});
    AddCustomer(1, 1001, "alice");
  }

  // Every answer, errors included, must come back with status 200. EXPECT rather than ASSERT keeps
  // the body, so the caller still compares it.
  std::string Call(const std::string& query) {
    web::ResponseWriter w;
    web::Request r = Get("/customer_api/callbacks/osmp/rncb?" + query);
    osmp::RNCBPush(w, r);
    EXPECT_EQ(w.Status(), 200);
    return w.Body();
  }

  // The amount and state are pasted into the SQL as raw text, so passing "NULL" as the state
  // stores a null state. Deleted defaults to 0.
  void Order(const std::string& txn, int64_t time, const std::string& amount, const std::string& state,
             int deleted = 0) {
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, transaction_time, "
               "personal_account_id, amount, iso_currency_code, state, deleted) VALUES (1, 'RNCB', '" + txn + "', " +
               std::to_string(time) + ", 1001, " + amount + ", 643, " + state + ", " + std::to_string(deleted) + ")");
  }
  // Returns "none" when no order holds the transaction id, so a missing row shows up as a mismatch
  // and not as a crash.
  std::string IdOf(const std::string& txn) {
    return tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = '" + txn + "'").value_or("none");
  }
};

TEST_F(RncbTest, CheckAndEntry) {
  tdb().Exec("UPDATE accounts SET balance = -12.5 WHERE id = 1001");
  // A missing or empty QueryType gets an empty body. A capitalised "Check" is refused as an
  // invalid command, and that answer has no BALANCE or FIO tags at all.
  const std::pair<std::string, std::string> cases[] = {
      {"QueryType=check&Account=1001", Check("0", "Success", "-12.50", "Customer alice")},
      {"QueryType=check", Check("2", "Url Param &#39;Account&#39; is missing")},
      {"QueryType=check&Account=999", Check("1", "User not found")},
      {"QueryType=check&Account=x", Check("2", "Account ID have invalid format")},
      {"Account=1001", ""},
      {"QueryType=&Account=1001", ""},
      {"QueryType=Check&Account=1001",
       kHead + "<CHECKRESPONSE><ERROR>2</ERROR><COMMENTS>Command is invalid</COMMENTS></CHECKRESPONSE>"},
  };
  for (const auto& [query, answer] : cases) EXPECT_EQ(Call(query), answer) << query;
  // With no systems configured, the same valid check is answered as disabled.
  SetSystems({});
  EXPECT_EQ(Call("QueryType=check&Account=1001"), Check("2", "Payment system disabled"));
}

TEST_F(RncbTest, PayStoresTheExecutionTimeAndRepeatsAreDoubles) {
  // Summa 100 less the 2 percent fee from RncbParams is stored as 98. Exec_date 900.9 becomes
  // transaction time 900, and the new order is in state 1.
  const std::string first = Call("QueryType=pay&Payment_id=R77&Summa=100&Account=1001&Exec_date=900.9");
  EXPECT_EQ(first, Pay(IdOf("R77"), "0", "Success"));
  auto rows = tdb().Query("SELECT amount, transaction_time, state, payment_system_name FROM payment_orders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "98");
  EXPECT_EQ(*rows[0][1], "900");
  EXPECT_EQ(*rows[0][2], "1");
  EXPECT_EQ(*rows[0][3], "RNCB");
  // The repeat is refused with error 10 but carries the first order's id. The core count stays at
  // 1, so the repeat booked nothing.
  EXPECT_EQ(Call("QueryType=pay&Payment_id=R77&Summa=100&Account=1001&Exec_date=900.9"),
            Pay(IdOf("R77"), "10", "Double payment"));
  EXPECT_EQ(core_.count(), 1u);
  // A register row is transaction id, order id, account, amount with two decimals, and execution
  // time.
  EXPECT_EQ(Call("QueryType=balance&DateFrom=0&DateTo=1000"),
            Register("98.00", "0", "", "1", {"R77;" + IdOf("R77") + ";1001;98.00;900"}));

  // Execution times: truncated toward zero, exponent form read, beyond 64 bits refused.
  const std::pair<std::string, std::string> times[] = {{"-2.5", "-2"}, {"1e9", "1000000000"}};
  // The counter gives each pay a new Payment_id, so none of them is refused as a double of
  // another.
  int n = 0;
  for (const auto& [exec, stored] : times) {
    const std::string txn = "T" + std::to_string(n++);
    Call("QueryType=pay&Payment_id=" + txn + "&Summa=5&Account=1001&Exec_date=" + exec);
    EXPECT_EQ(tdb().Scalar("SELECT transaction_time FROM payment_orders WHERE transaction_id = '" + txn + "'"), stored);
  }
}

TEST_F(RncbTest, PayFailuresInOrder) {
  // Each case adds one more parameter, which fixes the order of the checks: the Exec_date checks
  // come before the account lookup (999 is accepted until then), and the account's format is
  // checked only once Exec_date is valid. A non-numeric sum and a negative sum give the same text.
  const std::pair<std::string, std::string> cases[] = {
      {"QueryType=pay", Pay("", "2", "Url Param &#39;Payment_id&#39; is missing")},
      {"QueryType=pay&Payment_id=1", Pay("", "2", "Url Param &#39;Summa&#39; is missing")},
      {"QueryType=pay&Payment_id=1&Summa=abc", Pay("", "2", "Param &#39;sum&#39; not found")},
      {"QueryType=pay&Payment_id=1&Summa=-5", Pay("", "2", "Param &#39;sum&#39; not found")},
      {"QueryType=pay&Payment_id=1&Summa=5", Pay("", "2", "Url Param &#39;Account&#39; is missing")},
      {"QueryType=pay&Payment_id=1&Summa=5&Account=999", Pay("", "2", "Url Param &#39;Exec_date&#39; is missing")},
      {"QueryType=pay&Payment_id=1&Summa=5&Account=999&Exec_date=abc",
       Pay("", "2", "invalid number &#34;abc&#34;")},
      {"QueryType=pay&Payment_id=1&Summa=5&Account=1001&Exec_date=1e19",
       Pay("", "2", "number &#34;1e19&#34; out of range")},
      {"QueryType=pay&Payment_id=1&Summa=5&Account=1001&Exec_date=NaN", Pay("", "2", "invalid number &#34;NaN&#34;")},
      {"QueryType=pay&Payment_id=1&Summa=5&Account=999&Exec_date=1", Pay("", "1", "User not found")},
      {"QueryType=pay&Payment_id=1&Summa=5&Account=x&Exec_date=1", Pay("", "2", "Account ID have invalid format")},
  };
  for (const auto& [query, answer] : cases) EXPECT_EQ(Call(query), answer) << query;
  // A bad integer setting comes after the sum and before the account.
  auto params = RncbParams();
  params[1].second = "x";
  SetSystems({System("RNCB", params)});
  EXPECT_EQ(Call("QueryType=pay&Payment_id=1&Summa=5"), Pay("", "2", "Internal error"));
  EXPECT_EQ(Call("QueryType=pay&Payment_id=1"), Pay("", "2", "Url Param &#39;Summa&#39; is missing"));
  EXPECT_EQ(Count(), "0");
  // None of the refusals reached the core.
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(RncbTest, RegisterListsBookedOrdersStrictlyInsideTheWindow) {
  // Of these orders, only A, B and "x;y" are expected. The orders lying on the window bounds,
  // those in state 2, 0, 3 or NULL, the deleted one, the QIWI order and the order whose
  // transaction id is "0" are all absent from the expected answer.
  Order("A", 100, "10.10", "1");
  Order("B", 150, "20.20", "1");
  Order("at-from", 50, "1", "1");
  Order("at-to", 200, "1", "1");
  Order("waiting", 120, "3", "2");
  Order("refused", 120, "4", "0");
  Order("cancelled", 120, "5", "3");
  Order("no-state", 120, "6", "NULL");
  Order("deleted", 120, "7", "1", 1);
  Order("0", 120, "8", "1");
  Order("x;y", 199, "0.5", "1");
  tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, transaction_id, transaction_time, "
             "personal_account_id, amount, iso_currency_code, state) VALUES (1, 'QIWI', 'other', 120, 1001, 9, 643, 1)");

  const std::string body = Call("QueryType=balance&DateFrom=50.7&DateTo=200");
  // 10.10 + 20.20 + 0.50 = 30.80. The semicolon inside "x;y" is written into the row unchanged.
  const std::vector<std::string> rows = {"A;" + IdOf("A") + ";1001;10.10;100", "B;" + IdOf("B") + ";1001;20.20;150",
                                         "x;y;" + IdOf("x;y") + ";1001;0.50;199"};
  EXPECT_EQ(body, Register("30.80", "0", "", "3", rows));

  // A reversed window answers an empty register, not an error. The window 150 to 151 is empty
  // because B lies on its lower bound.
  const std::pair<std::string, std::string> cases[] = {
      {"QueryType=balance&DateFrom=300&DateTo=100", Register("0.00", "0", "", "0")},
      {"QueryType=balance&DateFrom=150&DateTo=151", Register("0.00", "0", "", "0")},
      {"QueryType=balance&DateTo=1", Register("", "2", "Url Param &#39;DateFrom&#39; is missing", "")},
      {"QueryType=balance&DateFrom=1", Register("", "2", "Url Param &#39;DateTo&#39; is missing", "")},
      {"QueryType=balance&DateFrom=a&DateTo=1", Register("", "2", "invalid number &#34;a&#34;", "")},
  };
  for (const auto& [query, answer] : cases) EXPECT_EQ(Call(query), answer) << query;

  // Renaming the table makes the query fail, which gives error 4. The table is renamed back before
  // the expectation is checked, so a mismatch still leaves the table in place for later tests.
  tdb().Exec("RENAME TABLE payment_orders TO payment_orders_away");
  const std::string down = Call("QueryType=balance&DateFrom=0&DateTo=1000");
  tdb().Exec("RENAME TABLE payment_orders_away TO payment_orders");
  EXPECT_EQ(down, Register("", "4", "Период не закрыт", ""));
}

}  // namespace
