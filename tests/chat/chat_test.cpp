// The support chat end to end: the portal's routing table over a socket, real WebSocket
// clients, the test database and a stand-in for the billing core.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/fixture.h"
#include "api/http/chat.h"
#include "api/http/http.h"
#include "api/websocket/chat.h"
#include "chat/ws_client.h"
#include "core/internal.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "support/standin.h"

namespace {

using apitest::Client;
using chattest::WsClient;
using Items = std::vector<std::string>;

std::string Echo(const std::string& m) { return R"({"is_admin_origin":"false","message":")" + m + "\"}"; }
std::string Private(const std::string& m) {
  return R"({"is_admin_origin":"true","is_system":"false","message":")" + m + "\"}";
}
std::string Announcement(const std::string& m) {
  return R"({"is_admin_origin":"true","is_system":"true","message":")" + m + "\"}";
}

// A billing core that holds every call until released (at the latest when it goes).
class HeldCore {
 public:
  explicit HeldCore(support::StandIn& core) : state_(std::make_shared<State>()) {
    core.SetHandler([s = state_](web::ResponseWriter& w, web::Request&) {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->released; });
      w.Write("{}");
    });
  }
  ~HeldCore() { Release(); }
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

class ChatTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    core::internal::SetCoreRestApi(core_.url());
    core::internal::SetCoreToken("t");
    websocket::Init(db_);
    server_ = std::make_unique<apitest::Server>(api::routingTable(), /*probes=*/false);
    http::services.db = db_;
  }
  void TearDown() override {
    // The test's clients are gone; their sockets end on the server before it stops, so that no
    // reader is left waiting on a stopped server.
    EXPECT_TRUE(WaitConnections(0)) << "chat sockets still open at the end of the test";
    server_.reset();
    websocket::pingPeriod = std::chrono::seconds(54);
    websocket::pongWait = std::chrono::seconds(60);
  }

  // A session of customer `id` in `groups`, of its hotspot link `hotspot` when that is not 0;
  // the session gate reads the customer's row.
  std::string Session(int64_t id, std::vector<int64_t> groups = {}, int64_t hotspot = 0) {
    tdb().Exec("INSERT IGNORE INTO users (id, login) VALUES (" + std::to_string(id) + ", 'user" + std::to_string(id) +
               "')");
    auto u = std::make_shared<domain::User>();
    u->ID = id;
    u->Groups = std::move(groups);
    u->IsSendKeepAlive = hotspot != 0;
    u->HotspotLogin = hotspot != 0 ? "guest" + std::to_string(hotspot) : "";
    u->HotspotLinkID = hotspot;
    web::ResponseWriter w;
    return http::createSession(w, u);
  }

  std::unique_ptr<WsClient> Open(const std::string& sid, const std::vector<std::string>& headers = {}) {
    auto c = std::make_unique<WsClient>(server_->port(), sid, headers);
    EXPECT_TRUE(c->open()) << c->error();
    return c;
  }

  // A socket of a new session of customer `id`, opened once the bounds have a place again (a
  // socket's place comes back only after it has gone); the last refusal when none came.
  std::unique_ptr<WsClient> OpenOnceFree(int64_t id) {
    std::unique_ptr<WsClient> c;
    support::WaitUntil(
        [&] {
          c = std::make_unique<WsClient>(server_->port(), Session(id));
          return c->open() || c->response().result_int() != 503;
        },
        chattest::kWait);
    return c;
  }

  // Waits until the hub holds `n` connections.
  static bool WaitConnections(size_t n) {
    auto until = std::chrono::steady_clock::now() + chattest::kWait;
    while (websocket::ConnectionCount() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  apitest::Response Get(const std::string& target, const std::vector<std::string>& headers = {}) {
    return Client(server_->port()).Do("GET", target, headers);
  }

  // A staff message stored by the billing system's staff side, then its notice.
  void Notify(int64_t id, int64_t group, int64_t client, const std::string& text, const std::string& clientParam) {
    tdb().Exec("INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) "
               "VALUES (" + std::to_string(id) + ", '" + text + "', 1, " + std::to_string(client) + ", " +
               std::to_string(group) + ", 1)");
    auto res = Get("/customer_api/notify_ts_chat?MessageID=" + std::to_string(id) + "&clientID=" + clientParam);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "message with msg id " + std::to_string(id) + "is sended");
  }
  void Announce(int64_t id, int64_t group, const std::string& text) { Notify(id, group, 0, text, "0"); }

  // Notices the core has had that customer `id` wrote.
  size_t NoticesFor(int64_t id) const {
    size_t n = 0;
    for (const auto& r : core_.requests())
      if (r.path == "/dashboard/tech_support_chat" && r.body == R"({"user_id":)" + std::to_string(id) + "}") ++n;
    return n;
  }
  size_t Stored(int64_t id) {
    return std::stoul(tdb().Scalar("SELECT COUNT(*) FROM tech_support_chat WHERE client_id = " + std::to_string(id)).value_or("0"));
  }

  support::StandIn core_;
  std::unique_ptr<apitest::Server> server_;
};

TEST_F(ChatTest, CustomerMessageIsStoredToldToTheCoreAndEchoedOnItsOwnSocketOnly) {
  auto a1 = Open(Session(5)), a2 = Open(Session(5)), b = Open(Session(6));
  ASSERT_TRUE(WaitConnections(3));

  ASSERT_TRUE(a1->Send(R"({"message":"hi <there>","extra":1})"));
  EXPECT_EQ(a1->Items(1), Items{Echo("hi \\u003cthere\\u003e")});
  auto rows = tdb().Query("SELECT message, client_id, group_id, is_admin_origin FROM tech_support_chat");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (testsupport::Row{"hi <there>", "5", "-1", "0"}));
  ASSERT_TRUE(core_.WaitForRequests(1, chattest::kWait));
  EXPECT_EQ(core_.last().method, "PUT");
  EXPECT_EQ(core_.last().path, "/dashboard/tech_support_chat");
  EXPECT_EQ(core_.last().body, R"({"user_id":5})");

  // The first thing the other sockets see is the announcement: the echo never reached them.
  Announce(100, 0, "marker");
  EXPECT_EQ(a2->Items(1), Items{Announcement("marker")});
  EXPECT_EQ(b->Items(1), Items{Announcement("marker")});
  EXPECT_EQ(a1->Items(1), Items{Announcement("marker")});
}

TEST_F(ChatTest, MessagesThatDoNotParseAreDroppedAndTheSocketStays) {
  auto a = Open(Session(5));
  ASSERT_TRUE(WaitConnections(1));
  for (const char* bad : {"not json", R"({"message":5})", "[1,2]"}) ASSERT_TRUE(a->Send(bad)) << bad;
  ASSERT_TRUE(a->Send(R"({"other":"x"})"));  // no "message": an empty text
  ASSERT_TRUE(a->Send(R"({"message":"after"})"));
  EXPECT_EQ(a->Items(2), (Items{Echo(""), Echo("after")}));
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM tech_support_chat"), "2");
}

TEST_F(ChatTest, StaffReplyReachesTheCustomerOfTheStoredRowWhateverTheNoticeNames) {
  auto a1 = Open(Session(5)), a2 = Open(Session(5)), b = Open(Session(6));
  ASSERT_TRUE(WaitConnections(3));
  struct Case {
    int64_t id;
    std::string clientParam;
  };
  for (const Case& c : {Case{1, "5"}, Case{2, "6"}, Case{3, "0"}}) {
    SCOPED_TRACE(c.clientParam);
    const std::string reply = "reply " + std::to_string(c.id);
    Notify(c.id, -1, 5, reply, c.clientParam);
    Announce(100 + c.id, 0, "marker");
    EXPECT_EQ(a1->Items(2), (Items{Private(reply), Announcement("marker")}));
    EXPECT_EQ(a2->Items(2), (Items{Private(reply), Announcement("marker")}));
    EXPECT_EQ(b->Items(1), Items{Announcement("marker")});
  }
}

TEST_F(ChatTest, AnnouncementsReachTheirGroupOrEverybody) {
  auto a = Open(Session(5, {7, 9})), b = Open(Session(6, {8}));
  ASSERT_TRUE(WaitConnections(2));
  Announce(1, 7, "for 7");
  Announce(2, 8, "for 8");
  Announce(3, 0, "for all");
  EXPECT_EQ(a->Items(2), (Items{Announcement("for 7"), Announcement("for all")}));
  EXPECT_EQ(b->Items(2), (Items{Announcement("for 8"), Announcement("for all")}));
}

TEST_F(ChatTest, SocketsOfOneSessionBothReceiveAndOutliveEachOther) {
  const std::string sid = Session(5), cookieSid = Session(6);
  auto x1 = Open(sid), x2 = Open(sid);
  // Without the protocol header the session comes from the cookie: both share the empty id.
  auto c1 = Open("", {"Cookie: sid_customer=" + cookieSid}), c2 = Open("", {"Cookie: sid_customer=" + cookieSid});
  ASSERT_TRUE(WaitConnections(4));
  EXPECT_EQ(x1->response()[boost::beast::http::field::sec_websocket_protocol], sid);

  Notify(1, -1, 5, "to five", "5");
  Notify(2, -1, 6, "to six", "6");
  EXPECT_EQ(x1->Items(1), Items{Private("to five")});
  EXPECT_EQ(x2->Items(1), Items{Private("to five")});
  EXPECT_EQ(c1->Items(1), Items{Private("to six")});
  EXPECT_EQ(c2->Items(1), Items{Private("to six")});

  x1->Close();
  c2->Close();
  ASSERT_TRUE(WaitConnections(2));
  Notify(3, -1, 5, "again five", "5");
  Notify(4, -1, 6, "again six", "6");
  EXPECT_EQ(x2->Items(1), Items{Private("again five")});
  EXPECT_EQ(c1->Items(1), Items{Private("again six")});
}

TEST_F(ChatTest, OneSessionKeepsItsNewestSocketsUpToTheBound) {
  const std::string sid = Session(5), otherSession = Session(5);
  auto other = Open(otherSession);
  std::vector<std::unique_ptr<WsClient>> mine;
  for (size_t i = 0; i < websocket::maxSocketsPerSession; ++i) {
    mine.push_back(Open(sid));
    ASSERT_TRUE(WaitConnections(i + 2));  // registered in the order opened
  }
  // One more of the same session, presented by cookie this time: the oldest is closed.
  mine.push_back(Open("", {"Cookie: sid_customer=" + sid}));
  EXPECT_TRUE(mine[0]->WaitClosed());
  ASSERT_TRUE(WaitConnections(websocket::maxSocketsPerSession + 1));

  Announce(1, 0, "still here");
  for (size_t i = 1; i < mine.size(); ++i) EXPECT_EQ(mine[i]->Items(1), Items{Announcement("still here")}) << i;
  EXPECT_EQ(other->Items(1), Items{Announcement("still here")});
}

// A password changed through the portal ends the customer's other sessions, their sockets
// with them; the session that changed it keeps its socket.
TEST_F(ChatTest, PasswordChangeClosesTheOtherSessionsSockets) {
  tdb().Exec("INSERT INTO users (id, login, password) VALUES (5, 'user5', 'pw5')");
  tdb().Exec("INSERT INTO kelm5_settings (variable, value) VALUES ('customer_portal_edit_profile', '1')");
  tdb().Exec("INSERT INTO edit_profile_settings (group_id, is_enabled, available_fields) VALUES (0, 1, 1)");
  const std::string changer = Session(5), other = Session(5), foreign = Session(6);
  auto mine = Open(changer), theirs = Open(other), stranger = Open(foreign);
  ASSERT_TRUE(WaitConnections(3));

  auto res = Client(server_->port())
                 .Do("PUT", "/customer_api/auth/profile", {"Cookie: sid_customer=" + changer}, R"({"password":"new"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"result\":\"OK\"}\n");
  EXPECT_TRUE(theirs->WaitClosed());
  ASSERT_TRUE(WaitConnections(2));
  EXPECT_EQ(Get("/customer_api/auth/chat_msgs", {"Cookie: sid_customer=" + other}).status, 401);
  EXPECT_EQ(Get("/customer_api/auth/chat_msgs", {"Cookie: sid_customer=" + changer}).status, 200);
  Announce(1, 0, "after");
  EXPECT_EQ(mine->Items(1), Items{Announcement("after")});
  EXPECT_EQ(stranger->Items(1), Items{Announcement("after")});
}

// Logins are free, so the bound of the process is what holds: beyond it a handshake is refused
// before the upgrade, and a place comes back once a socket has gone.
TEST_F(ChatTest, HandshakeBeyondTheProcessBoundIsRefusedUntilASocketLeaves) {
  websocket::Init(db_, 3);
  std::vector<std::unique_ptr<WsClient>> open;
  for (int64_t id : {5, 6, 7}) open.push_back(Open(Session(id)));
  ASSERT_TRUE(WaitConnections(3));

  WsClient refused(server_->port(), Session(8));
  EXPECT_FALSE(refused.open());
  EXPECT_EQ(refused.response().result_int(), 503);
  EXPECT_TRUE(WaitConnections(3));

  open[0]->Close();
  auto later = OpenOnceFree(8);
  ASSERT_TRUE(later->open()) << later->error();
  ASSERT_TRUE(WaitConnections(3));
  ASSERT_TRUE(later->Send(R"({"message":"in"})"));
  EXPECT_EQ(later->Items(1), Items{Echo("in")});
}

// A socket that fails to start after its registration leaves neither an entry in the hub nor
// an open connection, nor its place under the bound.
TEST_F(ChatTest, SocketWhoseStartFailsIsClosedAndUnregistered) {
  websocket::Init(db_, 1);
  struct Reset {
    ~Reset() { websocket::failStartForTest = false; }
  } reset;
  websocket::failStartForTest = true;
  auto failed = Open(Session(5));
  EXPECT_TRUE(failed->WaitClosed());
  EXPECT_TRUE(WaitConnections(0));
  websocket::failStartForTest = false;

  auto next = OpenOnceFree(6);
  ASSERT_TRUE(next->open()) << next->error();
  ASSERT_TRUE(next->Send(R"({"message":"works"})"));
  EXPECT_EQ(next->Items(1), Items{Echo("works")});
}

// A stopping server closes every socket, one whose message is still being stored among them,
// and lets nothing of theirs outlive it.
TEST_F(ChatTest, ServerStopClosesEveryOpenSocket) {
  auto a = Open(Session(5)), b = Open(Session(6));
  ASSERT_TRUE(WaitConnections(2));
  ASSERT_TRUE(a->Send(R"({"message":"last"})"));
  server_.reset();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_TRUE(WaitConnections(0));
}

TEST_F(ChatTest, MessageOverTheLimitEndsTheConnection) {
  auto a = Open(Session(5));
  ASSERT_TRUE(WaitConnections(1));
  const std::string head = R"({"message":")", tail = "\"}";
  const std::string fits = head + std::string(4096 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 4096u);
  ASSERT_TRUE(a->Send(fits));
  EXPECT_EQ(a->Items(1), Items{Echo(std::string(4096 - head.size() - tail.size(), 'x'))});

  ASSERT_TRUE(a->Send(head + std::string(4097 - head.size() - tail.size(), 'x') + tail));
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM tech_support_chat"), "1");
}

TEST_F(ChatTest, PongsKeepTheConnectionAndTheirAbsenceEndsIt) {
  websocket::pingPeriod = std::chrono::milliseconds(100);
  websocket::pongWait = std::chrono::seconds(3);
  {
    // 40 pings answered take longer than the pong wait: only the pongs kept the socket open.
    auto a = Open(Session(5));
    auto echoed = a->SendAfterPings(40, R"({"message":"alive"})");
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, Echo("alive"));
    EXPECT_GE(a->pings(), 40);
  }
  ASSERT_TRUE(WaitConnections(0));

  websocket::pongWait = std::chrono::milliseconds(300);
  auto b = Open(Session(6));
  ASSERT_TRUE(WaitConnections(1));
  auto raw = b->RawUntilClosed();
  ASSERT_TRUE(raw.has_value()) << "the server kept a socket that never answered a ping";
  EXPECT_TRUE(WaitConnections(0));
}

TEST_F(ChatTest, HandshakeFromAForeignOriginIsRefused) {
  const std::string sid = Session(5);
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(server_->port());
  WsClient foreign(server_->port(), sid, {"Origin: http://evil.example"});
  EXPECT_FALSE(foreign.open());
  EXPECT_EQ(foreign.response().result_int(), 403);
  EXPECT_EQ(foreign.response().body(), "Forbidden\n");

  WsClient same(server_->port(), sid, {own});
  EXPECT_TRUE(same.open()) << same.error();
  EXPECT_TRUE(WaitConnections(1));
}

TEST_F(ChatTest, HistoryListsOwnConversationAndGroupAnnouncements) {
  const std::string sid = Session(5, {7});
  auto empty = Get("/customer_api/auth/chat_msgs", {"Cookie: sid_customer=" + sid});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.headers.Get("Content-Type"), "application/json");

  tdb().Exec("INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) VALUES "
             "(1, 'mine', 10, 5, -1, 0), (2, 'news', 20, 0, 7, 1), (3, 'other group', 30, 0, 8, 1), "
             "(4, 'all', 40, 0, 0, 1), (5, 'someone else', 50, 6, -1, 0)");
  auto listed = Get("/customer_api/auth/chat_msgs", {"Cookie: sid_customer=" + sid});
  EXPECT_EQ(listed.body,
            R"([{"id":1,"message":"mine","last_update":10,"is_admin_origin":false,"is_system":false},)"
            R"({"id":2,"message":"news","last_update":20,"is_admin_origin":true,"is_system":true},)"
            R"({"id":4,"message":"all","last_update":40,"is_admin_origin":true,"is_system":true}])"
            "\n");
}

// A thousand messages of 4,000 `<`, each written as six bytes (24 MB in all): the history
// answers the newest whose written form fits its bytes, oldest first, and the one before them
// would not have fit.
TEST_F(ChatTest, HistoryAnswersTheNewestMessagesThatFitItsBytes) {
  const std::string sid = Session(5);
  tdb().Exec("CREATE TEMPORARY TABLE digits (d INT)");
  tdb().Exec("INSERT INTO digits VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  // Ids of four digits, so that every element is written in as many bytes.
  tdb().Exec("INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) "
             "SELECT 1000 + n, REPEAT('<', 4000), n, 5, -1, 0 FROM "
             "(SELECT 1 + a.d + 10 * b.d + 100 * c.d AS n FROM digits a, digits b, digits c) t");
  auto listed = Get("/customer_api/auth/chat_msgs", {"Cookie: sid_customer=" + sid});
  ASSERT_EQ(listed.status, 200);
  EXPECT_LE(listed.body.size(), http::chatHistoryBytes);
  const auto list = boost::json::parse(listed.body).as_array();
  ASSERT_GT(list.size(), 1u);
  for (size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].at("id").as_int64(), static_cast<int64_t>(2001 - list.size() + i));
  EXPECT_EQ(list.back().at("message").as_string(), std::string(4000, '<'));
  // "[", the elements with a comma between each two, "]" and the line end.
  const size_t element = (listed.body.size() - 3 - (list.size() - 1)) / list.size();
  EXPECT_GT(listed.body.size() + 1 + element, http::chatHistoryBytes) << "one more message would have fit";
}

TEST_F(ChatTest, NoticeAnswersItsFailuresAsText) {
  tdb().Exec("INSERT INTO tech_support_chat (id, message, client_id, group_id) VALUES (1, 'x', 5, -1)");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/customer_api/notify_ts_chat", 400, "fail to get query parameter MessageID"},
      {"/customer_api/notify_ts_chat?clientID=5", 400, "fail to get query parameter MessageID"},
      {"/customer_api/notify_ts_chat?MessageID=1", 400, "fail to get query parameter clientID"},
      {"/customer_api/notify_ts_chat?MessageID=1&clientID=abc", 200, ""},
      {"/customer_api/notify_ts_chat?MessageID=999&clientID=5", 200, ""},
      {"/customer_api/notify_ts_chat/any/suffix?MessageID=1&clientID=5", 200, "message with msg id 1is sended"},
  };
  for (const auto& c : cases) {
    auto res = Get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

// One customer's sockets, over all of its sessions, stop at their own bound well below the
// process's, so that another customer still gets a socket; a socket that leaves gives its place
// back to its customer.
TEST_F(ChatTest, OneCustomerHoldsAtMostItsShareOfSockets) {
  const size_t processBound = websocket::maxSocketsPerCustomer + 8;
  websocket::Init(db_, processBound);
  std::vector<std::unique_ptr<WsClient>> mine;
  size_t opened = 0;
  // Sessions enough to pass the process's bound without meeting the per-session one.
  for (size_t s = 0; s < processBound / websocket::maxSocketsPerSession + 2; ++s) {
    const std::string sid = Session(5);
    for (size_t i = 0; i < websocket::maxSocketsPerSession; ++i) {
      mine.push_back(std::make_unique<WsClient>(server_->port(), sid));
      if (mine.back()->open())
        ++opened;
      else
        EXPECT_EQ(mine.back()->response().result_int(), 503) << mine.size();
    }
  }
  EXPECT_EQ(opened, websocket::maxSocketsPerCustomer);
  ASSERT_TRUE(WaitConnections(opened));

  auto other = Open(Session(6));
  ASSERT_TRUE(other->open());
  ASSERT_TRUE(other->Send(R"({"message":"mine too"})"));
  EXPECT_EQ(other->Items(1), Items{Echo("mine too")});

  mine.front()->Close();
  auto again = OpenOnceFree(5);
  EXPECT_TRUE(again->open()) << again->error();
}

// Hotspot guests that are links of one customer each hold sockets and a message budget of their
// own: one guest at both bounds leaves the next guest its handshake and its messages.
TEST_F(ChatTest, HotspotGuestsOfOneCustomerHaveSocketsAndMessagesOfTheirOwn) {
  std::vector<std::unique_ptr<WsClient>> first;
  for (size_t s = 0; s < websocket::maxSocketsPerCustomer / websocket::maxSocketsPerSession; ++s) {
    const std::string sid = Session(5, {}, 51);
    for (size_t i = 0; i < websocket::maxSocketsPerSession; ++i) first.push_back(Open(sid));
  }
  ASSERT_TRUE(WaitConnections(websocket::maxSocketsPerCustomer));
  WsClient over(server_->port(), Session(5, {}, 51));
  EXPECT_FALSE(over.open());
  EXPECT_EQ(over.response().result_int(), 503);

  for (int i = 0; i < websocket::messageBurst; ++i) {
    ASSERT_TRUE(first[0]->Send(R"({"message":"one"})"));
    ASSERT_EQ(first[0]->Items(1), Items{Echo("one")});
  }
  auto second = Open(Session(5, {}, 52));
  ASSERT_TRUE(second->open());
  for (int i = 0; i < websocket::messageBurst; ++i) {
    ASSERT_TRUE(second->Send(R"({"message":"two"})"));
    ASSERT_EQ(second->Items(1), Items{Echo("two")}) << i;
  }
  EXPECT_EQ(Stored(5), 2 * static_cast<size_t>(websocket::messageBurst));
  for (auto& c : first) c->Close();
  second->Close();
}

// Eight sockets of one customer sending as fast as their answers come back, while another
// customer types: the first is held to its pace over all of its sockets, told so on them and
// logged once; the second is never refused.
TEST_F(ChatTest, OneCustomersFloodIsHeldToItsPaceAndAPersonTypingIsNot) {
  apitest::LogCapture log;
  const std::string flooder = Session(5);
  std::vector<std::unique_ptr<WsClient>> flood;
  for (size_t i = 0; i < websocket::maxSocketsPerSession; ++i) flood.push_back(Open(flooder));
  auto person = Open(Session(6));
  ASSERT_TRUE(WaitConnections(flood.size() + 1));

  const std::string refusal = Announcement(std::string(websocket::tooManyMessages));
  std::atomic<size_t> echoed{0}, refused{0}, unexpected{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  {
    std::vector<std::jthread> senders;
    for (auto& c : flood)
      senders.emplace_back([&, c = c.get()] {
        while (std::chrono::steady_clock::now() < until && c->Send(R"({"message":"flood"})")) {
          const auto items = c->Items(1);
          if (items.empty()) return;
          if (items[0] == Echo("flood"))
            ++echoed;
          else if (items[0] == refusal)
            ++refused;
          else
            ++unexpected;
        }
      });
    // The person pastes ten lines at once, then writes one every half second.
    for (int i = 0; i < 20; ++i) {
      if (i >= 10) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const std::string line = "line " + std::to_string(i);
      EXPECT_TRUE(person->Send(R"({"message":")" + line + "\"}"));
      EXPECT_EQ(person->Items(1), Items{Echo(line)});
    }
  }
  EXPECT_LE(Stored(5), 100u);
  EXPECT_EQ(Stored(5), echoed.load());
  EXPECT_GT(refused.load(), 0u);
  EXPECT_EQ(unexpected.load(), 0u);
  EXPECT_EQ(Stored(6), 20u);
  const auto lines = log.With("Chat messages of one customer beyond");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("client id: 5")) << lines[0];
  // Only what was stored is told to the core, a customer's messages that came while its notice
  // waited by that one notice.
  EXPECT_TRUE(support::WaitUntil([&] { return NoticesFor(5) >= 1 && NoticesFor(6) >= 1; }, chattest::kWait));
  EXPECT_LE(NoticesFor(5), echoed.load());
  EXPECT_LE(NoticesFor(6), 20u);
}

// A core that answers nothing holds the workers that tell it of messages, but no customer's
// echo waits for it; once it answers, every customer who wrote is told.
TEST_F(ChatTest, SlowCoreDelaysNoEcho) {
  HeldCore held(core_);
  // Customers of their own, so that each has a notice: the workers' share and more wait.
  const std::vector<int64_t> writers = {11, 12, 13, 14, 15, 16, 17, 18};
  std::vector<std::unique_ptr<WsClient>> busy;
  for (int64_t id : writers) busy.push_back(Open(Session(id)));
  ASSERT_TRUE(WaitConnections(busy.size()));
  for (auto& c : busy) ASSERT_TRUE(c->Send(R"({"message":"busy"})"));
  ASSERT_TRUE(core_.WaitForRequests(websocket::coreNoticeWorkers, chattest::kWait));

  auto other = Open(Session(6));
  ASSERT_TRUE(other->Send(R"({"message":"prompt"})"));
  ASSERT_EQ(other->Items(1), Items{Echo("prompt")}) << "no echo while the core holds its notices";
  for (auto& c : busy) EXPECT_EQ(c->Items(1), Items{Echo("busy")});
  size_t stored = Stored(6);
  for (int64_t id : writers) stored += Stored(id);
  EXPECT_EQ(stored, busy.size() + 1);

  held.Release();
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        for (int64_t id : writers)
          if (NoticesFor(id) != 1) return false;
        return NoticesFor(6) == 1;
      },
      chattest::kWait));
}

// One customer writing while the core holds every notice has at most one notice waiting, which
// each later message joins: another customer's notice is next once the core answers, not behind
// the first one's every message.
TEST_F(ChatTest, OneCustomersNoticesWaitAsOneSoAnothersGoesNext) {
  HeldCore held(core_);
  auto a = Open(Session(5));
  ASSERT_TRUE(WaitConnections(1));
  for (size_t i = 1; i <= static_cast<size_t>(websocket::messageBurst); ++i) {
    const std::string text = "m" + std::to_string(i);
    ASSERT_TRUE(a->Send(R"({"message":")" + text + "\"}"));
    ASSERT_EQ(a->Items(1), Items{Echo(text)});
    // Each worker holds one, then one waits.
    if (i <= websocket::coreNoticeWorkers)
      ASSERT_TRUE(support::WaitUntil([&] { return NoticesFor(5) == i; }, chattest::kWait)) << i;
  }
  auto b = Open(Session(6));
  ASSERT_TRUE(b->Send(R"({"message":"mine"})"));
  ASSERT_EQ(b->Items(1), Items{Echo("mine")});

  held.Release();
  EXPECT_TRUE(support::WaitUntil([&] { return NoticesFor(6) == 1 && NoticesFor(5) == websocket::coreNoticeWorkers + 1; },
                                 chattest::kWait))
      << NoticesFor(5) << " " << NoticesFor(6);
  EXPECT_EQ(Stored(5), static_cast<size_t>(websocket::messageBurst));
}

// Notices of more customers than the queue's bound are dropped, with one line counting them;
// the rest reach the core once it answers.
TEST_F(ChatTest, NoticesBeyondTheQueueAreDroppedWithOneCountingLine) {
  struct Reset {
    ~Reset() { websocket::coreNoticeQueue = 1000; }
  } reset;
  websocket::coreNoticeQueue = 2;
  apitest::LogCapture log;
  HeldCore held(core_);
  auto a = Open(Session(5));
  ASSERT_TRUE(WaitConnections(1));
  for (size_t i = 1; i <= websocket::coreNoticeWorkers + 3; ++i) {
    const std::string text = "m" + std::to_string(i);
    ASSERT_TRUE(a->Send(R"({"message":")" + text + "\"}"));
    ASSERT_EQ(a->Items(1), Items{Echo(text)});
    // Each worker holds one, so that the queue fills in order.
    if (i <= websocket::coreNoticeWorkers)
      ASSERT_TRUE(support::WaitUntil([&] { return NoticesFor(5) == i; }, chattest::kWait)) << i;
  }
  // Waiting: 5 and 6; 7 and 8 are dropped.
  std::vector<std::unique_ptr<WsClient>> others;
  for (int64_t id : {6, 7, 8}) {
    others.push_back(Open(Session(id)));
    ASSERT_TRUE(others.back()->Send(R"({"message":"x"})"));
    ASSERT_EQ(others.back()->Items(1), Items{Echo("x")});
  }
  const auto lines = log.With("Chat notice to the core dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Chat notice to the core dropped, 2 waiting already; 1 dropped so far, client id: 7");

  held.Release();
  EXPECT_TRUE(support::WaitUntil(
      [&] { return NoticesFor(6) == 1 && NoticesFor(5) == websocket::coreNoticeWorkers + 1; }, chattest::kWait));
  // The queue is empty again: a dropped customer's next message is told.
  ASSERT_TRUE(others.back()->Send(R"({"message":"later"})"));
  ASSERT_EQ(others.back()->Items(1), Items{Echo("later")});
  EXPECT_TRUE(support::WaitUntil([&] { return NoticesFor(8) == 1; }, chattest::kWait));
  EXPECT_EQ(NoticesFor(7), 0u);
  EXPECT_EQ(NoticesFor(5), websocket::coreNoticeWorkers + 1);
  EXPECT_EQ(Stored(5), websocket::coreNoticeWorkers + 3);
}

}  // namespace
