/*
 * Opens extra HTTP or HTTPS listeners for terminal payment systems on ports named in their
 * settings. A reloader pushes lists of payment systems into the queue returned by Init. A
 * background thread in applyLists keeps only the newest list until Ready is called, then passes
 * each list to setNewOSMPSettings. That function filters systems with checkPS, groups them by port
 * in prepareServerSettings, and on any change stops every listener and opens new ones. Each
 * listener's router mounts the handlers from routeTable. Close and Finish shut listeners down at
 * process exit, sharing `listeners` and `closed` with the reload under listenersMu.
 */
#include "payments/terminals/listeners/osmp_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <set>
#include <thread>

#include "common/common.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/redact.h"
#include "core/settings.h"
#include "db/mysqldb/mysqldb.h"
#include "payments/terminals/handlers.h"
#include "web/request_helpers.h"
#include "web/router.h"
#include "web/server.h"
#include "web/tls.h"

namespace osmp_server {
namespace {

// Prepended to each table path unless the system sets a Custom URL, e.g. /kaspibank is mounted as
// /customer_api/callbacks/osmp/kaspibank.
constexpr std::string_view kPrefix = "/customer_api/callbacks/osmp";

// Entry handlers by payment-system name. Names of protocols not built here are not listed:
// their systems are skipped as unknown.
struct RouteInfo {
  // Passed to Handle as the only method the path accepts.
  std::string_view method;
  std::vector<std::string_view> paths;  // under kPrefix
  web::Handler handler;
  bool customURL = true;                // "Custom URL" may move it
};

// A static local built on first call and keyed by exact system name. Sberbank and SberbankV2 share
// a path, so on a port with both, the first in list order is mounted and the other is logged.
const std::map<std::string, RouteInfo, std::less<>>& routeTable() {
  static const std::map<std::string, RouteInfo, std::less<>> table = {
      {"CKassa", {"POST", {"/ckassa"}, osmp::CKassaPush}},
      {"YooKassaOld", {"POST", {"/yookassaold"}, osmp::YooKassaOldPush}},
      {"Eleksnet v3.5", {"POST", {"/eleksnet"}, osmp::EleksnetPush}},
      {"KassiraNet", {"GET", {"/kassiranet"}, osmp::KassiraNetPush}},
      {"Unikassa", {"GET", {"/unikassa"}, osmp::UnikassaPush}},
      {"PSCB", {"GET", {"/pscb"}, osmp::PSCBPush}},
      {"PSCB EC", {"GET", {"/pscbec"}, osmp::PSCBECPush}},
      {"QIWI", {"GET", {"/qiwi"}, osmp::QiwiPush}},
      {"MKBv2.1", {"GET", {"/mkbv2_1"}, osmp::MKBv21Push}},
      {"FSG", {"GET", {"/fsg"}, osmp::FSGPush}},
      {"ExpressPay", {"GET", {"/expresspay"}, osmp::ExpressPayPush}},
      {"Sberbank", {"GET", {"/sberbank"}, osmp::SberbankPush}},
      {"SberbankV2", {"GET", {"/sberbank"}, osmp::SberbankPush}},
      {"SberbankV1B", {"GET", {"/sberbankv1b"}, osmp::SberbankV1Push}},
      {"SberbankV3", {"GET", {"/sberbankv3"}, osmp::SberbankV3Push}},
      {"SberbankV4", {"GET", {"/sberbankv4"}, osmp::SberbankV4Push}},
      {"CommerzbankTajikistan", {"GET", {"/commerzbanktajikistan"}, osmp::CBTJPush}},
      {"Payme", {"POST", {"/payme"}, osmp::PaymePush}},
      {"ClickUZ", {"POST", {"/clickuz"}, osmp::ClickUZPush}},
      {"Uzpaynet", {"POST", {"/uzpaynet"}, osmp::UzpaynetPush}},
      {"KaspiBank", {"GET", {"/kaspibank"}, osmp::KaspiBankPush}},
      {"UzumBankUZ",
       {"POST",
        {"/uzumbankuz/check", "/uzumbankuz/create", "/uzumbankuz/confirm", "/uzumbankuz/reverse", "/uzumbankuz/status"},
        osmp::UzumBankUZPush,
        false}},
  };
  return table;
}

// The limit, in milliseconds, on how long one listener's Stop may take during a reload. It is
// atomic because internal::SetStopBound may store it while stopServers reads it.
std::atomic<int64_t> stopBoundMs{std::chrono::milliseconds(kStopBound).count()};

// A running listener: its router must outlive its server.
struct Listener {
  // Used in Close's log line, which reads `listeners` rather than serverSettings.
  std::string port;
  // Declared before `server`, so it is destroyed after it: members are destroyed in reverse order.
  std::unique_ptr<web::Router> router;
  // Null when the port was not a number or TLS failed to load. Every loop over listeners tests it.
  std::unique_ptr<web::Server> server;
};

// The running listeners, as configured; owned by the one thread that applies lists. The stop
// closes them from its own thread: `listeners` and `closed` are kept under `listenersMu`.
std::vector<serverSetting> serverSettings;
// Entry i pairs with serverSettings[i]: restartServers adds one entry per setting, empty where no
// port opened, and stopServers logs ports by that index.
std::vector<Listener> listeners;
std::mutex listenersMu;
// Set only by Close and never reset.
bool closed = false;  // the process stops: no listener opens any more

// Every entry of `label`.
template <class F>
void eachValue(const core::PaymentSystem& ps, std::string_view label, F f) {
  for (const auto& d : ps.Data)
    if (d.Name == label) f(d.Value);
}

// When a label repeats, its last entry wins. The result is empty when the label is absent.
std::string lastValue(const core::PaymentSystem& ps, std::string_view label) {
  std::string v;
  eachValue(ps, label, [&](const std::string& s) { v = s; });
  return v;
}

// True when any entry equals exactly "1"; values such as "true" or " 1" do not count.
bool anyIsOne(const core::PaymentSystem& ps, std::string_view label) {
  bool on = false;
  eachValue(ps, label, [&](const std::string& s) { on = on || s == "1"; });
  return on;
}

// Systems sharing a port are served by one listener, so all five TLS fields must agree.
bool sameCertificates(const serverSetting& a, const serverSetting& b) {
  return a.CertificateFilePath == b.CertificateFilePath && a.CertificatePrivKeyFilePath == b.CertificatePrivKeyFilePath &&
         a.CheckClientCertificate == b.CheckClientCertificate && a.UseRSAPrivateKeyFile == b.UseRSAPrivateKeyFile &&
         a.PrivateKeyPassphrase == b.PrivateKeyPassphrase;
}

// Data entries are compared in order, so the same entries in another order count as a change and
// reopen the ports.
bool sameSystem(const core::PaymentSystem& a, const core::PaymentSystem& b) {
  if (a.ID != b.ID || a.GroupID != b.GroupID || a.Name != b.Name || a.Data.size() != b.Data.size()) return false;
  for (size_t i = 0; i < a.Data.size(); ++i) {
    const auto &x = a.Data[i], &y = b.Data[i];
    if (x.ID != y.ID || x.PaymentSystemID != y.PaymentSystemID || x.Value != y.Value || x.Name != y.Name ||
        x.Description != y.Description)
      return false;
  }
  return true;
}

bool isSecret(std::string_view name) { return common::IsSecretName(name); }
// The masked URI used by the middleware's debug line and by both fallback handlers.
std::string logURI(const web::Request& r) { return common::LoggedURI(r.RequestURI(), isSecret); }

// Logs each routed request, then passes it on unchanged.
web::Handler basicMiddleware(web::Handler next) {
  return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
    common::log::Debug("Request ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                       ", url: ", common::log::Quoted(logURI(r)));
    next(w, r);
  };
}

// Only logs; it writes nothing to the response.
void notFound(web::ResponseWriter&, web::Request& r) {
  common::log::Debug("Request error: not found, ip: ", common::log::Quoted(common::GetIPAdress(r)),
                     ", method: ", r.Method(), ", url: ", common::log::Quoted(logURI(r)));
  // The length only: bodies sent to unknown paths may carry credentials.
  common::log::Debug("Body: ", r.Body().size(), " bytes");
}

void notAllowed(web::ResponseWriter&, web::Request& r) {
  common::log::Debug("Request error: not allowed, ip: ", common::log::Quoted(common::GetIPAdress(r)),
                     ", method: ", r.Method(), ", url: ", common::log::Quoted(logURI(r)));
}

// The router of one entry; systems with unknown names are skipped, and a path already mounted
// keeps its first handler.
std::unique_ptr<web::Router> makeRouter(const serverSetting& s) {
  auto root = std::make_unique<web::Router>();
  root->NotFound(notFound);
  root->MethodNotAllowed(notAllowed);
  // The middleware and the worker limit are attached to this group, which holds every partner
  // route.
  web::Router& routes = root->Group("");
  routes.Use(basicMiddleware);
  // The same share of the workers and the same bound of a request's whole wait as the partner
  // routes of the customer API.
  web::WorkerLimit lane = web::kPartnerWorkers;
  // The deadline follows the database session's read timeout, read when the router is built, so a
  // later change takes effect at the next reload.
  lane.deadline = std::chrono::seconds(mysqldb::CurrentSessionTimeouts().read);
  routes.LimitWorkers(lane);
  // Paths already mounted on this port. On a clash the system that comes first in list order keeps
  // the path.
  std::set<std::string> mounted;
  for (const auto& ps : s.PaymentSystems) {
    auto it = routeTable().find(ps.Name);
    if (it == routeTable().end()) {
      common::log::Error("Unknown terminal payment system: ", ps.Name, ", port: ", s.Port);
      continue;
    }
    const RouteInfo& info = it->second;
    // Off for UzumBankUZ, whose five operation paths cannot be replaced by one URL.
    const std::string custom = info.customURL ? core::Find(ps, "Custom URL") : "";
    std::vector<std::string> paths;
    // A Custom URL replaces every table path and is mounted exactly as given, without kPrefix.
    if (!custom.empty()) {
      paths.push_back(custom);
    } else {
      for (auto p : info.paths) paths.push_back(std::string(kPrefix) + std::string(p));
    }
    for (const auto& path : paths) {
      if (!mounted.insert(path).second) {
        common::log::Warning("Path ", path, " already mounted on port ", s.Port, ", ", ps.Name, " not mounted there");
        continue;
      }
      routes.Handle(path, info.handler, {info.method});
    }
  }
  return root;
}

// Opens one listener; nothing when it cannot serve (logged).
Listener startServer(const serverSetting& s) {
  if (!common::IsPortNumber(s.Port)) {
    common::log::Error("Port is not a number in 1-65535: '", s.Port, "', no listener opened");
    return {};
  }
  web::ServerOptions opts;
  opts.port = s.Port;
  opts.body_timeout = web::BodyTimeoutSetting(common::Getenv("request_body_timeout"));
  // TLS is used only when both the certificate and key paths are set; a listener with just one of
  // them serves plain HTTP.
  const bool tls = !s.CertificateFilePath.empty() && !s.CertificatePrivKeyFilePath.empty();
  if (tls) {
    auto ctx = web::LoadServerTls({.certificateFile = s.CertificateFilePath,
                                   .keyFile = s.CertificatePrivKeyFilePath,
                                   .rsaKeyFile = s.UseRSAPrivateKeyFile,
                                   .passphrase = s.PrivateKeyPassphrase,
                                   .requireClientCertificate = s.CheckClientCertificate});
    if (!ctx) return {};  // logged
    opts.tls = std::move(*ctx);
  }
  opts.logged_uri = [](std::string_view uri) { return common::LoggedURI(uri, isSecret); };
  Listener l;
  l.port = s.Port;
  l.router = makeRouter(s);
  opts.handler = l.router->AsHandler();
  l.server = std::make_unique<web::Server>(std::move(opts));
  // A failed Start still returns the listener with its server set, so stopServers and Close treat
  // it like an open one.
  if (auto started = l.server->Start(); !started) {
    common::log::Error("Port closed: ", s.Port, ", msg: ", started.error());
    return l;
  }
  if (!tls) {
    common::log::Info("Opening additional port: ", s.Port);
  } else if (s.CheckClientCertificate) {
    common::log::Info("Opening additional secure port with check client certificate: ", s.Port);
  } else {
    common::log::Info("Opening additional secure port: ", s.Port);
  }
  return l;
}

// Takes the listeners out under the lock, so Close and Finish then see an empty list, and stops
// each one outside the lock.
void stopServers() {
  std::vector<Listener> running;
  {
    std::lock_guard lock(listenersMu);
    running.swap(listeners);
  }
  for (size_t i = 0; i < running.size(); ++i) {
    if (!running[i].server) continue;
    // serverSettings still holds the old list here, because restartServers replaces it only after
    // this returns.
    common::log::Info("Closing port: ", serverSettings[i].Port);
    // Bounded: a hung request must not hold the reload, and through it the core's reloader.
    running[i].server->Stop(std::chrono::milliseconds(stopBoundMs.load()));
    common::log::Debug("Port closed: ", serverSettings[i].Port);
    // The port is free now, but a handler still stuck in a call keeps its worker until that
    // call ends; the server is destroyed (waiting for it) away from the reload task.
    std::thread([l = std::move(running[i])]() mutable {
      l.server.reset();
      l.router.reset();
    }).detach();
  }
}

// Stops every listener and opens one per setting, even when only one port changed.
void restartServers(const std::vector<serverSetting>& next) {
  if (next.empty()) {
    stopServers();
    serverSettings.clear();
    return;
  }
  if (!serverSettings.empty()) {
    common::log::Info("Was found new settings, additional terminal payments ports will be reopened");
    stopServers();
  } else {
    common::log::Info("Opening additional terminal payments ports");
  }
  serverSettings = next;
  for (const auto& s : serverSettings) {
    {
      std::lock_guard lock(listenersMu);
      // After Close no port opens. The empty entry keeps the index pairing with serverSettings.
      if (closed) {
        listeners.emplace_back();  // one place per setting, as the log lines above count them
        continue;
      }
    }
    // Opened outside the lock, so a slow TLS load or bind does not block Close or Finish.
    Listener l = startServer(s);
    std::lock_guard lock(listenersMu);
    // A stop that came while it opened finds it here.
    if (closed && l.server) l.server->Close();
    listeners.push_back(std::move(l));
  }
}

std::atomic<bool> ready{false};
std::stop_source readyWake;  // ends the waits of the task before Ready

// Runs on the receiver thread and is the only writer of serverSettings, which is why that list is
// read without a lock.
void applyLists(std::stop_token stop, std::shared_ptr<core::ListQueue> queue) {
  // Until Ready every list is taken, so the reloader's hand-overs complete, and the newest kept.
  std::optional<core::PaymentSystemListPtr> pending;
  {
    // While this callback exists, a stop of the task also ends the ready wait, since Receive waits
    // on readyWake's token rather than on `stop`.
    std::stop_callback onStop(stop, [] { readyWake.request_stop(); });
    while (!ready) {
      auto list = queue->Receive(readyWake.get_token());
      // Receive returns empty once the wake token fires, whether through Ready or through the
      // task's stop.
      if (!list) break;
      pending = std::move(*list);
    }
  }
  if (stop.stop_requested()) return;
  // The newest list from before Ready is applied once; after that every list is applied in arrival
  // order.
  if (pending) setNewOSMPSettings(**pending);
  while (auto list = queue->Receive(stop)) setNewOSMPSettings(**list);
}

}  // namespace

// A system is served only when some Port entry is non-empty and differs from api_port, some
// OSMPFLAG is "1", and some Enabled is "yes". E.g. a system whose only Port equals api_port is
// dropped.
bool checkPS(const core::PaymentSystem& ps) {
  const std::string apiPort = common::Getenv("api_port");
  bool port = false, flag = false, enabled = false;
  eachValue(ps, "Port", [&](const std::string& v) { port = port || (!v.empty() && v != apiPort); });
  eachValue(ps, "OSMPFLAG", [&](const std::string& v) { flag = flag || v == "1"; });
  eachValue(ps, "Enabled", [&](const std::string& v) { enabled = enabled || v == "yes"; });
  return port && flag && enabled;
}

// Groups systems by their last Port value; the first system on a port sets its TLS fields. E.g.
// two systems on one port, one with a key path and one without, fail the whole list.
std::expected<std::vector<serverSetting>, std::string> prepareServerSettings(
    const std::vector<core::PaymentSystem>& systems) {
  std::vector<serverSetting> out;
  for (const auto& ps : systems) {
    serverSetting s{.Port = lastValue(ps, "Port"),
                    .CertificateFilePath = lastValue(ps, "Certificate file path"),
                    .CertificatePrivKeyFilePath = lastValue(ps, "Certificate private key file path"),
                    .CheckClientCertificate = anyIsOne(ps, "Check client certificate"),
                    .UseRSAPrivateKeyFile = anyIsOne(ps, "Use RSA private key file"),
                    .PrivateKeyPassphrase = lastValue(ps, "Private key passphrase"),
                    .PaymentSystems = {ps}};
    auto it = std::find_if(out.begin(), out.end(), [&](const serverSetting& e) { return e.Port == s.Port; });
    if (it == out.end()) {
      out.push_back(std::move(s));
      continue;
    }
    if (!sameCertificates(*it, s)) return std::unexpected("Settings has equal port and different certificate settings");
    it->PaymentSystems.push_back(ps);
  }
  return out;
}

// Ports are matched by value in any order, but the systems on each port are compared in order.
bool compareSettings(const std::vector<serverSetting>& a, const std::vector<serverSetting>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& x : a) {
    auto it = std::find_if(b.begin(), b.end(), [&](const serverSetting& y) { return y.Port == x.Port; });
    if (it == b.end() || !sameCertificates(x, *it) || x.PaymentSystems.size() != it->PaymentSystems.size())
      return false;
    for (size_t i = 0; i < x.PaymentSystems.size(); ++i)
      if (!sameSystem(x.PaymentSystems[i], it->PaymentSystems[i])) return false;
  }
  return true;
}

// On a grouping error the list is dropped and the running listeners stay exactly as they are.
void setNewOSMPSettings(const std::vector<core::PaymentSystem>& list) {
  std::vector<core::PaymentSystem> selected;
  for (const auto& ps : list)
    if (checkPS(ps)) selected.push_back(ps);
  auto next = prepareServerSettings(selected);
  if (!next) {
    common::log::Error(next.error());
    return;
  }
  // An unchanged list leaves every listener open.
  if (compareSettings(*next, serverSettings)) return;
  restartServers(*next);
}

// Begins stopping each open listener under the lock. A reload running at the same time sees
// `closed` and closes whatever it opens afterwards.
void Close() {
  std::lock_guard lock(listenersMu);
  closed = true;
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (!listeners[i].server) continue;
    common::log::Info("Stopping, closing port: ", listeners[i].port);
    listeners[i].server->BeginStop();
  }
}

// Waits for each listener's requests in flight, all up to one shared deadline, and only then
// closes them all.
void Finish(std::chrono::steady_clock::time_point until) {
  // Held throughout: a reload must not take a listener away while it is waited for.
  std::lock_guard lock(listenersMu);
  for (auto& l : listeners)
    if (l.server) l.server->WaitAnswered(until);
  for (auto& l : listeners)
    if (l.server) l.server->Close();
}

void Ready() {
  // Set before the wake, so the loop in applyLists does not wait again after it is woken.
  ready = true;
  readyWake.request_stop();
}

namespace internal {
// Takes effect at the next stopServers.
void SetStopBound(std::chrono::milliseconds bound) { stopBoundMs = bound.count(); }
}  // namespace internal

// A second Init replaces the receiver: assigning to a running jthread requests its stop and joins
// it first.
std::shared_ptr<core::ListQueue> Init() {
  auto queue = std::make_shared<core::ListQueue>();
  // Destroyed at exit: the stop request wakes a waiting Receive.
  static std::jthread receiver;
  // jthread passes its own stop token as applyLists' first argument, ahead of the queue.
  receiver = std::jthread(applyLists, queue);
  return queue;
}

}  // namespace osmp_server
