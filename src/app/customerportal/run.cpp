#include "app/customerportal/run.h"

#include "api/api.h"
#include "api/oauth.h"
#include "api/websocket/chat.h"
#include "caches/captive/captive.h"
#include "caches/reports/reports.h"
#include "core/core.h"
#include "db/mysqldb/mysqldb.h"
#include "notifications/notifications.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/payment_service.h"
#include "payments/payments.h"
#include "payments/terminals/common.h"
#include "payments/terminals/listeners/osmp_server.h"
#include "sms/init.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "app/customerportal/cmdline.h"
#include "app/customerportal/dotenv.h"
#include "common/common.h"
#include "common/drain.h"
#include "common/log.h"

namespace customerportal {

std::string BuildVersion = "Custom build";
std::string BuildHash = "beef";
std::string BuildDate = "01.01.01";


// Command line, then the configuration file into the environment. Ends the process for -v,
// -h, a bad command line and an unusable file; runs before any thread exists.
void readConfig(int argc, char** argv) {
  std::string_view program = argc > 0 ? argv[0] : "customer_portal";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  CommandLine cl = ParseCommandLine(args);
  switch (cl.action) {
    case CommandLine::Action::Error:
      fmt::print(stderr, "{}\n{}", cl.error, Usage(program));
      std::exit(2);
    case CommandLine::Action::Help:
      fmt::print(stdout, "{}", Usage(program));
      std::exit(0);
    case CommandLine::Action::Version:
      fmt::print(stdout, "KELM5 Customer portal, version: {}\nBuild hash: {}\nBuild date: {}\n", BuildVersion,
                 BuildHash, BuildDate);
      std::exit(0);
    case CommandLine::Action::Run:
      break;
  }

  // Only the real environment may hold the sign-in key, never the configuration file.
  api::SetSessionSecret(common::Getenv("SESSION_SECRET"));
  if (!LoadDotenv(cl.configPath)) {
    fmt::print(stdout, "Error when open config file in path: {}\n", cl.configPath);
    std::exit(1);
  }
}

void initLogging() {
  std::string path = common::Getenv("log_file_path");
  if (path == "console") {
    common::log::InitConsole();
  } else {
    // No separator on purpose: the value is a directory ending in "/" or a file-name prefix.
    std::string file = path + "customer_portal.log";
    if (!common::log::InitFile(file)) {
      common::log::WriteStderr(common::log::Level::Fatal, "Error when create log file in path: " + file);
      std::exit(1);
    }
  }
  common::log::Info("Logging started");
}

void stopServices(std::stop_source& ctx, common::WaitGroup& wg, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ctx.request_stop();
  const bool stopped = wg.WaitFor(timeout);
  // Bookings in flight (a checker's, a terminal's) finish and store their outcome within the
  // same bound; no new one starts.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool drained = common::bookingDrain().Close(std::max(left, std::chrono::milliseconds(0)));
  if (!drained) common::log::Error("Bookings still in flight at stop; their orders keep their booking marks");
  if (stopped && drained) {
    common::log::Info("All services stopped");
  } else {
    common::log::Info("Shutdown timed out... force stop");
  }
}

void Run(const std::string& buildVersion, const std::string& buildHash, const std::string& buildDate,
         int argc, char** argv) {
  BuildVersion = buildVersion;
  BuildHash = buildHash;
  BuildDate = buildDate;

  readConfig(argc, argv);
  initLogging();

  // The stop signals are taken only by sigwait below. Blocked before the first thread starts,
  // so that every thread inherits the mask and none of them ends the process by default.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGQUIT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::stop_source ctxMain;
  common::WaitGroup wgGroupMain;

  // Terminal gateway: extra listeners; hands back the queue for new payment-system lists.
  auto osmpServerSettingsReloadChan = osmp_server::Init();
  // Core client: reload of the payment-system list, fanned out to that queue.
  core::Init({osmpServerSettingsReloadChan});
  // Database from the db_* keys: connects, rewrites the template tables and registers the
  // API address.
  mysqldb::DBConfig dbConfig{
      .Username = common::Getenv("db_user"),
      .Password = common::Getenv("db_pass"),
      .Name = common::Getenv("db_name"),
      .Host = common::Getenv("db_host"),
      .Port = common::Getenv("db_port"),
      .Collation = common::Getenv("db_collation"),
      .Charset = common::Getenv("db_charset"),
  };
  auto opened = mysqldb::Init(dbConfig);
  if (!opened) {
    common::log::Error("Error during connection to DB: ", opened.error());
    common::log::Flush();
    std::_Exit(3);
  }
  std::shared_ptr<db::IDB> dbService = *opened;
  // Chat hub over the chat view of the database.
  websocket::Init(std::static_pointer_cast<db::IDBChat>(dbService));
  // Captive cache, filled with the hotspot logins.
  captive::Init(dbService);
  captive::FillCacheUsers();
  // Report cache and, when enabled, its filler; the filler ends with ctxMain.
  reports_cache::Init(dbService, ctxMain.get_token());
  // The database into the holders of the terminal protocols and the acquirers (with their
  // callbacks).
  osmp::Init(dbService);
  paymentsystems::Init(dbService);
  // Payments: registries and order checkers.
  payments::Init(dbService);
  // Every holder of the terminal handlers is set: the extra listeners may open.
  osmp_server::Ready();
  // SMS gateway chosen by sms_service.
  std::shared_ptr<sms::ISmsService> smsService = sms::InitSmsService(common::Getenv("sms_service"));
  // API server settings from api_ip and api_port; payment service over the payments view.
  api::HttpServerSettings hss{.Host = common::Getenv("api_ip"), .Port = common::Getenv("api_port")};
  std::shared_ptr<payments::IPaymentService> ps = std::make_shared<payments::PaymentService>(dbService);
  // Customer API server task, counted in wgGroupMain before it starts (a stop signal right
  // after start-up still waits for it), closes when ctxMain stops. Detached: after a timed-out
  // drain the process ends without waiting for it.
  wgGroupMain.Add(1);
  std::thread([stop = ctxMain.get_token(), &wgGroupMain, smsService, dbService, ps, hss] {
    api::Init(stop, wgGroupMain, smsService, dbService, ps, hss);
  }).detach();
  // Notification loop task, counted in wgGroupMain, ends when ctxMain stops.
  static notifications::NotificationService notificationService;
  notificationService.Init(dbService, smsService, ctxMain.get_token(), &wgGroupMain);
  wgGroupMain.Add(1);
  std::thread([] { notificationService.Loop(); }).detach();

  common::log::Info("Customer portal started: ", BuildVersion, " - ", BuildHash, " - ", BuildDate);

  // Only the first signal matters; later ones stay blocked and pending.
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  common::log::Info("Got quit signal, stopping services");
  stopServices(ctxMain, wgGroupMain, kShutdownTimeout);
}

}  // namespace customerportal
