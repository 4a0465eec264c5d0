#pragma once
// Payment orders and stored recurrent payments: one row each of `payment_orders` and
// `customer_recurrent_payments`.
#include <cstdint>
#include <string>
#include <utility>

#include "common/json.h"
#include "common/nullable.h"

namespace domain {

// Order states (`payment_orders`.`state`). A NULL state reads as not valid with value 0,
// which every reader treats as ORDER_STATE_ERROR.
inline constexpr int64_t ORDER_STATE_ERROR = 0;
inline constexpr int64_t ORDER_STATE_OK = 1;
inline constexpr int64_t ORDER_STATE_WAIT = 2;
inline constexpr int64_t ORDER_STATE_CANCELED = 3;

// The extended id of an order withdrawn (ORDER_STATE_CANCELED) as the twin of another order of
// its transaction: it never reached the core, and it no longer holds the transaction id, so
// the transaction's lookups and counts pass it by. An operator settling twins sets it too.
inline constexpr const char* kTwinWithdrawnMark = "twin_withdrawn";

// Charge policies (`customer_recurrent_payments`.`charge_policy`). Only the balance policy is
// written and selected.
inline constexpr int64_t RECURRENT_POLICY_DAY = 1;
inline constexpr int64_t RECURRENT_POLICY_BALANCE = 2;

struct PaymentOrder {
  int64_t ID = 0;
  int64_t Created = 0;
  int64_t Modified = 0;
  int64_t Deleted = 0;
  int64_t PaymentSystemType = 0;
  std::string PaymentSystemName;
  common::Nullable<std::string> TransactionID;
  int64_t TransactionTime = 0;
  int64_t PersonalAccountID = 0;
  double Amount = 0;
  int64_t IsoCurrencyCode = 0;
  common::Nullable<int64_t> State;
  std::string ExtendedID;
  uint64_t PaymentSystemAmount = 0;

  // Closed orders take no further state change: (true, reason) for OK and ERROR (a missing
  // state counts as ERROR), (false, "") otherwise.
  std::pair<bool, std::string> IsClosed() const;
};

struct CustomerRecurrentPayment {
  int64_t ID = 0;
  int64_t CustomerID = 0;
  int64_t AccountID = 0;
  double Amount = 0;
  int64_t ChargePolicy = 0;
  int64_t ChargeDay = 0;
  int64_t NextChargeDate = 0;
  double ChargeMinBalance = 0;
  int64_t PaymentSystemType = 0;
  std::string PaymentSystemName;
  std::string ServiceKey;
  std::string ServiceClientID;
};

void WriteJson(common::json::Writer& w, const PaymentOrder& o);
void WriteJson(common::json::Writer& w, const CustomerRecurrentPayment& p);

}  // namespace domain
