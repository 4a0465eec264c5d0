// A merchant SOAP payment whose booking the core accepted while the order's state could not be
// stored: answered "Success", and the statement the partner reconciles by lists it as paid too.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "faults/own_mariadb.h"
#include "faults/portal_run.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kAccount = 8931;

// Login and Password here must match the username and password that Soap puts in every envelope,
// or the payme callback would not accept them.
support::SystemParams PaymeParams() {
  return {{"Login", "merchant"},           {"Password", "s3cret"},     {"Authorization type", "Account ID"},
          {"Internal currency ID", "860"}, {"Payment method ID", "7"}, {"Turn on inet after payment(1,0)", "1"}};
}

// Wraps inner in a uws:<arguments> element together with the fixed credentials, then posts it to
// the payme callback over a fresh connection. A failed request returns "", so the callers' find
// checks fail instead of dereferencing an empty result.
std::string Soap(const faults::Portal& portal, const std::string& arguments, const std::string& inner) {
  const std::string body =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:" + arguments +
      "><password>s3cret</password><username>merchant</username>" + inner + "</uws:" + arguments +
      "></soapenv:Body></soapenv:Envelope>";
  web::HttpClient client(faults::PartnerClientOptions());
  auto res = client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/payme", {}, body,
                       {.fresh_connection = true});
  return res ? res->body : "";
}

TEST(AcceptedStatement, APaymentAnsweredAsDoneIsListedWhileItsStateIsNotStored) {
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_accepted_statement");
  ASSERT_TRUE(mariadb.Sql("INSERT INTO accounts (id, external_id) VALUES (8931, ''); INSERT INTO users (id, login, "
                          "basic_account, full_name) VALUES (931, 'payer', 8931, 'Payer'); INSERT INTO "
                          "users_accounts (uid, account_id) VALUES (931, 8931);",
                          db.name));
  // Holds the second booking until released; the first goes through.
  faults::BookingCore core(1, faults::SystemListJson({{"Payme", PaymeParams()}}));
  faults::Portal portal(db, core.port());
  ASSERT_TRUE(portal.Start());
  auto perform = [&](const std::string& txn) {
    return Soap(portal, "PerformTransactionArguments",
                "<amount>20100</amount><parameters><paramKey>clientid</paramKey><paramValue>8931</paramValue>"
                "</parameters><transactionId>" + txn + "</transactionId><transactionTime>2024-03-01T12:00:00+05:00"
                "</transactionTime>");
  };
  // The first payment passes straight through the core and is stored normally.
  EXPECT_NE(perform("S-90").find("<errorMsg>Success</errorMsg><status>0</status>"), std::string::npos);

  // Runs on its own thread because the core holds this second booking until Release. WaitHolding
  // confirms the booking has reached the core before the trigger is created.
  auto paid = std::async(std::launch::async, [&] { return perform("S-91"); });
  ASSERT_TRUE(core.WaitHolding(60s)) << portal.Output();
  // From the booking on, the server refuses every change of the order table.
  ASSERT_TRUE(mariadb.Sql("CREATE TRIGGER payment_orders_keep BEFORE UPDATE ON payment_orders FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept by test'",
                          db.name));
  // Releasing only after the trigger exists means the core accepts the booking while every update
  // of payment_orders is refused.
  core.Release();
  const std::string answer = paid.get();
  EXPECT_NE(answer.find("<errorMsg>Success</errorMsg><status>0</status>"), std::string::npos) << answer;
  // Two bookings at the core means the refused write did not lead to the booking being sent again.
  EXPECT_EQ(core.Total(), 2);
  // Transaction ids are stored with the "Payme:" prefix. S-91 stays at state 2 because the trigger
  // refused its update, even though the partner was answered Success.
  EXPECT_EQ(mariadb.Sql("SELECT CONCAT(transaction_id, ' ', state) FROM payment_orders ORDER BY id", db.name),
            std::optional<std::string>("Payme:S-90 1\nPayme:S-91 2\n"));

  // The window covers the transaction time sent by perform, so both payments fall inside it.
  const std::string statement = Soap(portal, "GetStatementArguments",
                                     "<dateFrom>2024-03-01T00:00:00+05:00</dateFrom>"
                                     "<dateTo>2024-03-02T00:00:00+05:00</dateTo>");
  EXPECT_NE(statement.find("<errorMsg>Ok</errorMsg><status>0</status>"), std::string::npos) << statement;
  for (const std::string txn : {"S-90", "S-91"}) {
    // The +05:00 transaction time must appear converted to UTC in the statement. Each payment is
    // checked as its own statements element.
    EXPECT_NE(statement.find("<statements><amount>20100</amount><transactionId>" + txn +
                             "</transactionId><transactionTime>2024-03-01T07:00:00Z</transactionTime></statements>"),
              std::string::npos)
        << txn << ": " << statement;
  }
  // The single answer agrees with the list.
  const std::string check = Soap(portal, "CheckTransactionArguments", "<transactionId>S-91</transactionId>");
  // CheckTransaction must report S-91 as state 1, agreeing with the statement, although its row
  // still holds state 2.
  EXPECT_NE(check.find("<transactionState>1</transactionState><transactionStateErrorStatus>0"
                       "</transactionStateErrorStatus>"),
            std::string::npos)
      << check;
}

}  // namespace
