/*
 * Turns each report row type into one JSON object on a shared writer, one overload per type,
 * chosen by the row's static type. Each function opens an object, writes one key per member in a
 * fixed order and closes it, so the writer must stand where a value may go. The key spellings and
 * the writer method used for each member set the output format, so renaming a member changes
 * nothing, while changing a key or method does.
 */
#include "domain/statistics.h"

#include "common/json.h"

namespace domain {

void WriteJson(common::json::Writer& w, const Statistics& s) {
  w.BeginObject();
  w.Key("account_id").Int(s.AccountID);
  w.Key("event_name").String(s.EventName);
  w.Key("actual_date").Int(s.Date);
  // The amount goes out as the string it is held in, so its sign and two decimals stay exactly as
  // built rather than being re-rounded as a number.
  w.Key("payment_incurrency").String(s.PaymentInCurrency);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const BlockStatistics& s) {
  w.BeginObject();
  w.Key("account_id").Int(s.AccountID);
  w.Key("block_type").Int(s.BlockType);
  w.Key("start_date").Int(s.StartDate);
  w.Key("expire_date").Int(s.ExpireDate);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const SessionStatistics& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("account_id").Int(s.AccountID);
  // Uint here and for Acct_Session_Time matches the unsigned types of those two members.
  w.Key("last_update_date").Uint(s.LastUpdateDate);
  w.Key("User_Name").String(s.UserName);
  // The byte counts hold only the part below 2^32, and the full count is gigawords·2^32 plus this
  // value: 3 gigawords and 100 give 12884901888 + 100 = 12884902012.
  w.Key("Acct_Input_Octets").Int(s.AcctInputBytes);
  w.Key("Acct_Output_Octets").Int(s.AcctOutputBytes);
  w.Key("Acct_Session_Time").Uint(s.AcctSessionTime);
  w.Key("Acct_Input_Gigawords").Int(s.AcctInputGigawords);
  w.Key("Acct_Output_Gigawords").Int(s.AcctOutputGigawords);
  w.Key("in/out_gbytes").String(s.InOutGbytes);
  w.Key("Total_cost").Float(s.TotalCost);
  w.Key("recv_date").Int(s.RecvDate);
  // The framed address goes out as a signed 32-bit integer, not as dotted text.
  w.Key("framed_ip").Int(s.FramedIP);
  w.Key("calling_station_id").String(s.CallingStationID);
  w.Key("called_station_id").String(s.CalledStationID);
  w.EndObject();
}

// The three traffic records have no member names of their own: the members are the field names.

void WriteJson(common::json::Writer& w, const TrafficStat& s) {
  w.BeginObject();
  w.Key("TclassName").String(s.TclassName);
  w.Key("DiscountDate").Int(s.DiscountDate);
  w.Key("AccID").Int(s.AccID);
  w.Key("Bytes").Int(s.Bytes);
  w.Key("BaseCost").Float(s.BaseCost);
  w.Key("Charge").Float(s.Charge);
  w.Key("ChargeWithTax").Float(s.ChargeWithTax);
  w.Key("Tclass").Int(s.Tclass);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const TrafficStatGrouped& s) {
  w.BeginObject();
  // These are TrafficStat's keys in the same order, after the two grouping keys SlinkID and
  // DiscountDateDay.
  w.Key("SlinkID").Int(s.SlinkID);
  w.Key("DiscountDateDay").Int(s.DiscountDateDay);
  w.Key("TclassName").String(s.TclassName);
  w.Key("DiscountDate").Int(s.DiscountDate);
  w.Key("AccID").Int(s.AccID);
  w.Key("Bytes").Int(s.Bytes);
  w.Key("BaseCost").Float(s.BaseCost);
  w.Key("Charge").Float(s.Charge);
  w.Key("ChargeWithTax").Float(s.ChargeWithTax);
  w.Key("Tclass").Int(s.Tclass);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const TrafficReportIPGrouped& s) {
  w.BeginObject();
  // Both IPint and IPaddress are written as stored; neither is derived from the other here.
  w.Key("SlinkID").Int(s.SlinkID);
  w.Key("IPint").Int(s.IPint);
  w.Key("IPaddress").String(s.IPaddress);
  w.Key("TclassName").String(s.TclassName);
  w.Key("DiscountDate").Int(s.DiscountDate);
  w.Key("AccID").Int(s.AccID);
  w.Key("Bytes").Int(s.Bytes);
  w.Key("BaseCost").Float(s.BaseCost);
  w.Key("Charge").Float(s.Charge);
  w.Key("ChargeWithTax").Float(s.ChargeWithTax);
  w.Key("Tclass").Int(s.Tclass);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const TelephonyStat& s) {
  w.BeginObject();
  w.Key("session_start_date").Int(s.StartDate);
  w.Key("session_time").Int(s.SessionTime);
  w.Key("called_id").String(s.CalledID);
  w.Key("calling_id").String(s.CallingID);
  w.Key("user_name").String(s.UserName);
  // Keys are snake_case while the members are not, and status_type carries Status.
  w.Key("status_type").Int(s.Status);
  w.Key("cost").Float(s.Cost);
  w.Key("disconnect_cause").String(s.DisconnectCause);
  w.Key("zone_id").Int(s.ZoneID);
  w.Key("dir_id").Int(s.DirID);
  w.EndObject();
}

}  // namespace domain
