/*
 * Writes the tariff records and the IP service-link credentials as flat JSON objects, one overload
 * per type. Each opens an object, writes one key per member in a fixed order and closes it, so the
 * writer must stand where a value may go.
 */
#include "domain/tariff.h"

#include "common/json.h"

namespace domain {

void WriteJson(common::json::Writer& w, const Tariff& t) {
  w.BeginObject();
  w.Key("id").Int(t.ID);
  w.Key("name").String(t.Name);
  w.Key("next_tariff_name").String(t.NextTariffName);
  w.Key("tariff_link_id").Int(t.TariffLinkID);
  w.Key("account_id").Int(t.AccountID);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const Tariffv2& t) {
  w.BeginObject();
  w.Key("id").Int(t.ID);
  w.Key("account_id").Int(t.AccountID);
  w.Key("name").String(t.Name);
  w.Key("next_tariff_name").String(t.NextTariffName);
  w.Key("tariff_link_id").Int(t.TariffLinkID);
  w.Key("current_tariff_comment").String(t.CurrentTariffComment);
  w.Key("next_tariff_comment").String(t.NextTariffComment);
  w.Key("current_tariff_create_date").Int(t.CurrentTariffCreateDate);
  w.Key("current_tariff_change_date").Int(t.CurrentTariffChangeDate);
  w.Key("current_tariff_expire_date").Int(t.CurrentTariffExpireDate);
  w.Key("next_tariff_create_date").Int(t.NextTariffCreateDate);
  w.Key("next_tariff_change_date").Int(t.NextTariffChangeDate);
  w.Key("next_tariff_expire_date").Int(t.NextTariffExpireDate);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const Tarrif& t) {
  w.BeginObject();
  w.Key("id").Int(t.ID);
  w.Key("name").String(t.Name);
  w.Key("comments").String(t.Comments);
  // The cost goes out as a JSON string because the member holds the sum as the database printed
  // it, not a number.
  w.Key("cost").String(t.Cost);
  w.Key("group_id").Int(t.GroupID);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const IPGroupLP& g) {
  w.BeginObject();
  w.Key("slink_id").Int(g.SlinkID);
  w.Key("login").String(g.Login);
  // The password goes out as stored, so whatever receives this object receives the credential.
  w.Key("password").String(g.Password);
  w.EndObject();
}

}  // namespace domain
