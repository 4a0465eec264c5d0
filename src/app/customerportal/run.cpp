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
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/customerportal/cmdline.h"
#include "common/leak_check.h"
#include "app/customerportal/dotenv.h"
#include "common/common.h"
#include "common/drain.h"
#include "common/log.h"
#include "common/numbers.h"

namespace customerportal {

std::string BuildVersion = "Custom build";
std::string BuildHash = "beef";
std::string BuildDate = "01.01.01";

namespace {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandledSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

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
  if (auto loaded = LoadDotenv(cl.configPath); !loaded) {
    // Standard error too, where a service manager shows why the start failed.
    const std::string line =
        fmt::format("Error when open config file in path: {}, error: {}\n", cl.configPath, loaded.error());
    fmt::print(stdout, "{}", line);
    std::fflush(stdout);
    fmt::print(stderr, "{}", line);
    std::exit(1);
  }
}

// Opens the log output and writes nothing yet: a start refused at the API's address must leave
// the log of the instance that holds it as it was. "Logging started" follows the bind.
void initLogging() {
  std::string path = common::Getenv("log_file_path");
  if (path == "console") {
    common::log::InitConsole();
  } else {
    // No separator on purpose: the value is a directory ending in "/" or a file-name prefix.
    std::string file = path + "customer_portal.log";
    if (!common::log::InitFile(file)) {
      const int err = errno;
      common::log::WriteStderr(common::log::Level::Fatal,
                               "Error when create log file in path: " + file + ", error: " + std::strerror(err));
      std::exit(1);
    }
  }
}

namespace {

// Closes the booking drain within `timeout`; the money calls it cut (bookings, reversals,
// charges) are named, each with its outcome, which nobody will learn now.
bool drainBookings(std::chrono::milliseconds timeout) {
  if (common::bookingDrain().Close(timeout)) return true;
  common::log::Error("Bookings still in flight at stop; their orders keep their booking marks");
  for (const core::BookingInFlight& b : core::BookingsInFlight()) core::CutByStopLine(b).LogError();
  return false;
}

}  // namespace

void stopServices(std::stop_source& ctx, common::WaitGroup& wg, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Every wait of the stop ends by then, the writes of bookings' outcomes a little before, so
  // that their answers still go out.
  common::stopDeadline().Set(deadline);
  // Before anything is waited for: no booking starts from here on, and no partner request comes
  // in on an extra listener (the customer API's closes with the stop below).
  common::bookingDrain().Close(std::chrono::milliseconds(0));
  osmp_server::Close();
  ctx.request_stop();
  // Bookings already sent (a checker's, a terminal's) finish and store their outcome within the
  // bound; the other tasks get what is left of it.
  const bool drained = drainBookings(timeout);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool stopped = wg.WaitFor(std::max(left, std::chrono::milliseconds(0)));
  // The extra listeners' running requests had the same time to answer as the customer API's.
  osmp_server::Finish(deadline - common::kCloseMargin);
  if (stopped && drained) {
    common::log::Info("All services stopped");
  } else {
    common::log::Info("Shutdown timed out... force stop");
  }
}

namespace {

// Between the start-up and the signal thread: whether start-up is over, and the stop signal.
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // start-up is over; the main thread waits for the stop
  bool stop = false;
};

// Takes every handled signal for the life of the process. SIGHUP reopens the log file. A stop
// signal during start-up (a step may be waiting on a silent database) ends the process here,
// after the bookings already in flight; afterwards it wakes the main thread for the drain.
void SignalLoop(StopState& state, std::stop_source ctx) {
  const sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (common::log::Reopen()) {
        common::log::Info("Got SIGHUP, log file reopened");
      } else {
        common::log::Error("Got SIGHUP, log file not reopened: ", std::strerror(errno));
      }
      continue;
    }
    std::unique_lock lock(state.mu);
    if (state.stop) continue;  // only the first stop signal counts
    state.stop = true;
    if (state.running) {
      state.cv.notify_all();
      continue;
    }
    lock.unlock();
    common::log::Info("Got quit signal, stopping services");
    const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
    common::stopDeadline().Set(deadline);
    common::bookingDrain().Close(std::chrono::milliseconds(0));
    osmp_server::Close();
    ctx.request_stop();
    drainBookings(kShutdownTimeout);
    osmp_server::Finish(deadline - common::kCloseMargin);
    common::log::Info("Stopped during start-up");
    common::log::Flush();
    std::fflush(nullptr);
    common::CheckLeaksBeforeExit();
    std::_Exit(0);
  }
}

// A start-up setting that is unusable ends the start with status 1 and a line naming its key.
[[noreturn]] void BadSetting(const std::string& text) { common::FatalExit(1, "Error in configuration: " + text); }

// A port key that is set must hold a port number, or the process would run with a wrong port;
// an empty api_port lets the system pick a free one.
void CheckPortSetting(const char* key) {
  const std::string port = common::Getenv(key);
  if (port.empty()) return;
  if (!common::IsPortNumber(port))
    BadSetting(std::string(key) + " is not a port number in 1-65535: \"" + port + "\"");
}

// The core's address has no default: without its port every core call, the bookings and the
// core's token included, would go to port 80 of the core's host (often this host's proxy), and
// without its host every payment system would read as disabled.
void CheckCoreAddress() {
  for (const char* key : {"core_rest_api_host", "core_rest_api_port"})
    if (common::Getenv(key).empty())
      BadSetting(std::string(key) + " is not set: the billing core's address is required");
  CheckPortSetting("core_rest_api_port");
}

// Takes the customer API's address before anything is written: a second instance started
// beside the service (same configuration) stops here with status 1, its tables, checkers and
// the service's log untouched. Its reason goes to standard error only, for the same reason.
void BindApi(const api::HttpServerSettings& hss) {
  auto bound = api::Bind(hss);
  if (bound) return;
  common::log::WriteStderr(common::log::Level::Error, "Error during starting http server: " + bound.error());
  common::log::WriteStderr(common::log::Level::Fatal, "Customer API server is not available, stopping");
  std::fflush(nullptr);
  common::CheckLeaksBeforeExit();
  std::_Exit(1);
}

// The pending-order checker needs its age window; without one it would stay off while the
// recurrent-charge checker ran, so the pair is refused as a whole.
void CheckCheckerSettings() {
  auto delay = common::ParseInt64(common::Getenv("payment_orders_checker_delay"));
  if (!delay || *delay <= 0) return;  // off, or refused by the payments module with its own line
  const std::string createdMax = common::Getenv("payment_orders_checker_created_max");
  if (auto v = common::ParseInt64(createdMax); !v)
    BadSetting("payment_orders_checker_created_max must be a whole number of hours when "
               "payment_orders_checker_delay is set: " + common::GoSyntaxText("Atoi", createdMax, v.error()));
}

// The notification loop reads its pool size at every pass and, without a number, sends nothing
// at all while the process looks healthy: a key that is missing or unreadable stops the start.
void CheckNotificationSettings() {
  if (auto size = notifications::PoolSize(); !size)
    BadSetting("notifications_workers_pool_size must be a whole number of workers (1-" +
               std::to_string(notifications::kMaxPoolSize) + "): " + size.error());
}

}  // namespace

void Run(const std::string& buildVersion, const std::string& buildHash, const std::string& buildDate,
         int argc, char** argv) {
  BuildVersion = buildVersion;
  BuildHash = buildHash;
  BuildDate = buildDate;

  // Blocked before the first thread starts (the executable's loader hook did it already), so
  // that every thread inherits the mask: the signals are taken only by the signal thread, and
  // none ends the process by its default action.
  const sigset_t handled = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  readConfig(argc, argv);
  initLogging();
  CheckPortSetting("api_port");
  // API server settings from api_ip and api_port.
  const api::HttpServerSettings hss{.Host = common::Getenv("api_ip"), .Port = common::Getenv("api_port")};
  BindApi(hss);
  common::log::Info("Logging started");

  std::stop_source ctxMain;
  common::WaitGroup wgGroupMain;
  static StopState stopState;  // outlives the detached signal thread
  std::thread([ctxMain] { SignalLoop(stopState, ctxMain); }).detach();

  auto timeouts = mysqldb::SessionTimeoutsFromEnv();
  if (!timeouts) BadSetting(timeouts.error());
  mysqldb::SetSessionTimeouts(*timeouts);
  CheckCoreAddress();
  CheckCheckerSettings();
  CheckNotificationSettings();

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
    common::CheckLeaksBeforeExit();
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
  // Payment service over the payments view.
  std::shared_ptr<payments::IPaymentService> ps = std::make_shared<payments::PaymentService>(dbService);
  // Customer API server task, counted in wgGroupMain before it starts (a stop signal right
  // after start-up still waits for it), serves on the address bound above once every holder
  // is set, closes when ctxMain stops. Detached: after a timed-out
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

  // Only the first stop signal matters; later ones change nothing.
  {
    std::unique_lock lock(stopState.mu);
    if (stopState.stop) {
      // Came during start-up: the signal thread is ending the process.
      stopState.cv.wait(lock, [] { return false; });
    }
    stopState.running = true;
    // Written once a stop signal takes the full drain, so a stop sent on seeing it is never
    // taken for one during start-up. Not the readiness line: the API listener logs its
    // address once it is bound.
    common::log::Info("Customer portal started: ", BuildVersion, " - ", BuildHash, " - ", BuildDate);
    stopState.cv.wait(lock, [] { return stopState.stop; });
  }
  common::log::Info("Got quit signal, stopping services");
  stopServices(ctxMain, wgGroupMain, kShutdownTimeout);
}

}  // namespace customerportal
