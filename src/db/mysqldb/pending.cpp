// Operations whose queries are not written yet: each answers a failure (or false) until it
// is. One file per area replaces them.
#include "db/mysqldb/mysqldb.h"

namespace mysqldb {
namespace {
db::Error NotImplemented() { return db::Failure("not implemented"); }
}  // namespace

db::Result<std::vector<domain::Statistics>> MySqlDB::GetFullUserStatistics(const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Statistics>> MySqlDB::GetFullUserStatisticsAll(const domain::RangeDate& rangeDate) {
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

}  // namespace mysqldb
