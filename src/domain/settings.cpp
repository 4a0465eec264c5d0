/*
 * Writes the portal's settings rows as flat JSON objects, one overload per struct, each key taken
 * straight from one field. Several structs keep their on/off switches in int64 fields, which Int
 * writes as numbers. The merged report and document responses and the card-activation row hold
 * bools and write JSON booleans. So a reader sees 0/1 in some answers and true/false in others.
 */
#include "domain/settings.h"

#include "common/json.h"

namespace domain {

void WriteJson(common::json::Writer& w, const MoveFundsSettings& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("group_id").Int(s.GroupID);
  w.Key("priority").Int(s.Priority);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const PromisedPaymentsSettings& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("group_id").Int(s.GroupID);
  w.Key("priority").Int(s.Priority);
  // The 0/1-style fields here (is_enabled, use_min_balance, use_free_balance) go out as JSON
  // integers. Cost, the struct's only double, goes through Double.
  w.Key("is_enabled").Int(s.IsEnabled);
  w.Key("max_value").Int(s.MaxValue);
  w.Key("max_duration").Int(s.MaxDuration);
  w.Key("interval_duration").Int(s.IntervalDuration);
  w.Key("min_balance").Int(s.MinBalance);
  w.Key("use_min_balance").Int(s.UseMinBalance);
  w.Key("free_balance").Int(s.FreeBalance);
  w.Key("use_free_balance").Int(s.UseFreeBalance);
  w.Key("service_id").Int(s.ServiceID);
  w.Key("flags").Int(s.Flags);
  w.Key("cost").Double(s.Cost);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const IndependentConnectServices& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("name").String(s.Name);
  w.Key("service_id").Int(s.ServiceID);
  w.Key("tariff_id").Int(s.TariffID);
  w.Key("accounting_period_id").Int(s.AccountingPeriodID);
  w.Key("group_id").Int(s.GroupID);
  w.Key("multiple_linking").Int(s.MultipleLinking);
  w.Key("is_bonus_enabled").Int(s.IsBonusEnabled);
  w.Key("is_can_be_disabled").Int(s.IsCanBeDisabled);
  // Cost is a std::string, so it leaves as a JSON string, not a number. Converting it here would
  // change its wire type.
  w.Key("cost").String(s.Cost);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const CaptivePortalClientTariff& t) {
  w.BeginObject();
  w.Key("cp_utariff_data_id").Int(t.ID);
  w.Key("name").String(t.Name);
  w.Key("tariff_id").Int(t.TariffID);
  w.Key("accounting_period_id").Int(t.AccountingPeriodID);
  w.Key("group_id").Int(t.GroupID);
  w.Key("cost").Double(t.Cost);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const ChatSettings& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("group_id").Int(s.GroupID);
  w.Key("is_enabled").Int(s.IsEnabled);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const EditProfileSettings& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("group_id").Int(s.GroupID);
  w.Key("is_enabled").Int(s.IsEnabled);
  w.Key("available_fields").Int(s.AvailableFields);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const AllowedReportsResp& r) {
  w.BeginObject();
  w.Key("id").Int(r.ID);
  w.Key("global_enabled").Bool(r.GlobalEnabled);
  // global_enabled and is_enabled are separate switches written side by side. available_reports
  // carries the int32 flag word as a plain integer.
  w.Key("is_enabled").Bool(r.IsEnaled);
  w.Key("available_reports").Int(r.AvailableReportsFlags);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const AllowedDocsResp& r) {
  w.BeginObject();
  w.Key("id").Int(r.ID);
  w.Key("is_enabled").Bool(r.IsEnabled);
  // available_docs is the int32 flag word, written as a plain integer without decoding it into
  // names.
  w.Key("available_docs").Int(r.AvailableDocsFlags);
  w.Key("is_userinfo_enabled").Bool(r.IsUserInfoEnabled);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const ActivatingCardSettings& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("group_id").Int(s.GroupID);
  w.Key("is_enabled").Bool(s.IsEnabled);
  w.EndObject();
}

}  // namespace domain
