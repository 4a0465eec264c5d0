#include "api/api.h"

#include <condition_variable>
#include <mutex>

#include "api/http/http.h"
#include "common/common.h"
#include "common/drain.h"
#include "common/handles.h"
#include "common/log.h"
#include "web/request_helpers.h"
#include "web/server.h"

namespace api {

Services services;
HttpServerSettings httpServerSettings;
std::unique_ptr<web::Router> r;

std::expected<void, std::string> Bind(const HttpServerSettings& hss) {
  // The server keeps the router it is given; Init mounts the routes on it before serving.
  r = std::make_unique<web::Router>();
  web::ServerOptions opts;
  opts.host = hss.Host;
  opts.port = hss.Port;
  opts.handler = r->AsHandler();
  opts.on_state = http::updateConnection;
  opts.logged_uri = http::LogURI;
  opts.body_timeout = web::BodyTimeoutSetting(common::Getenv("request_body_timeout"));
  http::httpSrv = std::make_unique<web::Server>(std::move(opts));
  auto bound = http::httpSrv->Bind();
  if (!bound) http::httpSrv.reset();
  return bound;
}

void Init(std::stop_token ctx, common::WaitGroup& wg, std::shared_ptr<sms::ISmsService> sms,
          std::shared_ptr<db::IDB> db, std::shared_ptr<payments::IPaymentService> ps, HttpServerSettings hss) {
  common::RequireHandle(sms, "api", "SMS service");
  common::RequireHandle(db, "api", "database");
  common::RequireHandle(ps, "api", "payment service");
  services = Services{sms, db, ps};
  httpServerSettings = hss;
  std::expected<void, std::string> started;
  if (!http::httpSrv) started = Bind(hss);
  if (started) {
    mountRoutes(*r, routingTable());
    http::Init(std::move(sms), std::move(db), std::move(ps));
    started = http::httpSrv->Serve();
  }
  if (!started) {
    // A portal without its API must not keep running unnoticed.
    common::log::Error("Error during starting http server: ", started.error());
    common::FatalExit(1, "Customer API server is not available, stopping");
  }
  // The readiness line: requests are accepted from here on. An empty host is every interface.
  const bool v6 = hss.Host.find(':') != std::string::npos;
  common::log::Info("Customer API listening on ", v6 ? "[" + hss.Host + "]" : hss.Host, ":", http::httpSrv->Port());
  common::log::EndStartup();

  std::mutex mu;
  std::condition_variable_any stopped;
  std::unique_lock lock(mu);
  stopped.wait(lock, ctx, [] { return false; });

  common::log::Info("Stopping HTTP server");
  // Idle connections close now; a running request keeps its connection until it has answered,
  // up to just before the drain's end, when what is left is closed and named.
  http::httpSrv->BeginStop();
  const auto end = common::stopDeadline().At();
  if (end) http::httpSrv->WaitAnswered(*end - common::kCloseMargin);
  http::httpSrv->Close();
  wg.Done();
  // Handlers cut so run on without their connections; their ends are waited for here, outside
  // the drain.
  http::httpSrv.reset();
}

void dummyRoute(web::ResponseWriter& w, web::Request&) { w.Write("{}\n"); }

void notFoundHandler(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Request error: not found, ip: ", common::log::Quoted(common::GetIPAdress(r)),
                     ", method: ", r.Method(), ", url: ", common::log::Quoted(http::LogURI(r.RequestURI())));
  // The length only: bodies sent to unknown paths may carry credentials.
  common::log::Debug("Body: ", r.Body().size(), " bytes");
}

void methodNotAllowedHandler(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Request error: not allowed, ip: ", common::log::Quoted(common::GetIPAdress(r)),
                     ", method: ", r.Method(), ", url: ", common::log::Quoted(http::LogURI(r.RequestURI())));
}

}  // namespace api
