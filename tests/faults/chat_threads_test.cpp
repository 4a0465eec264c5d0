// The built portal holding many chat sockets of one customer: logins are free, so one account can
// open as many sockets as it likes. They must cost the process no thread each, and every one
// must be gone (descriptor and all) once its client has left.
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

#include "common/crypto.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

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

// A chat client on a raw socket: the handshake, masked text frames out, unmasked frames in.
class ChatSocket {
 public:
  ChatSocket(uint16_t port, const std::string& cookie) : fd_(support::ConnectLoopback(port, 30)) {
    const std::string key = common::crypto::Base64Encode("0123456789abcdef");
    Send("GET /customer_api/auth/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\nCookie: " + cookie + "\r\n\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (fd_ < 0 || ::recv(fd_, &c, 1, 0) != 1) return;
      head += c;
    }
    status_ = head.substr(0, head.find("\r\n"));
  }
  ~ChatSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChatSocket(const ChatSocket&) = delete;
  ChatSocket& operator=(const ChatSocket&) = delete;

  const std::string& status() const { return status_; }

  bool SendText(std::string_view text) {
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 1, 2, 3, 4};  // short texts only
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ (1 + i % 4));
    return Send(frame);
  }
  // The payload of the next frame from the portal; "" when none came.
  std::string ReadFrame() {
    std::string head = Read(2);
    if (head.size() < 2) return "";
    size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
    if (len == 126) {
      const std::string ext = Read(2);
      if (ext.size() < 2) return "";
      len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
    }
    return Read(len);
  }

 private:
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
  }

  int fd_;
  std::string status_;
};

class ChatThreads : public testsupport::DbTest {};

TEST_F(ChatThreads, FourHundredSocketsOfOneCustomerCostNoThreadEachAndAllGoWithTheirClients) {
  tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (1001, '')");
  tdb().Exec("INSERT INTO users (id, login, password, basic_account, full_name) VALUES (1, 'olga', 'olga-pass', "
             "1001, 'Olga')");
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (1, 1001)");
  faults::BookingCore core;
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.Set("is_login_via_login", "yes");
  ASSERT_TRUE(portal.Start());

  // 50 logins of one customer, 8 sockets each: the per-session bound is never reached.
  web::HttpClient client(faults::PartnerClientOptions());
  std::vector<std::string> cookies;
  for (int i = 0; i < 50; ++i) {
    auto login = client.Post(portal.url() + "/customer_api/login", {}, R"({"login":"olga","password":"olga-pass"})");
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
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM tech_support_chat WHERE client_id = 1"), "2");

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
