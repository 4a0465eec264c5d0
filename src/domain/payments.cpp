/*
 * Holds the closed-state test for payment orders and writes orders and recurrent payments as JSON
 * objects. IsClosed reads the nullable State. The writers pass nullable fields (transaction_id,
 * state) to Value and use typed calls for the rest.
 */
#include "domain/payments.h"

namespace domain {

std::pair<bool, std::string> PaymentOrder::IsClosed() const {
  // An invalid State becomes 0, which equals ORDER_STATE_ERROR, so a NULL state takes the ERROR
  // branch. A valid 2 (ORDER_STATE_WAIT) or 3 (ORDER_STATE_CANCELED) matches neither branch and
  // ends as {false, ""}.
  int64_t state = State.valid ? State.value : 0;
  if (state == ORDER_STATE_OK) return {true, "Payment order in OK state"};
  if (state == ORDER_STATE_ERROR) return {true, "Payment order in ERROR state"};
  return {false, ""};
}

void WriteJson(common::json::Writer& w, const PaymentOrder& o) {
  w.BeginObject();
  w.Key("id").Int(o.ID);
  w.Key("created").Int(o.Created);
  w.Key("modified").Int(o.Modified);
  w.Key("deleted").Int(o.Deleted);
  w.Key("payment_system_type").Int(o.PaymentSystemType);
  w.Key("payment_system_name").String(o.PaymentSystemName);
  w.Key("transaction_id").Value(o.TransactionID);
  w.Key("transaction_time").Int(o.TransactionTime);
  w.Key("personal_account_id").Int(o.PersonalAccountID);
  w.Key("amount").Double(o.Amount);
  w.Key("iso_currency_code").Int(o.IsoCurrencyCode);
  w.Key("state").Value(o.State);
  w.Key("extended_id").String(o.ExtendedID);
  // Written with Uint because PaymentSystemAmount is an unsigned 64-bit value, unlike the signed
  // fields around it.
  w.Key("payment_system_amount").Uint(o.PaymentSystemAmount);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const CustomerRecurrentPayment& p) {
  w.BeginObject();
  w.Key("id").Int(p.ID);
  w.Key("customer_id").Int(p.CustomerID);
  w.Key("account_id").Int(p.AccountID);
  w.Key("amount").Double(p.Amount);
  w.Key("charge_policy").Int(p.ChargePolicy);
  w.Key("charge_day").Int(p.ChargeDay);
  w.Key("next_charge_date").Int(p.NextChargeDate);
  w.Key("charge_min_balance").Double(p.ChargeMinBalance);
  w.Key("payment_system_type").Int(p.PaymentSystemType);
  w.Key("payment_system_name").String(p.PaymentSystemName);
  w.Key("service_key").String(p.ServiceKey);
  w.Key("service_client_id").String(p.ServiceClientID);
  w.EndObject();
}

}  // namespace domain
