/*
 * Writes a User as one JSON object for the profile form, with every member except Password and
 * HotspotLinkID.
 */
#include "domain/user.h"

#include "common/json.h"
#include "domain/json_list.h"

namespace domain {

void WriteJson(common::json::Writer& w, const User& u) {
  w.BeginObject();
  w.Key("id").Int(u.ID);
  w.Key("basic_account").Int(u.BasicAccount);
  w.Key("login").String(u.Login);
  w.Key("full_name").String(u.Full_name);
  w.Key("mobile_telephone").String(u.MobileTelephone);
  w.Key("actual_address").String(u.ActualAddress);
  w.Key("is_active").Bool(u.IsActive);
  w.Key("balance").Double(u.Balance);
  w.Key("credit").Double(u.Credit);
  w.Key("payment_in_month").Double(u.Payment_in_month);
  // WriteJsonList writes the value for the key just opened.
  w.Key("tariffs");
  WriteJsonList(w, u.Tariffs);
  w.Key("accounts");
  WriteJsonList(w, u.Accounts);
  w.Key("groups");
  // Groups keeps the same rule as the two lists above: an empty one is null, not [], so a reader
  // must accept both.
  if (u.Groups.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (int64_t g : u.Groups) w.Int(g);
    w.EndArray();
  }
  w.Key("encrypted").Int(u.Encrypted);
  w.Key("email").String(u.Email);
  w.Key("is_juridical").Int(u.IsJuridical);
  w.Key("is_send_keep_alive").Bool(u.IsSendKeepAlive);
  w.Key("HotspotLogin").String(u.HotspotLogin);
  w.EndObject();
}

}  // namespace domain
