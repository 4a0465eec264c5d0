#pragma once
// IDB over the billing database (MySQL/MariaDB through SOCI). Every value from a caller is a
// bound parameter; a NULL read into a plain field fails the operation.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/payment_system.h"
#include "db/idb.h"
#include "db/mysqldb/pool.h"
#include "domain/archive.h"

namespace mysqldb {

struct DBConfig {
  std::string Username;
  std::string Password;
  std::string Name;  // database (schema) name
  std::string Host;
  std::string Port;
  std::string Collation;  // may be empty
  std::string Charset;    // may be empty

  // Name, Host, Port, Username and Password all set; Collation and Charset do not count.
  bool IsValid() const;
};

// Bounds of every database session, the main pool's and the archive pool's alike, so that a
// database that accepts but never answers gives an error instead of a hang. Seconds.
//
// A request waits at most `read` from its arrival (its time in the queue for a worker included,
// common::RequestDeadline) for a free session of the main pool, and its statement at most `read`
// for its answer: with the defaults a partner or a customer has its error answer within a minute
// of a stall however many wait, before a terminal partner gives up. The long report reads (the report
// pool and the archive pool) have `report` for both instead.
struct SessionTimeouts {
  static constexpr int kDefaultConnect = 10;  // TCP connect and the server's greeting
  static constexpr int kDefaultRead = 30;     // one answer on the main pool
  static constexpr int kDefaultWrite = 60;    // sending one statement
  static constexpr int kDefaultReport = 300;  // one answer of a report or archive read
  int connect = kDefaultConnect;
  int read = kDefaultRead;
  int write = kDefaultWrite;
  int report = kDefaultReport;
  // MariaDB ends each statement itself shortly before its session's read bound
  // (max_statement_time, StatementBound). Off only where a test stands in for a stall that no
  // server bound reaches (a stopped disk, a stopped server) with a wait the server could end.
  bool serverEnds = true;
};

// From the keys db_connect_timeout, db_read_timeout, db_write_timeout and
// db_report_read_timeout (whole seconds, 1-86400; unset or empty keeps the default); the error
// names the key.
std::expected<SessionTimeouts, std::string> SessionTimeoutsFromEnv();
// Set once at start-up, before the first session opens.
void SetSessionTimeouts(const SessionTimeouts& t);
// The bounds set last (the defaults before any).
const SessionTimeouts& CurrentSessionTimeouts();

// The lock-wait bounds (innodb_lock_wait_timeout, lock_wait_timeout; whole seconds, at least 1)
// of a session whose answers are waited for `readBound` seconds: below half of it.
int LockWaitBound(int readBound);

// The bound (seconds) after which a MariaDB server ends a statement of a session whose answers
// are waited for `readBound` seconds: a second below it (half of it below 2 s), so that any
// number of lock waits, or any slow statement of a running server, ends as the server's refusal
// (ER_STATEMENT_TIMEOUT) before the client gives up on the answer.
double StatementBound(int readBound);

// A statement given up on is ended on the server from a short session of its own: its connect,
// read and write bound (at most; seconds), and the time from the start of the ending after which
// it begins no statement (a check, the KILL, a look whether the server let go of the session).
// So ending a lost write, with the look at its rows on that session, takes at most
// kEndWait + 2 * kEndConnectTimeout (7 s), and kEndConnectTimeout when the server is stopped.
inline constexpr int kEndConnectTimeout = 2;
inline constexpr std::chrono::milliseconds kEndWait{3000};

// What a pool serves: the requests (64 sessions, the read bound `read`), or the report reads
// (a few sessions of their own, the read bound `report`), so that long reports can neither take
// the sessions partner payments need nor hold them past the requests' bound.
enum class PoolUse { Requests, Reports };
inline constexpr std::size_t kReportSessions = 8;

// Opens the pool for `conf` and checks it with one connection and a ping. Errors:
// "Not possible to setup connection with database: " + cause, "DB ping error: " + cause.
// The password appears in no log line and no error text.
std::expected<std::shared_ptr<ConnPool>, std::string> createConn(const DBConfig& conf,
                                                                  PoolUse use = PoolUse::Requests);
// The report pool for `conf`: nothing is opened until a report asks for a session.
std::shared_ptr<ConnPool> reportPool(const DBConfig& conf, ServerKind kind);

// The archive database's settings from the text of `archive_db_connection`: "name=value" pairs
// separated by ";" (database, database_host, database_login, database_password, database_port,
// database_charset); Charset is "utf8" unless given. Never fails.
DBConfig ToDBConfig(const std::string& text);

// The dotted IPv4 address whose bytes are those of `ip`, most significant first.
std::string Inet_ntoa(int32_t ip);

class MySqlDB : public db::IDB {
 public:
  // Usually made by Init; `conn` is an open pool. The reports read through `reports`, or through
  // `conn` when it is null.
  MySqlDB(DBConfig config, std::shared_ptr<ConnPool> conn, std::shared_ptr<ConnPool> reports = nullptr);

  // Registers the portal's API address in modules_data; failures are logged only.
  void setModuleData();
  // Whether payment_orders has the columns that name each call to the core; Init refuses a
  // database without them.
  std::expected<void, std::string> CheckCallNames();
  // The two steps of Verification, run on `lease` inside its one transaction. Both end the
  // process with status 1 when a statement fails; the transaction then never commits.
  void cleanTemplateTables(Lease& lease);
  void fillTemplateTables(Lease& lease, const std::vector<core::PaymentSystem>& paymentSystem);

  ConnPool& pool() { return *conn; }
  // The pool the report reads use.
  const std::shared_ptr<ConnPool>& reports() const { return reportConn ? reportConn : conn; }
  const DBConfig& config() const { return conf; }

  // --- archive tables of the reports
  // The text of the setting `archive_db_connection`; empty (logged) when it cannot be read.
  std::string getArchiveConn();
  // The archive tables of these types that overlap the period (bounds inclusive) and can be
  // reached, each bound to its connection. An error only when `archives` cannot be read.
  db::Result<std::vector<domain::ArchiveTable>> getArchives(const std::vector<int>& types,
                                                            const domain::RangeDate& period);
  // The tables a report reads: the archives of `types` (none, logged, when they cannot be
  // listed), then the live entries.
  std::vector<domain::ArchiveTable> reportTables(const std::vector<int>& types, const domain::RangeDate& period,
                                                 std::vector<domain::ArchiveTable> live);
  // The archive database's pool; null until a remote table first needed it.
  std::shared_ptr<ConnPool> archivePool();

  // --- IDBChat
  db::Result<std::vector<domain::ChatMessage>> GetMsgsByUID(int64_t UID, const std::vector<int64_t>& gids,
                                                         size_t limit) override;
  db::Result<db::NewMsg> GetNewMsgBySid(int64_t msgID) override;
  bool SetNewMsg(const std::string& message, int64_t client_id) override;

  // --- IDBPayments
  int64_t InsertCustomerRecurrentPayments(const domain::CustomerRecurrentPayment& rp) override;
  int64_t InsertPaymentOrders(const domain::PaymentOrder& paymentOrder) override;
  int64_t InsertPaymentOrdersV2(const domain::PaymentOrder& paymentOrder) override;
  db::Result<int64_t> StorePaymentOrder(const domain::PaymentOrder& paymentOrder, bool withPartnerAmount) override;
  db::Result<void> RemoveCustomerRecurrentPayments(db::Deadline ctx, int64_t accountID) override;
  db::Result<std::vector<domain::CustomerRecurrentPayment>> SelectAllCustomersRecurrentPayments(
      int64_t timeNow) override;
  db::Result<domain::CustomerRecurrentPayment> SelectCustomerRecurrentPayment(int64_t accountID,
                                                                              const std::string& psName) override;
  db::Result<std::vector<domain::CustomerRecurrentPayment>> SelectCustomerRecurrentPayments(int64_t userID) override;
  db::Result<domain::PaymentOrder> SelectPaymentOrder(const std::string& orderID) override;
  db::Result<domain::PaymentOrder> SelectPaymentOrderTransactionID(const std::string& transactionID,
                                                                   const std::string& paymentSystemName) override;
  db::Result<int64_t> CountPaymentOrdersOfTransaction(const std::string& transactionID,
                                                      const std::string& paymentSystemName) override;
  db::Result<domain::PaymentOrder> SelectPaymentOrderTransactionIDV2(const std::string& transactionID,
                                                                     const std::string& paymentSystemName) override;
  db::Result<std::vector<domain::PaymentOrder>> SelectPaymentOrdersOfTransaction(
      const std::string& transactionID, const std::string& paymentSystemName) override;
  db::Result<domain::PaymentOrder> SelectPaymentOrderWithPSType(const std::string& orderID,
                                                                const std::string& paymentSystemName) override;
  db::Result<std::vector<domain::PaymentOrder>> SelectPaymentOrders(int64_t state, int64_t createdMax) override;
  db::Result<std::vector<domain::PaymentOrder>> SelectPaymentOrdersViaTransactionTime(
      int64_t timeFrom, int64_t timeTo, const std::string& psname) override;
  void UpdateCustomerRecurrentPayments(const domain::CustomerRecurrentPayment& rp) override;
  db::Result<void> UpdatePaymentOrders(const domain::PaymentOrder& paymentOrder) override;
  db::Result<void> UpdatePaymentOrderFrom(const domain::PaymentOrder& paymentOrder,
                                         const db::OrderStanding& from) override;
  db::Result<void> StoreAcceptedPaymentOrder(const domain::PaymentOrder& paymentOrder, const db::OrderStanding& from,
                                            db::Deadline until) override;
  db::Result<void> StoreAcceptedOrderStanding(int64_t id, int64_t fromState, const std::string& fromMark, int64_t toState,
                                              const std::string& toMark, db::Deadline until) override;
  db::Result<void> SwapPaymentOrderExtendedID(int64_t id, const std::string& from, const std::string& to) override;
  db::Result<void> MovePaymentOrderStanding(int64_t id, int64_t fromState, const std::string& fromMark,
                                            int64_t toState, const std::string& toMark) override;
  std::expected<int64_t, core::NameRefusal> NameCall(const core::CallName& call) override;
  db::Result<void> SwapPaymentOrderExtendedIDUnbooked(int64_t id, const std::string& from,
                                                      const std::string& to) override;
  db::Result<bool> ClaimPaymentOrderTransactionID(int64_t id, const std::string& transactionID,
                                                  const std::string& paymentSystemName) override;

  // --- the rest of IDB
  db::Result<void> AddUserNotificationPolicy(int64_t user_id) override;
  db::Result<domain::Account> FindAccountViaAccountID(int64_t accountID) override;
  db::Result<std::vector<domain::IPGroupLP>> FindLoginPassIPgroups(int64_t uid) override;
  db::Result<bool> FindSIRServiceViaUserID(int64_t serviceID, int64_t userID) override;
  db::Result<std::vector<domain::Service>> FindServicesViaAccountID(int64_t id) override;
  db::Result<std::vector<domain::Service>> FindServicesViaUserID(int64_t id) override;
  db::Result<domain::Account> FindUserAccountViaExternalID(const std::string& externalID) override;
  db::Result<std::vector<domain::Account>> FindUserAccountsViaID(int64_t id) override;
  db::Result<std::vector<domain::Account>> FindLiveUserAccounts(int64_t uid) override;
  db::Result<std::vector<domain::Tariffv2>> FindUserTarrifsViaAccID(int64_t accID) override;
  db::Result<std::vector<domain::Tariff>> FindUserTarrifsViaUserID(int64_t id) override;
  db::Result<domain::User> FindUserViaAccountID(int64_t accountID) override;
  db::Result<domain::User> FindUserViaBasicAccID(int64_t accID) override;
  db::Result<domain::User> FindUserViaEmail(const std::string& email) override;
  db::Result<domain::User> FindUserViaHotspotLogin(const std::string& login, const std::string& password) override;
  db::Result<std::vector<db::HotspotCredentials>> FindHotspotCredentials(const std::string& login) override;
  db::Result<std::vector<db::LoginRow>> HotspotLinkLoginsAfter(int64_t after, size_t limit) override;
  db::Result<std::vector<db::LoginRow>> CustomerLoginsAfter(int64_t after, size_t limit) override;
  db::Result<domain::User> FindUserViaHotspotLink(int64_t linkID) override;
  db::Result<domain::User> FindUserViaID(int64_t id) override;
  db::Result<domain::User> FindUserViaLogin(const std::string& login) override;
  db::Result<domain::User> FindUserViaMobilePhone(const std::string& phone) override;
  db::Result<domain::User> FindUserViaPhone(const std::string& phone) override;
  db::Result<domain::User> FindUserViaPhoneNew(const std::string& phone) override;
  db::Result<domain::User> FindUserViaStaticIP(const std::string& ip) override;
  db::Result<domain::ActivatingCardSettings> GetActivatingCardSettings(const std::string& groups) override;
  db::Result<std::vector<domain::CaptivePortalClientTariff>> GetCaptivePortalCTariffsSettings() override;
  db::Result<int64_t> GetCaptiveTariffByUser(const std::string& userPhone) override;
  db::Result<std::vector<domain::ChatSettings>> GetChatSettings() override;
  db::Result<std::vector<domain::Subscription>> GetCustomerSubscriptions(int64_t customerID) override;
  db::Result<domain::AllowedDocsResp> GetDocsSettings(const std::string& groups) override;
  db::Result<std::vector<domain::EditProfileSettings>> GetEditProfileSettings() override;
  db::Result<std::vector<domain::Statistics>> GetFullUserStatistics(const domain::User& userInfo,
                                                                    const domain::RangeDate& rangeDate) override;
  db::Result<std::vector<domain::Statistics>> GetFullUserStatisticsAll(const domain::RangeDate& rangeDate) override;
  db::Result<std::vector<domain::HotSpotUserDB>> GetHSslinks() override;
  db::Result<domain::IndependentConnectServices> GetIndependentConnectService(int64_t ID) override;
  db::Result<std::vector<domain::IndependentConnectServices>> GetIndependentConnectServices() override;
  db::Result<std::vector<domain::MoveFundsSettings>> GetMoveFundsSettings() override;
  db::Result<std::vector<domain::UserNotification>> GetNotifications() override;
  db::Result<std::vector<domain::UserNotification>> GetNotificationsByUser(int64_t user_id, int64_t start_time,
                                                                           int64_t end_time) override;
  db::Result<domain::UserNotificationMessagesTemplates> GetNotificationsTemplate(int64_t id) override;
  db::Result<std::vector<domain::PromisedPaymentsSettings>> GetPromisedPaymentsSettings() override;
  db::Result<std::vector<domain::RentsoftSetting>> GetRentsoftSettings() override;
  db::Result<domain::AllowedReportsResp> GetReportSettings(const std::string& groups) override;
  db::Result<std::vector<domain::Tarrif>> GetTariffs(const std::vector<std::string>& gids) override;
  db::Result<std::vector<domain::TelephonyStat>> GetTelephonyReports(const domain::User& userInfo,
                                                                     const domain::RangeDate& rangeDate) override;
  db::Result<double> GetTotalBonus(int64_t customerID) override;
  db::Result<std::vector<domain::BlockStatistics>> GetUserBlockStatistics(int64_t id,
                                                                          const domain::RangeDate& rangeDate) override;
  db::Result<std::vector<domain::BlockStatistics>> GetUserBlockStatisticsAll(
      const domain::RangeDate& rangeDate) override;
  db::Result<domain::UserNotificationPolicy> GetUserNotificationPolicy(int64_t user_id) override;
  db::Result<std::vector<domain::SessionStatistics>> GetUserSessions(int64_t id,
                                                                     const std::vector<domain::Account>& accounts,
                                                                     const domain::RangeDate& rangeDate) override;
  db::Result<std::vector<domain::SessionStatistics>> GetUserSessionsAll(const domain::RangeDate& rangeDate) override;
  db::Result<std::vector<domain::Statistics>> GetUserStatistics(const domain::User& userInfo) override;
  db::Result<std::vector<domain::TrafficStat>> GetUserTrafficStat(const domain::User& userInfo,
                                                                  const domain::RangeDate& rangeDate) override;
  db::Result<std::vector<domain::TrafficStatGrouped>> GetUserTrafficStatDayGroup(
      const domain::User& userInfo, const domain::RangeDate& rangeDate) override;
  db::Result<std::vector<domain::TrafficReportIPGrouped>> GetUserTrafficStatIpGroup(
      const domain::User& userInfo, const domain::RangeDate& rangeDate) override;
  db::Result<std::string> GetKelmSettings(const std::string& settingName) override;
  bool HasUserSlink(int64_t uid, const std::string& slink_id) override;
  db::Result<bool> IsLiveUser(int64_t id) override;
  db::Result<void> UpdateUserNotificationPolicy(const domain::UserNotificationPolicy& policy) override;
  db::Result<void> UpdteUserNotification(const domain::UserNotification& notification) override;
  void Verification() override;

 private:
  // The billing database.
  std::shared_ptr<ConnPool> conn;
  // The billing database for the report reads; null: `conn`.
  std::shared_ptr<ConnPool> reportConn;
  db::Result<void> listArchives(const std::vector<int>& types, const domain::RangeDate& period,
                                std::vector<domain::ArchiveTable>& rows);
  // The open archive pool, opened now when it is not yet.
  std::expected<std::shared_ptr<ConnPool>, std::string> openArchive(const DBConfig& settings);
  // Lookup maps of the reports; empty (logged) when their table cannot be read.
  std::map<int64_t, std::string> getPaymentMehods();
  std::map<int64_t, std::string> getServiceData();
  std::map<int64_t, std::string> getTclass();
  std::map<int64_t, bool> getAccounts();
  // The report bodies shared by the per-customer and the "All" forms (null: every account).
  db::Result<std::vector<domain::Statistics>> fullStatistics(const std::vector<domain::Account>* accounts,
                                                             const domain::RangeDate& rangeDate);
  db::Result<std::vector<domain::BlockStatistics>> blockStatistics(const int64_t* uid,
                                                                   const domain::RangeDate& rangeDate);
  db::Result<std::vector<domain::SessionStatistics>> sessions(const std::vector<domain::Account>* accounts,
                                                              const domain::RangeDate& rangeDate);

  // The archive database, opened on first need under archiveMu.
  std::shared_ptr<ConnPool> archiveConn;
  std::mutex archiveMu;
  DBConfig conf;
};

// Opens the pool, rewrites the template tables (Verification, which may end the process with
// status 1) and registers the module. On error, no object and the createConn error text.
std::expected<std::shared_ptr<MySqlDB>, std::string> Init(const DBConfig& config);

}  // namespace mysqldb
