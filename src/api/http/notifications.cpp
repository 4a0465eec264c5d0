/*
 * Serves the session customer's notification routes: each handler takes the customer from
 * SessionUser, asks services.db for that customer's rows and writes JSON. The list and policy
 * reads answer "[]" when there is nothing to show. The policy is created by POST and then changed
 * by PUT, whose body is parsed by ReadPolicy and always gets the session customer's id written
 * over whatever user_id it named.
 */
#include "api/http/notifications.h"

#include "api/http/http.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/json.h"
#include "common/log.h"
#include "common/numbers.h"
#include "domain/notification.h"

namespace http {

namespace {

// Sent both for an empty notification list and for a missing policy, so a policy read can answer
// an array instead of an object.
constexpr std::string_view kEmptyList = "[]\n";

void WriteOK(web::ResponseWriter& w) {
  common::json::Writer out;
  out.BeginObject().Key("result").String("OK").EndObject();
  w.Write(out.Finish());
}

// A policy from a JSON body; members absent from it keep their zero values.
std::expected<domain::UserNotificationPolicy, std::string> ReadPolicy(std::string_view body) {
  auto parsed = common::json::Parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  domain::UserNotificationPolicy p;
  // A body of JSON null gives a policy of all zero values, which PUT then writes for the customer.
  if (parsed->is_null()) return p;
  if (!parsed->is_object()) return std::unexpected("json: cannot unmarshal into UserNotificationPolicy");
  common::json::ObjectReader reader(parsed->get_object(), /*strict=*/true);
  reader.Field("user_id", p.UserId)
      .Field("send_email", p.SendEmail)
      .Field("send_sms", p.SendSms)
      .Field("send_push", p.SendPush)
      .Field("send_at_appointed_time", p.SendAtAppointedTime)
      .Field("appointed_time", p.AppointedTime)
      .Field("block_prediction_days", p.BlockPredictionDays)
      .Field("balance_threshold", p.BalanceThreshold);
  if (!reader.ok()) return std::unexpected(reader.error());
  return p;
}

}  // namespace

void GetNotificationsByUser(web::ResponseWriter& w, web::Request& r) {
  const std::string start = r.QueryValue("start_date"), end = r.QueryValue("end_date");
  // Both parameters must be present and at least one non-empty: "start_date=&end_date=100" passes
  // and searches from 0 to 100.
  if (!r.QueryHas("start_date") || !r.QueryHas("end_date") || (start.empty() && end.empty())) {
    constexpr std::string_view msg = "Url Param 'start_date' or 'end_date' is missing";
    common::log::Error(msg);
    common::SendBadRequest(w, msg);
    return;
  }
  auto user = SessionUser(r);
  // A bound that does not read counts as 0.
  auto list = services.db->GetNotificationsByUser(user->ID, common::ParseInt64(start).value_or(0),
                                                  common::ParseInt64(end).value_or(0));
  w.Header().Set("Content-Type", "application/json");
  // A failed read and an empty result both answer "[]", so the client cannot tell them apart.
  if (!list || list->empty()) {
    w.Write(kEmptyList);
    return;
  }
  common::json::Writer out;
  out.List(*list, [](common::json::Writer& jw, const domain::UserNotification& n) { domain::WriteJson(jw, n); },
           /*empty_as_null=*/false);
  w.Write(out.Finish());
}

void GetNotificationMethods(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  common::json::Writer out;
  out.BeginArray().String("email").String("sms").String("push").EndArray();
  w.Write(out.Finish());
}

void GetNotificationPolicy(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto policy = services.db->GetUserNotificationPolicy(SessionUser(r)->ID);
  if (!policy) {
    w.Write(kEmptyList);
    return;
  }
  common::json::Writer out;
  domain::WriteJson(out, *policy);
  w.Write(out.Finish());
}

void PostNotificationPolicy(web::ResponseWriter& w, web::Request& r) {
  // Any failure to add the policy is answered with "record not exists".
  if (!services.db->AddUserNotificationPolicy(SessionUser(r)->ID)) {
    common::SendBadRequest(w, "record not exists");
    return;
  }
  WriteOK(w);
}

void PutNotificationPolicy(web::ResponseWriter& w, web::Request& r) {
  auto policy = ReadPolicy(r.Body());
  if (!policy) {
    common::log::Error(policy.error());
    common::SendBadRequest(w, "Bad body");
    return;
  }
  // Only the session customer's own policy is ever written.
  policy->UserId = SessionUser(r)->ID;
  // The database's message only goes to the log; the client gets a generic 400.
  if (auto written = services.db->UpdateUserNotificationPolicy(*policy); !written) {
    common::log::Error(written.error().message);
    common::SendBadRequest(w, "Policy update failed");
    return;
  }
  WriteOK(w);
}

}  // namespace http
