// JSON forms of the payment records.
#include <gtest/gtest.h>

#include "domain/payments.h"

namespace {

// Json renders any record through domain::WriteJson into a fresh writer and returns Finish(); the
// expected strings show that the result ends in a newline.
template <class T>
std::string Json(const T& v) {
  common::json::Writer w;
  domain::WriteJson(w, v);
  return w.Finish();
}

// Nullable members are written as objects with a value and a Valid flag, never as JSON null. An
// unset one gives the zero value with Valid false; once set, it carries the value with Valid true.
TEST(PaymentRecordsJson, OrderWritesNullableColumnsAsObjects) {
  domain::PaymentOrder o;
  o.ID = 12;
  o.Created = 1700000000;
  o.PaymentSystemName = "qiwi";
  o.Amount = 10.5;
  o.IsoCurrencyCode = 643;
  // The largest uint64_t value must come out digit for digit, not rounded as a double or wrapped
  // negative.
  o.PaymentSystemAmount = 18446744073709551615ull;
  EXPECT_EQ(Json(o),
            R"({"id":12,"created":1700000000,"modified":0,"deleted":0,"payment_system_type":0,)"
            R"("payment_system_name":"qiwi","transaction_id":{"String":"","Valid":false},"transaction_time":0,)"
            R"("personal_account_id":0,"amount":10.5,"iso_currency_code":643,"state":{"Int64":0,"Valid":false},)"
            R"("extended_id":"","payment_system_amount":18446744073709551615})"
            "\n");
  o.TransactionID = std::string("T<1>");
  o.State = domain::ORDER_STATE_WAIT;
  std::string json = Json(o);
  EXPECT_NE(json.find(R"("transaction_id":{"String":"T\u003c1\u003e","Valid":true})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("state":{"Int64":2,"Valid":true})"), std::string::npos) << json;
}

// All twelve members appear in declaration order, and the empty ServiceClientID is still written
// as "". RECURRENT_POLICY_BALANCE is written as 2.
TEST(PaymentRecordsJson, RecurrentPaymentHasItsTwelveMembersInOrder) {
  domain::CustomerRecurrentPayment p;
  p.ID = 1;
  p.CustomerID = 2;
  p.AccountID = 3;
  p.Amount = 100;
  p.ChargePolicy = domain::RECURRENT_POLICY_BALANCE;
  p.ChargeDay = 1;
  p.NextChargeDate = 1;
  p.ChargeMinBalance = 99.5;
  p.PaymentSystemType = 4;
  p.PaymentSystemName = "Tinkoff";
  p.ServiceKey = "k";
  EXPECT_EQ(Json(p),
            R"({"id":1,"customer_id":2,"account_id":3,"amount":100,"charge_policy":2,"charge_day":1,)"
            R"("next_charge_date":1,"charge_min_balance":99.5,"payment_system_type":4,)"
            R"("payment_system_name":"Tinkoff","service_key":"k","service_client_id":""})"
            "\n");
}

// IsClosed returns (closed, message). OK and ERROR are closed, each with its own message. WAIT and
// CANCELED stay open with an empty message.
TEST(PaymentRecords, ClosedStates) {
  struct Case {
    common::Nullable<int64_t> state;
    bool closed;
    const char* message;
  } cases[] = {
      {domain::ORDER_STATE_OK, true, "Payment order in OK state"},
      {domain::ORDER_STATE_ERROR, true, "Payment order in ERROR state"},
      {{}, true, "Payment order in ERROR state"},
      {domain::ORDER_STATE_WAIT, false, ""},
      {domain::ORDER_STATE_CANCELED, false, ""},
  };
  for (const auto& c : cases) {
    domain::PaymentOrder o;
    o.State = c.state;
    EXPECT_EQ(o.IsClosed(), std::make_pair(c.closed, std::string(c.message)));
  }
}

}  // namespace
