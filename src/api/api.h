#pragma once
// The customer API server: its start and stop, and the routing table under "/customer_api".
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/waitgroup.h"
#include "db/idb.h"
#include "payments/payment_service.h"
#include "sms/sms_service.h"
#include "web/http.h"
#include "web/router.h"

namespace api {

struct HttpServerSettings {
  std::string Host;  // "" listens on every interface
  std::string Port;  // "" lets the system pick a free port
};

struct Services {
  std::shared_ptr<sms::ISmsService> sms;
  std::shared_ptr<db::IDB> db;
  std::shared_ptr<payments::IPaymentService> ps;
};

extern Services services;
extern HttpServerSettings httpServerSettings;
// The routing table that the server serves: made by Bind, its routes mounted by Init.
extern std::unique_ptr<web::Router> r;

// Takes the API's address before the start-up writes anything, so that a second instance
// beside a running one stops there; Init then serves on it. Nothing is accepted until Init.
std::expected<void, std::string> Bind(const HttpServerSettings& hss);

// Serves the customer API on hss (on the address Bind took, when it was called) until `ctx` stops. The caller counts the task in `wg` before
// it starts it, so a stop that comes before the server is up still waits for it. On a stop it
// logs "Stopping HTTP server", closes the listener and the connections without a running
// request at once, lets the running requests answer until just before the stop's deadline
// (common::stopDeadline; without one, not at all), closes what is left and releases `wg`; it
// returns once the handlers still running have ended. A listener that cannot be bound ends the
// process with status 1.
void Init(std::stop_token ctx, common::WaitGroup& wg, std::shared_ptr<sms::ISmsService> sms,
          std::shared_ptr<db::IDB> db, std::shared_ptr<payments::IPaymentService> ps, HttpServerSettings hss);

// The route groups, each a prefix inside its parent.
enum class RouteGroup {
  basicRoute,                      // "/customer_api"
  smsRoute,                        // "/sms" in basicRoute
  unProtectedRouteIntegrations,    // "/integrations" in basicRoute
  unProtectedRoute,                // "/callbacks" in basicRoute
  unProtectedRouteOSMP,            // "/osmp" in unProtectedRoute
  unProtectedRouteOSMPUzumBankUZ,  // "/uzumbankuz" in unProtectedRouteOSMP
  protectedRoute,                  // "/auth" in basicRoute, behind the session gate
  unProtectedRouteCP,              // "/captive_portal" in basicRoute
  unProtectedRouteCPMikrotik,      // "/mikrotik" in unProtectedRouteCP
};

// One line of the routing table.
struct Route {
  RouteGroup group;
  std::string path;                  // inside the group's prefix
  std::vector<std::string> methods;  // empty: every method
  std::string handlerName;
  web::Handler handler;              // empty while that handler is not built: not mounted
  bool enabled = true;               // false: switched off by its environment key
  bool prefix = false;               // every path that begins with the full path
  bool runInline = false;            // reads and calls nothing: answered without a worker
};

// The table in matching order. The switches is_login_via_login, is_login_via_phone,
// is_login_via_hotspot and oauth_google_is_enabled are read here, once.
std::vector<Route> routingTable();
// Mounts the table on `root` with the request log, the session gate of protectedRoute and
// the answers to unknown paths and wrong methods. Disabled lines and lines without a handler
// are left out.
void mountRoutes(web::Router& root, const std::vector<Route>& table);

// "/" and "/is_logged": "{}".
void dummyRoute(web::ResponseWriter& w, web::Request& r);
// Paths no route has, and known paths with a method none of their routes takes: status 200,
// empty body, a debug line.
void notFoundHandler(web::ResponseWriter& w, web::Request& r);
void methodNotAllowedHandler(web::ResponseWriter& w, web::Request& r);

}  // namespace api
