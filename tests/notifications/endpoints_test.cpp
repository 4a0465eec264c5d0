// The customer's notification endpoints over the portal's routing table, behind the session gate.
#include <ctime>
#include <memory>
#include <string>

#include "api/fixture.h"
#include "fixture.h"

namespace notiftest {
namespace {

using apitest::Client;

// Fixture serving the portal's routing table with a logged-in customer 7 ('ann'); each test
// reaches the handlers through Do, which carries that customer's session cookie.
class Endpoints : public NotificationTest {
 protected:
  void SetUp() override {
    NotificationTest::SetUp();
    // If the base database setup failed fatally, stop here so no server is started on a broken
    // database.
    if (HasFatalFailure()) return;
    server_ = std::make_unique<apitest::Server>(api::routingTable(), /*probes=*/false);
    // Handlers read the database through this shared global, so it must point at the test database
    // before any request.
    http::services.db = db_;
    // The session gate reads the customer's row.
    tdb().Exec("INSERT INTO users (id, login) VALUES (7, 'ann')");
    auto user = std::make_shared<domain::User>();
    user->ID = 7;
    user->Login = "ann";
    web::ResponseWriter w;
    // The writer is thrown away; only the returned session id is kept, to be sent as the
    // sid_customer cookie.
    sid_ = http::createSession(w, user);
  }
  // Each call opens a new client on the server's port and prefixes the customer API path.
  apitest::Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    return Client(server_->port()).Do(method, "/customer_api/auth" + path, {"Cookie: sid_customer=" + sid_}, body);
  }

  std::unique_ptr<apitest::Server> server_;
  std::string sid_;
};

// Row 1 is customer 7's executed message, row 2 belongs to customer 8, and row 3 is customer 7's
// with no execution timestamp.
TEST_F(Endpoints, MessagesOfTheSessionCustomerInARange) {
  tdb().Exec("INSERT INTO user_notification_messages (id, user_id, subject, message, execution_timestamp, retries, "
             "error) VALUES (1, 7, 'S<1>', 'M', NOW(), 1, 'e;'), (2, 8, 'other', 'M', NOW(), 0, ''), "
             "(3, 7, 'never tried', 'M', NULL, 0, '')");
  // Unix-second bounds; later is one hour ahead, so a message stamped NOW() falls inside 0..later.
  const std::string now = std::to_string(std::time(nullptr));
  const std::string later = std::to_string(std::time(nullptr) + 3600);
  struct {
    std::string query;
    int status;
    std::string body;  // prefix
  } cases[] = {
      {"?end_date=" + later, 400, "{\"error\":\"Url Param 'start_date' or 'end_date' is missing\"}\n"},
      {"?start_date=0", 400, "{\"error\":\"Url Param 'start_date' or 'end_date' is missing\"}\n"},
      {"?start_date=&end_date=", 400, "{\"error\":\"Url Param 'start_date' or 'end_date' is missing\"}\n"},
      // A bound that does not read is 0.
      {"?start_date=abc&end_date=" + later, 200, "[{\"Id\":1,\"user_id\":7,\"executed\":false,"},
      {"?start_date=0&end_date=x", 200, "[]\n"},
      {"?start_date=" + later + "&end_date=" + later, 200, "[]\n"},
  };
  // A case passes when the status matches and the body starts with the expected prefix.
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Do("GET", "/notifications" + c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.starts_with(c.body)) << res.body;
    if (c.status == 200) EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  }
  // Only row 1 comes back: row 2 is another customer's, and row 3, with a NULL timestamp, falls
  // outside the range.
  auto res = Do("GET", "/notifications?start_date=0&end_date=" + later);
  auto list = boost::json::parse(res.body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("subject"), "S<1>");
  EXPECT_EQ(list[0].at("Retries"), 1);
  EXPECT_NE(res.body.find("S\\u003c1\\u003e"), std::string::npos);
  EXPECT_EQ(Do("GET", "/allowed_notifications_methods").body, "[\"email\",\"sms\",\"push\"]\n");
  // Without a session nothing is read.
  EXPECT_EQ(Client(server_->port()).Do("GET", "/customer_api/auth/notifications?start_date=0&end_date=1").status, 401);
}

// The first POST creates the policy row with its defaults, and a second POST for the same customer
// is refused with 400.
TEST_F(Endpoints, PolicyOfTheSessionCustomerOnly) {
  EXPECT_EQ(Do("GET", "/notifications_policy").body, "[]\n");
  auto res = Do("POST", "/notifications_policy");
  EXPECT_EQ(res.body, "{\"result\":\"OK\"}\n");
  res = Do("POST", "/notifications_policy");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"record not exists\"}\n");
  EXPECT_EQ(Do("GET", "/notifications_policy").body,
            "{\"user_id\":7,\"send_email\":false,\"send_sms\":false,\"send_push\":false,\"send_at_appointed_time\":"
            "false,\"appointed_time\":\"00:00:00\",\"block_prediction_days\":0,\"balance_threshold\":0}\n");

  // Another customer's id in the body changes only the session customer's policy.
  tdb().Exec("INSERT INTO user_notification_policy (id, send_email) VALUES (8, 1)");
  // The policy row comes from the session, not from user_id, and the upper-case SEND_SMS key still
  // sets send_sms.
  res = Do("PUT", "/notifications_policy",
           R"({"user_id":8,"SEND_SMS":true,"appointed_time":"09:30:00","balance_threshold":50})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"result\":\"OK\"}\n");
  EXPECT_EQ(tdb().Query("SELECT id, send_email, send_sms, CAST(appointed_time AS CHAR), balance_threshold FROM "
                        "user_notification_policy ORDER BY id"),
            (std::vector<testsupport::Row>{{"7", "0", "1", "09:30:00", "50"}, {"8", "1", "0", "00:00:00", "0"}}));

  // A body that is not a policy changes nothing and is refused, never answered as a success.
  for (const char* body : {"not json", R"({"send_sms":"yes"})", "", "[1]"}) {
    res = Do("PUT", "/notifications_policy", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "{\"error\":\"Bad body\"}\n") << body;
  }
  // send_sms is still 1, the value set by the accepted PUT, after the four refused bodies.
  EXPECT_EQ(tdb().Scalar("SELECT send_sms FROM user_notification_policy WHERE id = 7"), "1");

  // A write the database refuses is reported.
  res = Do("PUT", "/notifications_policy", R"({"appointed_time":"far too long for the column"})");
  // The appointed_time string is too long for its column, so the database refuses the update.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"Policy update failed\"}\n");
}

}  // namespace
}  // namespace notiftest
