#pragma once
// The record by which an acquirer joins the registries. Each bank's file defines one; registry.cpp
// lists them, so adding a bank touches its own file and one line there.
#include <string_view>
#include <vector>

#include "payments/acquirers/paymentsystems.h"

namespace paymentsystems {

struct Acquirer {
  std::string_view makeName;   // the payment-system name customers pay with (mapMakeFunc)
  std::string_view checkName;  // the order name its orders are stored under (mapCheckFunc); "": none
  MakeFunc make;               // empty: named but not built, answered like an unknown system
  CheckFunc check;
  RecurrentFunc recurrent;     // registered under makeName (mapRecurrentPayments) when set
};

// Every acquirer, in registry order. Built at each call from the banks' records, so that no
// record is read before its file's initialisation.
std::vector<const Acquirer*> Acquirers();

}  // namespace paymentsystems
