// Operations whose queries are not written yet: each answers a failure (or false) until it
// is. One file per area replaces them.
#include "db/mysqldb/mysqldb.h"

namespace mysqldb {
namespace {
db::Error NotImplemented() { return db::Failure("not implemented"); }
}  // namespace

db::Result<void> MySqlDB::AddUserNotificationPolicy(int64_t user_id) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Statistics>> MySqlDB::GetFullUserStatistics(const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Statistics>> MySqlDB::GetFullUserStatisticsAll(const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::UserNotification>> MySqlDB::GetNotifications() {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::UserNotification>> MySqlDB::GetNotificationsByUser(int64_t user_id, int64_t start_time, int64_t end_time) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::UserNotificationMessagesTemplates> MySqlDB::GetNotificationsTemplate(int64_t id) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::TelephonyStat>> MySqlDB::GetTelephonyReports(const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::BlockStatistics>> MySqlDB::GetUserBlockStatistics(int64_t id, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::BlockStatistics>> MySqlDB::GetUserBlockStatisticsAll( const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::UserNotificationPolicy> MySqlDB::GetUserNotificationPolicy(int64_t user_id) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::SessionStatistics>> MySqlDB::GetUserSessions(int64_t id, const std::vector<domain::Account>& accounts, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::SessionStatistics>> MySqlDB::GetUserSessionsAll(const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Statistics>> MySqlDB::GetUserStatistics(const domain::User& userInfo) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::TrafficStat>> MySqlDB::GetUserTrafficStat(const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::TrafficStatGrouped>> MySqlDB::GetUserTrafficStatDayGroup( const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::TrafficReportIPGrouped>> MySqlDB::GetUserTrafficStatIpGroup( const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<void> MySqlDB::UpdateUserNotificationPolicy(const domain::UserNotificationPolicy& policy) {
  return std::unexpected(NotImplemented());
}

db::Result<void> MySqlDB::UpdteUserNotification(const domain::UserNotification& notification) {
  return std::unexpected(NotImplemented());
}

}  // namespace mysqldb
