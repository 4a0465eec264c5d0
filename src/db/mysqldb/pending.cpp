// Operations whose queries are not written yet: each answers a failure (or false) until it
// is. One file per area replaces them.
#include "db/mysqldb/mysqldb.h"

namespace mysqldb {
namespace {
db::Error NotImplemented() { return db::Failure("not implemented"); }
}  // namespace

db::Result<std::vector<domain::ChatMessage>> MySqlDB::GetMsgsByUID(int64_t UID, const std::vector<int64_t>& gids) {
  return std::unexpected(NotImplemented());
}

db::Result<db::NewMsg> MySqlDB::GetNewMsgBySid(int64_t msgID) {
  return std::unexpected(NotImplemented());
}

bool MySqlDB::SetNewMsg(const std::string& message, int64_t client_id) {
  return false;
}

db::Result<void> MySqlDB::AddUserNotificationPolicy(int64_t user_id) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::Account> MySqlDB::FindAccountViaAccountID(int64_t accountID) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::IPGroupLP>> MySqlDB::FindLoginPassIPgroups(int64_t uid) {
  return std::unexpected(NotImplemented());
}

db::Result<bool> MySqlDB::FindSIRServiceViaUserID(int64_t serviceID, int64_t userID) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Service>> MySqlDB::FindServicesViaAccountID(int64_t id) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Service>> MySqlDB::FindServicesViaUserID(int64_t id) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::Account> MySqlDB::FindUserAccountViaExternalID(const std::string& externalID) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Account>> MySqlDB::FindUserAccountsViaID(int64_t id) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Tariffv2>> MySqlDB::FindUserTarrifsViaAccID(int64_t accID) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Tariff>> MySqlDB::FindUserTarrifsViaUserID(int64_t id) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaAccountID(int64_t accountID) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaBasicAccID(int64_t accID) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaEmail(const std::string& email) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaHotspotLogin(const std::string& login, const std::string& password) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaID(int64_t id) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaLogin(const std::string& login) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaMobilePhone(const std::string& phone) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaPhone(const std::string& phone) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaPhoneNew(const std::string& phone) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::User> MySqlDB::FindUserViaStaticIP(const std::string& ip) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::ActivatingCardSettings> MySqlDB::GetActivatingCardSettings(const std::string& groups) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::CaptivePortalClientTariff>> MySqlDB::GetCaptivePortalCTariffsSettings() {
  return std::unexpected(NotImplemented());
}

db::Result<int64_t> MySqlDB::GetCaptiveTariffByUser(const std::string& userPhone) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::ChatSettings>> MySqlDB::GetChatSettings() {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Subscription>> MySqlDB::GetCustomerSubscriptions(int64_t customerID) {
  return std::unexpected(NotImplemented());
}

db::Result<domain::AllowedDocsResp> MySqlDB::GetDocsSettings(const std::string& groups) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::EditProfileSettings>> MySqlDB::GetEditProfileSettings() {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Statistics>> MySqlDB::GetFullUserStatistics(const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Statistics>> MySqlDB::GetFullUserStatisticsAll(const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::HotSpotUserDB>> MySqlDB::GetHSslinks() {
  return std::unexpected(NotImplemented());
}

db::Result<domain::IndependentConnectServices> MySqlDB::GetIndependentConnectService(int64_t ID) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::IndependentConnectServices>> MySqlDB::GetIndependentConnectServices() {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::MoveFundsSettings>> MySqlDB::GetMoveFundsSettings() {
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

db::Result<std::vector<domain::PromisedPaymentsSettings>> MySqlDB::GetPromisedPaymentsSettings() {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::RentsoftSetting>> MySqlDB::GetRentsoftSettings() {
  return std::unexpected(NotImplemented());
}

db::Result<domain::AllowedReportsResp> MySqlDB::GetReportSettings(const std::string& groups) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::Tarrif>> MySqlDB::GetTariffs(const std::vector<std::string>& gids) {
  return std::unexpected(NotImplemented());
}

db::Result<std::vector<domain::TelephonyStat>> MySqlDB::GetTelephonyReports(const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  return std::unexpected(NotImplemented());
}

db::Result<double> MySqlDB::GetTotalBonus(int64_t customerID) {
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

db::Result<std::string> MySqlDB::GetKelmSettings(const std::string& settingName) {
  return std::unexpected(NotImplemented());
}

bool MySqlDB::HasUserSlink(int64_t uid, const std::string& slink_id) {
  return false;
}

db::Result<void> MySqlDB::UpdateUserNotificationPolicy(const domain::UserNotificationPolicy& policy) {
  return std::unexpected(NotImplemented());
}

db::Result<void> MySqlDB::UpdteUserNotification(const domain::UserNotification& notification) {
  return std::unexpected(NotImplemented());
}

}  // namespace mysqldb
