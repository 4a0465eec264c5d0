// The built binary run as a process: command line, configuration, log output, stop signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "common/json.h"
#include "support/db_fixture.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using support::ProcessOptions;

constexpr auto kTimeout = 10s;
const std::string kStartedPrefix = "Customer portal started: ";

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Index of the first line holding `needle`, or -1.
int LineOf(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The build texts as -v prints them.
struct BuildTexts {
  std::string version, hash, date;
};

BuildTexts ReadBuildTexts() {
  support::TempDir dir;
  ProcessOptions o;
  o.args = {"-v"};
  o.workDir = dir.path();
  auto r = support::RunProcess(support::PortalBinary(), o);
  std::smatch m;
  std::regex re("KELM5 Customer portal, version: (.*)\nBuild hash: (.*)\nBuild date: (.*)\n");
  if (!std::regex_match(r.out, m, re)) {
    ADD_FAILURE() << "-v printed: " << r.out;
    return {};
  }
  return {m[1], m[2], m[3]};
}

class PortalProcess : public ::testing::Test {
 protected:
  std::string binary_ = support::PortalBinary();
  support::TempDir dir_;
  std::string config_ = dir_ / "config.env";

  // The child gets the test database, so a start reaches the wait for a stop signal.
  ProcessOptions Options(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    o.workDir = dir_.path();
    if (auto* db = testsupport::TestDatabase::Get()) {
      const auto& c = db->Config();
      o.env["db_user"] = c.Username;
      o.env["db_pass"] = c.Password;
      o.env["db_name"] = c.Name;
      o.env["db_host"] = c.Host;
      o.env["db_port"] = c.Port;
    }
    // One load of the payment-system list, from a core that is not there.
    o.env["settings_reload_delay"] = "0";
    o.env["core_rest_api_host"] = "127.0.0.1";
    o.env["core_rest_api_port"] = "1";
    // A pool size that reads: without one the start is refused.
    o.env["notifications_workers_pool_size"] = "1";
    return o;
  }
};

TEST_F(PortalProcess, VersionPrintsTheBuildTextsWithoutConfigOrLog) {
  auto o = Options({"-v", "-c", dir_ / "missing.env"});
  o.env["log_file_path"] = dir_.path() + "/";
  auto r = support::RunProcess(binary_, o);
  EXPECT_EQ(0, r.status);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("KELM5 Customer portal, version: (.+)\nBuild hash: (.+)\n"
                                                    "Build date: (.+)\n")))
      << r.out;
  // the stamped texts, not the package's initial ones
  EXPECT_NE("Custom build", m[1]);
  EXPECT_NE("beef", m[2]);
  EXPECT_NE("01.01.01", m[3]);
  EXPECT_EQ("", r.err);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(PortalProcess, UnusableConfigFileStopsBeforeTheLog) {
  WriteFile(dir_ / "bad.env", "log_file_path=" + dir_.path() + "/\nthis line has no separator\n");
  std::filesystem::create_directory(dir_ / "adir");
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // the path as given
  };
  for (const Case& c : {Case{{"-c", dir_ / "missing.env"}, dir_ / "missing.env"},
                        Case{{"--c=" + (dir_ / "bad.env")}, dir_ / "bad.env"},
                        Case{{"-c", dir_ / "adir"}, dir_ / "adir"},
                        Case{{}, "./config.env"}}) {
    auto o = Options(c.args);
    o.env["log_file_path"] = dir_.path() + "/";
    auto r = support::RunProcess(binary_, o);
    EXPECT_EQ(1, r.status) << c.shown;
    // The fixed text, then why
    EXPECT_TRUE(r.out.starts_with("Error when open config file in path: " + c.shown + ", error: ")) << r.out;
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    // and on standard error, where a service manager shows it
    EXPECT_EQ(r.out, r.err) << c.shown;
    EXPECT_FALSE(Exists(dir_ / "customer_portal.log")) << c.shown;
  }
}

TEST_F(PortalProcess, UnparsableConfigLineIsNamedWithItsNumberAndReason) {
  WriteFile(config_, "# settings\nlog_file_path=console\nthis line is wrong\n");
  auto r = support::RunProcess(binary_, Options({"-c", config_}));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Error when open config file in path: " + config_ + ", error: line 3: neither \"=\" nor \":\" in the line\n",
            r.out);
}

TEST_F(PortalProcess, BadCommandLinePrintsUsageAndEndsWithTwo) {
  // A stray argument too: most likely the configuration file with the -c forgotten.
  WriteFile(config_, "log_file_path=console\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-x"}, {"-c"}, {"--unknown=1", "-v"}, {config_}, {"-c", config_, config_}}) {
    auto r = support::RunProcess(binary_, Options(args));
    EXPECT_EQ(2, r.status) << args[0];
    EXPECT_EQ("", r.out) << args[0];
    EXPECT_NE(r.err.find("path with name to config file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("prints current version"), std::string::npos) << r.err;
  }
}

TEST_F(PortalProcess, HelpPrintsUsageAndEndsWithZero) {
  auto r = support::RunProcess(binary_, Options({"-h"}));
  EXPECT_EQ(0, r.status);
  EXPECT_NE(r.out.find("path with name to config file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("prints current version"), std::string::npos) << r.out;
}

TEST_F(PortalProcess, UncreatableLogFileIsFatalOnStandardErrorWithTheSystemsReason) {
  WriteFile(dir_ / "afile", "");
  struct Case {
    std::string dir;  // the log_file_path value, a directory that cannot hold the file
    std::string reason;
  };
  for (const Case& c : {Case{dir_.path() + "/no/such/dir/", "No such file or directory"},
                        Case{dir_.path() + "/afile/", "Not a directory"}}) {
    WriteFile(config_, "log_file_path=" + c.dir + "\n");
    auto r = support::RunProcess(binary_, Options({"-c", config_}));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    auto lines = Lines(r.err);
    ASSERT_EQ(1u, lines.size()) << r.err;
    EXPECT_NE(lines[0].find("fatal"), std::string::npos) << r.err;
    EXPECT_TRUE(lines[0].ends_with("Error when create log file in path: " + c.dir + "customer_portal.log, error: " +
                                   c.reason))
        << r.err;
  }
}

// Starts the portal, waits for its start-up line in `output`, stops it with `sig`.
// Returns the exit status.
std::optional<int> StartAndStop(support::Process& p, const std::function<std::string()>& output, int sig) {
  bool started = support::WaitUntil(
      [&] { return output().find(kStartedPrefix) != std::string::npos; }, kTimeout);
  EXPECT_TRUE(started) << "stdout: " << p.Stdout() << "\nstderr: " << p.Stderr();
  if (!started) return std::nullopt;
  EXPECT_TRUE(p.Signal(sig));
  return p.Wait(kTimeout);
}

struct LogPathCase {
  std::string name;
  std::string value;  // "{dir}" stands for the test directory
  std::string file;   // relative to the test directory
};

void PrintTo(const LogPathCase& c, std::ostream* os) { *os << c.name; }

class LogFilePath : public PortalProcess, public ::testing::WithParamInterface<LogPathCase> {};

TEST_P(LogFilePath, NamesTheLogFile) {
  const auto& c = GetParam();
  std::filesystem::create_directory(dir_ / "logs");
  std::string value = std::regex_replace(c.value, std::regex("\\{dir\\}"), dir_.path());
  WriteFile(config_, "log_file_path=\"" + value + "\"\n");
  std::string file = dir_ / c.file;

  support::Process p(binary_, Options({"-c", config_}));
  auto status = StartAndStop(p, [&] { return support::ReadFile(file); }, SIGTERM);
  EXPECT_EQ(0, status);
  EXPECT_EQ("", p.Stdout());

  auto lines = Lines(support::ReadFile(file));
  ASSERT_GE(lines.size(), 4u) << support::ReadFile(file);
  EXPECT_EQ(0, LineOf(lines, "Logging started"));
  // Each line one JSON object with exactly "level", "msg" and "time", in this order.
  std::regex head(R"re(\{"level":"(debug|info|warning|error)","msg":.*)re");
  std::regex time(R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d.*)re");
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l, head)) << l;
    auto v = common::json::Parse(l);
    ASSERT_TRUE(v && v->is_object()) << l;
    const auto& o = v->get_object();
    EXPECT_EQ(3u, o.size()) << l;
    ASSERT_TRUE(o.contains("time") && o.at("time").is_string()) << l;
    EXPECT_TRUE(std::regex_match(std::string(o.at("time").get_string()), time)) << l;
    EXPECT_TRUE(l.find("\"time\":") > l.find("\"msg\":")) << l;
  }
  // nothing else appeared in the test directory
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename() != "config.env" && e.path().filename() != "logs") ++entries;
  }
  EXPECT_EQ(c.file.starts_with("logs/") ? 0u : 1u, entries);
}

INSTANTIATE_TEST_SUITE_P(Forms, LogFilePath,
                         ::testing::Values(LogPathCase{"DirectoryWithSlash", "{dir}/logs/", "logs/customer_portal.log"},
                                           LogPathCase{"Prefix", "{dir}/logs/app_", "logs/app_customer_portal.log"},
                                           LogPathCase{"PrefixNoDir", "{dir}/logs", "logscustomer_portal.log"},
                                           LogPathCase{"Empty", "", "customer_portal.log"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PortalProcess, ConsoleLogsTextLinesOnStandardOutput) {
  BuildTexts build = ReadBuildTexts();
  WriteFile(config_, "log_file_path=console\n");
  support::Process p(binary_, Options({"-c", config_}));
  auto status = StartAndStop(p, [&] { return p.Stdout(); }, SIGTERM);
  EXPECT_EQ(0, status);

  auto lines = Lines(p.Stdout());
  int logging = LineOf(lines, "info Logging started");
  int started = LineOf(lines, "info " + kStartedPrefix + build.version + " - " + build.hash + " - " + build.date);
  int quit = LineOf(lines, "info Got quit signal, stopping services");
  int stopped = LineOf(lines, "info All services stopped");
  EXPECT_EQ(0, logging) << p.Stdout();
  EXPECT_LT(logging, started) << p.Stdout();
  EXPECT_LT(started, quit) << p.Stdout();
  EXPECT_LT(quit, stopped) << p.Stdout();
  EXPECT_EQ(-1, LineOf(lines, "timed out")) << p.Stdout();
  EXPECT_FALSE(Exists(dir_ / "customer_portal.log"));
  EXPECT_FALSE(Exists(dir_ / "consolecustomer_portal.log"));
}

TEST_F(PortalProcess, UnreachableDatabaseEndsWithThreeBeforeServing) {
  WriteFile(config_, "log_file_path=console\n");
  auto o = Options({"-c", config_});
  o.env["db_host"] = "127.0.0.1";
  o.env["db_port"] = "1";  // nothing listens there
  o.env["db_pass"] = "s3cret-Pass";
  auto r = support::RunProcess(binary_, o);
  EXPECT_EQ(3, r.status);
  auto lines = Lines(r.out);
  int logging = LineOf(lines, "info Logging started");
  int failed = LineOf(lines, "error Error during connection to DB: Not possible to setup connection with database: ");
  EXPECT_EQ(0, logging) << r.out;
  EXPECT_GT(failed, logging) << r.out;
  EXPECT_EQ(-1, LineOf(lines, kStartedPrefix)) << r.out;
  EXPECT_EQ(std::string::npos, (r.out + r.err).find("s3cret-Pass"));
}

// A billing database without the columns that name each call to the core, or without the unique
// keys that keep two calls from sharing a name: nothing could be booked safely, so the portal does
// not start.
TEST_F(PortalProcess, PaymentOrdersWithoutTheCallNamesEndWithThreeBeforeServing) {
  auto* db = testsupport::TestDatabase::Get();
  ASSERT_NE(db, nullptr);
  struct Row {
    const char* name;
    const char* change;
    const char* restore;
    const char* line;
  };
  const Row rows[] = {
      {"a column missing", "ALTER TABLE payment_orders DROP KEY payment_orders_reversal_name, DROP COLUMN reversal_date",
       "ALTER TABLE payment_orders ADD COLUMN reversal_date BIGINT NULL DEFAULT NULL, ADD UNIQUE KEY "
       "payment_orders_reversal_name (personal_account_id, reversal_amount, reversal_method, reversal_date)",
       "error Error during connection to DB: payment_orders cannot hold what the core keeps of a call (apply "
       "scripts/payment_order_names.sql): "},
      {"the booking's key missing", "ALTER TABLE payment_orders DROP KEY payment_orders_booking_name",
       "ALTER TABLE payment_orders ADD UNIQUE KEY payment_orders_booking_name "
       "(personal_account_id, booking_amount, booking_method, booking_date)",
       "error Error during connection to DB: payment_orders has no unique key over personal_account_id, "
       "booking_amount, booking_method, booking_date, so two calls could share a name (apply "
       "scripts/payment_order_names.sql)"},
      {"the reversal's key not unique",
       "ALTER TABLE payment_orders DROP KEY payment_orders_reversal_name, ADD KEY payment_orders_reversal_name "
       "(personal_account_id, reversal_amount, reversal_method, reversal_date)",
       "ALTER TABLE payment_orders DROP KEY payment_orders_reversal_name, ADD UNIQUE KEY "
       "payment_orders_reversal_name (personal_account_id, reversal_amount, reversal_method, reversal_date)",
       "error Error during connection to DB: payment_orders has no unique key over personal_account_id, "
       "reversal_amount, reversal_method, reversal_date"},
      {"the booking's key short of its date",
       "ALTER TABLE payment_orders DROP KEY payment_orders_booking_name, ADD UNIQUE KEY "
       "payment_orders_booking_name (personal_account_id, booking_amount, booking_method)",
       "ALTER TABLE payment_orders DROP KEY payment_orders_booking_name, ADD UNIQUE KEY "
       "payment_orders_booking_name (personal_account_id, booking_amount, booking_method, booking_date)",
       "error Error during connection to DB: payment_orders has no unique key over personal_account_id, "
       "booking_amount, booking_method, booking_date"},
  };
  WriteFile(config_, "log_file_path=console\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    db->Exec(row.change);
    struct Restore {
      testsupport::TestDatabase* db;
      const char* sql;
      ~Restore() { db->Exec(sql); }
    } restore{db, row.restore};
    auto r = support::RunProcess(binary_, Options({"-c", config_}));
    EXPECT_EQ(3, r.status);
    auto lines = Lines(r.out);
    EXPECT_GE(LineOf(lines, row.line), 0) << r.out;
    EXPECT_EQ(-1, LineOf(lines, kStartedPrefix)) << r.out;
  }
}

TEST_F(PortalProcess, UnsetReloadDelayEndsWithOne) {
  WriteFile(config_, "log_file_path=console\n");
  auto o = Options({"-c", config_});
  o.env.erase("settings_reload_delay");
  auto r = support::RunProcess(binary_, o);
  EXPECT_EQ(1, r.status);
  EXPECT_GE(LineOf(Lines(r.out), "error Error in settings reloader: "), 0) << r.out;
}

TEST_F(PortalProcess, ApiServesOnItsAddressUntilStopped) {
  WriteFile(config_, "log_file_path=console\n");
  auto o = Options({"-c", config_});
  o.env["api_ip"] = "127.0.0.1";
  o.env["api_port"] = "";  // a free port, which the readiness line names
  support::Process p(binary_, o);
  std::smatch m;
  std::string out;
  const std::regex listening("info Customer API listening on 127\\.0\\.0\\.1:([0-9]+)\n");
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        out = p.Stdout();
        return std::regex_search(out, m, listening);
      },
      kTimeout))
      << p.Stdout();
  const int port = std::stoi(m[1].str());
  EXPECT_GT(port, 0);
  const int fd = support::ConnectLoopback(static_cast<uint16_t>(port), 10);
  EXPECT_GE(fd, 0) << "nothing listens on the port the readiness line names";
  if (fd >= 0) ::close(fd);
  auto status = StartAndStop(p, [&] { return p.Stdout(); }, SIGTERM);
  EXPECT_EQ(0, status);
  auto lines = Lines(p.Stdout());
  int stopping = LineOf(lines, "info Stopping HTTP server");
  EXPECT_GT(stopping, LineOf(lines, "Got quit signal, stopping services")) << p.Stdout();
  EXPECT_GT(LineOf(lines, "All services stopped"), stopping) << p.Stdout();
}

TEST_F(PortalProcess, EachStopSignalEndsWithZeroAfterTheDrain) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    WriteFile(config_, "log_file_path=console\n");
    support::Process p(binary_, Options({"-c", config_}));
    auto status = StartAndStop(p, [&] { return p.Stdout(); }, sig);
    EXPECT_EQ(0, status) << strsignal(sig);
    auto lines = Lines(p.Stdout());
    int quit = LineOf(lines, "Got quit signal, stopping services");
    EXPECT_GE(quit, 0) << p.Stdout();
    EXPECT_GT(LineOf(lines, "All services stopped"), quit) << p.Stdout();
  }
}

TEST_F(PortalProcess, EnvironmentWinsOverTheConfigFile) {
  WriteFile(config_, "log_file_path=" + dir_.path() + "/file_\n");
  auto o = Options({"-c", config_});
  o.env["log_file_path"] = dir_.path() + "/env_";
  support::Process p(binary_, o);
  auto status = StartAndStop(p, [&] { return support::ReadFile(dir_ / "env_customer_portal.log"); }, SIGTERM);
  EXPECT_EQ(0, status);
  EXPECT_FALSE(Exists(dir_ / "file_customer_portal.log"));
}

TEST_F(PortalProcess, ExistingLogFileIsAppendedTo) {
  std::string file = dir_ / "customer_portal.log";
  const std::string earlier = "{\"level\":\"info\",\"msg\":\"earlier run\",\"time\":\"x\"}\n";
  WriteFile(file, earlier);
  WriteFile(config_, "log_file_path=\n");
  for (int run = 0; run < 2; ++run) {
    support::Process p(binary_, Options({"-c", config_}));
    // the second run waits for its own start-up line, the second in the file
    auto output = [&] {
      std::string s = support::ReadFile(file);
      size_t first = s.find(kStartedPrefix);
      return run == 0 || first == std::string::npos ? s : s.substr(first + 1);
    };
    EXPECT_EQ(0, StartAndStop(p, output, SIGTERM));
  }
  std::string log = support::ReadFile(file);
  EXPECT_TRUE(log.starts_with(earlier)) << log;
  auto lines = Lines(log);
  EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("\"msg\":\"Logging started\"") != std::string::npos;
            })) << log;
}

TEST_F(PortalProcess, NewLogFileHasMode0644) {
  WriteFile(config_, "log_file_path=\n");
  auto o = Options({"-c", config_});
  o.umask = 0;  // the mode must come from the portal itself
  support::Process p(binary_, o);
  EXPECT_EQ(0, StartAndStop(p, [&] { return support::ReadFile(dir_ / "customer_portal.log"); }, SIGTERM));
  struct stat st {};
  ASSERT_EQ(0, ::stat((dir_ / "customer_portal.log").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// A port outside 1-65535 must not be wrapped to another one or replaced by a random one. With
// file logging the fatal line reaches standard error too, where a service manager shows it.
TEST_F(PortalProcess, ApiPortOutsideTheRangeIsAStartUpError) {
  WriteFile(config_, "log_file_path=" + dir_.path() + "/\n");
  for (const char* port : {"70000", "65536", "-1", "abc", "0", "80 "}) {
    SCOPED_TRACE(port);
    auto o = Options({"-c", config_});
    o.env["api_ip"] = "127.0.0.1";
    o.env["api_port"] = port;
    auto r = support::RunProcess(binary_, o);
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(r.err.find("fatal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("api_port"), std::string::npos) << r.err;
    const std::string log = support::ReadFile(dir_ / "customer_portal.log");
    EXPECT_NE(log.find("api_port is not a port number in 1-65535"), std::string::npos) << log;
    std::filesystem::remove(dir_ / "customer_portal.log");
  }
}

TEST_F(PortalProcess, StartUpFailuresReachStandardErrorWithFileLogging) {
  WriteFile(config_, "log_file_path=" + dir_.path() + "/\n");
  auto o = Options({"-c", config_});
  o.env["db_host"] = "127.0.0.1";
  o.env["db_port"] = "1";
  auto r = support::RunProcess(binary_, o);
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(r.err.find("error Error during connection to DB: "), std::string::npos) << r.err;
}

TEST_F(PortalProcess, UnusableNumericSettingsNameTheirKey) {
  WriteFile(config_, "log_file_path=console\n");
  struct Case {
    std::map<std::string, std::string> env;
    int status;
    std::string line;  // a line holding this and the key
    std::vector<std::string> unset = {};  // keys taken out of the environment
  };
  const std::vector<Case> cases = {
      {{{"settings_reload_delay", "abc"}}, 1,
       "error Error in settings reloader: strconv.Atoi: parsing \"abc\": invalid syntax (key settings_reload_delay)"},
      {{{"db_port", "abc"}}, 3, "error Error during connection to DB: "},
      // the pending-order checker would stay off while the recurrent charges ran
      {{{"payment_orders_checker_delay", "5"}}, 1, "fatal Error in configuration: payment_orders_checker_created_max "},
      {{{"payment_orders_checker_delay", "5"}, {"payment_orders_checker_created_max", "abc"}}, 1,
       "fatal Error in configuration: payment_orders_checker_created_max "},
      {{{"db_read_timeout", "0"}}, 1, "fatal Error in configuration: db_read_timeout "},
      // with the core's port unreadable every payment system would read as disabled
      {{{"core_rest_api_port", "abc"}}, 1, "fatal Error in configuration: core_rest_api_port "},
      {{{"core_rest_api_port", "70000"}}, 1, "fatal Error in configuration: core_rest_api_port "},
      // without a port the core's calls, its token and the bookings would go to port 80 of its
      // host; without a host every payment system would read as disabled
      {{{"core_rest_api_port", ""}}, 1, "fatal Error in configuration: core_rest_api_port is not set"},
      {{}, 1, "fatal Error in configuration: core_rest_api_port is not set", {"core_rest_api_port"}},
      {{{"core_rest_api_host", ""}}, 1, "fatal Error in configuration: core_rest_api_host is not set"},
      {{}, 1, "fatal Error in configuration: core_rest_api_host is not set", {"core_rest_api_host"}},
      // without a pool size the notification loop would send nothing, every pass, while the
      // process served
      {{{"notifications_workers_pool_size", "abc"}}, 1,
       "fatal Error in configuration: notifications_workers_pool_size must be a whole number of workers (1-256): "
       "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {{}, 1,
       "fatal Error in configuration: notifications_workers_pool_size must be a whole number of workers (1-256): "
       "strconv.Atoi: parsing \"\": invalid syntax",
       {"notifications_workers_pool_size"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = Options({"-c", config_});
    o.env.erase("payment_orders_checker_created_max");
    for (const auto& [k, v] : c.env) o.env[k] = v;
    for (const auto& k : c.unset) o.env.erase(k);
    auto r = support::RunProcess(binary_, o);
    EXPECT_EQ(c.status, r.status) << r.out;
    const auto lines = Lines(r.out);
    const int at = LineOf(lines, c.line);
    ASSERT_GE(at, 0) << r.out;
    const std::string key = !c.unset.empty() ? c.unset.front()
                            : c.env.begin()->first == "payment_orders_checker_delay"
                                ? "payment_orders_checker_created_max"
                                : c.env.begin()->first;
    EXPECT_NE(lines[at].find(key), std::string::npos) << lines[at];
    EXPECT_EQ(-1, LineOf(lines, "Payment orders checker started")) << r.out;
  }
}

// A second instance beside a running one (here the port is held by the test) must stop on the
// taken address before it writes anything: not the template tables, not the module row, not a
// line into the running instance's log file. Why it stopped goes to standard error.
TEST_F(PortalProcess, SecondInstanceOnATakenPortStopsBeforeAnyWrite) {
  auto* tdb = testsupport::TestDatabase::Get();
  ASSERT_NE(tdb, nullptr);
  uint16_t port = 0;
  const int held = support::BindLoopback(port);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, ::listen(held, 16));
  tdb->Truncate({"payment_systems_template", "payment_systems_data_template", "modules_data"});
  tdb->Exec("INSERT INTO payment_systems_template (id, name) VALUES (1, 'Billing own')");
  tdb->Exec("INSERT INTO payment_systems_data_template (id, name, value, payment_system_id, description) VALUES "
            "(1, 'Enabled', 'yes', 1, '')");
  tdb->Exec("INSERT INTO modules_data (name, url) VALUES ('customer_portal', 'https://running.example/api/')");
  const std::string tables = "SELECT (SELECT GROUP_CONCAT(id, name) FROM payment_systems_template), "
                             "(SELECT GROUP_CONCAT(id, name, value) FROM payment_systems_data_template), "
                             "(SELECT GROUP_CONCAT(name, url) FROM modules_data)";
  const auto before = tdb->Query(tables);
  // a template file and an API address that a start would write
  WriteFile(dir_ / "payment_systems.json", R"json([{"name": "QIWI", "data": [{"name": "Enabled", "value": "yes",
      "description": ""}]}, {"name": "Payme", "data": []}])json");
  const std::string file = dir_ / "customer_portal.log";
  const std::string earlier = "{\"level\":\"info\",\"msg\":\"the running instance's line\",\"time\":\"x\"}\n";
  WriteFile(file, earlier);
  WriteFile(config_, "log_file_path=" + dir_.path() + "/\nverificator_file_path=" + dir_.path() +
                         "/\nweb_customer_portal_api_url=https://second.example/api\n");
  auto o = Options({"-c", config_});
  o.env["api_ip"] = "127.0.0.1";
  o.env["api_port"] = std::to_string(port);
  o.env["payment_orders_checker_delay"] = "1";
  o.env["payment_orders_checker_created_max"] = "1";
  auto r = support::RunProcess(binary_, o);
  ::close(held);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(r.err.find("Error during starting http server: listen tcp 127.0.0.1:" + std::to_string(port) +
                       ": Address already in use"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("fatal Customer API server is not available, stopping"), std::string::npos) << r.err;
  EXPECT_EQ(before, tdb->Query(tables));
  EXPECT_EQ(earlier, support::ReadFile(file));
}

// Log rotation sends SIGHUP: the process goes on, writing to a new file under the old name.
TEST_F(PortalProcess, HangUpReopensTheLogFile) {
  const std::string file = dir_ / "customer_portal.log";
  WriteFile(config_, "log_file_path=" + dir_.path() + "/\n");
  support::Process p(binary_, Options({"-c", config_}));
  ASSERT_TRUE(support::WaitUntil([&] { return support::ReadFile(file).find(kStartedPrefix) != std::string::npos; },
                                 kTimeout));
  std::filesystem::rename(file, file + ".1");
  ASSERT_TRUE(p.Signal(SIGHUP));
  EXPECT_TRUE(support::WaitUntil(
      [&] { return support::ReadFile(file).find("Got SIGHUP, log file reopened") != std::string::npos; }, kTimeout))
      << support::ReadFile(file + ".1");
  EXPECT_FALSE(p.Wait(200ms).has_value()) << "SIGHUP ended the process";
  // a second rotation works the same
  std::filesystem::rename(file, file + ".2");
  ASSERT_TRUE(p.Signal(SIGHUP));
  EXPECT_TRUE(support::WaitUntil(
      [&] { return support::ReadFile(file).find("Got SIGHUP, log file reopened") != std::string::npos; }, kTimeout));
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(0, p.Wait(kTimeout));
  EXPECT_NE(support::ReadFile(file).find("All services stopped"), std::string::npos);
  EXPECT_EQ(support::ReadFile(file + ".1").find("Got quit signal"), std::string::npos);
}

// Log rotation may send SIGHUP while the service is still starting (a restart, a slow start):
// it waits for the signal thread, never ends the process by its default action. The delays
// count from the loader's first library initialiser, which its debug output names (the
// executable's pre-initialisers run just before it): the loading itself, which takes far longer
// in a checked build on a loaded machine than the few milliseconds of a release build, is not
// the program's to shorten.
TEST_F(PortalProcess, HangUpRightAfterTheStartNeverEndsTheProcess) {
  const std::string file = dir_ / "customer_portal.log";
  WriteFile(config_, "log_file_path=" + dir_.path() + "/\n");
  for (const auto delay : {2ms, 10ms, 15ms, 20ms, 25ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    std::filesystem::remove(file);
    auto o = Options({"-c", config_});
    o.env["LD_DEBUG"] = "libs";
    support::Process p(binary_, o);
    ASSERT_TRUE(support::WaitUntil([&] { return p.Stderr().find("calling init:") != std::string::npos; }, kTimeout))
        << p.Stderr();
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(p.Signal(SIGHUP));
    const bool started = support::WaitUntil(
        [&] { return support::ReadFile(file).find(kStartedPrefix) != std::string::npos || p.Wait(0ms); }, kTimeout);
    ASSERT_FALSE(p.Wait(0ms).has_value()) << "ended: " << *p.Wait(0ms);
    ASSERT_TRUE(started) << support::ReadFile(file);
    // the signal thread took it once it ran
    EXPECT_TRUE(support::WaitUntil(
        [&] { return support::ReadFile(file).find("Got SIGHUP, log file reopened") != std::string::npos; }, kTimeout))
        << support::ReadFile(file);
    ASSERT_TRUE(p.Signal(SIGTERM));
    EXPECT_EQ(0, p.Wait(kTimeout));
  }
}

// The build stamps its own commit and day; the defaults of the build files name neither.
TEST_F(PortalProcess, VersionNamesTheCommitAndTheBuildDay) {
  BuildTexts build = ReadBuildTexts();
  EXPECT_TRUE(std::regex_match(build.date, std::regex(R"(\d{4}-\d\d-\d\d)"))) << build.date;
  EXPECT_NE("2026-03-12", build.date);
  EXPECT_TRUE(std::regex_match(build.hash, std::regex("[0-9a-f]{8}"))) << build.hash;
  // The source tree is the one of the test schema; with git at hand the hash is one of its commits.
  const char* schema = std::getenv("PORTAL_TEST_SCHEMA");
  if (!schema || !Exists("/usr/bin/git")) GTEST_SKIP() << "no source tree or git";
  const std::string root = std::filesystem::path(schema).parent_path().parent_path().parent_path();
  ProcessOptions o;
  o.args = {"-C", root, "cat-file", "-e", build.hash + "^{commit}"};
  o.inheritEnv = true;
  auto r = support::RunProcess("/usr/bin/git", o);
  if (r.status != 0 && r.err.find("dubious ownership") != std::string::npos) GTEST_SKIP() << r.err;
  EXPECT_EQ(0, r.status) << build.hash << " is not a commit of " << root << ": " << r.err;
}

}  // namespace
