#pragma once
// Personal accounts and the service links billed on them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/nullable.h"
#include "domain/tariff.h"

namespace domain {

// One service link with its cost; the turbo-mode fields come from outer joins, hence nullable.
struct Service {
  int64_t ID = 0;
  int64_t ServiceID = 0;
  std::string Name;
  int64_t TariffLinkID = 0;
  double CostWithTaxes = 0;
  double Cost = 0;
  double PeriodicCostCoef = 0;
  int32_t DiscountPeriodStart = 0;
  int32_t DiscountPeriodEnd = 0;
  common::Nullable<int64_t> TurboID;
  common::Nullable<std::string> TurboName;
  common::Nullable<int64_t> TurboDuration;
  common::Nullable<int64_t> TurboLinkSettingID;
  common::Nullable<double> TurboCost;
  common::Nullable<int64_t> TurboIncomingLimit;
  common::Nullable<int64_t> TurboOutgoingLimit;
  common::Nullable<int64_t> TurboIncomingRate;
  common::Nullable<int64_t> TurboOutgoingRate;
};

struct Account {
  int64_t ID = 0;
  double Credit = 0;
  double Balance = 0;
  int64_t InternetStatus = 0;
  double VatRate = 0;  // a fraction: cost with VAT = cost * (1 + VatRate)
  std::string ExternalID;
  std::vector<Service> Services;   // empty is written as null
  std::vector<Tariffv2> Tariffs;   // empty is written as null
  int64_t BlockID = 0;             // 0 or less: no block
  int64_t BlockType = 0;           // -1 in a customer's account list when there is no block
};

void WriteJson(common::json::Writer& w, const Service& s);
void WriteJson(common::json::Writer& w, const Account& a);

}  // namespace domain
