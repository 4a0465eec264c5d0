// The built portal against one customer's chat: frames that are not messages must not fill the
// log, and a history of any length must be answered in bounded memory.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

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
// such frame was an error line, about 10 MiB of log a second.
TEST_F(ChatBounds, FramesThatAreNotMessagesAddLittleLog) {
  StartPortal();
  const size_t before = portal_->Output().size();
  size_t sent = 0;
  {
    ChatSocket s(portal_->port(), Login());
    ASSERT_EQ(s.status(), "HTTP/1.1 101 Switching Protocols");
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += ChatSocket::TextFrame("x");
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until; sent += 2000)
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

  // The most recent thousand, oldest first, in the answer's usual form.
  const auto list = boost::json::parse(res->body).as_array();
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().at("last_update").as_int64(), 19001);
  EXPECT_EQ(list.back().at("last_update").as_int64(), 20000);
  EXPECT_EQ(list.back().at("message").as_string(), std::string(4000, '<'));
  EXPECT_EQ(res->body.back(), '\n');
}

}  // namespace
