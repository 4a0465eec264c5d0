// customer_recurrent_payments: one binding per account, the due selection, reads and removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/db_fixture.h"

namespace {

using domain::CustomerRecurrentPayment;
using testsupport::DbTest;
using ::testing::HasSubstr;

// Builds recurrent-payment bindings on top of the database fixture, with helpers shared by the
// tests below.
class RecurrentPaymentsTest : public DbTest {
 protected:
  // Sets every field except ID, so a test changes only what it checks. The balance policy with
  // ChargeMinBalance 100 makes the binding due once the account's balance plus credit is at most
  // 100.
  static CustomerRecurrentPayment Binding(int64_t customer, int64_t account, std::string ps) {
    CustomerRecurrentPayment p;
    p.CustomerID = customer;
    p.AccountID = account;
    p.Amount = 500.5;
    p.ChargePolicy = domain::RECURRENT_POLICY_BALANCE;
    p.ChargeDay = 1;
    p.NextChargeDate = 1;
    p.ChargeMinBalance = 100;
    p.PaymentSystemType = 3;
    p.PaymentSystemName = std::move(ps);
    p.ServiceKey = "rebill-1";
    p.ServiceClientID = "";
    return p;
  }

  // Reduces a list to its account IDs, so the checks do not depend on the order of the rows.
  static std::set<int64_t> Accounts(const std::vector<CustomerRecurrentPayment>& list) {
    std::set<int64_t> out;
    for (const auto& p : list) out.insert(p.AccountID);
    return out;
  }
};

// Inserting removes the binding already on the same account, even one under another payment system
// name. Bindings on other accounts are left as they are. The call returns the new row's ID.
TEST_F(RecurrentPaymentsTest, InsertReplacesTheAccountsBindingAcrossPaymentSystems) {
  int64_t first = db().InsertCustomerRecurrentPayments(Binding(5, 10, "Tinkoff"));
  ASSERT_GT(first, 0);
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(5, 11, "Tinkoff")), 0);  // another account stays
  CustomerRecurrentPayment next = Binding(5, 10, "Sberbank");
  // The stored ID is the one the insert returns, not this value.
  next.ID = 999;  // ignored
  next.ServiceClientID = "client-7";
  int64_t second = db().InsertCustomerRecurrentPayments(next);
  ASSERT_GT(second, first);

  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM customer_recurrent_payments WHERE account_id = 10"), "1");
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM customer_recurrent_payments WHERE account_id = 11"), "1");
  // The replaced row is gone: looking it up gives NoRows with the message "Not found".
  auto old = db().SelectCustomerRecurrentPayment(10, "Tinkoff");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().kind, db::ErrorKind::NoRows);
  EXPECT_EQ(old.error().message, "Not found");

  auto got = db().SelectCustomerRecurrentPayment(10, "Sberbank");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->ID, second);
  EXPECT_EQ(got->CustomerID, 5);
  EXPECT_EQ(got->AccountID, 10);
  EXPECT_DOUBLE_EQ(got->Amount, 500.5);
  EXPECT_EQ(got->ChargePolicy, 2);
  EXPECT_EQ(got->ChargeDay, 1);
  EXPECT_EQ(got->NextChargeDate, 1);
  EXPECT_DOUBLE_EQ(got->ChargeMinBalance, 100);
  EXPECT_EQ(got->PaymentSystemType, 3);
  EXPECT_EQ(got->PaymentSystemName, "Sberbank");
  EXPECT_EQ(got->ServiceKey, "rebill-1");
  EXPECT_EQ(got->ServiceClientID, "client-7");
}

// A failed insert returns -1 and prints "error " plus the database message to stdout. The earlier
// binding on that account must still be there afterwards, so its removal does not take effect
// without the new row.
TEST_F(RecurrentPaymentsTest, FailedInsertKeepsThePreviousBinding) {
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(5, 10, "Tinkoff")), 0);
  // 300 characters is longer than the payment_system_name column accepts.
  CustomerRecurrentPayment bad = Binding(5, 10, std::string(300, 'p'));  // longer than the column takes
  testing::internal::CaptureStdout();
  int64_t id = db().InsertCustomerRecurrentPayments(bad);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(id, -1);
  EXPECT_THAT(log, HasSubstr("error Data too long for column 'payment_system_name'"));
  EXPECT_TRUE(db().SelectCustomerRecurrentPayment(10, "Tinkoff").has_value());
}

// Worked cases for balance plus credit against 100. Account 1: 40.5 + 59.5 = 100, due, so the
// bound is inclusive. Account 2: 100.25, not due. Account 3: -20, due. Account 6: 100.25 - 0.5 =
// 99.75, due. Account 4 is deleted, 7 has no accounts row, and 5 uses the day policy, so none of
// those three is selected.
TEST_F(RecurrentPaymentsTest, DueSelectionThreshold) {
  // balance + credit against charge_min_balance 100.
  tdb().Exec(
      "INSERT INTO accounts (id, is_deleted, balance, credit) VALUES "
      "(1, 0, 40.5, 59.5),"   // exactly at the threshold: due
      "(2, 0, 60, 40.25),"    // above
      "(3, 0, -20, 0),"       // below: due
      "(4, 1, 0, 0),"         // deleted account
      "(5, 0, 0, 0),"         // policy 1
      "(6, 0, 100.25, -0.5)"  // credit pulls it below: due
  );
  // The insert succeeds even for account 7, which has no accounts row.
  for (int64_t account : {1, 2, 3, 4, 6, 7 /* no such account */}) {
    ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(9, account, "Paystack")), 0);
  }
  CustomerRecurrentPayment byDay = Binding(9, 5, "Paystack");
  byDay.ChargePolicy = domain::RECURRENT_POLICY_DAY;
  ASSERT_GT(db().InsertCustomerRecurrentPayments(byDay), 0);

  auto due = db().SelectAllCustomersRecurrentPayments(0);
  ASSERT_TRUE(due.has_value()) << due.error().message;
  EXPECT_EQ(Accounts(*due), (std::set<int64_t>{1, 3, 6}));
}

// When the due selection's query fails, the result is an empty list reported as success. The only
// trace is an "info Error: " line on stdout.
TEST_F(RecurrentPaymentsTest, DueSelectionQueryFailureIsAnEmptyListWithoutError) {
  tdb().Exec("RENAME TABLE accounts TO accounts_aside");
  testing::internal::CaptureStdout();
  auto due = db().SelectAllCustomersRecurrentPayments(0);
  std::string log = testing::internal::GetCapturedStdout();
  // The table is renamed back before any ASSERT can return early, so later tests find it in place.
  tdb().Exec("RENAME TABLE accounts_aside TO accounts");
  ASSERT_TRUE(due.has_value());
  EXPECT_TRUE(due->empty());
  EXPECT_THAT(log, HasSubstr("info Error: Table '"));
}

// A customer's list holds only balance-policy bindings. An unknown customer gets an empty list,
// not an error.
TEST_F(RecurrentPaymentsTest, CustomerListHoldsBalancePolicyRowsAndIsEmptyNotAbsent) {
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(5, 10, "Tinkoff")), 0);
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(5, 11, "Sberbank")), 0);
  CustomerRecurrentPayment byDay = Binding(5, 12, "Tinkoff");
  byDay.ChargePolicy = domain::RECURRENT_POLICY_DAY;
  ASSERT_GT(db().InsertCustomerRecurrentPayments(byDay), 0);
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(6, 13, "Tinkoff")), 0);

  auto mine = db().SelectCustomerRecurrentPayments(5);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(Accounts(*mine), (std::set<int64_t>{10, 11}));

  auto none = db().SelectCustomerRecurrentPayments(404);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // With the table gone, the list fails with kind Failure and logs the same message it returns.
  // The single lookup also fails with Failure and logs "info Nothing to check".
  tdb().Exec("RENAME TABLE customer_recurrent_payments TO crp_aside");
  testing::internal::CaptureStdout();
  auto failed = db().SelectCustomerRecurrentPayments(5);
  auto one = db().SelectCustomerRecurrentPayment(10, "Tinkoff");
  std::string log = testing::internal::GetCapturedStdout();
  tdb().Exec("RENAME TABLE crp_aside TO customer_recurrent_payments");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, db::ErrorKind::Failure);
  EXPECT_THAT(log, HasSubstr("info Error: " + failed.error().message + "\n"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind, db::ErrorKind::Failure);
  EXPECT_THAT(log, HasSubstr("info Nothing to check\n"));
}

// An update finds its row by account and payment system name. It writes only next_charge_date,
// service_key and service_client_id, so amount stays 500.5 and account 11 is untouched.
TEST_F(RecurrentPaymentsTest, UpdateTouchesOnlyTheMatchingRowAndItsThreeColumns) {
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(5, 10, "Tinkoff")), 0);
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(5, 11, "Tinkoff")), 0);
  CustomerRecurrentPayment u = Binding(5, 10, "Tinkoff");
  u.NextChargeDate = 1700000000;
  u.ServiceKey = "rebill-2";
  u.ServiceClientID = "c-2";
  u.Amount = 1;  // not written by the update
  db().UpdateCustomerRecurrentPayments(u);
  CustomerRecurrentPayment wrongName = u;
  wrongName.PaymentSystemName = "Sberbank";
  wrongName.ServiceKey = "never";
  // Neither row matches, since account 10's binding is under "Tinkoff", so "never" is written
  // nowhere.
  db().UpdateCustomerRecurrentPayments(wrongName);

  EXPECT_EQ(tdb().Query("SELECT account_id, next_charge_date, service_key, service_client_id, amount "
                        "FROM customer_recurrent_payments ORDER BY account_id"),
            (std::vector<testsupport::Row>{{"10", "1700000000", "rebill-2", "c-2", "500.5"},
                                           {"11", "1", "rebill-1", "", "500.5"}}));
}

// Removal takes a steady_clock deadline. With a deadline already past, it fails with "context
// deadline exceeded" and deletes nothing. Within the deadline, only account 10's rows go, and
// running it again with nothing left still succeeds.
TEST_F(RecurrentPaymentsTest, RemoveHonoursTheCallersDeadline) {
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(5, 10, "Tinkoff")), 0);
  ASSERT_GT(db().InsertCustomerRecurrentPayments(Binding(5, 11, "Tinkoff")), 0);

  auto expired = db().RemoveCustomerRecurrentPayments(std::chrono::steady_clock::now() - std::chrono::seconds(1), 10);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message, "context deadline exceeded");
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM customer_recurrent_payments"), "2");

  auto removed = db().RemoveCustomerRecurrentPayments(std::chrono::steady_clock::now() + std::chrono::seconds(2), 10);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(tdb().Query("SELECT account_id FROM customer_recurrent_payments"),
            (std::vector<testsupport::Row>{{"11"}}));
  // Nothing left to remove is not an error.
  EXPECT_TRUE(db().RemoveCustomerRecurrentPayments(std::chrono::steady_clock::now() + std::chrono::seconds(2), 10));
}

}  // namespace
