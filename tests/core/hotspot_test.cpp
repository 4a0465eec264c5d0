/*
 * Checks the four hotspot session calls against the fixture's core server: the JSON body and time
 * form InitHSsession sends, the POST path each call uses, and how each call turns an answer into
 * ok, message and resp.UserID. ZoneScope sets TZ for one block, so that LastUpdate, a system_clock
 * point, is written with the offset of a chosen zone. The fixture's core_ answers from queued or
 * default replies and records every request, and log_ counts logged lines by level and text.
 * PointAtNothing makes the core unreachable, and each test uses it at its end.
 */
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>

#include "core/hotspot.h"
#include "core_fixture.h"

namespace coretest {
namespace {

using support::Reply;
using namespace std::chrono;

// The process's zone for one test; LastUpdate is written in it.
class ZoneScope {
 public:
  // Saves any TZ already set so the destructor can put it back. Without tzset the C library would
  // keep converting local times in the zone it had already read.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the saved TZ, or removes TZ when none was set, so later tests see the process's zone
  // as it was before.
  ~ZoneScope() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was unset at construction, which lets the destructor tell that case apart from a
  // TZ set to an empty value.
  std::optional<std::string> old_;
};

// 2024-05-01 09:00:00 UTC.
constexpr int64_t kMay1 = 1714554000;

core::HotSpotUser User() {
  core::HotSpotUser u;
  u.ClientTariffID = 3;
  u.Login = "guest";
  u.Password = "pw<1>";
  u.Key = "0f8fad5b-d9cb-469f-a165-70867728950e";
  u.IPaddress = "10.0.0.5";
  u.LastUpdate = system_clock::time_point(seconds(kMay1));
  u.IsCardUser = false;
  u.SmsSended = true;
  return u;
}

class HotSpotTest : public CoreTest {};

TEST_F(HotSpotTest, UserBodyAndTimeForms) {
  // Every call in this test gets the same reply, and its user_id 15 must come back in resp.UserID.
  core_.SetDefault(Reply::Json(R"({"user_id":15})"));
  {
    ZoneScope zone("UTC-3");  // POSIX sign: three hours east
    auto u = User();
    // Half a second gives a fraction: 09:00:00.5 UTC, shown three hours east, is 12:00:00.5+03:00,
    // with the trailing zeros of the fraction dropped.
    u.LastUpdate += milliseconds(500);
    auto r = core::InitHSsession(u);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "OK");
    EXPECT_EQ(r.resp.UserID, 15);
    // The expected text fixes the member names and their order, including the mixed-case SmsSended
    // member and the unquoted false and true.
    EXPECT_EQ(core_.last().body,
              R"({"captive_tariff_id":3,"login":"guest","password":"pw\u003c1\u003e",)"
              R"("key":"0f8fad5b-d9cb-469f-a165-70867728950e","ip_address":"10.0.0.5",)"
              R"("last_update_on_portal":"2024-05-01T12:00:00.5+03:00","is_card_user":false,"SmsSended":true})");
  }
  {
    // With a zero offset the time ends in Z rather than +00:00.
    ZoneScope zone("UTC0");
    ASSERT_TRUE(core::InitHSsession(User()).ok);
    EXPECT_NE(core_.last().body.find(R"("last_update_on_portal":"2024-05-01T09:00:00Z",)"), std::string::npos);
    auto u = User();
    // 120 ns shows the fraction keeps nanosecond precision: .000000120 with its trailing zero
    // dropped becomes .00000012.
    u.LastUpdate += nanoseconds(120);
    ASSERT_TRUE(core::InitHSsession(u).ok);
    EXPECT_NE(core_.last().body.find(R"("2024-05-01T09:00:00.00000012Z")"), std::string::npos);
  }
}

// The four session calls are each sent as a POST to their own path under /api/settings, in the
// order they are called. Their results are not looked at here.
TEST_F(HotSpotTest, PathsOfTheSessionCalls) {
  core_.SetDefault(Reply::Json(R"({"user_id":15,"result":"ok"})"));
  core::AddUserHStariff(User());
  core::InitHSsession(User());
  core::UpdateHSUser(User());
  core::CloseHotSpotSession({"k<1>", "10.0.0.5"});
  auto reqs = core_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const char* paths[] = {"/api/settings/add_user_hs_tariff", "/api/settings/init_hs_session",
                         "/api/settings/refresh_hs_session", "/api/settings/close_hs_session"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, paths[i]);
  }
  EXPECT_EQ(reqs[3].body, R"({"key":"k\u003c1\u003e","ip_address":"10.0.0.5"})");
}

// Each case queues one reply for one call. A 200 is ok with message "OK" whether or not its body
// parses, and UserID stays 0 without user_id. A refusal gives the error text from init and add but
// the whole body from update, and a 500 with an HTML body gives an empty message.
TEST_F(HotSpotTest, Answers) {
  const std::string refusal = R"({"error":"Tariff not found"})";
  struct Case {
    const char* name;
    Reply reply;
    std::function<core::HotSpotResult()> call;
    bool ok;
    std::string message;
    int64_t user_id;
  };
  const std::vector<Case> cases = {
      {"200 without user_id", Reply::Json("{}"), [] { return core::InitHSsession(User()); }, true, "OK", 0},
      {"200 not JSON", Reply::Text("fine"), [] { return core::AddUserHStariff(User()); }, true, "OK", 0},
      {"init refused", Reply::Json(refusal, 400), [] { return core::InitHSsession(User()); }, false, "Tariff not found", 0},
      {"add refused", Reply::Json(refusal, 400), [] { return core::AddUserHStariff(User()); }, false, "Tariff not found", 0},
      {"update refused: whole body", Reply::Json(refusal, 400), [] { return core::UpdateHSUser(User()); }, false, refusal, 0},
      {"500 with HTML", Reply::Html500(), [] { return core::InitHSsession(User()); }, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.Enqueue(c.reply);
    auto r = c.call();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.resp.UserID, c.user_id);
  }
  // A refusal logs the body and then its "error" text.
  EXPECT_EQ(log_.Count("error", refusal), 3);
  EXPECT_EQ(log_.Count("error", "Tariff not found"), 3);

  // With the core unreachable the message is a fixed text, not the empty one of an unreadable
  // answer.
  PointAtNothing();
  auto r = core::UpdateHSUser(User());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Connection with core not available");
}

// Only a 200 whose result is exactly "ok" closes the session. "OK", a missing result and a 500
// carrying "ok" all give ok false and an empty message.
TEST_F(HotSpotTest, CloseNeedsResultOkInLowerCase) {
  struct Case {
    Reply reply;
    bool ok;
  };
  const std::vector<Case> cases = {
      {Reply::Json(R"({"result":"ok"})"), true},
      {Reply::Json(R"({"result":"OK"})"), false},
      {Reply::Json(R"({})"), false},
      {Reply::Json(R"({"result":"ok"})", 500), false},
  };
  for (const auto& c : cases) {
    core_.Enqueue(c.reply);
    auto r = core::CloseHotSpotSession({"k", "10.0.0.5"});
    EXPECT_EQ(r.ok, c.ok) << c.reply.body;
    EXPECT_EQ(r.message, c.ok ? "OK" : "");
  }
  // Failed closes log their body at debug level. The successful "ok" close leaves no such line, so
  // the single "ok" debug line is the 500's.
  EXPECT_EQ(log_.Count("debug", R"({"result":"OK"})"), 1);
  EXPECT_EQ(log_.Count("debug", R"({"result":"ok"})"), 1);  // the 500

  PointAtNothing();
  auto r = core::CloseHotSpotSession({"k", "10.0.0.5"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Connection with core not available");
}

}  // namespace
}  // namespace coretest
