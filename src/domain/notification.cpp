/*
 * Writes a queued notification and a customer's notification policy as JSON objects, one key per
 * field, in each struct's declared order.
 */
#include "domain/notification.h"

#include "common/json.h"

namespace domain {

void WriteJson(common::json::Writer& w, const UserNotification& n) {
  w.BeginObject();
  // The key names mix capitalised and snake-case forms (Id, SendAtAppointedTime, TemplateId,
  // Retries, Hash, Error). Each one is a wire name, so renaming any of them changes the output.
  w.Key("Id").Int(n.Id);
  w.Key("user_id").Int(n.UserId);
  w.Key("executed").Bool(n.Executed);
  w.Key("creation_timestamp").Int(n.CreationTimestamp);
  // SendTimestamp, the last attempt, is written under the key execution_timestamp.
  w.Key("execution_timestamp").Int(n.SendTimestamp);
  w.Key("SendAtAppointedTime").Bool(n.SendAtAppointedTime);
  w.Key("TemplateId").Int(n.TemplateId);
  w.Key("subject").String(n.Subject);
  w.Key("message").String(n.Message);
  w.Key("sending_method").String(n.SendingMethod);
  w.Key("Retries").Int(n.Retries);
  w.Key("Hash").String(n.Hash);
  w.Key("Error").String(n.Error);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const UserNotificationPolicy& p) {
  w.BeginObject();
  w.Key("user_id").Int(p.UserId);
  w.Key("send_email").Bool(p.SendEmail);
  w.Key("send_sms").Bool(p.SendSms);
  w.Key("send_push").Bool(p.SendPush);
  w.Key("send_at_appointed_time").Bool(p.SendAtAppointedTime);
  w.Key("appointed_time").String(p.AppointedTime);
  w.Key("block_prediction_days").Int(p.BlockPredictionDays);
  w.Key("balance_threshold").Int(p.BalanceThreshold);
  w.EndObject();
}

}  // namespace domain
