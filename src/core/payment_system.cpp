/*
 * Turns the core's JSON text of payment systems into records. ParsePaymentSystemList checks that
 * the text is a JSON array, ReadPaymentSystem reads each element, and ReadPaymentSystemData reads
 * each member of that element's "data" array, all leniently.
 */
#include "core/payment_system.h"

#include "common/json.h"

namespace core {

PaymentSystemData ReadPaymentSystemData(const boost::json::value& v) {
  PaymentSystemData d;
  if (!v.is_object()) return d;
  common::json::ObjectReader r(v.get_object(), /*strict=*/false);
  r.Field("id", d.ID)
      .Field("payment_system_id", d.PaymentSystemID)
      .Field("value", d.Value)
      .Field("name", d.Name)
      .Field("description", d.Description);
  return d;
}

PaymentSystem ReadPaymentSystem(const boost::json::value& v) {
  PaymentSystem ps;
  if (!v.is_object()) return ps;
  const auto& o = v.get_object();
  common::json::ObjectReader r(o, /*strict=*/false);
  r.Field("id", ps.ID).Field("group_id", ps.GroupID).Field("name", ps.Name);
  // When "data" is absent or not an array, Data stays empty. An element that is not an object
  // still adds a zero record, so positions match the core's array.
  if (const auto* data = common::json::Member(o, "data"); data && data->is_array()) {
    for (const auto& e : data->get_array()) ps.Data.push_back(ReadPaymentSystemData(e));
  }
  return ps;
}

std::expected<std::vector<PaymentSystem>, std::string> ParsePaymentSystemList(std::string_view text) {
  auto parsed = common::json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(std::string("json: the value is not a list of payment systems"));
  std::vector<PaymentSystem> list;
  for (const auto& e : parsed->get_array()) list.push_back(ReadPaymentSystem(e));
  return list;
}

}  // namespace core
