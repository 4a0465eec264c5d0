#pragma once
// The notification queue, its templates and a customer's choice of channels.
#include <cstdint>
#include <string>

namespace common::json {
class Writer;
}

namespace domain {

// One queued message.
struct UserNotification {
  int64_t Id = 0;
  int64_t UserId = 0;
  bool Executed = false;  // went out on a channel, or there was nothing to send
  int64_t CreationTimestamp = 0;
  int64_t SendTimestamp = 0;  // the last attempt
  bool SendAtAppointedTime = false;
  int64_t TemplateId = 0;
  std::string Subject;
  std::string Message;
  std::string SendingMethod;  // successful channels, each followed by ";"
  int64_t Retries = 0;
  std::string Hash;
  std::string Error;  // failure texts, each followed by ";"
};

struct UserNotificationPolicy {
  int64_t UserId = 0;
  bool SendEmail = false;
  bool SendSms = false;
  bool SendPush = false;
  bool SendAtAppointedTime = false;
  std::string AppointedTime;  // a time of day as the database prints it
  int64_t BlockPredictionDays = 0;
  int64_t BalanceThreshold = 0;
};

struct UserNotificationMessagesTemplates {
  int64_t Id = 0;
  std::string SubjectTemplate;
  std::string MessageTemplate;
  bool SendAtAppointedTime = false;
  std::string Settings;
  std::string Event;
  bool SendEmail = false;
  bool SendSms = false;
  bool SendPush = false;
};

void WriteJson(common::json::Writer& w, const UserNotification& n);
void WriteJson(common::json::Writer& w, const UserNotificationPolicy& p);

}  // namespace domain
