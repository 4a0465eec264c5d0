// The built portal holding many chat sockets: they must cost the process no thread each, and
// every one must be gone (descriptor and all) once its client has left.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faults/chat_socket.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using faults::ChatSocket;

// Threads of a process, from /proc/<pid>/status; -1 when unreadable.
int Threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Open sockets of a process. (Other descriptors come and go: each I/O thread's poller is made
// when the thread first gets a connection.)
int Sockets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {};
    if (e->d_name[0] != '.' && ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:"))
      ++n;
  }
  ::closedir(d);
  return n;
}

// What the descriptors of a process point at, for a failure's message.
std::string DescriptorList(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
  }
  ::closedir(d);
  return out;
}

class ChatThreads : public testsupport::DbTest {};

TEST_F(ChatThreads, FourHundredSocketsCostNoThreadEachAndAllGoWithTheirClients) {
  // 50 customers: one customer may hold only a few sockets.
  for (int i = 1; i <= 50; ++i) {
    const std::string id = std::to_string(i), account = std::to_string(1000 + i);
    tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (" + account + ", '')");
    tdb().Exec("INSERT INTO users (id, login, password, basic_account, full_name) VALUES (" + id + ", 'olga" + id +
               "', 'olga-pass', " + account + ", 'Olga')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + id + ", " + account + ")");
  }
  faults::BookingCore core;
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.Set("is_login_via_login", "yes");
  ASSERT_TRUE(portal.Start());

  // One login of each, 8 sockets each: the per-session bound is never reached.
  web::HttpClient client(faults::PartnerClientOptions());
  std::vector<std::string> cookies;
  for (int i = 1; i <= 50; ++i) {
    auto login = client.Post(portal.url() + "/customer_api/login", {},
                             R"({"login":"olga)" + std::to_string(i) + R"(","password":"olga-pass"})");
    ASSERT_TRUE(login && login->status == 200);
    const std::string cookie = login->headers.Get("Set-Cookie");
    ASSERT_TRUE(cookie.starts_with("sid_customer=")) << cookie;
    cookies.push_back(cookie.substr(0, cookie.find(';')));
  }
  const int threadsBefore = Threads(portal.pid());
  const int socketsBefore = Sockets(portal.pid());
  const std::string before = "before:\n" + DescriptorList(portal.pid());
  ASSERT_GT(threadsBefore, 0);
  ASSERT_GT(socketsBefore, 0);

  {
    std::vector<std::unique_ptr<ChatSocket>> sockets;
    for (const auto& cookie : cookies)
      for (int j = 0; j < 8; ++j) {
        sockets.push_back(std::make_unique<ChatSocket>(portal.port(), cookie));
        ASSERT_EQ(sockets.back()->status(), "HTTP/1.1 101 Switching Protocols") << sockets.size();
      }
    // The first and the last socket opened both serve: a message is stored and echoed.
    for (auto* s : {sockets.front().get(), sockets.back().get()}) {
      ASSERT_TRUE(s->SendText(R"({"message":"hi"})"));
      EXPECT_EQ(s->ReadFrame(), R"({"is_admin_origin":"false","message":"hi"})");
    }
    const int threadsOpen = Threads(portal.pid());
    EXPECT_LT(threadsOpen - threadsBefore, 50) << threadsBefore << " threads before, " << threadsOpen << " with 400 sockets";
    EXPECT_GE(Sockets(portal.pid()) - socketsBefore, 400);
  }
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM tech_support_chat WHERE client_id IN (1, 50)"), "2");

  // The clients are gone: so is every socket of theirs, and no thread stays behind.
  int sockets = Sockets(portal.pid());
  EXPECT_TRUE(support::WaitUntil([&] { return (sockets = Sockets(portal.pid())) <= socketsBefore + 10; }, 30s))
      << socketsBefore << " sockets before, " << sockets << " after the clients left:\n" << DescriptorList(portal.pid())
      << before;
  EXPECT_LT(Threads(portal.pid()) - threadsBefore, 50);
  // A new socket is taken as before.
  ChatSocket again(portal.port(), cookies.front());
  EXPECT_EQ(again.status(), "HTTP/1.1 101 Switching Protocols");
}

}  // namespace
