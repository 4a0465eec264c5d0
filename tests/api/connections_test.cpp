// The connection list behind "/server_stat".
#include <algorithm>

#include "fixture.h"

namespace {

using apitest::Client;

// Asks over the caller's own connection, so that connection is busy while the answer is built. It
// parses the body as a JSON object once status, content type and trailing newline are checked.
boost::json::object ServerStat(Client& c) {
  auto res = c.Do("GET", "/customer_api/server_stat");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(res.body.ends_with("\n"));
  return boost::json::parse(res.body).as_object();
}

// boost::json::object keeps members in insertion order, so this returns the keys in the order the
// server wrote them.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

TEST(ServerStat, ListsBusyConnectionsInKeyOrder) {
  apitest::ScopedEnv env("session_lifetime", "48");
  apitest::Server server(api::routingTable(), false);

  // Connections in the middle of a request header are active.
  std::vector<std::unique_ptr<Client>> busy;
  // Each client sends a request line and headers without the closing blank line, so the server
  // stays inside the header.
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Client>(server.port()));
    busy.back()->Send("GET /customer_api/ HTTP/1.1\r\nHost: x\r\n");
  }
  // One that finished its request is idle, so not listed.
  Client idle(server.port());
  ASSERT_EQ(idle.Do("GET", "/customer_api/").status, 200);

  Client asker(server.port());
  std::vector<std::string> want = {asker.LocalAddr()};
  for (auto& b : busy) want.push_back(b->LocalAddr());
  std::sort(want.begin(), want.end());

  boost::json::object stat;
  // Up to 50 tries 20 ms apart gives the server about a second to drop the idle connection.
  for (int attempt = 0; attempt < 50; ++attempt) {  // the server marks the idle one just after its answer
    stat = ServerStat(asker);
    if (Keys(stat) == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Keys(stat), want);  // object members keep the order of the answer

  int64_t now = apitest::NowUnix();
  for (const auto& [key, value] : stat) {
    SCOPED_TRACE(std::string(key));
    const auto& obj = value.as_object();
    ASSERT_EQ(Keys(obj), (std::vector<std::string>{"Object", "Expiration"}));
    const auto& conn = obj.at("Object").as_object();
    ASSERT_EQ(Keys(conn), (std::vector<std::string>{"client_ip", "connection_status", "change_status_time"}));
    EXPECT_EQ(conn.at("client_ip").as_string(), key);
    EXPECT_EQ(conn.at("connection_status").as_string(), "active");
    EXPECT_NEAR(double(conn.at("change_status_time").as_int64()), double(now), 5);
    // The asker's entry was renewed by the request log for a session lifetime.
    int64_t hours = key == asker.LocalAddr() ? 48 : 24;
    // Expiration is in nanoseconds. With session_lifetime 48 the asker expects now + 172800 s, the
    // others now + 86400 s.
    EXPECT_NEAR(double(obj.at("Expiration").as_int64() / 1'000'000'000), double(now + hours * 3600), 5);
  }
}

TEST(ServerStat, EmptyListIsAnEmptyObject) {
  apitest::InitHttp();
  web::ResponseWriter w;
  web::Request r("GET", "/customer_api/server_stat", {}, "", "127.0.0.1:1");
  // Calls the handler directly, with no server and no client connections.
  http::GetConnectionsData(w, r);
  EXPECT_EQ(w.Body(), "{}\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
}

TEST(UpdateConnection, OnlyActiveConnectionsAreKept) {
  apitest::InitHttp();
  const std::string addr = "127.0.0.1:5000";
  struct {
    web::ConnState state;
    bool listed;
  } steps[] = {
      {web::ConnState::New, false},    {web::ConnState::Active, true}, {web::ConnState::Idle, false},
      {web::ConnState::Active, true},  {web::ConnState::New, true},    {web::ConnState::Hijacked, false},
      {web::ConnState::Active, true},  {web::ConnState::Closed, false},
  };
  // Each step feeds one state and checks the cache. New after Active keeps the entry, while Idle,
  // Hijacked and Closed remove it.
  for (const auto& s : steps) {
    SCOPED_TRACE(web::ConnStateName(s.state));
    http::updateConnection(addr, s.state);
    EXPECT_EQ(http::ConnCache.cache->Get(addr).has_value(), s.listed);
  }
}

}  // namespace
