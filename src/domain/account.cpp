/*
 * Writes a service link and a personal account as JSON objects, keys in a fixed order. The account
 * nests its services and tariffs through WriteJsonList, which calls the matching WriteJson
 * overload for each element.
 */
#include "domain/account.h"

#include "common/json.h"
#include "domain/json_list.h"

namespace domain {

// The turbo fields are passed to Value as whole Nullable objects, while plain fields go through
// Int, Double or String. PeriodicCostCoef leaves under the shorter key cost_coef.
void WriteJson(common::json::Writer& w, const Service& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("service_id").Int(s.ServiceID);
  w.Key("name").String(s.Name);
  w.Key("tariff_link_id").Int(s.TariffLinkID);
  w.Key("cost_with_taxes").Double(s.CostWithTaxes);
  w.Key("cost").Double(s.Cost);
  w.Key("cost_coef").Double(s.PeriodicCostCoef);
  w.Key("discount_period_start").Int(s.DiscountPeriodStart);
  w.Key("discount_period_end").Int(s.DiscountPeriodEnd);
  w.Key("turbo_id").Value(s.TurboID);
  w.Key("turbo_name").Value(s.TurboName);
  w.Key("turbo_duration").Value(s.TurboDuration);
  w.Key("turbo_link_setting_id").Value(s.TurboLinkSettingID);
  w.Key("turbo_cost").Value(s.TurboCost);
  w.Key("turbo_incoming_limit").Value(s.TurboIncomingLimit);
  w.Key("turbo_outgoing_limit").Value(s.TurboOutgoingLimit);
  w.Key("turbo_incoming_rate").Value(s.TurboIncomingRate);
  w.Key("turbo_outgoing_rate").Value(s.TurboOutgoingRate);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const Account& a) {
  w.BeginObject();
  w.Key("id").Int(a.ID);
  w.Key("credit").Double(a.Credit);
  w.Key("balance").Double(a.Balance);
  w.Key("int_status").Int(a.InternetStatus);
  w.Key("vat_rate").Double(a.VatRate);
  w.Key("external_id").String(a.ExternalID);
  // Key is written on its own here because the value after it is a whole list produced by
  // WriteJsonList, not one scalar.
  w.Key("services");
  WriteJsonList(w, a.Services);
  w.Key("tariffs");
  WriteJsonList(w, a.Tariffs);
  w.Key("block_id").Int(a.BlockID);
  w.Key("block_type").Int(a.BlockType);
  w.EndObject();
}

}  // namespace domain
