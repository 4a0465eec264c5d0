#pragma once
// The built portal run as a process against a stand-in core, partners calling it over HTTP, and
// a MariaDB server of the test's own that may be stopped and started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/payment_systems.h"
#include "support/process.h"
#include "support/ports.h"
#include "terminals/booking_rows.h"
#include "web/http_client.h"

namespace faults {

// The checked build (AddressSanitizer) keeps freed memory in quarantine: memory bounds differ.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

using namespace std::chrono_literals;

using support::FreePort;

// The payment-system list as the core's GET /settings/payment_systems answers it: each system
// with its name and settings, ids from 7 on.
inline std::string SystemListJson(const std::vector<std::pair<std::string, support::SystemParams>>& systems) {
  boost::json::array list;
  int64_t id = 7;
  for (const auto& [name, params] : systems) {
    boost::json::array data;
    data.push_back({{"id", 1}, {"payment_system_id", id}, {"value", "yes"}, {"name", "Enabled"}, {"description", ""}});
    for (const auto& [label, value] : params)
      data.push_back({{"id", 0}, {"payment_system_id", id}, {"value", value}, {"name", label}, {"description", ""}});
    list.push_back({{"id", id}, {"group_id", 0}, {"name", name}, {"data", std::move(data)}});
    ++id;
  }
  return boost::json::serialize(list);
}

// A time as the log writes it ("2026-12-16T11:35:32Z", "...+03:00").
inline std::optional<std::chrono::system_clock::time_point> LogTime(const std::string& text) {
  static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|([+-])(\d\d):(\d\d)))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  int64_t offset = 0;
  if (m[7] != "Z") offset = (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60);
  return std::chrono::system_clock::from_time_t(::timegm(&tm) - offset);
}

// A figure of /proc/<pid>/status in MiB ("VmRSS", or "VmHWM" for the peak); -1 when unreadable.
inline long StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1)) / 1024;
  return -1;
}

// Resident memory of a process in MiB; -1 when unreadable.
inline long ResidentMiB(pid_t pid) { return StatusMiB(pid, "VmRSS"); }

// True when something accepts a connection on the loopback port.
inline bool Answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A raw connection to the portal.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) : fd_(support::ConnectLoopback(port, 60)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool open() const { return fd_ >= 0; }
  // Leaves with a reset instead of a FIN: the portal can tell it from a client that only
  // half-closed.
  void Abort() {
    if (fd_ < 0) return;
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(std::exchange(fd_, -1));
  }
  // False once the portal closed the connection.
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  // The status line of the answer, or "" when the connection ended without one.
  std::string StatusLine() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }
  // Everything the portal sends until it closes the connection (or the read time-out).
  std::string UntilClosed() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  // True once the portal has ended the connection, whatever it sent before; false when it is
  // still open after the read time-out (60 s).
  bool Closed() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

 private:
  int fd_ = -1;
};

struct DbAddress {
  std::string host, port, user, pass, name;
};

// The portal binary serving on a port of its own, logging to its standard output.
class Portal {
 public:
  Portal(const DbAddress& db, uint16_t corePort) : port_(FreePort()) {
    options_.env = {{"log_file_path", "console"},
                    {"db_host", db.host},
                    {"db_port", db.port},
                    {"db_user", db.user},
                    {"db_pass", db.pass},
                    {"db_name", db.name},
                    {"api_ip", "127.0.0.1"},
                    {"api_port", std::to_string(port_)},
                    {"core_rest_api_host", "127.0.0.1"},
                    {"core_rest_api_port", std::to_string(corePort)},
                    {"core_token", "faults"},
                    {"settings_reload_delay", "0"},
                    {"notifications_workers_pool_size", "1"},
                    {"payment_orders_checker_delay", "0"},
                    {"payment_orders_checker_created_max", "72"}};
    options_.workDir = dir_.path();
    // Everything comes from the environment; the file only has to exist.
    std::ofstream(dir_ / "config.env").flush();
    options_.args = {"-c", dir_ / "config.env"};
  }

  // A setting for the next start.
  void Set(const std::string& key, const std::string& value) { options_.env[key] = value; }
  // The next start sends its SMS through the smsc protocol to the gateway at `url`.
  void SmsGateway(const std::string& url) {
    Set("sms_service", "smsc");
    Set("smsc_service_url", url + "/?");
  }
  // The descriptor limit of the next start (the bound of client connections follows from it).
  void SetMaxFiles(uint64_t n) { options_.maxFiles = n; }

  // The next start logs in the file form, to LogFile(), instead of standard output.
  void LogToFile() { options_.env["log_file_path"] = dir_.path() + "/"; }
  std::string LogFile() const { return dir_ / "customer_portal.log"; }
  // What it logged, in the form it logs in.
  std::string Log() const {
    if (options_.env.at("log_file_path") == "console") return Output();
    std::ifstream f(LogFile());
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  // Starts it and waits until it serves with the payment-system list loaded. A port found free
  // may be taken by another process before the portal binds it: then it starts on another.
  bool Start() {
    for (int attempt = 1;; ++attempt) {
      const bool ready = StartOnce(attempt < 5);
      if (ready || attempt >= 5 || !PortTaken()) return ready;
      port_ = FreePort();
      options_.env["api_port"] = std::to_string(port_);
    }
  }

 private:
  bool PortTaken() const {
    return Errors().find("127.0.0.1:" + std::to_string(port_) + ": Address already in use") != std::string::npos ||
           Output().find("127.0.0.1:" + std::to_string(port_) + ": Address already in use") != std::string::npos;
  }
  bool StartOnce(bool mayRetry) {
    process_ = std::make_unique<support::Process>(support::PortalBinary(), options_);
    bool ended = false;
    const bool ready = support::WaitUntil(
        [&] {
          if ((ended = process_->Wait(std::chrono::milliseconds(0)).has_value())) return true;
          const std::string out = Log();
          return out.find("Customer portal started") != std::string::npos &&
                 out.find("Payment settings updated") != std::string::npos;
        },
        60s) && !ended &&
        // The start-up line comes before the listener is open.
        support::WaitUntil([&] { return Answers(port_); }, 60s);
    if (!(ready && !ended) && mayRetry && PortTaken()) return false;
    EXPECT_TRUE(ready && !ended) << "stdout: " << process_->Stdout() << "\nstderr: " << process_->Stderr();
    return ready && !ended;
  }

 public:

  void Kill() {
    process_->Signal(SIGKILL);
    EXPECT_EQ(process_->Wait(30s), -SIGKILL);
  }

  std::string Output() const { return process_ ? process_->Stdout() : ""; }
  std::string Errors() const { return process_ ? process_->Stderr() : ""; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // True while the process has not ended.
  bool Running() { return process_ && !process_->Wait(std::chrono::milliseconds(0)).has_value(); }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  support::TempDir dir_;
  uint16_t port_;
  support::ProcessOptions options_;
  std::unique_ptr<support::Process> process_;
};

inline web::HttpClientOptions PartnerClientOptions() {
  web::HttpClientOptions o;
  o.total_timeout = 60s;
  return o;
}

// A QIWI partner: pays 100.00 to an account and reads the answer. Every call on a connection of
// its own, so a dead portal's connection is never reused.
class QiwiPartner {
 public:
  explicit QiwiPartner(std::string portalUrl) : url_(std::move(portalUrl)) {}

  // The verdict of a pay call; Other also when no answer came.
  osmptest::Verdict Pay(const std::string& txn, int64_t account) {
    auto res = client_.Do("GET",
                          url_ + "/customer_api/callbacks/osmp/qiwi?command=pay&account=" + std::to_string(account) +
                              "&txn_id=" + txn + "&sum=100",
                          {}, {}, {.fresh_connection = true});
    if (!res) return osmptest::Verdict::Other;
    return osmptest::Qiwi().classify({res->status, res->body}, txn);
  }

  // True when a check of the account is answered "ok" (result 0).
  bool Check(const std::string& txn, int64_t account) {
    auto res = client_.Do("GET",
                          url_ + "/customer_api/callbacks/osmp/qiwi?command=check&account=" + std::to_string(account) +
                              "&txn_id=" + txn + "&sum=100",
                          {}, {}, {.fresh_connection = true});
    return res && res->status == 200 && res->body.find("<result>0</result><comment>ok</comment>") != std::string::npos;
  }

 private:
  std::string url_;
  web::HttpClient client_{PartnerClientOptions()};
};

// A billing core for a running portal: hands over the payment-system list (QIWI unless given),
// books payments keeping what it booked per account, and answers every other call with "{}".
// From `holdAfter` bookings on, it holds each booking until Release.
class BookingCore {
 public:
  explicit BookingCore(size_t holdAfter = SIZE_MAX,
                       std::string systems = SystemListJson({{"QIWI", osmptest::QiwiParams()}}))
      : holdAfter_(holdAfter), systems_(std::move(systems)) {
    standin_.SetHandler([this](web::ResponseWriter& w, web::Request& r) {
      if (r.Path() == "/api/settings/payment_systems") {
        w.Write(systems_);
        return;
      }
      if (r.Path() != "/api/tariffing/payments") {
        w.Write("{}");
        return;
      }
      const auto v = boost::json::parse(r.Body()).as_object();
      const int64_t account = v.at("account_id").to_number<int64_t>();
      std::unique_lock lock(mu_);
      ++arrived_[account];
      cv_.notify_all();
      if (++received_ > holdAfter_) {
        cv_.wait(lock, [&] { return released_; });
      } else if (delay_.count() > 0) {
        cv_.wait_for(lock, delay_, [&] { return released_; });
      }
      ++booked_[account];
      lock.unlock();
      w.Write("{}");
    });
  }
  ~BookingCore() {
    Release();
    standin_.Stop();
  }

  uint16_t port() const { return standin_.port(); }
  // True once a booking is being held.
  bool WaitHolding(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_ > holdAfter_; });
  }
  // True once `n` bookings have arrived (held or not).
  bool WaitReceived(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_ >= n; });
  }
  // True once `n` bookings for `account` have arrived (held, delayed or booked).
  bool WaitArrived(int64_t account, int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return arrived_[account] >= n; });
  }
  // Each booking not held is answered (and booked) this long after it arrived.
  void DelayEach(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Booked(int64_t account) {
    std::lock_guard lock(mu_);
    return booked_.contains(account) ? booked_[account] : 0;
  }
  int Total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [a, c] : booked_) n += c;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t holdAfter_;
  std::string systems_;
  size_t received_ = 0;
  bool released_ = false;
  std::chrono::milliseconds delay_{0};
  std::map<int64_t, int> arrived_;
  std::map<int64_t, int> booked_;
  support::StandIn standin_;
};

// A run's clock: its start, sleeps that its end cuts short, and times since its start.
struct Run {
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now() + 1s;
  std::mutex mu;
  std::condition_variable over;
  bool done = false;
  // Sleeps until `until`; false when the run is over.
  bool Pause(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    return !over.wait_until(lock, until, [&] { return done; });
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    over.notify_all();
  }
  std::string Since(std::chrono::steady_clock::time_point t) const {
    const auto ms = (t - t0) / 1ms;
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + "s";
  }
};

}  // namespace faults
