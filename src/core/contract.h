#pragma once
// A customer's contract as the core lists it and the customer API passes it on.
#include <cstdint>
#include <string>

#include "common/json.h"

namespace domain {

struct Contract {
  int64_t ContractID = 0;
  int64_t Created = 0;
  std::string Name;
};

// Members "contract_id", "created", "name".
inline void WriteJson(common::json::Writer& w, const Contract& c) {
  w.BeginObject();
  w.Key("contract_id").Int(c.ContractID);
  w.Key("created").Int(c.Created);
  w.Key("name").String(c.Name);
  w.EndObject();
}

inline void ReadJson(common::json::ObjectReader& r, Contract& c) {
  r.Field("contract_id", c.ContractID).Field("created", c.Created).Field("name", c.Name);
}

}  // namespace domain
