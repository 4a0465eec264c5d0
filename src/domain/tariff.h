#pragma once
// Tariffs of accounts, tariff offers and service-link credentials.
#include <cstdint>
#include <string>

namespace common::json {
class Writer;
}

namespace domain {

// The current and next tariff of one account.
struct Tariff {
  int64_t ID = 0;
  std::string Name;
  std::string NextTariffName;
  int64_t TariffLinkID = 0;
  int64_t AccountID = 0;
};

// Tariff with comments and dates of the current and the next tariff.
struct Tariffv2 {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string Name;
  std::string NextTariffName;
  int64_t TariffLinkID = 0;
  std::string CurrentTariffComment;
  std::string NextTariffComment;
  int32_t CurrentTariffCreateDate = 0;
  int32_t CurrentTariffChangeDate = 0;
  int32_t CurrentTariffExpireDate = 0;
  int32_t NextTariffCreateDate = 0;
  int32_t NextTariffChangeDate = 0;
  int32_t NextTariffExpireDate = 0;
};

// A tariff a customer group may switch to.
struct Tarrif {
  int32_t ID = 0;
  std::string Name;
  std::string Comments;
  std::string Cost;  // the summed cost as the database printed it
  int32_t GroupID = 0;
};

// Login and password of an IP-traffic service link.
struct IPGroupLP {
  int64_t SlinkID = 0;
  std::string Login;
  std::string Password;
};

// Credentials of a hotspot service link.
struct HotSpotUserDB {
  std::string Login;
  std::string Password;
};

void WriteJson(common::json::Writer& w, const Tariff& t);
void WriteJson(common::json::Writer& w, const Tariffv2& t);
void WriteJson(common::json::Writer& w, const Tarrif& t);
void WriteJson(common::json::Writer& w, const IPGroupLP& g);

}  // namespace domain
