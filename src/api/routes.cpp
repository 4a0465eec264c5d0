// The routing table of the customer API, in matching order. A line whose handler is not
// built yet names it and carries nullptr; it is mounted once the handler is filled in.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "api/api.h"
#include "api/http/account_actions.h"
#include "api/http/captive.h"
#include "api/http/chat.h"
#include "api/oauth.h"
#include "api/http/http.h"
#include "api/http/login.h"
#include "api/http/notifications.h"
#include "api/http/payments.h"
#include "api/http/portal_settings.h"
#include "api/http/profile.h"
#include "api/http/rentsoft.h"
#include "api/http/sms.h"
#include "api/http/statistics.h"
#include "api/http/tariffs.h"
#include "api/http/tv24.h"
#include "api/websocket/chat.h"
#include "common/common.h"
#include "db/mysqldb/mysqldb.h"
#include "payments/acquirers/chronopay.h"
#include "payments/acquirers/gazprombank.h"
#include "payments/acquirers/intellectmoney.h"
#include "payments/acquirers/paystack.h"
#include "payments/acquirers/returns.h"
#include "payments/acquirers/rfi.h"
#include "payments/acquirers/robokassa.h"
#include "payments/acquirers/tinkoff.h"
#include "payments/payments.h"
#include "payments/terminals/handlers.h"

namespace api {

namespace {

// Route switches take effect only when exactly "yes".
bool on(const char* key) { return common::Getenv(key) == "yes"; }

// Where a group hangs in the tree: its own path prefix and, when hasParent is set, the group it
// nests in; parent is ignored for the root group.
struct GroupInfo {
  std::string_view prefix;
  bool hasParent;
  RouteGroup parent;
};

// A group's full path is its parent's path followed by its own prefix. For unProtectedRouteOSMP
// that gives "/customer_api" + "/callbacks" + "/osmp".
GroupInfo Info(RouteGroup g) {
  using enum RouteGroup;
  // Every enumerator is listed, so only a value outside them falls through to the throw below.
  switch (g) {
    // The only group with no parent: mountRoutes hangs it directly on the root router.
    case basicRoute: return {"/customer_api", false, basicRoute};
    case smsRoute: return {"/sms", true, basicRoute};
    case unProtectedRouteIntegrations: return {"/integrations", true, basicRoute};
    case unProtectedRoute: return {"/callbacks", true, basicRoute};
    // Two levels below the root: it nests in unProtectedRoute, which nests in basicRoute.
    case unProtectedRouteOSMP: return {"/osmp", true, unProtectedRoute};
    case unProtectedRouteOSMPUzumBankUZ: return {"/uzumbankuz", true, unProtectedRouteOSMP};
    // The session-gated group. mountRoutes gives it request logging and the customers' lane, and
    // IsReport looks only inside it.
    case protectedRoute: return {"/auth", true, basicRoute};
    case unProtectedRouteCP: return {"/captive_portal", true, basicRoute};
    // Nests under unProtectedRouteCP, so its paths begin with "/customer_api/captive_portal".
    case unProtectedRouteCPMikrotik: return {"/mikrotik", true, unProtectedRouteCP};
  }
  // Reached only for a value that is none of the enumerators, for example one cast from an
  // integer; start-up then stops with an exception.
  throw std::logic_error("unknown route group");
}

// Picks the router method. A prefix route goes to HandlePrefix, a runInline route to HandleInline,
// and every other route to Handle; when both flags are set, prefix wins.
void Add(web::Router& g, const Route& route) {
  auto add = route.prefix      ? &web::Router::HandlePrefix
             : route.runInline ? &web::Router::HandleInline
                               : &web::Router::Handle;
  const auto& m = route.methods;
  // The methods are passed as a braced list, so each size up to two has its own call, and an empty
  // method list passes {}.
  switch (m.size()) {
    case 0: (g.*add)(route.path, route.handler, {}); return;
    case 1: (g.*add)(route.path, route.handler, {m[0]}); return;
    case 2: (g.*add)(route.path, route.handler, {m[0], m[1]}); return;
  }
  // A route with three or more methods stops start-up with an exception that names its path.
  throw std::logic_error("route " + route.path + ": too many methods");
}

// The server's 64 workers in lanes. Each partner family (terminal protocols, merchant SOAP,
// bank notifications, integrations) holds at most 16 and keeps 6 that nothing else may take
// (web::kPartnerWorkers): 24 kept in all, so customers and visitors run on the other 40 at most
// and a slow core or a stalled database under their traffic leaves every partner served; one
// protocol runs on 12 of its family's 16 at most. The session-gated routes hold at most 24 and
// the reports (a lane and a database pool of their own) 8 more, 32 for customers in all; the
// routes without a partner or a session (logins, captive portal, registrations) 16. One login
// (a customer, or one hotspot guest of it) holds at most 8 places of the gated lane and 8 of the
// reports, running and waiting, as a browser's page asks; one customer, its hotspot guests with
// it, runs on at most 4 of the gated 24 and 2 of the reports' 8 and holds at most 32 and 16
// places, so that a few logins cannot take a lane from the others. A request without a live
// session is refused before it takes a place. A request that waited in its lane past the
// database's read bound (the reports': their own) gets its error answer at once.
constexpr web::WorkerLimit kCustomerWorkers{.running = 24,
                                            .queued = 512,
                                            .key = http::GatedRequestKey,
                                            .refuse = http::DeclineSession,
                                            .per_key = 8,
                                            .share_running = 4,
                                            .per_share = 32};
// Uses the same key and refusal as the customers' lane but with 8 running, 64 waiting and a
// per-customer share of 2, and mountRoutes gives it the report wait bound instead of the read
// bound.
constexpr web::WorkerLimit kReportWorkers{.running = 8,
                                          .queued = 64,
                                          .key = http::GatedRequestKey,
                                          .refuse = http::DeclineSession,
                                          .per_key = 8,
                                          .share_running = 2,
                                          .per_share = 16};
// Sets only totals, 16 running and 1024 waiting, with no per-login key or share.
constexpr web::WorkerLimit kVisitorWorkers{.running = 16, .queued = 1024};

// Returns a copy of `lane` with its wait bound set in seconds; mountRoutes passes the database's
// read bound, or the report bound for the reports' lane.
web::WorkerLimit Bounded(web::WorkerLimit lane, int seconds) {
  lane.deadline = std::chrono::seconds(seconds);
  return lane;
}

// Only routes of the gated group count, so the same path in another group is not a report. The
// seven paths are the routes of the report handlers declared in statistics.h.
bool IsReport(const Route& route) {
  static const std::set<std::string_view> kReports = {"/statistics", "/block_statistics", "/full_statistics",
                                                       "/sessions",   "/traffic",          "/traffic_grouped",
                                                       "/telephony"};
  return route.group == RouteGroup::protectedRoute && kReports.contains(route.path);
}

// The merchant SOAP service's routes: a partner family of its own among the terminal protocols.
bool IsMerchantSoap(const Route& route) {
  // The four fixed paths plus every path under "/universal_uzpaynet/", with or without the
  // trailing slash, and only inside unProtectedRouteOSMP.
  static const std::set<std::string_view> kSoap = {"/payme", "/clickuz", "/capital_bank_uz", "/uzpaynet"};
  return route.group == RouteGroup::unProtectedRouteOSMP &&
         (kSoap.contains(route.path) || route.path.starts_with("/universal_uzpaynet/"));
}

}  // namespace

// Builds a fresh table on each call, and initOAUTH runs again each time.
std::vector<Route> routingTable() {
  using enum RouteGroup;
  // Called before the list is built, so the registry is filled and both sign-in routes are enabled
  // by its result; /allowed_oauth stays mounted and answers [] when the sign-in is off.
  const bool oauth = initOAUTH();
  // Each line holds the group, the path, the methods, the handler's name, the handler and then the
  // enabled switch, followed by the prefix and runInline flags where a line sets them. Lines of
  // one path with different methods are listed separately.
  return {

      // basicRoute: "/customer_api"
      {basicRoute, "/", {"GET"}, "api::dummyRoute", dummyRoute, true, false, /*runInline=*/true},
      {basicRoute, "/is_logged", {"GET"}, "api::dummyRoute", dummyRoute, true, false, /*runInline=*/true},
      {basicRoute, "/login", {"POST"}, "http::Login", http::Login, on("is_login_via_login")},
      {basicRoute, "/login_phone", {"POST"}, "http::LoginByPhone", http::LoginByPhone, on("is_login_via_phone")},
      {basicRoute, "/login_hotspot", {"POST"}, "http::LoginHotspot", http::LoginHotspot, on("is_login_via_hotspot")},
      {basicRoute, "/captive_login", {"POST"}, "http::LoginCaptive", http::LoginCaptive},
      {basicRoute, "/phone_format", {"GET"}, "http::GetPhoneFormat", http::GetPhoneFormat},
      {basicRoute, "/server_stat", {"GET"}, "http::GetConnectionsData", http::GetConnectionsData},
      {basicRoute, "/login_settings", {"GET"}, "http::GetLoginSettings", http::GetLoginSettings},
      {basicRoute, "/oauth/{provider}", {}, "api::initOAUTH sign-in start", OAuthBegin, oauth},
      {basicRoute, "/oauth_callback/{provider}", {}, "api::initOAUTH sign-in completion", OAuthCallback, oauth},
      {basicRoute, "/allowed_oauth", {}, "api::initOAUTH enabled providers", AllowedOAuthHandler},

      // smsRoute: "/customer_api/sms"
      {smsRoute, "/send_smsc", {"GET"}, "http::SendSMSC", http::SendSMSC},

      // unProtectedRouteIntegrations: "/customer_api/integrations"
      {unProtectedRouteIntegrations, "/rentsoft", {"POST"}, "http::Rentsoft", http::Rentsoft},
      {unProtectedRouteIntegrations, "/24tv/auth", {"POST"}, "http::AuthCustomer", http::AuthCustomer},
      {unProtectedRouteIntegrations, "/24tv/packet", {"POST"}, "http::Packet", http::Packet},
      {unProtectedRouteIntegrations, "/24tv/cont", {"POST"}, "http::Cont", http::Cont},
      {unProtectedRouteIntegrations, "/24tv/delete_subscription", {"POST"}, "http::DeleteSubscription", http::DeleteSubscription},

      // unProtectedRoute: "/customer_api/callbacks"
      {unProtectedRoute, "/robokassa", {"GET"}, "callbacks::Robokassa", callbacks::Robokassa},
      {unProtectedRoute, "/tinkoff", {"GET"}, "callbacks::Tinkoff", callbacks::Tinkoff},
      {unProtectedRoute, "/tinkoff_notification", {"POST"}, "callbacks::TinkoffNotification", callbacks::TinkoffNotification},
      {unProtectedRoute, "/alfabank", {"GET"}, "callbacks::Alfabank", callbacks::Alfabank},
      {unProtectedRoute, "/yandex", {"GET"}, "callbacks::Yandex", callbacks::Yandex},
      {unProtectedRoute, "/webmoney", {"GET"}, "callbacks::Webmoney", callbacks::Webmoney},
      {unProtectedRoute, "/rfi", {"POST"}, "callbacks::RFI", paymentsystems::RFICallback},
      {unProtectedRoute, "/checkpayment", {"GET"}, "payments::CheckPaymentImmediately", payments::CheckPaymentImmediately},
      {unProtectedRoute, "/yookassav3", {"GET"}, "callbacks::YouKassaV3", callbacks::YouKassaV3},
      {unProtectedRoute, "/pscb", {"GET", "POST"}, "callbacks::PSCB", callbacks::PSCB},
      {unProtectedRoute, "/psbank", {"GET"}, "callbacks::PSBank", callbacks::PSBank},
      {unProtectedRoute, "/bspb", {"GET"}, "callbacks::BSPB", callbacks::BSPB},
      {unProtectedRoute, "/chronopay", {"GET"}, "callbacks::ChronoPay", callbacks::ChronoPay},
      {unProtectedRoute, "/gazprombank_checkpay", {"GET"}, "callbacks::GazprombankCheckPay", callbacks::GazprombankCheckPay},
      {unProtectedRoute, "/gazprombank_registerpay", {"GET"}, "callbacks::GazprombankRegisterPay", callbacks::GazprombankRegisterPay},
      {unProtectedRoute, "/intellectMoney", {"POST"}, "callbacks::IntellectMoney", callbacks::IntellectMoney},
      {unProtectedRoute, "/paystack", {"GET"}, "callbacks::Paystack", callbacks::Paystack},
      {unProtectedRoute, "/paystack_webhook", {"POST"}, "callbacks::PaystackWebhook", callbacks::PaystackWebhook},

      // unProtectedRouteOSMP: "/customer_api/callbacks/osmp"
      {unProtectedRouteOSMP, "/qiwi", {"GET"}, "osmp::QiwiPush", osmp::QiwiPush},
      {unProtectedRouteOSMP, "/qiwiv2", {"GET"}, "osmp::QiwiV2Push", osmp::QiwiV2Push},
      {unProtectedRouteOSMP, "/universal_qiwi/{PaymentSystemName}/", {"GET"}, "osmp::UniversalQiwiPush", osmp::UniversalQiwiPush},
      {unProtectedRouteOSMP, "/universal_qiwi/{PaymentSystemName}", {"GET"}, "osmp::UniversalQiwiPush", osmp::UniversalQiwiPush},
      {unProtectedRouteOSMP, "/fsg", {"GET"}, "osmp::FSGPush", osmp::FSGPush},
      {unProtectedRouteOSMP, "/sberbank", {"GET"}, "osmp::SberbankPush", osmp::SberbankPush},
      {unProtectedRouteOSMP, "/sberbankv1b", {"GET"}, "osmp::SberbankV1Push", osmp::SberbankV1Push},
      {unProtectedRouteOSMP, "/sberbankv3", {"GET"}, "osmp::SberbankV3Push", osmp::SberbankV3Push},
      {unProtectedRouteOSMP, "/sberbankv4", {"GET"}, "osmp::SberbankV4Push", osmp::SberbankV4Push},
      {unProtectedRouteOSMP, "/eleksnet", {"POST"}, "osmp::EleksnetPush", osmp::EleksnetPush},
      {unProtectedRouteOSMP, "/pscb", {"GET"}, "osmp::PSCBPush", osmp::PSCBPush},
      {unProtectedRouteOSMP, "/pscbec", {"GET"}, "osmp::PSCBECPush", osmp::PSCBECPush},
      {unProtectedRouteOSMP, "/commerzbanktajikistan", {"GET"}, "osmp::CBTJPush", osmp::CBTJPush},
      {unProtectedRouteOSMP, "/uzpaynet", {"POST"}, "osmp::UzpaynetPush", osmp::UzpaynetPush},
      {unProtectedRouteOSMP, "/universal_uzpaynet/{PaymentSystemName}/", {"POST"}, "osmp::UniversalUzpaynetPush", osmp::UniversalUzpaynetPush},
      {unProtectedRouteOSMP, "/universal_uzpaynet/{PaymentSystemName}", {"POST"}, "osmp::UniversalUzpaynetPush", osmp::UniversalUzpaynetPush},
      {unProtectedRouteOSMP, "/unikassa", {"GET"}, "osmp::UnikassaPush", osmp::UnikassaPush},
      {unProtectedRouteOSMP, "/kassiranet", {"GET"}, "osmp::KassiraNetPush", osmp::KassiraNetPush},
      {unProtectedRouteOSMP, "/payme", {"POST"}, "osmp::PaymePush", osmp::PaymePush},
      {unProtectedRouteOSMP, "/clickuz", {"POST"}, "osmp::ClickUZPush", osmp::ClickUZPush},
      {unProtectedRouteOSMP, "/ckassa", {"POST"}, "osmp::CKassaPush", osmp::CKassaPush},
      {unProtectedRouteOSMP, "/cyberplat", {"GET"}, "osmp::CyberplatPush", osmp::CyberplatPush},
      {unProtectedRouteOSMP, "/expresspay", {"GET"}, "osmp::ExpressPayPush", osmp::ExpressPayPush},
      {unProtectedRouteOSMP, "/rncb", {"GET"}, "osmp::RNCBPush", osmp::RNCBPush},
      {unProtectedRouteOSMP, "/capital_bank_uz", {"POST"}, "osmp::CapitalBankUZPush", osmp::CapitalBankUZPush},
      {unProtectedRouteOSMP, "/mkbv2_1", {"GET"}, "osmp::MKBv21Push", osmp::MKBv21Push},
      {unProtectedRouteOSMP, "/yookassaold", {"POST"}, "osmp::YooKassaOldPush", osmp::YooKassaOldPush},
      {unProtectedRouteOSMP, "/kaspibank", {"GET"}, "osmp::KaspiBankPush", osmp::KaspiBankPush},

      // unProtectedRouteOSMPUzumBankUZ: "/customer_api/callbacks/osmp/uzumbankuz"
      {unProtectedRouteOSMPUzumBankUZ, "/check", {"POST"}, "osmp::UzumBankUZPush", osmp::UzumBankUZPush},
      {unProtectedRouteOSMPUzumBankUZ, "/create", {"POST"}, "osmp::UzumBankUZPush", osmp::UzumBankUZPush},
      {unProtectedRouteOSMPUzumBankUZ, "/confirm", {"POST"}, "osmp::UzumBankUZPush", osmp::UzumBankUZPush},
      {unProtectedRouteOSMPUzumBankUZ, "/reverse", {"POST"}, "osmp::UzumBankUZPush", osmp::UzumBankUZPush},
      {unProtectedRouteOSMPUzumBankUZ, "/status", {"POST"}, "osmp::UzumBankUZPush", osmp::UzumBankUZPush},

      // protectedRoute: "/customer_api/auth"
      {protectedRoute, "/makepayment", {"POST"}, "http::MakePayment", http::MakePayment},
      {protectedRoute, "/is_prohibit_penny", {"GET"}, "http::GetIsProhibitPenny", http::GetIsProhibitPenny},
      {protectedRoute, "/min_payment", {"GET"}, "http::GetMinPayment", http::GetMinPayment},
      {protectedRoute, "/profile", {"GET"}, "http::GetProfile", http::GetProfile},
      {protectedRoute, "/profile", {"PUT"}, "http::PutProfile", http::PutProfile},
      {protectedRoute, "/total_bonus", {"GET"}, "http::GetTotalBonus", http::GetTotalBonus},
      {protectedRoute, "/is_bonus_enabled", {"GET"}, "http::GetIsBonusEnabled", http::GetIsBonusEnabled},
      {protectedRoute, "/requiredpayment", {"GET"}, "http::GetRequiredPayment", http::GetRequiredPayment},
      {protectedRoute, "/services", {"GET"}, "http::GetServices", http::GetServices},
      {protectedRoute, "/contracts", {"GET"}, "http::GetContracts", http::GetContracts},
      {protectedRoute, "/turbomode", {"POST"}, "http::PostTurboMode", http::PostTurboMode},
      {protectedRoute, "/settings", {"GET"}, "http::GetPaymentSystemsSettings", http::GetPaymentSystemsSettings},
      {protectedRoute, "/is_allowed_edit_profile", {"GET"}, "http::GetAllowEditProfileSettings", http::GetAllowEditProfileSettings},
      {protectedRoute, "/allowed_reports", {"GET"}, "http::GetShowReportsSettings", http::GetShowReportsSettings},
      {protectedRoute, "/allowed_docs", {"GET"}, "http::GetShowDocsSettings", http::GetShowDocsSettings},
      {protectedRoute, "/allowed_activating_card", {"GET"}, "http::GetAllowedActivatingCard", http::GetAllowedActivatingCard},
      {protectedRoute, "/changeaccountintstatus", {"POST"}, "http::PostChangeAccountIntStatus", http::PostChangeAccountIntStatus},
      {protectedRoute, "/movefunds", {"GET"}, "http::GetMoveFundsSettings", http::GetMoveFundsSettings},
      {protectedRoute, "/movefunds", {"POST"}, "http::PostMoveFunds", http::PostMoveFunds},
      {protectedRoute, "/switchtariffsettings", {"GET"}, "http::GetSwitchTariffSettings", http::GetSwitchTariffSettings},
      {protectedRoute, "/tariffs", {"POST"}, "http::PostTariffs", http::PostTariffs},
      {protectedRoute, "/tariffs", {"GET"}, "http::GetTariffs", http::GetTariffs},
      {protectedRoute, "/switch_tariffs", {"GET"}, "http::GetTariffs", http::GetTariffs},
      {protectedRoute, "/promisedpaymentsettings", {"GET"}, "http::GetPromisedPaymentsSettings", http::GetPromisedPaymentsSettings},
      {protectedRoute, "/promisedpayment", {"POST"}, "http::PostPromisedPayment", http::PostPromisedPayment},
      {protectedRoute, "/cardpayment", {"POST"}, "http::PostCardPayment", http::PostCardPayment},
      {protectedRoute, "/voluntarysuspensionsettings", {"GET"}, "http::GetVoluntarySuspensionSettings", http::GetVoluntarySuspensionSettings},
      {protectedRoute, "/enablesuspend", {"POST"}, "http::PostSuspendAccount", http::PostSuspendAccount},
      {protectedRoute, "/disablesuspend", {"POST"}, "http::PostResumeAccount", http::PostResumeAccount},
      {protectedRoute, "/servicelinks/slink_shaping", {"GET"}, "http::SlinkShaping", http::SlinkShaping},
      {protectedRoute, "/servicelinks/ip_traffic", {"GET"}, "http::SlinksIPtraffic", http::SlinksIPtraffic},
      {protectedRoute, "/get_recurrent_payments", {"GET"}, "http::GetRecurrentPayments", http::GetRecurrentPayments},
      {protectedRoute, "/delete_recurrent_payments", {"DELETE"}, "http::DeleteRecurrentPayments", http::DeleteRecurrentPayments},
      {protectedRoute, "/statistics", {"GET"}, "http::GetStatistics", http::GetStatistics},
      {protectedRoute, "/block_statistics", {"GET"}, "http::GetBlockStatistics", http::GetBlockStatistics},
      {protectedRoute, "/sessions", {"GET"}, "http::GetSessionsStatistics", http::GetSessionsStatistics},
      {protectedRoute, "/traffic", {"GET"}, "http::GetTrafficStatistics", http::GetTrafficStatistics},
      {protectedRoute, "/traffic_grouped", {"GET"}, "http::GetTrafficStatisticsGrouped", http::GetTrafficStatisticsGrouped},
      {protectedRoute, "/full_statistics", {"GET"}, "http::GetFullStatistics", http::GetFullStatistics},
      {protectedRoute, "/telephony", {"GET"}, "http::GetTelephony", http::GetTelephony},
      {protectedRoute, "/notifications", {"GET"}, "http::GetNotificationsByUser", http::GetNotificationsByUser},
      {protectedRoute, "/notifications_policy", {"POST"}, "http::PostNotificationPolicy", http::PostNotificationPolicy},
      {protectedRoute, "/notifications_policy", {"PUT"}, "http::PutNotificationPolicy", http::PutNotificationPolicy},
      {protectedRoute, "/notifications_policy", {"GET"}, "http::GetNotificationPolicy", http::GetNotificationPolicy},
      {protectedRoute, "/allowed_notifications_methods", {"GET"}, "http::GetNotificationMethods", http::GetNotificationMethods},
      {protectedRoute, "/keep_alive_hs_session", {"PUT"}, "http::KeepAliveSession", http::KeepAliveSession},
      {protectedRoute, "/sir_connect_service", {"POST"}, "http::PostSIRConnectService", http::PostSIRConnectService},
      {protectedRoute, "/is_allowed_sir_connect_service", {"GET"}, "http::GetSIRConnectService", http::GetSIRConnectService},
      {protectedRoute, "/independent_connect_services", {"GET"}, "http::GetIndependentConnectServices", http::GetIndependentConnectServices},
      {protectedRoute, "/independent_connect_services", {"POST"}, "http::PostIndependentConnectServices", http::PostIndependentConnectServices},
      {protectedRoute, "/independent_connect_services", {"DELETE"}, "http::DeleteIndependentConnectServices", http::DeleteIndependentConnectServices},
      {protectedRoute, "/rentsoft_url", {"GET"}, "http::GetRentsoftURL", http::GetRentsoftURL},
      {protectedRoute, "/rentsoft_is_enabled", {"GET"}, "http::GetRentsoftIsEnabled", http::GetRentsoftIsEnabled},
      {protectedRoute, "/chat", {}, "websocket::OpenChatWebSocket", websocket::OpenChatWebSocket},
      {protectedRoute, "/chat_msgs", {}, "http::GetNewChatMsgs", http::GetNewChatMsgs},
      {protectedRoute, "/chat_settings", {"GET"}, "http::GetChatSettings", http::GetChatSettings},
      {protectedRoute, "/docs", {"GET"}, "http::GetUserDocs", http::GetUserDocs},
      {protectedRoute, "/download_doc", {"GET"}, "http::DownloadDoc", http::DownloadDoc},
      {protectedRoute, "/download_contract", {"GET"}, "http::DownloadContract", http::DownloadContract},
      {protectedRoute, "/allowed_24tv", {"GET"}, "http::GetIsEnabled24TV", http::GetIsEnabled24TV},
      {protectedRoute, "/24tv_subscriptions", {"GET"}, "http::Get24TVSubscriptions", http::Get24TVSubscriptions},

      // unProtectedRouteCP: "/customer_api/captive_portal"
      {unProtectedRouteCP, "/client_tariffs", {"GET"}, "http::GetTariffUserData", http::GetTariffUserData},
      {unProtectedRouteCP, "/register_client", {"POST"}, "http::PostAddClient", http::PostAddClient},
      {unProtectedRouteCP, "/client_login_action", {"PUT", "POST"}, "http::PutLoginClient", http::PutLoginClient},

      // unProtectedRouteCPMikrotik: "/customer_api/captive_portal/mikrotik"
      {unProtectedRouteCPMikrotik, "/register", {"POST"}, "http::PostAddClientMikrotik", http::PostAddClientMikrotik},
      {unProtectedRouteCPMikrotik, "/login", {}, "http::LoginMikrotik", http::LoginMikrotik},

      // basicRoute, last: every path that begins with "/customer_api/notify_ts_chat".
      {basicRoute, "/notify_ts_chat", {"GET"}, "http::NotifyChat", http::NotifyChat, true, /*prefix=*/true},
  };
}

// Sets the shared middleware and fallback handlers on the root, then mounts each line of `table`
// into its group router. Groups and their lanes are created when their first line is met, so the
// order of the table decides the order of matching.
void mountRoutes(web::Router& root, const std::vector<Route>& table) {
  // Root middleware, added before any group or route.
  root.Use(http::BasicMiddleware);
  // The fallback answers for paths that match no route and for methods that no route of the path
  // accepts.
  root.NotFound(notFoundHandler);
  root.MethodNotAllowed(methodNotAllowedHandler);
  // The wait bounds come from the database's session timeouts: read for most lanes, report for the
  // reports' lane.
  const auto& bounds = mysqldb::CurrentSessionTimeouts();
  // Every route outside the groups below: the visitors' lane.
  root.LimitWorkers(Bounded(kVisitorWorkers, bounds.read));

  // A group takes its place in the matching order where its first line stands.
  std::map<RouteGroup, web::Router*> groups;
  // Recursive: a group's parent is made first. Asking for unProtectedRouteOSMP before the table
  // has reached any callbacks line makes "/callbacks" on the way, and only then "/osmp" under it.
  std::function<web::Router&(RouteGroup)> group = [&](RouteGroup g) -> web::Router& {
    // Each group is made only once; later lines of the same group reuse its router.
    if (auto it = groups.find(g); it != groups.end()) return *it->second;
    GroupInfo info = Info(g);
    // basicRoute is the only group without a parent and hangs on root; every other group hangs on
    // its parent's router.
    web::Router& made = (info.hasParent ? group(info.parent) : root).Group(info.prefix);
    // Only the session-gated group gets the request logging and the customers' lane.
    if (g == RouteGroup::protectedRoute) {
      made.Use(http::LoggingMiddleware);
      made.LimitWorkers(Bounded(kCustomerWorkers, bounds.read));
    }
    // Partner families wait on the core and on banks: each may hold only a share of the
    // server's workers, so a silent core leaves the customer API and the other families served.
    if (g == RouteGroup::unProtectedRouteIntegrations || g == RouteGroup::unProtectedRoute ||
        g == RouteGroup::unProtectedRouteOSMP)
      made.LimitWorkers(Bounded(web::kPartnerWorkers, bounds.read));
    // Recorded so that later lines of g, and groups nested in g, find this router.
    groups[g] = &made;
    return made;
  };

  // The reports and the merchant SOAP service: groups without a prefix of their own, made where
  // their first line stands.
  web::Router* reports = nullptr;
  // Made only once, under the unProtectedRouteOSMP router, at the first merchant SOAP line.
  web::Router* soap = nullptr;
  // Visits every line, disabled ones too: group() runs before the enabled check, so groups and
  // lanes are created as the table stands, whatever the switches say.
  for (const Route& route : table) {
    web::Router* g = &group(route.group);
    // Reports go into a subgroup of the gated router with no prefix of its own, made at the first
    // report line. Their paths stay the same, but they get a lane of their own and the
    // LimitReports wrapper.
    if (IsReport(route)) {
      if (!reports) {
        // The empty prefix keeps the paths, so "/statistics" still answers at
        // "/customer_api/auth/statistics".
        reports = &g->Group("");
        // LimitReports wraps all seven report routes through this single subgroup.
        reports->Use(http::LimitReports);
        // The report wait bound, not the read bound, applies to this lane.
        reports->LimitWorkers(Bounded(kReportWorkers, bounds.report));
      }
      g = reports;
    } else if (IsMerchantSoap(route)) {
      // Gives the SOAP routes a partner lane of their own, separate from the lane set on the
      // unProtectedRouteOSMP group they sit under.
      if (!soap) {
        soap = &g->Group("");
        soap->LimitWorkers(Bounded(web::kPartnerWorkers, bounds.read));
      }
      g = soap;
    }
    // A disabled line, or one whose handler is nullptr, is not mounted, though its group and lanes
    // were already made above.
    if (route.enabled && route.handler) Add(*g, route);
  }
}

}  // namespace api
