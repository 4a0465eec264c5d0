// Operations whose queries are not written yet: each answers a failure (or false) until it
// is. One file per area replaces them.
#include "db/mysqldb/mysqldb.h"

namespace mysqldb {
namespace {
// Every operation below builds its error here, so all of them fail with the same text, whichever
// one was called.
db::Error NotImplemented() { return db::Failure("not implemented"); }
}  // namespace

// Neither the UID nor the group ids are read: the result is the error, even for an empty gids
// list.
db::Result<std::vector<domain::ChatMessage>> MySqlDB::GetMsgsByUID(int64_t UID, const std::vector<int64_t>& gids) {
  return std::unexpected(NotImplemented());
}

db::Result<db::NewMsg> MySqlDB::GetNewMsgBySid(int64_t msgID) {
  return std::unexpected(NotImplemented());
}

// Unlike its neighbours, this one gives a plain bool, so a caller gets false with no cause text,
// and the message is not stored.
bool MySqlDB::SetNewMsg(const std::string& message, int64_t client_id) {
  return false;
}

db::Result<void> MySqlDB::AddUserNotificationPolicy(int64_t user_id) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::UserNotification>> MySqlDB::GetNotifications() {
  return std::unexpected(NotImplemented());
}

// The time bounds are not checked either: any range gets the same failure.
db::Result<std::vector<domain::UserNotification>> MySqlDB::GetNotificationsByUser(int64_t user_id, int64_t start_time, int64_t end_time) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::UserNotificationMessagesTemplates> MySqlDB::GetNotificationsTemplate(int64_t id) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::UserNotificationPolicy> MySqlDB::GetUserNotificationPolicy(int64_t user_id) {
  return std::unexpected(NotImplemented());
}

db::Result<void> MySqlDB::UpdateUserNotificationPolicy(const domain::UserNotificationPolicy& policy) {
  return std::unexpected(NotImplemented());
}

// Nothing is written, so a caller must not take the notification as updated.
db::Result<void> MySqlDB::UpdteUserNotification(const domain::UserNotification& notification) {
  return std::unexpected(NotImplemented());
}

}  // namespace mysqldb
