// The running portal with a small descriptor limit, so that its bound of client connections (all
// listeners together) is small: connections that send nothing, held up to the bound on one
// listener, leave another listener's clients served, and are closed by their first-request
// deadline.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "terminals/fixture.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

// Descriptor limit of the portal, and the bound of client connections it gives (half of a table
// this small).
constexpr uint64_t kMaxFiles = 256;
constexpr size_t kBound = kMaxFiles / 2;

// Descriptors the process holds; -1 when they cannot be read.
int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Connections that send nothing.
class Silent {
 public:
  Silent(uint16_t port, size_t n) {
    for (size_t i = 0; i < n; ++i) fds_.push_back(support::ConnectLoopback(port, 1));
  }
  ~Silent() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool AllOpened() const {
    for (int fd : fds_)
      if (fd < 0) return false;
    return true;
  }
  // True once the portal has closed every one of them.
  bool AllClosed() const {
    for (int fd : fds_) {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return false;
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

class ConnectionBound : public testsupport::DbTest {};

TEST_F(ConnectionBound, SilentConnectionsOnOneListenerLeaveAnotherListenerServed) {
  tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (8970, '')");
  tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (970, 'payer', 8970, 'Payer')");
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (970, 8970)");
  const uint16_t extra = support::FreePort();
  auto params = osmptest::QiwiParams();
  params.push_back({"Port", std::to_string(extra)});
  params.push_back({"OSMPFLAG", "1"});
  faults::BookingCore core(SIZE_MAX, faults::SystemListJson({{"QIWI", params}}));
  const auto& c = tdb().Config();
  faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.SetMaxFiles(kMaxFiles);
  ASSERT_TRUE(portal.Start());
  ASSERT_TRUE(support::WaitUntil([&] { return faults::Answers(extra); }, 60s)) << portal.Output();

  web::HttpClient client(faults::PartnerClientOptions());
  const auto customerServed = [&] {
    auto res = client.Do("GET", portal.url() + "/customer_api/", {}, {}, {.fresh_connection = true});
    return res && res->status == 200;
  };
  const auto partnerServed = [&] {
    return faults::QiwiPartner("http://127.0.0.1:" + std::to_string(extra)).Check("bound-check", 8970);
  };
  struct Row {
    const char* name;
    uint16_t silentPort;
    std::function<bool()> served;
  };
  const std::vector<Row> rows = {
      {"silent on the extra terminal listener, a customer on the API", extra, customerServed},
      {"silent on the API, a partner on the extra terminal listener", portal.port(), partnerServed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Give the connections of the row before (the portal's and the test's) time to end.
    ASSERT_TRUE(support::WaitUntil([&] { return OpenDescriptors(portal.pid()) >= 0; }, 5s));
    const int before = OpenDescriptors(portal.pid());
    ASSERT_LT(static_cast<size_t>(before) + 16, kMaxFiles - kBound)
        << "the portal holds too many descriptors of its own for this bound";
    const auto opened = std::chrono::steady_clock::now();
    Silent silent(row.silentPort, kBound);
    ASSERT_TRUE(silent.AllOpened());
    // Every one taken in: the bound is reached.
    ASSERT_TRUE(support::WaitUntil(
        [&] { return OpenDescriptors(portal.pid()) >= before + static_cast<int>(kBound); }, 30s))
        << OpenDescriptors(portal.pid()) << " of " << before << " + " << kBound;
    EXPECT_TRUE(row.served()) << portal.Output();
    EXPECT_TRUE(support::WaitUntil([&] { return silent.AllClosed(); }, web::kFirstRequestTimeout + 20s))
        << "silent connections kept past their first-request deadline";
    EXPECT_GE(std::chrono::steady_clock::now() - opened, web::kFirstRequestTimeout - 1s)
        << "closed before their deadline";
  }
}

}  // namespace
