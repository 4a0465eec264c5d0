#pragma once
// The data-access interface of the billing database and its two narrower views. One object
// (mysqldb::MySqlDB) implements all three, so the views are taken from the IDB value itself.
// Integers are 64-bit signed; a list is ordered and empty when nothing matches. Lookups of one
// row return ErrorKind::NoRows when there is no row and ErrorKind::Failure when the database
// failed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/call_names.h"
#include "db/errors.h"
#include "domain/domain.h"

namespace db {

// A caller's deadline for work that must not outlive its request.
using Deadline = std::chrono::steady_clock::time_point;

// An order's state and extended id as a step found them: what the step's write changes it from.
struct OrderStanding : core::OrderStanding {
  static OrderStanding Of(const domain::PaymentOrder& order) {
    return {order.State.valid ? order.State.value : -1, order.ExtendedID};
  }
};

// A support-chat message looked up by id: its text, the customer group it was sent to and
// the customer it concerns (the addressee of a private reply, group -1).
struct NewMsg {
  std::string Message;
  int64_t GroupID = 0;
  int64_t ClientID = 0;
};

// A hotspot link as stored: the login the database took as the one asked for, and its password.
struct HotspotCredentials {
  int64_t LinkID = 0;
  std::string Login;
  std::string Password;
};
// The most links FindHotspotCredentials reads for one login: the logins its collation takes as
// one are meant to be unique; a few duplicates still each let their own password in.
inline constexpr size_t kMaxHotspotLinksPerLogin = 8;

// A row's login as stored, read in order of id to keep the numbered logins in the process.
// Live is false for a deleted row, and for a hotspot link of a deleted service link or customer.
// Mobile is a customer's mobile_telephone as stored (empty for a link).
struct LoginRow {
  int64_t ID = 0;
  std::string Login;
  bool Live = false;
  std::string Mobile;
};

// The support chat's view.
class IDBChat {
 public:
  virtual ~IDBChat() = default;

  // The most recent `limit` messages of the customer's conversation and groups, oldest first.
  virtual Result<std::vector<domain::ChatMessage>> GetMsgsByUID(int64_t UID, const std::vector<int64_t>& gids,
                                                                size_t limit) = 0;
  virtual Result<NewMsg> GetNewMsgBySid(int64_t msgID) = 0;
  virtual bool SetNewMsg(const std::string& message, int64_t client_id) = 0;
};

// Payment orders and stored recurrent payments: the payment service's view, with the customer
// lookups that its removal of a customer's recurrent payments needs. Its orders hold the names
// of their calls to the core (NameCall): the booking's in booking_amount, booking_method and
// booking_date, the reversal's in reversal_amount, reversal_method and reversal_date; a unique
// key over the account and each three keeps any two calls from sharing one.
class IDBPayments : public core::CallNames {
 public:
  virtual ~IDBPayments() = default;

  virtual Result<std::vector<domain::Account>> FindUserAccountsViaID(int64_t id) = 0;
  virtual Result<domain::User> FindUserViaID(int64_t id) = 0;

  // The new row id, or -1 (logged) on any failure. Replaces the account's previous binding.
  virtual int64_t InsertCustomerRecurrentPayments(const domain::CustomerRecurrentPayment& rp) = 0;
  // The new order id, or -1 (logged) on any failure. The transaction id, its time and the
  // extended id are written by the insert itself, so a stored order is never without them.
  virtual int64_t InsertPaymentOrders(const domain::PaymentOrder& paymentOrder) = 0;
  // As InsertPaymentOrders, also writing payment_system_amount.
  virtual int64_t InsertPaymentOrdersV2(const domain::PaymentOrder& paymentOrder) = 0;
  // InsertPaymentOrders (or, withPartnerAmount, V2) with its failure told apart: Unanswered when
  // the insert was sent and its answer lost, so the order may be stored; with `ended` the insert
  // was ended on the server since, and a second look tells whether it is (else it may be stored
  // yet by a statement still running there); Failure when it certainly is not.
  virtual Result<int64_t> StorePaymentOrder(const domain::PaymentOrder& paymentOrder, bool withPartnerAmount) = 0;
  // Fails with "context deadline exceeded" once `ctx` has passed.
  virtual Result<void> RemoveCustomerRecurrentPayments(Deadline ctx, int64_t accountID) = 0;
  // `timeNow` does not narrow the selection. A failed query yields an empty list, no error.
  virtual Result<std::vector<domain::CustomerRecurrentPayment>> SelectAllCustomersRecurrentPayments(
      int64_t timeNow) = 0;
  // No row: NoRows with the text "Not found".
  virtual Result<domain::CustomerRecurrentPayment> SelectCustomerRecurrentPayment(int64_t accountID,
                                                                                  const std::string& psName) = 0;
  // Empty (not an error) when the customer has none.
  virtual Result<std::vector<domain::CustomerRecurrentPayment>> SelectCustomerRecurrentPayments(int64_t userID) = 0;
  virtual Result<domain::PaymentOrder> SelectPaymentOrder(const std::string& orderID) = 0;
  // The order that holds this transaction id under this name (byte for byte). More than one:
  // SharedTransaction naming them all (the first 16), and no order, so that no step acts on one
  // twin. An order withdrawn as a twin (domain::kTwinWithdrawnMark) holds it no longer.
  virtual Result<domain::PaymentOrder> SelectPaymentOrderTransactionID(const std::string& transactionID,
                                                                       const std::string& paymentSystemName) = 0;
  // How many orders hold this transaction id under this name (byte for byte; withdrawn twins
  // not counted).
  virtual Result<int64_t> CountPaymentOrdersOfTransaction(const std::string& transactionID,
                                                          const std::string& paymentSystemName) = 0;
  // Also reads payment_system_amount.
  virtual Result<domain::PaymentOrder> SelectPaymentOrderTransactionIDV2(const std::string& transactionID,
                                                                         const std::string& paymentSystemName) = 0;
  // Every order that holds the transaction (as the two above, at most 16), lowest id first, with
  // payment_system_amount; empty when none does.
  virtual Result<std::vector<domain::PaymentOrder>> SelectPaymentOrdersOfTransaction(
      const std::string& transactionID, const std::string& paymentSystemName) = 0;
  virtual Result<domain::PaymentOrder> SelectPaymentOrderWithPSType(const std::string& orderID,
                                                                    const std::string& paymentSystemName) = 0;
  virtual Result<std::vector<domain::PaymentOrder>> SelectPaymentOrders(int64_t state, int64_t createdMax) = 0;
  virtual Result<std::vector<domain::PaymentOrder>> SelectPaymentOrdersViaTransactionTime(
      int64_t timeFrom, int64_t timeTo, const std::string& psname) = 0;
  // Silent: a failed or matchless update reports nothing.
  virtual void UpdateCustomerRecurrentPayments(const domain::CustomerRecurrentPayment& rp) = 0;
  // A failed statement is logged and returned; an update that matches no row is not an error.
  // It writes whatever the row holds now: no step of a payment uses it (UpdatePaymentOrderFrom).
  virtual Result<void> UpdatePaymentOrders(const domain::PaymentOrder& paymentOrder) = 0;
  // UpdatePaymentOrders from the standing the step found the order in, and only from that one
  // (compare and set), so that a write that reaches the server late never undoes a later step.
  // NoRows when the order is not in that standing (logged by the caller). Unanswered when the
  // write was sent and its answer lost; with `ended` it was ended on the server since and the
  // order looked at from there, `moved` telling whether it ran.
  virtual Result<void> UpdatePaymentOrderFrom(const domain::PaymentOrder& paymentOrder, const OrderStanding& from) = 0;
  // UpdatePaymentOrderFrom of an order whose booking the core has accepted, which must be
  // stored: made again after a passing failure (a lost or dropped connection, a time-out, a lock
  // wait, no free session), on a fresh session where the connection failed, until it is stored
  // or `until`; the request's deadline does not cut it. A try that finds the order out of `from`
  // looks at it: holding what this write stores, an earlier try whose answer was lost stored it;
  // else NoRows. A refusal by the server ends it at once. The last failure is returned.
  virtual Result<void> StoreAcceptedPaymentOrder(const domain::PaymentOrder& paymentOrder, const OrderStanding& from,
                                                 Deadline until) = 0;
  // MovePaymentOrderStanding of an order whose reversal the core has accepted, which must be
  // stored: made again after a passing failure as StoreAcceptedPaymentOrder is, until stored or
  // `until`. A try whose answer was lost may have moved it: a later one that finds the order in
  // (toState, toMark) has stored it. NoRows when the order is in neither standing.
  virtual Result<void> StoreAcceptedOrderStanding(int64_t id, int64_t fromState, const std::string& fromMark,
                                                  int64_t toState, const std::string& toMark, Deadline until) = 0;
  // Sets the extended id of the order `id`, not booked, to `to` when it is exactly `from` (an
  // unset id reads as empty; compare and set; `modified` is not touched). NoRows when the order
  // is not in that standing. Unanswered when the write was sent and its answer lost; with `ended`
  // it was ended on the server since and the order looked at from there, `moved` telling whether
  // it ran. Every order write's result is read through db::Wrote.
  virtual Result<void> SwapPaymentOrderExtendedID(int64_t id, const std::string& from, const std::string& to) = 0;
  // SwapPaymentOrderExtendedID that also lets go the name of the order's booking: for a booking
  // the core certainly does not hold (refused, never sent), so that the order no longer reads
  // as one whose booking may be in the core.
  virtual Result<void> SwapPaymentOrderExtendedIDUnbooked(int64_t id, const std::string& from,
                                                          const std::string& to) = 0;
  // Compare and set of an order's standing: moves order `id` from (fromState, fromMark) to
  // (toState, toMark) only when its state and extended id are exactly the former (modified set
  // to now). NoRows when the order is not in that standing. Unanswered when the move was sent and
  // its answer lost; with `ended` it was ended on the server since and the order looked at from
  // there, `moved` telling whether it ran.
  virtual Result<void> MovePaymentOrderStanding(int64_t id, int64_t fromState, const std::string& fromMark,
                                                int64_t toState, const std::string& toMark) = 0;
  // Binds a bank's transaction id to order `id` in one statement, unless another order of
  // `paymentSystemName` holds it (byte for byte); writes the transaction id column only. True
  // when order `id` holds the id afterwards (stored now, or held already); false when another
  // order holds it or there is no order `id`. No process-wide wait: two claims of one id for two
  // orders are ordered by the database, and exactly one of them gets it.
  virtual Result<bool> ClaimPaymentOrderTransactionID(int64_t id, const std::string& transactionID,
                                                      const std::string& paymentSystemName) = 0;
};

// Every operation, in this order; those of the two views are declared there. Operations that
// nothing calls (subscription writes, FindUser, Accountv2, the captive client settings and
// user insert, the all-users traffic report) are not part of it.
class IDB : public IDBChat, public IDBPayments {
 public:
  virtual Result<void> AddUserNotificationPolicy(int64_t user_id) = 0;
  virtual Result<domain::Account> FindAccountViaAccountID(int64_t accountID) = 0;
  virtual Result<std::vector<domain::IPGroupLP>> FindLoginPassIPgroups(int64_t uid) = 0;
  virtual Result<bool> FindSIRServiceViaUserID(int64_t serviceID, int64_t userID) = 0;
  virtual Result<std::vector<domain::Service>> FindServicesViaAccountID(int64_t id) = 0;
  virtual Result<std::vector<domain::Service>> FindServicesViaUserID(int64_t id) = 0;
  virtual Result<domain::Account> FindUserAccountViaExternalID(const std::string& externalID) = 0;
  // FindUserAccountsViaID: IDBPayments.
  // The customer's accounts as they stand now, read as FindUserAccountsViaID reads them, except
  // that an account still linked but missing or deleted is left out instead of failing the list:
  // it is no longer the customer's. A failure of the database is still an error.
  virtual Result<std::vector<domain::Account>> FindLiveUserAccounts(int64_t uid) = 0;
  virtual Result<std::vector<domain::Tariffv2>> FindUserTarrifsViaAccID(int64_t accID) = 0;
  virtual Result<std::vector<domain::Tariff>> FindUserTarrifsViaUserID(int64_t id) = 0;
  virtual Result<domain::User> FindUserViaAccountID(int64_t accountID) = 0;
  virtual Result<domain::User> FindUserViaBasicAccID(int64_t accID) = 0;
  virtual Result<domain::User> FindUserViaEmail(const std::string& email) = 0;
  // The customer whose live hotspot link has this login (as FindHotspotCredentials matches it)
  // and this password, byte for byte; HotspotLogin is `login` as given.
  virtual Result<domain::User> FindUserViaHotspotLogin(const std::string& login, const std::string& password) = 0;
  // The live hotspot links whose login the database takes as `login` (under the column's
  // collation, which folds case and accents), oldest first, at most kMaxHotspotLinksPerLogin.
  // The password is the caller's to compare, so that a wrong one still tells the login as
  // stored.
  virtual Result<std::vector<HotspotCredentials>> FindHotspotCredentials(const std::string& login) = 0;
  // The hotspot links, and the customers (with their mobile numbers), whose id is above `after`,
  // by id, at most `limit`: a range of the primary key, so that a read costs the rows it returns.
  virtual Result<std::vector<LoginRow>> HotspotLinkLoginsAfter(int64_t after, size_t limit) = 0;
  virtual Result<std::vector<LoginRow>> CustomerLoginsAfter(int64_t after, size_t limit) = 0;
  // The customer holding the live hotspot link `linkID`, marked for keep-alive; HotspotLogin is
  // the caller's to set. NoRows when the link or its customer is gone.
  virtual Result<domain::User> FindUserViaHotspotLink(int64_t linkID) = 0;
  // FindUserViaID: IDBPayments.
  virtual Result<domain::User> FindUserViaLogin(const std::string& login) = 0;
  virtual Result<domain::User> FindUserViaMobilePhone(const std::string& phone) = 0;
  virtual Result<domain::User> FindUserViaPhone(const std::string& phone) = 0;
  virtual Result<domain::User> FindUserViaPhoneNew(const std::string& phone) = 0;
  virtual Result<domain::User> FindUserViaStaticIP(const std::string& ip) = 0;
  virtual Result<domain::ActivatingCardSettings> GetActivatingCardSettings(const std::string& groups) = 0;
  virtual Result<std::vector<domain::CaptivePortalClientTariff>> GetCaptivePortalCTariffsSettings() = 0;
  virtual Result<int64_t> GetCaptiveTariffByUser(const std::string& userPhone) = 0;
  virtual Result<std::vector<domain::ChatSettings>> GetChatSettings() = 0;
  virtual Result<std::vector<domain::Subscription>> GetCustomerSubscriptions(int64_t customerID) = 0;
  virtual Result<domain::AllowedDocsResp> GetDocsSettings(const std::string& groups) = 0;
  virtual Result<std::vector<domain::EditProfileSettings>> GetEditProfileSettings() = 0;
  virtual Result<std::vector<domain::Statistics>> GetFullUserStatistics(const domain::User& userInfo,
                                                                        const domain::RangeDate& rangeDate) = 0;
  virtual Result<std::vector<domain::Statistics>> GetFullUserStatisticsAll(const domain::RangeDate& rangeDate) = 0;
  virtual Result<std::vector<domain::HotSpotUserDB>> GetHSslinks() = 0;
  virtual Result<domain::IndependentConnectServices> GetIndependentConnectService(int64_t ID) = 0;
  virtual Result<std::vector<domain::IndependentConnectServices>> GetIndependentConnectServices() = 0;
  virtual Result<std::vector<domain::MoveFundsSettings>> GetMoveFundsSettings() = 0;
  // GetMsgsByUID, GetNewMsgBySid: IDBChat.
  virtual Result<std::vector<domain::UserNotification>> GetNotifications() = 0;
  virtual Result<std::vector<domain::UserNotification>> GetNotificationsByUser(int64_t user_id, int64_t start_time,
                                                                               int64_t end_time) = 0;
  virtual Result<domain::UserNotificationMessagesTemplates> GetNotificationsTemplate(int64_t id) = 0;
  virtual Result<std::vector<domain::PromisedPaymentsSettings>> GetPromisedPaymentsSettings() = 0;
  virtual Result<std::vector<domain::RentsoftSetting>> GetRentsoftSettings() = 0;
  virtual Result<domain::AllowedReportsResp> GetReportSettings(const std::string& groups) = 0;
  virtual Result<std::vector<domain::Tarrif>> GetTariffs(const std::vector<std::string>& gids) = 0;
  virtual Result<std::vector<domain::TelephonyStat>> GetTelephonyReports(const domain::User& userInfo,
                                                                         const domain::RangeDate& rangeDate) = 0;
  virtual Result<double> GetTotalBonus(int64_t customerID) = 0;
  virtual Result<std::vector<domain::BlockStatistics>> GetUserBlockStatistics(int64_t id,
                                                                              const domain::RangeDate& rangeDate) = 0;
  virtual Result<std::vector<domain::BlockStatistics>> GetUserBlockStatisticsAll(const domain::RangeDate& rangeDate) = 0;
  virtual Result<domain::UserNotificationPolicy> GetUserNotificationPolicy(int64_t user_id) = 0;
  virtual Result<std::vector<domain::SessionStatistics>> GetUserSessions(int64_t id,
                                                                         const std::vector<domain::Account>& accounts,
                                                                         const domain::RangeDate& rangeDate) = 0;
  virtual Result<std::vector<domain::SessionStatistics>> GetUserSessionsAll(const domain::RangeDate& rangeDate) = 0;
  virtual Result<std::vector<domain::Statistics>> GetUserStatistics(const domain::User& userInfo) = 0;
  virtual Result<std::vector<domain::TrafficStat>> GetUserTrafficStat(const domain::User& userInfo,
                                                                      const domain::RangeDate& rangeDate) = 0;
  virtual Result<std::vector<domain::TrafficStatGrouped>> GetUserTrafficStatDayGroup(
      const domain::User& userInfo, const domain::RangeDate& rangeDate) = 0;
  virtual Result<std::vector<domain::TrafficReportIPGrouped>> GetUserTrafficStatIpGroup(
      const domain::User& userInfo, const domain::RangeDate& rangeDate) = 0;
  virtual Result<std::string> GetKelmSettings(const std::string& settingName) = 0;
  // True for a live link of the customer that lies on one of the customer's live accounts
  // (users_accounts as it is now, not only the link's own user id). Every failure reads false.
  virtual bool HasUserSlink(int64_t uid, const std::string& slink_id) = 0;
  // Whether the customer's row exists and is not deleted; a failure of the database is an error,
  // never "deleted".
  virtual Result<bool> IsLiveUser(int64_t id) = 0;
  // InsertCustomerRecurrentPayments ... SelectPaymentOrdersViaTransactionTime: IDBPayments.
  // SetNewMsg: IDBChat. UpdateCustomerRecurrentPayments, UpdatePaymentOrders: IDBPayments.
  virtual Result<void> UpdateUserNotificationPolicy(const domain::UserNotificationPolicy& policy) = 0;
  virtual Result<void> UpdteUserNotification(const domain::UserNotification& notification) = 0;
  // Rewrites the payment-system template tables from the template file; ends the process
  // with status 1 when they cannot be rewritten.
  virtual void Verification() = 0;
};

}  // namespace db
