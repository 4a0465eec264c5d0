// The built portal against one customer's chat: frames that are not messages must not fill the
// log, and a history of any length must be answered in bounded memory.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http/chat.h"
#include "faults/chat_socket.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using faults::ChatSocket;
using faults::StatusMiB;

class ChatBounds : public testsupport::DbTest {
 protected:
  // Customer 1 ("olga"), and the portal. A small sanitizer quarantine keeps memory figures about
  // the portal, not about the sanitizer.
  void StartPortal() {
    tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (1001, '')");
    tdb().Exec("INSERT INTO users (id, login, password, basic_account, full_name) VALUES (1, 'olga', 'olga-pass', "
               "1001, 'Olga')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (1, 1001)");
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               core_.port());
    portal_->Set("is_login_via_login", "yes");
    const char* asan = std::getenv("ASAN_OPTIONS");
    portal_->Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8:detect_stack_use_after_return=0");
    ASSERT_TRUE(portal_->Start());
  }

  // "sid_customer=..." of a new login of olga.
  std::string Login() {
    auto login = client_.Post(portal_->url() + "/customer_api/login", {}, R"({"login":"olga","password":"olga-pass"})");
    EXPECT_TRUE(login && login->status == 200);
    if (!login) return "";
    const std::string cookie = login->headers.Get("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  faults::BookingCore core_;
  std::unique_ptr<faults::Portal> portal_;
  web::HttpClient client_{faults::PartnerClientOptions()};
};

// One socket sending nothing but the 1-byte text "x" (not JSON) as fast as it can: once each
// such frame was an error line, about 10 MiB of log a second. At most 5 s and 200,000 frames:
// the portal may still be reading the ones the socket buffers hold long after the last send on
// a loaded machine, so the echo behind them is waited for as long as that takes.
TEST_F(ChatBounds, FramesThatAreNotMessagesAddLittleLog) {
  StartPortal();
  const size_t before = portal_->Output().size();
  size_t sent = 0;
  {
    ChatSocket s(portal_->port(), Login(), 300);
    ASSERT_EQ(s.status(), "HTTP/1.1 101 Switching Protocols");
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += ChatSocket::TextFrame("x");
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until && sent < 200000;
         sent += 2000)
      ASSERT_TRUE(s.SendBytes(burst)) << "the portal closed the socket after " << sent << " frames";
    // The socket reads on: a message behind them all is echoed, so every frame has been read.
    ASSERT_TRUE(s.SendText(R"({"message":"after"})"));
    EXPECT_EQ(s.ReadFrame(), R"({"is_admin_origin":"false","message":"after"})");
  }
  // The count comes in one line once the socket has closed.
  std::string out;
  EXPECT_TRUE(support::WaitUntil(
      [&] { return (out = portal_->Output()).find("Chat socket closed after " + std::to_string(sent) + " frames") != std::string::npos; },
      30s));
  const size_t grew = out.size() - before;
  EXPECT_LT(grew, 64u * 1024) << "bytes of log from " << sent << " frames";
  std::cout << sent << " frames, " << grew << " bytes of log\n";
}

// 20,000 messages of 4,000 bytes, each byte one that the JSON answer writes as six: the whole
// history was once read and answered at once (an answer of about 480 MB).
TEST_F(ChatBounds, LongHistoryIsAnsweredInBoundedMemory) {
  tdb().Exec("CREATE TEMPORARY TABLE digits (d INT)");
  tdb().Exec("INSERT INTO digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  tdb().Exec("INSERT INTO tech_support_chat (message, last_update, client_id, group_id, is_admin_origin) "
             "SELECT REPEAT('<', 4000), 1 + a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d, 1, -1, 0 "
             "FROM digits a, digits b, digits c, digits e, digits f WHERE f.d < 2");
  ASSERT_EQ(tdb().Scalar("SELECT COUNT(*) FROM tech_support_chat"), "20000");
  StartPortal();
  const std::string cookie = Login();
  // Resident now; the peak after the answer holds whatever the answer took on top of it.
  const long before = StatusMiB(portal_->pid(), "VmRSS");

  web::Headers headers;
  headers.Set("Cookie", cookie);
  auto res = client_.Get(portal_->url() + "/customer_api/auth/chat_msgs", headers);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->status, 200);
  const long peak = StatusMiB(portal_->pid(), "VmHWM");
  EXPECT_LT(peak - before, 200) << "MiB of peak above the resident memory before; " << res->body.size() << " bytes answered";
  std::cout << "peak MiB: " << before << " before, " << peak << " after; " << res->body.size() << " bytes answered\n";

  // The most recent ones that fit the answer's bytes (fewer than a thousand of these), oldest
  // first, in the answer's usual form.
  const auto list = boost::json::parse(res->body).as_array();
  ASSERT_FALSE(list.empty());
  EXPECT_LT(list.size(), 1000u);
  EXPECT_LE(res->body.size(), http::chatHistoryBytes);
  EXPECT_EQ(list.front().at("last_update").as_int64(), 20001 - static_cast<int64_t>(list.size()));
  EXPECT_EQ(list.back().at("last_update").as_int64(), 20000);
  EXPECT_EQ(list.back().at("message").as_string(), std::string(4000, '<'));
  EXPECT_EQ(res->body.back(), '\n');
}

// A reader of one answer that takes at most 1 KiB every time it is asked to (every 100 ms),
// through a receive buffer of 16 KiB.
class SlowReader {
 public:
  SlowReader(uint16_t port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 16384;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~SlowReader() { ::close(fd_); }
  void Take() {
    char buf[1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && head_.size() < 64) head_.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 64)));
  }
  // The status line, once it came.
  std::string Status() const { return head_.find("\r\n") == std::string::npos ? "" : head_.substr(0, head_.find("\r\n")); }

 private:
  int fd_;
  std::string head_;
};

// 50 readers of one customer's history of a thousand messages of 4,000 `<`, each taking 10 KiB a
// second: every answer (24 MB) was once held whole for as long as its reader took, 1.4 GB for 50,
// and much of it stayed after they left. Now the answer has its bound in bytes and the customer's
// unread answers theirs, and the memory goes back once the readers leave.
TEST_F(ChatBounds, SlowReadersOfALongHistoryHoldBoundedMemory) {
  tdb().Exec("CREATE TEMPORARY TABLE decimal_digits (d INT)");
  tdb().Exec("INSERT INTO decimal_digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  tdb().Exec("INSERT INTO tech_support_chat (message, last_update, client_id, group_id, is_admin_origin) "
             "SELECT REPEAT('<', 4000), 1 + a.d + 10 * b.d + 100 * c.d, 1, -1, 0 "
             "FROM decimal_digits a, decimal_digits b, decimal_digits c");
  StartPortal();
  const std::string request =
      "GET /customer_api/auth/chat_msgs HTTP/1.1\r\nHost: portal\r\nCookie: " + Login() + "\r\n\r\n";
  const long before = StatusMiB(portal_->pid(), "VmRSS");

  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < 50; ++i) readers.push_back(std::make_unique<SlowReader>(portal_->port(), request));
  const auto takeAll = [&] {
    for (auto& r : readers) r->Take();
    std::this_thread::sleep_for(100ms);
  };
  // Every one answered (or refused), then read on for a while.
  const auto answered = [&] {
    return std::all_of(readers.begin(), readers.end(), [](auto& r) { return !r->Status().empty(); });
  };
  for (auto until = std::chrono::steady_clock::now() + 20s; !answered() && std::chrono::steady_clock::now() < until;)
    takeAll();
  EXPECT_TRUE(answered()) << "readers without an answer after 20 s";
  for (int i = 0; i < 20; ++i) takeAll();
  const long peak = StatusMiB(portal_->pid(), "VmHWM");
  std::map<std::string, int> statuses;
  for (auto& r : readers) ++statuses[r->Status()];
  std::string seen;
  for (const auto& [status, n] : statuses) seen += std::to_string(n) + " x \"" + status + "\"; ";
  EXPECT_GT(statuses["HTTP/1.1 200 OK"], 0) << seen;
  EXPECT_LT(peak, 400) << "MiB at the peak, " << before << " before; " << seen;

  readers.clear();
  long after = -1;
  EXPECT_TRUE(support::WaitUntil([&] { return (after = StatusMiB(portal_->pid(), "VmRSS")) < 150; }, 20s))
      << after << " MiB resident 20 s after the readers left";
  std::cout << "resident MiB: " << before << " before, " << peak << " at the peak, " << after << " after; " << seen
            << "\n";
}

}  // namespace
