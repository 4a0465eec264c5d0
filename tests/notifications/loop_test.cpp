// The notification loop: pool size, channel choice, the outcome written to each queue row, the
// retry limit, the e-mail as an SMTP server receives it, and the stop.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "api/fixture.h"
#include "fixture.h"
#include "notifications/notifications.h"
#include "support/silent_smtp.h"

namespace notiftest {
namespace {

using testsupport::ScopedEnv;

class Loop : public NotificationTest {
 protected:
  void SetUp() override {
    NotificationTest::SetUp();
    if (HasFatalFailure()) return;
    svc_.Init(db_, sms_, stop_.get_token(), nullptr);
    // No SMTP server listens here: every e-mail fails at once.
    support::StandIn closed;
    closedPort_ = std::to_string(closed.port());
  }
  void Pass() {
    auto pass = svc_.processAll();
    ASSERT_TRUE(pass) << pass.error();
  }

  std::stop_source stop_;
  notifications::NotificationService svc_;
  std::string closedPort_;
  ScopedEnv pool_{"notifications_workers_pool_size", "2"};
  ScopedEnv server_{"smtp_server", "127.0.0.1"};
  ScopedEnv from_{"email_from", "portal@example.org"};
};

TEST_F(Loop, PoolSize) {
  struct {
    const char* value;
    int64_t size;  // 0: the conversion error
    const char* error;
  } cases[] = {
      {nullptr, 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"abc", 0, "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"0", 1, ""},
      {"-1", 1, ""},
      {"4", 4, ""},
      {"256", 256, ""},
      {"257", 256, ""},
      {"100000000000", 256, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    ScopedEnv env("notifications_workers_pool_size", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    auto size = notifications::PoolSize();
    if (c.size) {
      ASSERT_TRUE(size);
      EXPECT_EQ(*size, c.size);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error(), c.error);
    }
  }

  // Out of range: brought to the nearer end, with one warning however often it is read.
  {
    ScopedEnv big("notifications_workers_pool_size", "300");
    apitest::LogCapture log;
    EXPECT_EQ(notifications::PoolSize(), 256);
    EXPECT_EQ(notifications::PoolSize(), 256);
    EXPECT_EQ(log.Raw().find(R"({"level":"warning","msg":"notifications_workers_pool_size 300 is outside 1..256, using 256")"),
              0u)
        << log.Raw();
    EXPECT_EQ(log.Messages().size(), 1u) << log.Raw();
  }

  // Not a number: the pass sends nothing and says why on standard output.
  AddUser(1, "a@example.org", "+1");
  AddPolicy(1, false, true, false);
  const int64_t id = Queue(1, 0, "s", "m");
  ScopedEnv bad("notifications_workers_pool_size", "abc");
  testing::internal::CaptureStdout();
  auto pass = svc_.processAll();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error converting notifications_workers_pool_size string to int: strconv.Atoi: parsing \"abc\": "
            "invalid syntax\n");
  ASSERT_FALSE(pass);
  // what the loop logs names the key as well
  EXPECT_EQ(pass.error(), "Error converting notifications_workers_pool_size string to int: strconv.Atoi: parsing "
                          "\"abc\": invalid syntax");
  EXPECT_EQ(gw_.count(), 0u);
  EXPECT_EQ(Row(id), "0|0||");
}

TEST_F(Loop, ChannelsAndOutcome) {
  struct Case {
    const char* name;
    int policy;    // -1: none; else bits email 1, sms 2, push 4
    int tmpl;      // -1: no template row; else the same bits
    const char* subject;
    support::Reply gateway;
    const char* row;       // executed|retries|sending_method|error, "*" for the e-mail error
    const char* smsText;   // the text the gateway got; nullptr: no SMS
  } cases[] = {
      {"policy sms", 2, 1, "Bill", support::Reply::Json(R"({"cnt":1})"), "1|0|Sms;|", "Bill:Due"},
      {"template sms", -1, 2, "Bill", support::Reply::Json(R"({"cnt":1})"), "1|0|Sms;|", "Bill:Due"},
      {"empty subject", 2, -1, "", support::Reply::Json(R"({"cnt":1})"), "1|0|Sms;|", "Due"},
      {"nothing chosen", 0, 2, "Bill", support::Reply::Json(R"({"cnt":1})"), "1|0||", nullptr},
      {"no template", -1, -1, "Bill", support::Reply::Json(R"({"cnt":1})"), "1|0||", nullptr},
      {"push only", 4, -1, "Bill", support::Reply::Json(R"({"cnt":1})"), "0|1||", nullptr},
      {"sms fails", 2, -1, "Bill", support::Reply::Json(R"({"error_code":7,"error":"bad"})"),
       "0|1||Unproper phone number, error: bad;", "Bill:Due"},
      {"mail fails, sms sent", 3, -1, "Bill", support::Reply::Json(R"({"cnt":1})"), "1|0|Sms;|*", "Bill:Due"},
  };
  ScopedEnv port("smtp_server_port", closedPort_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb().TruncateAll();
    gw_.ClearRequests();
    gw_.SetDefault(c.gateway);
    AddUser(1, "a@example.org", "+7900");
    if (c.policy >= 0) AddPolicy(1, c.policy & 1, c.policy & 2, c.policy & 4);
    if (c.tmpl >= 0) AddTemplate(5, c.tmpl & 1, c.tmpl & 2, c.tmpl & 4);
    const int64_t id = Queue(1, 5, c.subject, "Due");
    Pass();

    std::string row = Row(id);
    if (std::string(c.row).ends_with("|*")) {
      const std::string head = std::string(c.row).substr(0, std::string(c.row).size() - 1);
      EXPECT_TRUE(row.starts_with(head + "smtp: ")) << row;
      EXPECT_TRUE(row.ends_with(";")) << row;
    } else {
      EXPECT_EQ(row, c.row);
    }
    if (c.smsText) {
      ASSERT_EQ(gw_.count(), 1u);
      EXPECT_NE(gw_.last().target.find("&phones=%2B7900&mes=" + web::QueryEscape(c.smsText) + "&"), std::string::npos)
          << gw_.last().target;
    } else {
      EXPECT_EQ(gw_.count(), 0u);
    }
  }
}

TEST_F(Loop, FailuresStopAfterFiveAttempts) {
  ScopedEnv port("smtp_server_port", closedPort_);
  gw_.SetDefault(support::Reply::Json(R"({"error_code":3,"error":"x"})"));
  AddUser(1, "a@example.org", "+7900");
  AddPolicy(1, true, true, false);
  const int64_t both = Queue(1, 0, "s", "m");
  // Neither the customer nor a policy: each pass is an attempt that fails.
  const int64_t orphan = Queue(99, 0, "s", "m");
  for (int i = 0; i < 7; ++i) Pass();

  auto rows = tdb().Query("SELECT executed, retries, error FROM user_notification_messages WHERE id = " +
                          std::to_string(both));
  EXPECT_EQ(rows[0][0], "0");
  EXPECT_EQ(rows[0][1], "5");
  const std::string& error = *rows[0][2];
  EXPECT_EQ(std::count(error.begin(), error.end(), ';'), 10) << error;
  size_t smtp = 0, pos = 0;
  while ((pos = error.find("smtp: ", pos)) != std::string::npos) ++smtp, ++pos;
  EXPECT_EQ(smtp, 5u);
  EXPECT_EQ(gw_.count(), 5u);

  rows = tdb().Query("SELECT executed, retries, error FROM user_notification_messages WHERE id = " +
                     std::to_string(orphan));
  EXPECT_EQ(rows[0][0], "0");
  EXPECT_EQ(rows[0][1], "5");
  EXPECT_EQ(std::count(rows[0][2]->begin(), rows[0][2]->end(), ';'), 5) << *rows[0][2];
}

// A worker that cannot be started: the pass goes on with those that did, and ends even when
// none did.
TEST_F(Loop, WorkersThatCannotStart) {
  struct Restore {
    ~Restore() { notifications::internal::FailWorkerStartsAfter(-1); }
  } restore;
  ScopedEnv pool("notifications_workers_pool_size", "4");
  AddUser(1, "a@example.org", "+7900");
  AddPolicy(1, false, true, false);
  const int64_t a = Queue(1, 0, "s", "a"), b = Queue(1, 0, "s", "b"), c = Queue(1, 0, "s", "c");

  notifications::internal::FailWorkerStartsAfter(0);
  auto none = svc_.processAll();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No notification worker could be started");
  EXPECT_EQ(gw_.count(), 0u);
  EXPECT_EQ(Row(a), "0|0||");

  notifications::internal::FailWorkerStartsAfter(1);
  Pass();
  EXPECT_EQ(gw_.count(), 3u);
  for (int64_t id : {a, b, c}) EXPECT_EQ(Row(id), "1|0|Sms;|") << id;
}

// A lookup the database could not answer is no attempt: the row stays as it was and the
// message goes out once the database answers again, however many passes that takes.
TEST_F(Loop, LookupFailuresLeaveTheRowForLater) {
  struct Case {
    const char* name;
    bool policy;  // else only a template (id 5) chooses SMS
    const char* fault;
    const char* repair;
  } cases[] = {
      {"policy unreadable", true, "ALTER TABLE user_notification_policy RENAME COLUMN balance_threshold TO bt_away",
       "ALTER TABLE user_notification_policy RENAME COLUMN bt_away TO balance_threshold"},
      {"template unreadable", false, "RENAME TABLE user_notification_messages_templates TO t_away",
       "RENAME TABLE t_away TO user_notification_messages_templates"},
      {"customer unreadable", true, "RENAME TABLE users TO u_away", "RENAME TABLE u_away TO users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb().TruncateAll();
    gw_.ClearRequests();
    AddUser(1, "a@example.org", "+7900");
    if (c.policy)
      AddPolicy(1, false, true, false);
    else
      AddTemplate(5, false, true, false);
    const int64_t id = Queue(1, 5, "s", "m");
    tdb().Exec(c.fault);
    for (int i = 0; i < 6; ++i) {
      auto pass = svc_.processAll();
      EXPECT_TRUE(pass) << pass.error();
    }
    const std::string during = Row(id);
    const size_t sentDuring = gw_.count();
    tdb().Exec(c.repair);
    EXPECT_EQ(during, "0|0||");
    EXPECT_EQ(sentDuring, 0u);
    Pass();
    EXPECT_EQ(Row(id), "1|0|Sms;|");
    EXPECT_EQ(gw_.count(), 1u);
  }
}

// A message that went out but whose row could not be written is not sent again; its outcome
// is written once the database takes it.
TEST_F(Loop, ASentMessageWhoseRowCannotBeWrittenIsNotSentAgain) {
  struct DropTrigger {
    testsupport::TestDatabase& db;
    ~DropTrigger() { db.Exec("DROP TRIGGER IF EXISTS notifications_refused"); }
  } drop{tdb()};
  AddUser(1, "a@example.org", "+7900");
  AddPolicy(1, false, true, false);
  const int64_t id = Queue(1, 0, "s", "m");
  tdb().Exec("CREATE TRIGGER notifications_refused BEFORE UPDATE ON user_notification_messages FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'writes refused'");
  apitest::LogCapture log;
  Pass();
  Pass();
  Pass();
  EXPECT_EQ(gw_.count(), 1u);
  EXPECT_EQ(Row(id), "0|0||");
  EXPECT_NE(log.Raw().find(R"({"level":"error","msg":"Unable to save notification state, id: )" + std::to_string(id) +
                           ", error: "),
            std::string::npos)
      << log.Raw();

  tdb().Exec("DROP TRIGGER notifications_refused");
  Pass();
  EXPECT_EQ(Row(id), "1|0|Sms;|");
  Pass();
  EXPECT_EQ(gw_.count(), 1u);
}

// The gateway reads commas and semicolons in its number as a list: a stored value that is not
// one number is a failed attempt that says so, and nothing reaches the gateway.
TEST_F(Loop, SmsGoesOnlyToOneNumber) {
  struct {
    const char* stored;
    bool sent;
  } cases[] = {
      {"79001112233", true}, {"+7 (900) 123-45-67", true}, {"7900,7901", false}, {"7900;7901", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    tdb().TruncateAll();
    gw_.ClearRequests();
    AddUser(1, "a@example.org", c.stored);
    AddPolicy(1, false, true, false);
    const int64_t id = Queue(1, 0, "Bill", "Due");
    Pass();
    if (c.sent) {
      EXPECT_EQ(Row(id), "1|0|Sms;|");
      ASSERT_EQ(gw_.count(), 1u);
      EXPECT_NE(gw_.last().target.find("&phones=" + web::QueryEscape(c.stored) + "&"), std::string::npos)
          << gw_.last().target;
    } else {
      EXPECT_EQ(Row(id), "0|1||the customer's mobile number is not one phone number;");
      EXPECT_EQ(gw_.count(), 0u);
    }
  }
}

// A stored e-mail that is not one address (a list, a display name, ESMTP parameters after a
// ">") is a failed attempt that says so, and the server receives nothing; one address is sent.
TEST_F(Loop, MailGoesOnlyToOneAddress) {
  SmtpSink sink("mailer", "s3cret");
  ScopedEnv port("smtp_server_port", std::to_string(sink.port())), user("smtp_user", "mailer"),
      pass("smtp_password", "s3cret");
  for (const char* stored : {"ivan@example.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;x@y, other@third.test",
                             "ann@example.org, other@third.test", "Ann <ann@example.org>", "ann @example.org", ""}) {
    SCOPED_TRACE(stored);
    tdb().TruncateAll();
    AddUser(1, stored, "+7900");
    AddPolicy(1, true, false, false);
    const int64_t id = Queue(1, 0, "s", "m");
    Pass();
    EXPECT_EQ(Row(id), "0|1||smtp: the recipient is not one mail address;");
  }
  tdb().TruncateAll();
  AddUser(1, "ann.b+bills@example.org", "+7900");
  AddPolicy(1, true, false, false);
  const int64_t id = Queue(1, 0, "s", "m");
  Pass();
  EXPECT_EQ(Row(id), "1|0|Email;|");
  // The first message the server took is this one.
  EXPECT_EQ(sink.Message(1)["to"], boost::json::array{"ann.b+bills@example.org"});
}

TEST_F(Loop, MailReachesTheServerOverStartTls) {
  SmtpSink sink("mailer", "s3cret");
  ScopedEnv port("smtp_server_port", std::to_string(sink.port())), user("smtp_user", "mailer"),
      pass("smtp_password", "s3cret");
  AddUser(1, "ann@example.org", "+7900");
  AddPolicy(1, true, false, false);
  const std::string subject = "Счёт №5 <ready>";
  const std::string html = "<p>Баланс: 5 ₽ &amp; more</p>\n<b>line two</b>";
  const int64_t id = Queue(1, 0, subject, html);
  Pass();

  auto m = sink.Message(1);
  EXPECT_EQ(m["from"], "portal@example.org");
  EXPECT_EQ(m["to"], boost::json::array{"ann@example.org"});
  EXPECT_EQ(m["tls"], true);
  EXPECT_EQ(m["auth"], true);
  EXPECT_EQ(m["header_from"], "portal@example.org");
  EXPECT_EQ(m["header_to"], "ann@example.org");
  EXPECT_EQ(m["subject"], subject.c_str());
  EXPECT_EQ(m["content_type"], "text/html");
  EXPECT_EQ(m["charset"], "utf-8");
  EXPECT_EQ(m["body"], html.c_str());
  EXPECT_EQ(Row(id), "1|0|Email;|");

  // A wrong password is refused by the server: a failed attempt.
  ScopedEnv wrong("smtp_password", "nope");
  const int64_t second = Queue(1, 0, "s", "m");
  Pass();
  EXPECT_TRUE(Row(second).starts_with("0|1||smtp: ")) << Row(second);
}

// A server that offers no STARTTLS (or one whose offer was removed on the way) never gets the
// password: with smtp_user set nothing is sent, the message waits as a failed attempt, and the
// line says why. Without a login the plain server still takes the mail.
TEST_F(Loop, NoPasswordWithoutTls) {
  SmtpSink sink("mailer", "SmtpPw-Secret-3", /*plain=*/true);
  ScopedEnv port("smtp_server_port", std::to_string(sink.port())), user("smtp_user", "mailer"),
      pass("smtp_password", "SmtpPw-Secret-3");
  AddUser(1, "ann@example.org", "+7900");
  AddPolicy(1, true, false, false);
  const int64_t id = Queue(1, 0, "s", "m");
  const std::string why =
      "smtp: no TLS with the server (STARTTLS not offered or refused), and with smtp_user set the password is sent "
      "only over TLS: not sent";
  {
    apitest::LogCapture capture;
    Pass();
    EXPECT_EQ(capture.With("Error while sending email: "), std::vector<std::string>{"Error while sending email: " + why});
    EXPECT_EQ(capture.Raw().find("SmtpPw-Secret-3"), std::string::npos);
  }
  EXPECT_EQ(Row(id), "0|1||" + why + ";");
  EXPECT_EQ(sink.Auths(), "");

  SmtpSink open("", "", /*plain=*/true);
  ScopedEnv openPort("smtp_server_port", std::to_string(open.port())), noUser("smtp_user", ""),
      noPass("smtp_password", "");
  // The message kept waiting goes out at the next pass.
  Pass();
  EXPECT_EQ(Row(id), "1|1|Email;|" + why + ";");
  auto m = open.Message(1);
  EXPECT_EQ(m["tls"], false);
  EXPECT_EQ(m["subject"], "s");
}

TEST_F(Loop, RunsAPassAtOnceAndEndsOnStop) {
  notifications::internal::SetInterval(std::chrono::hours(1));
  AddUser(1, "a@example.org", "+7900");
  AddPolicy(1, false, true, false);
  const int64_t id = Queue(1, 0, "s", "m");
  common::WaitGroup wg;
  std::stop_source stop;
  notifications::NotificationService svc;
  svc.Init(db_, sms_, stop.get_token(), &wg);
  wg.Add(1);
  const uint64_t before = notifications::internal::PassCount();
  std::jthread loop([&] { svc.Loop(); });
  ASSERT_TRUE(support::WaitUntil([&] { return notifications::internal::PassCount() > before; },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(Row(id), "1|0|Sms;|");
  stop.request_stop();
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(30)));
  loop.join();
  notifications::internal::SetInterval(std::chrono::seconds(5));
}

// A stop while one message waits on a mail server that never answers: the loop sends none of the
// others, neither the one a worker has queued nor the one still to be queued, whose rows stay as
// they were, and it ends once the message in flight does.
TEST_F(Loop, AStopLeavesTheMessagesNotYetTakenUnsent) {
  ScopedEnv pool("notifications_workers_pool_size", "1");
  support::SilentSmtp smtp;
  ScopedEnv port("smtp_server_port", std::to_string(smtp.port()));
  AddUser(1, "a@example.org", "+7900");
  AddPolicy(1, true, false, false);
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Queue(1, 0, "s", "m"));
  common::WaitGroup wg;
  std::stop_source stop;
  notifications::NotificationService svc;
  svc.Init(db_, sms_, stop.get_token(), &wg);
  wg.Add(1);
  std::jthread loop([&] { svc.Loop(); });
  ASSERT_TRUE(support::WaitUntil([&] { return smtp.greeted() == 1; }, std::chrono::seconds(30)));

  stop.request_stop();
  smtp.Release();  // the message in flight fails at once
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(smtp.greeted(), 1);
  EXPECT_TRUE(Row(ids[0]).starts_with("0|1||")) << Row(ids[0]);
  EXPECT_EQ(Row(ids[1]), "0|0||");
  EXPECT_EQ(Row(ids[2]), "0|0||");
  smtp.Release();
  loop.join();
}

}  // namespace
}  // namespace notiftest
