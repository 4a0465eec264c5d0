/*
 * Serializes payment systems into a JSON array, one object per system with its id, group, name and
 * a nested array of its data records in list order.
 */
#include "standin/payment_systems.h"

#include "common/json.h"

namespace support {

std::string PaymentSystemsJson(const std::vector<core::PaymentSystem>& list) {
  common::json::Writer w;
  w.BeginArray();
  for (const auto& ps : list) {
    w.BeginObject();
    w.Key("id").Int(ps.ID);
    w.Key("group_id").Int(ps.GroupID);
    w.Key("name").String(ps.Name);
    w.Key("data").BeginArray();
    for (const auto& d : ps.Data) {
      w.BeginObject();
      w.Key("id").Int(d.ID);
      w.Key("payment_system_id").Int(d.PaymentSystemID);
      w.Key("value").String(d.Value);
      w.Key("name").String(d.Name);
      w.Key("description").String(d.Description);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  // An empty list yields an empty JSON array.
  return w.Finish();
}

}  // namespace support
