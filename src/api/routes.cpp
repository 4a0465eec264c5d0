// The routing table of the customer API, in matching order. A line whose handler is not
// built yet names it and carries nullptr; it is mounted once the handler is filled in.
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>

#include "api/api.h"
#include "api/http/http.h"
#include "api/http/login.h"
#include "api/http/payments.h"
#include "common/common.h"
#include "payments/payments.h"
#include "payments/terminals/handlers.h"

namespace api {

namespace {

// Route switches take effect only when exactly "yes".
bool on(const char* key) { return common::Getenv(key) == "yes"; }

struct GroupInfo {
  std::string_view prefix;
  bool hasParent;
  RouteGroup parent;
};

GroupInfo Info(RouteGroup g) {
  using enum RouteGroup;
  switch (g) {
    case basicRoute: return {"/customer_api", false, basicRoute};
    case smsRoute: return {"/sms", true, basicRoute};
    case unProtectedRouteIntegrations: return {"/integrations", true, basicRoute};
    case unProtectedRoute: return {"/callbacks", true, basicRoute};
    case unProtectedRouteOSMP: return {"/osmp", true, unProtectedRoute};
    case unProtectedRouteOSMPUzumBankUZ: return {"/uzumbankuz", true, unProtectedRouteOSMP};
    case protectedRoute: return {"/auth", true, basicRoute};
    case unProtectedRouteCP: return {"/captive_portal", true, basicRoute};
    case unProtectedRouteCPMikrotik: return {"/mikrotik", true, unProtectedRouteCP};
  }
  throw std::logic_error("unknown route group");
}

void Add(web::Router& g, const Route& route) {
  auto add = route.prefix ? &web::Router::HandlePrefix : &web::Router::Handle;
  const auto& m = route.methods;
  switch (m.size()) {
    case 0: (g.*add)(route.path, route.handler, {}); return;
    case 1: (g.*add)(route.path, route.handler, {m[0]}); return;
    case 2: (g.*add)(route.path, route.handler, {m[0], m[1]}); return;
  }
  throw std::logic_error("route " + route.path + ": too many methods");
}

}  // namespace

std::vector<Route> routingTable() {
  using enum RouteGroup;
  return {

      // basicRoute: "/customer_api"
      {basicRoute, "/", {"GET"}, "api::dummyRoute", dummyRoute},
      {basicRoute, "/is_logged", {"GET"}, "api::dummyRoute", dummyRoute},
      {basicRoute, "/login", {"POST"}, "http::Login", http::Login, on("is_login_via_login")},
      {basicRoute, "/login_phone", {"POST"}, "http::LoginByPhone", http::LoginByPhone, on("is_login_via_phone")},
      {basicRoute, "/login_hotspot", {"POST"}, "http::LoginHotspot", http::LoginHotspot, on("is_login_via_hotspot")},
      {basicRoute, "/captive_login", {"POST"}, "http::LoginCaptive", http::LoginCaptive},
      {basicRoute, "/phone_format", {"GET"}, "http::GetPhoneFormat", http::GetPhoneFormat},
      {basicRoute, "/server_stat", {"GET"}, "http::GetConnectionsData", http::GetConnectionsData},
      {basicRoute, "/login_settings", {"GET"}, "http::GetLoginSettings", http::GetLoginSettings},
      {basicRoute, "/oauth/{provider}", {}, "api::initOAUTH sign-in start", nullptr, on("oauth_google_is_enabled")},
      {basicRoute, "/oauth_callback/{provider}", {}, "api::initOAUTH sign-in completion", nullptr, on("oauth_google_is_enabled")},
      {basicRoute, "/allowed_oauth", {}, "api::initOAUTH enabled providers", nullptr},

      // smsRoute: "/customer_api/sms"
      {smsRoute, "/send_smsc", {"GET"}, "http::SendSMSC", nullptr},

      // unProtectedRouteIntegrations: "/customer_api/integrations"
      {unProtectedRouteIntegrations, "/rentsoft", {"POST"}, "http::Rentsoft", nullptr},
      {unProtectedRouteIntegrations, "/24tv/auth", {"POST"}, "http::AuthCustomer", nullptr},
      {unProtectedRouteIntegrations, "/24tv/packet", {"POST"}, "http::Packet", nullptr},
      {unProtectedRouteIntegrations, "/24tv/cont", {"POST"}, "http::Cont", nullptr},
      {unProtectedRouteIntegrations, "/24tv/delete_subscription", {"POST"}, "http::DeleteSubscription", nullptr},

      // unProtectedRoute: "/customer_api/callbacks"
      {unProtectedRoute, "/robokassa", {"GET"}, "callbacks::Robokassa", nullptr},
      {unProtectedRoute, "/tinkoff", {"GET"}, "callbacks::Tinkoff", nullptr},
      {unProtectedRoute, "/tinkoff_notification", {"POST"}, "callbacks::TinkoffNotification", nullptr},
      {unProtectedRoute, "/alfabank", {"GET"}, "callbacks::Alfabank", nullptr},
      {unProtectedRoute, "/yandex", {"GET"}, "callbacks::Yandex", nullptr},
      {unProtectedRoute, "/webmoney", {"GET"}, "callbacks::Webmoney", nullptr},
      {unProtectedRoute, "/rfi", {"POST"}, "callbacks::RFI", nullptr},
      {unProtectedRoute, "/checkpayment", {"GET"}, "payments::CheckPaymentImmediately", payments::CheckPaymentImmediately},
      {unProtectedRoute, "/yookassav3", {"GET"}, "callbacks::YouKassaV3", nullptr},
      {unProtectedRoute, "/pscb", {"GET", "POST"}, "callbacks::PSCB", nullptr},
      {unProtectedRoute, "/psbank", {"GET"}, "callbacks::PSBank", nullptr},
      {unProtectedRoute, "/bspb", {"GET"}, "callbacks::BSPB", nullptr},
      {unProtectedRoute, "/chronopay", {"GET"}, "callbacks::ChronoPay", nullptr},
      {unProtectedRoute, "/gazprombank_checkpay", {"GET"}, "callbacks::GazprombankCheckPay", nullptr},
      {unProtectedRoute, "/gazprombank_registerpay", {"GET"}, "callbacks::GazprombankRegisterPay", nullptr},
      {unProtectedRoute, "/intellectMoney", {"POST"}, "callbacks::IntellectMoney", nullptr},
      {unProtectedRoute, "/paystack", {"GET"}, "callbacks::Paystack", nullptr},
      {unProtectedRoute, "/paystack_webhook", {"POST"}, "callbacks::PaystackWebhook", nullptr},

      // unProtectedRouteOSMP: "/customer_api/callbacks/osmp"
      {unProtectedRouteOSMP, "/qiwi", {"GET"}, "osmp::QiwiPush", osmp::QiwiPush},
      {unProtectedRouteOSMP, "/qiwiv2", {"GET"}, "osmp::QiwiV2Push", nullptr},
      {unProtectedRouteOSMP, "/universal_qiwi/{PaymentSystemName}/", {"GET"}, "osmp::UniversalQiwiPush", nullptr},
      {unProtectedRouteOSMP, "/universal_qiwi/{PaymentSystemName}", {"GET"}, "osmp::UniversalQiwiPush", nullptr},
      {unProtectedRouteOSMP, "/fsg", {"GET"}, "osmp::FSGPush", nullptr},
      {unProtectedRouteOSMP, "/sberbank", {"GET"}, "osmp::SberbankPush", nullptr},
      {unProtectedRouteOSMP, "/sberbankv1b", {"GET"}, "osmp::SberbankV1Push", nullptr},
      {unProtectedRouteOSMP, "/sberbankv3", {"GET"}, "osmp::SberbankV3Push", nullptr},
      {unProtectedRouteOSMP, "/sberbankv4", {"GET"}, "osmp::SberbankV4Push", nullptr},
      {unProtectedRouteOSMP, "/eleksnet", {"POST"}, "osmp::EleksnetPush", osmp::EleksnetPush},
      {unProtectedRouteOSMP, "/pscb", {"GET"}, "osmp::PSCBPush", osmp::PSCBPush},
      {unProtectedRouteOSMP, "/pscbec", {"GET"}, "osmp::PSCBECPush", osmp::PSCBECPush},
      {unProtectedRouteOSMP, "/commerzbanktajikistan", {"GET"}, "osmp::CBTJPush", nullptr},
      {unProtectedRouteOSMP, "/uzpaynet", {"POST"}, "osmp::UzpaynetPush", osmp::UzpaynetPush},
      {unProtectedRouteOSMP, "/universal_uzpaynet/{PaymentSystemName}/", {"POST"}, "osmp::UniversalUzpaynetPush", osmp::UniversalUzpaynetPush},
      {unProtectedRouteOSMP, "/universal_uzpaynet/{PaymentSystemName}", {"POST"}, "osmp::UniversalUzpaynetPush", osmp::UniversalUzpaynetPush},
      {unProtectedRouteOSMP, "/unikassa", {"GET"}, "osmp::UnikassaPush", osmp::UnikassaPush},
      {unProtectedRouteOSMP, "/kassiranet", {"GET"}, "osmp::KassiraNetPush", osmp::KassiraNetPush},
      {unProtectedRouteOSMP, "/payme", {"POST"}, "osmp::PaymePush", osmp::PaymePush},
      {unProtectedRouteOSMP, "/clickuz", {"POST"}, "osmp::ClickUZPush", osmp::ClickUZPush},
      {unProtectedRouteOSMP, "/ckassa", {"POST"}, "osmp::CKassaPush", osmp::CKassaPush},
      {unProtectedRouteOSMP, "/cyberplat", {"GET"}, "osmp::CyberplatPush", nullptr},
      {unProtectedRouteOSMP, "/expresspay", {"GET"}, "osmp::ExpressPayPush", nullptr},
      {unProtectedRouteOSMP, "/rncb", {"GET"}, "osmp::RNCBPush", nullptr},
      {unProtectedRouteOSMP, "/capital_bank_uz", {"POST"}, "osmp::CapitalBankUZPush", osmp::CapitalBankUZPush},
      {unProtectedRouteOSMP, "/mkbv2_1", {"GET"}, "osmp::MKBv21Push", nullptr},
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
      {protectedRoute, "/is_prohibit_penny", {"GET"}, "http::GetIsProhibitPenny", nullptr},
      {protectedRoute, "/min_payment", {"GET"}, "http::GetMinPayment", nullptr},
      {protectedRoute, "/profile", {"GET"}, "http::GetProfile", nullptr},
      {protectedRoute, "/profile", {"PUT"}, "http::PutProfile", nullptr},
      {protectedRoute, "/total_bonus", {"GET"}, "http::GetTotalBonus", http::GetTotalBonus},
      {protectedRoute, "/is_bonus_enabled", {"GET"}, "http::GetIsBonusEnabled", http::GetIsBonusEnabled},
      {protectedRoute, "/requiredpayment", {"GET"}, "http::GetRequiredPayment", nullptr},
      {protectedRoute, "/services", {"GET"}, "http::GetServices", nullptr},
      {protectedRoute, "/contracts", {"GET"}, "http::GetContracts", nullptr},
      {protectedRoute, "/turbomode", {"POST"}, "http::PostTurboMode", nullptr},
      {protectedRoute, "/settings", {"GET"}, "http::GetPaymentSystemsSettings", nullptr},
      {protectedRoute, "/is_allowed_edit_profile", {"GET"}, "http::GetAllowEditProfileSettings", nullptr},
      {protectedRoute, "/allowed_reports", {"GET"}, "http::GetShowReportsSettings", nullptr},
      {protectedRoute, "/allowed_docs", {"GET"}, "http::GetShowDocsSettings", nullptr},
      {protectedRoute, "/allowed_activating_card", {"GET"}, "http::GetAllowedActivatingCard", nullptr},
      {protectedRoute, "/changeaccountintstatus", {"POST"}, "http::PostChangeAccountIntStatus", nullptr},
      {protectedRoute, "/movefunds", {"GET"}, "http::GetMoveFundsSettings", nullptr},
      {protectedRoute, "/movefunds", {"POST"}, "http::PostMoveFunds", nullptr},
      {protectedRoute, "/switchtariffsettings", {"GET"}, "http::GetSwitchTariffSettings", nullptr},
      {protectedRoute, "/tariffs", {"POST"}, "http::PostTariffs", nullptr},
      {protectedRoute, "/tariffs", {"GET"}, "http::GetTariffs", nullptr},
      {protectedRoute, "/switch_tariffs", {"GET"}, "http::GetTariffs", nullptr},
      {protectedRoute, "/promisedpaymentsettings", {"GET"}, "http::GetPromisedPaymentsSettings", nullptr},
      {protectedRoute, "/promisedpayment", {"POST"}, "http::PostPromisedPayment", nullptr},
      {protectedRoute, "/cardpayment", {"POST"}, "http::PostCardPayment", nullptr},
      {protectedRoute, "/voluntarysuspensionsettings", {"GET"}, "http::GetVoluntarySuspensionSettings", nullptr},
      {protectedRoute, "/enablesuspend", {"POST"}, "http::PostSuspendAccount", nullptr},
      {protectedRoute, "/disablesuspend", {"POST"}, "http::PostResumeAccount", nullptr},
      {protectedRoute, "/servicelinks/slink_shaping", {"GET"}, "http::SlinkShaping", nullptr},
      {protectedRoute, "/servicelinks/ip_traffic", {"GET"}, "http::SlinksIPtraffic", nullptr},
      {protectedRoute, "/get_recurrent_payments", {"GET"}, "http::GetRecurrentPayments", http::GetRecurrentPayments},
      {protectedRoute, "/delete_recurrent_payments", {"DELETE"}, "http::DeleteRecurrentPayments", http::DeleteRecurrentPayments},
      {protectedRoute, "/statistics", {"GET"}, "http::GetStatistics", nullptr},
      {protectedRoute, "/block_statistics", {"GET"}, "http::GetBlockStatistics", nullptr},
      {protectedRoute, "/sessions", {"GET"}, "http::GetSessionsStatistics", nullptr},
      {protectedRoute, "/traffic", {"GET"}, "http::GetTrafficStatistics", nullptr},
      {protectedRoute, "/traffic_grouped", {"GET"}, "http::GetTrafficStatisticsGrouped", nullptr},
      {protectedRoute, "/full_statistics", {"GET"}, "http::GetFullStatistics", nullptr},
      {protectedRoute, "/telephony", {"GET"}, "http::GetTelephony", nullptr},
      {protectedRoute, "/notifications", {"GET"}, "http::GetNotificationsByUser", nullptr},
      {protectedRoute, "/notifications_policy", {"POST"}, "http::PostNotificationPolicy", nullptr},
      {protectedRoute, "/notifications_policy", {"PUT"}, "http::PutNotificationPolicy", nullptr},
      {protectedRoute, "/notifications_policy", {"GET"}, "http::GetNotificationPolicy", nullptr},
      {protectedRoute, "/allowed_notifications_methods", {"GET"}, "http::GetNotificationMethods", nullptr},
      {protectedRoute, "/keep_alive_hs_session", {"PUT"}, "http::KeepAliveSession", nullptr},
      {protectedRoute, "/sir_connect_service", {"POST"}, "http::PostSIRConnectService", nullptr},
      {protectedRoute, "/is_allowed_sir_connect_service", {"GET"}, "http::GetSIRConnectService", nullptr},
      {protectedRoute, "/independent_connect_services", {"GET"}, "http::GetIndependentConnectServices", nullptr},
      {protectedRoute, "/independent_connect_services", {"POST"}, "http::PostIndependentConnectServices", nullptr},
      {protectedRoute, "/independent_connect_services", {"DELETE"}, "http::DeleteIndependentConnectServices", nullptr},
      {protectedRoute, "/rentsoft_url", {"GET"}, "http::GetRentsoftURL", nullptr},
      {protectedRoute, "/rentsoft_is_enabled", {"GET"}, "http::GetRentsoftIsEnabled", nullptr},
      {protectedRoute, "/chat", {}, "websocket::OpenChatWebSocket", nullptr},
      {protectedRoute, "/chat_msgs", {}, "http::GetNewChatMsgs", nullptr},
      {protectedRoute, "/chat_settings", {"GET"}, "http::GetChatSettings", nullptr},
      {protectedRoute, "/docs", {"GET"}, "http::GetUserDocs", nullptr},
      {protectedRoute, "/download_doc", {"GET"}, "http::DownloadDoc", nullptr},
      {protectedRoute, "/download_contract", {"GET"}, "http::DownloadContract", nullptr},
      {protectedRoute, "/allowed_24tv", {"GET"}, "http::GetIsEnabled24TV", nullptr},
      {protectedRoute, "/24tv_subscriptions", {"GET"}, "http::Get24TVSubscriptions", nullptr},

      // unProtectedRouteCP: "/customer_api/captive_portal"
      {unProtectedRouteCP, "/client_tariffs", {"GET"}, "http::GetTariffUserData", nullptr},
      {unProtectedRouteCP, "/register_client", {"POST"}, "http::PostAddClient", nullptr},
      {unProtectedRouteCP, "/client_login_action", {"PUT", "POST"}, "http::PutLoginClient", nullptr},

      // unProtectedRouteCPMikrotik: "/customer_api/captive_portal/mikrotik"
      {unProtectedRouteCPMikrotik, "/register", {"POST"}, "http::PostAddClientMikrotik", nullptr},
      {unProtectedRouteCPMikrotik, "/login", {}, "http::LoginMikrotik", http::LoginMikrotik},

      // basicRoute, last: every path that begins with "/customer_api/notify_ts_chat".
      {basicRoute, "/notify_ts_chat", {"GET"}, "http::NotifyChat", nullptr, true, /*prefix=*/true},
  };
}

void mountRoutes(web::Router& root, const std::vector<Route>& table) {
  root.Use(http::BasicMiddleware);
  root.NotFound(notFoundHandler);
  root.MethodNotAllowed(methodNotAllowedHandler);

  // A group takes its place in the matching order where its first line stands.
  std::map<RouteGroup, web::Router*> groups;
  std::function<web::Router&(RouteGroup)> group = [&](RouteGroup g) -> web::Router& {
    if (auto it = groups.find(g); it != groups.end()) return *it->second;
    GroupInfo info = Info(g);
    web::Router& made = (info.hasParent ? group(info.parent) : root).Group(info.prefix);
    if (g == RouteGroup::protectedRoute) made.Use(http::LoggingMiddleware);
    // Partner families wait on the core and on banks: each may hold only a share of the
    // server's workers, so a silent core leaves the customer API and the other families served.
    if (g == RouteGroup::unProtectedRouteIntegrations || g == RouteGroup::unProtectedRoute ||
        g == RouteGroup::unProtectedRouteOSMP)
      made.LimitWorkers(web::kPartnerWorkers);
    groups[g] = &made;
    return made;
  };

  for (const Route& route : table) {
    web::Router& g = group(route.group);
    if (route.enabled && route.handler) Add(g, route);
  }
}

void initRouting() {
  r = std::make_unique<web::Router>();
  mountRoutes(*r, routingTable());
}

}  // namespace api
