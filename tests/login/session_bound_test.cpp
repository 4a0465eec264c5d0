// The bound on one customer's sessions: a login beyond it ends that customer's oldest session,
// and the chat socket of the ended session goes with it.
#include <string>
#include <vector>

#include "api/websocket/chat.h"
#include "chat/ws_client.h"
#include "fixture.h"
#include "support/process.h"

namespace logintest {
namespace {

class SessionBound : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    AddUser(7, "ann", "pw");
    AddUser(8, "bob", "pw");
  }
  std::string LogIn(const std::string& login) {
    return Sid(Post("/login", R"({"login":")" + login + R"(","password":"pw"})"));
  }
};

TEST_F(SessionBound, ManyLoginsEndTheOldestSessionsOfThatCustomerOnly) {
  const std::string bobFirst = LogIn("bob");
  std::vector<std::string> ann;
  for (int i = 0; i < 300; ++i) {
    ann.push_back(LogIn("ann"));
    if (HasFailure()) return;
  }
  const std::string bobLast = LogIn("bob");

  EXPECT_EQ(WhoAmI(ann.front()), "");
  const size_t kept = http::kMaxSessionsPerUser;
  EXPECT_EQ(WhoAmI(ann[ann.size() - kept - 1]), "") << "the newest beyond the bound";
  EXPECT_EQ(WhoAmI(ann[ann.size() - kept]), "7|ann|Name ann") << "the oldest within the bound";
  EXPECT_EQ(WhoAmI(ann.back()), "7|ann|Name ann");
  EXPECT_EQ(WhoAmI(bobFirst), "8|bob|Name bob");
  EXPECT_EQ(WhoAmI(bobLast), "8|bob|Name bob");
  // What 300 logins leave behind: the bound's worth of ann's sessions and bob's two.
  EXPECT_EQ(http::AuthUsers.cache->Items().size(), kept + 2);
}

TEST_F(SessionBound, TheEndedSessionsChatSocketCloses) {
  websocket::Init(db_);
  const std::string oldest = LogIn("ann"), newest = LogIn("ann"), bob = LogIn("bob");
  chattest::WsClient oldSocket(server_->port(), oldest), newSocket(server_->port(), newest),
      bobSocket(server_->port(), bob);
  ASSERT_TRUE(oldSocket.open() && newSocket.open() && bobSocket.open());
  ASSERT_TRUE(support::WaitUntil([] { return websocket::ConnectionCount() == 3; }, chattest::kWait));

  for (size_t i = 3; i <= http::kMaxSessionsPerUser; ++i) LogIn("ann");  // ann's sessions: the bound
  EXPECT_EQ(WhoAmI(oldest), "7|ann|Name ann") << "ended within the bound";
  LogIn("ann");
  EXPECT_TRUE(oldSocket.WaitClosed());
  EXPECT_TRUE(support::WaitUntil([] { return websocket::ConnectionCount() == 2; }, chattest::kWait));
  EXPECT_EQ(WhoAmI(oldest), "");
  EXPECT_EQ(WhoAmI(newest), "7|ann|Name ann");

  newSocket.Close();
  bobSocket.Close();
  EXPECT_TRUE(support::WaitUntil([] { return websocket::ConnectionCount() == 0; }, chattest::kWait));
}

// Hotspot logins that are links of one customer are guests of their own: one guest's logins
// end only that guest's oldest session, and neither the other guests' nor the owner's. A change
// of the owner's password still ends them all.
TEST_F(SessionBound, HotspotGuestsOfOneCustomerHaveSessionBoundsOfTheirOwn) {
  AddUser(9, "venue", "pw");
  const size_t guests = http::kMaxSessionsPerUser + 1;
  std::vector<std::string> first;
  for (size_t g = 1; g <= guests; ++g) {
    const std::string login = "guest" + std::to_string(g);
    AddHotspotLink(900 + static_cast<int64_t>(g), 9, login, "gp");
    first.push_back(Sid(Post("/login_hotspot", R"({"login":")" + login + R"(","password":"gp"})")));
    if (HasFailure()) return;
  }
  const std::string venue = LogIn("venue");
  for (const auto& sid : first) EXPECT_EQ(WhoAmI(sid), "9|venue|Name venue");

  // One guest beyond the bound loses its own oldest session only, however it writes its login.
  std::vector<std::string> again;
  for (size_t i = 0; i < http::kMaxSessionsPerUser; ++i)
    again.push_back(Sid(Post("/login_hotspot", i % 2 ? R"({"login":"guest1","password":"gp"})"
                                                      : R"({"login":"GUEST1","password":"gp"})")));
  EXPECT_EQ(WhoAmI(first[0]), "");
  EXPECT_EQ(WhoAmI(again.front()), "9|venue|Name venue");
  EXPECT_EQ(WhoAmI(first[1]), "9|venue|Name venue");
  EXPECT_EQ(WhoAmI(venue), "9|venue|Name venue");

  auto ended = http::EndOtherSessions(9, venue);
  EXPECT_EQ(ended.size(), guests - 1 + again.size());
  EXPECT_EQ(WhoAmI(first.back()), "");
  EXPECT_EQ(WhoAmI(again.back()), "");
  EXPECT_EQ(WhoAmI(venue), "9|venue|Name venue");
}

}  // namespace
}  // namespace logintest
