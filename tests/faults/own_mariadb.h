#pragma once
// A MariaDB server of one test's own (data directory, socket and loopback port), which the test
// may stop and start again without touching the server the other test binaries share.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "faults/portal_run.h"
#include "support/process.h"

namespace faults {

class OwnMariaDB {
 public:
  OwnMariaDB() : port_(FreePort()) {
    support::ProcessOptions o;
    // The bootstrap server's own log kept beside the data directory, and read into the failure
    // here: the folder goes when the test ends. Its temporary tables are its own too: two
    // installs at once in one /tmp take each other's.
    std::error_code ec;
    std::filesystem::create_directories(dir_ / "tmp", ec);
    o.args = {"--no-defaults", "--datadir=" + dir_ / "data", "--log-error=" + dir_ / "install.err",
              "--tmpdir=" + dir_ / "tmp", "--auth-root-authentication-method=normal", "--skip-test-db"};
    if (::getuid() == 0) o.args.insert(o.args.begin() + 1, "--user=root");
    o.inheritEnv = true;
    auto r = support::RunProcess("/usr/bin/mariadb-install-db", o, std::chrono::minutes(3));
    installed_ = r.status == 0;
    EXPECT_TRUE(installed_) << "mariadb-install-db ended with "
                            << (r.status ? std::to_string(*r.status) : std::string("its time-out")) << "\n"
                            << r.out << r.err << "\n" << dir_ / "install.err" << ":\n"
                            << support::ReadFile(dir_ / "install.err");
  }
  ~OwnMariaDB() { Stop(); }
  OwnMariaDB(const OwnMariaDB&) = delete;
  OwnMariaDB& operator=(const OwnMariaDB&) = delete;

  // Starts the server and waits until it answers.
  bool Start() {
    if (!installed_) return false;
    support::ProcessOptions o;
    o.args = {"--no-defaults",
              "--datadir=" + dir_ / "data",
              "--socket=" + Socket(),
              "--pid-file=" + dir_ / "mysqld.pid",
              "--port=" + std::to_string(port_),
              "--bind-address=127.0.0.1",
              "--skip-name-resolve",
              "--character-set-server=utf8mb4",
              "--collation-server=utf8mb4_general_ci",
              "--innodb-buffer-pool-size=16M",
              "--max-connections=300",
              "--tmpdir=" + dir_ / "tmp",
              "--log-error=" + dir_ / "mysqld.err"};
    if (::getuid() == 0) o.args.insert(o.args.begin() + 1, "--user=root");
    o.inheritEnv = true;
    server_ = std::make_unique<support::Process>("/usr/sbin/mariadbd", o);
    const bool up = support::WaitUntil([&] { return Sql("SELECT 1").has_value(); }, std::chrono::seconds(60));
    EXPECT_TRUE(up) << support::ReadFile(dir_ / "mysqld.err");
    return up;
  }

  // Stops the server (as an operator would) and waits until its process is gone.
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_TRUE(server_->Wait(std::chrono::seconds(60)).has_value());
    server_.reset();
  }

  // Sends `sig` to the server (SIGSTOP: it keeps its connections but answers nothing).
  bool Signal(int sig) { return server_ && server_->Signal(sig); }

  // True once every thread of the server has stopped (a SIGSTOP takes effect on each thread on
  // its way back from the kernel; a busy machine may leave one running for a while).
  bool AllThreadsStopped() const {
    if (!server_) return false;
    const std::string tasks = "/proc/" + std::to_string(server_->pid()) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string stat = support::ReadFile(task.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;  // gone meanwhile
      if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
    }
    return !ec;
  }

  // Runs statements as root over the socket; the output (tab-separated rows), or nothing on failure.
  std::optional<std::string> Sql(const std::string& sql, const std::string& database = "") {
    support::ProcessOptions o;
    o.args = {"--no-defaults", "--socket=" + Socket(), "-uroot", "-N", "-B", "-e", sql};
    if (!database.empty()) o.args.push_back(database);
    o.inheritEnv = true;
    auto r = support::RunProcess("/usr/bin/mariadb", o, std::chrono::seconds(60));
    if (r.status != 0) return std::nullopt;
    return r.out;
  }

  // A database `name` made from the test schema, with a user the portal logs in as over TCP (one
  // user for every database of the server).
  DbAddress CreateDatabase(const std::string& name) {
    const std::string schema = support::ReadFile(std::getenv("PORTAL_TEST_SCHEMA") ? std::getenv("PORTAL_TEST_SCHEMA")
                                                                                  : "");
    EXPECT_FALSE(schema.empty()) << "PORTAL_TEST_SCHEMA";
    EXPECT_TRUE(Sql("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci; "
                    "CREATE USER IF NOT EXISTS 'portal'@'127.0.0.1' IDENTIFIED BY 'portal'; "
                    "GRANT ALL ON *.* TO 'portal'@'127.0.0.1';"));
    EXPECT_TRUE(Sql(schema, name)) << "schema not loaded";
    return {"127.0.0.1", std::to_string(port_), "portal", "portal", name};
  }

 private:
  std::string Socket() const { return dir_ / "mysqld.sock"; }

  support::TempDir dir_;
  uint16_t port_;
  bool installed_ = false;
  std::unique_ptr<support::Process> server_;
};

// The database answers nothing while the guard lives (SIGSTOP: it keeps its connections).
struct Silence {
  explicit Silence(OwnMariaDB& m) : m_(m) {
    EXPECT_TRUE(m_.Signal(SIGSTOP));
    EXPECT_TRUE(support::WaitUntil([&] { return m_.AllThreadsStopped(); }, std::chrono::seconds(10)));
  }
  ~Silence() { m_.Signal(SIGCONT); }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;
  OwnMariaDB& m_;
};

}  // namespace faults
