// The notification tables through MySqlDB: which messages are due, a customer's messages in a
// time range, templates, policies and the record of an attempt.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "api/fixture.h"
#include "support/db_fixture.h"

namespace {

using testsupport::ScopedEnv;

// The fixture writes rows straight into the notification tables through tdb() and reads them back
// through db(). Each test therefore checks what the read side makes of rows it did not write
// itself.
class NotificationTables : public testsupport::DbTest {
 protected:
  // A queued message `days` days old; `extra` are more "column = value" pairs.
  int64_t Queue(int64_t user, const std::string& extra = "", int days = 0) {
    // The age is set on the database clock (NOW() - INTERVAL days DAY), so it agrees with whatever
    // the query under test compares against. A non-empty extra is appended after a comma as
    // written, so it must be valid "column = value" SQL.
    tdb().Exec("INSERT INTO user_notification_messages SET user_id = " + std::to_string(user) +
               ", subject = 's', message = 'm', creation_timestamp = NOW() - INTERVAL " + std::to_string(days) +
               " DAY" + (extra.empty() ? "" : ", " + extra));
    // MAX(id) is the new row's id because each Queue call inserts exactly one row just before this
    // read.
    return std::stoll(*tdb().Scalar("SELECT MAX(id) FROM user_notification_messages"));
  }
  // Sorting makes comparisons independent of the query's row order. A failed read records a test
  // failure and yields an empty list.
  std::vector<int64_t> DueIds() {
    auto due = db().GetNotifications();
    EXPECT_TRUE(due) << due.error().message;
    std::vector<int64_t> ids;
    if (due)
      for (auto& n : *due) ids.push_back(n.Id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// The expected set is fresh, tried and old13. Retries 4 is still due but 5 is not, an executed row
// never is, and under the default window a 13-day-old row is in while a 14-day-old row is out.
TEST_F(NotificationTables, DueMessages) {
  const int64_t fresh = Queue(1);
  const int64_t tried = Queue(1, "retries = 4, execution_timestamp = NOW(), error = 'e;'");
  Queue(1, "retries = 5");
  Queue(1, "executed = 1");
  const int64_t old13 = Queue(1, "", 13);
  Queue(1, "", 14);
  // A message never attempted has no execution time; it must not hide the others.
  auto due = db().GetNotifications();
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(DueIds(), (std::vector<int64_t>{fresh, tried, old13}));
  for (auto& n : *due) {
    if (n.Id == fresh) {
      // A row whose execution_timestamp was never set reads with SendTimestamp 0.
      EXPECT_EQ(n.SendTimestamp, 0);
    }
    if (n.Id == tried) {
      // The tried row shows that a due row carries its stored retries, error, subject, message and
      // customer.
      EXPECT_GT(n.SendTimestamp, 0);
      EXPECT_EQ(n.Retries, 4);
      EXPECT_EQ(n.Error, "e;");
      EXPECT_EQ(n.Subject, "s");
      EXPECT_EQ(n.Message, "m");
      EXPECT_EQ(n.UserId, 1);
    }
  }
}

// Each case traces the window's edge. Unset or "abc" falls back to the default, which keeps today
// and 5 days but not 20. "0" keeps nothing. "5" keeps only today, so a row exactly at the bound is
// out. "30" keeps all three.
TEST_F(NotificationTables, ExpirationWindowSetting) {
  const int64_t today = Queue(1), days5 = Queue(1, "", 5), days20 = Queue(1, "", 20);
  struct {
    const char* value;
    std::vector<int64_t> due;
  } cases[] = {
      {nullptr, {today, days5}},
      {"abc", {today, days5}},
      {"0", {}},
      {"5", {today}},
      {"30", {today, days5, days20}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // nullopt is how the unset case is expressed.
    ScopedEnv env("notifications_expiration_time_days", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(DueIds(), c.due);
  }
}

// The loop reads the queue every 5 s: a key left unset or unreadable takes the default with
// one line naming the key, not one unnamed line at every pass.
TEST_F(NotificationTables, ExpirationDefaultIsSaidOnceForEachValue) {
  // Only the 5-day-old row is inside the default window. The 20-day-old row shows the window is
  // still applied on every pass.
  const int64_t days5 = Queue(1, "", 5);
  Queue(1, "", 20);
  std::optional<ScopedEnv> env;
  env.emplace("notifications_expiration_time_days", "earlier");
  DueIds();  // whatever an earlier test left said, this value is the one told now
  apitest::LogCapture log;
  // The expected log follows this sequence. Unset says "not set" once. "" counts as not set, so it
  // adds nothing. The first "x" logs the parse error, and the second "x" does not. The final unset
  // is a change of value, so "not set" is said again.
  const std::optional<std::string> values[] = {std::nullopt, "", "x", "x", std::nullopt};
  for (const auto& v : values) {
    env.reset();
    env.emplace("notifications_expiration_time_days", v);
    // Three passes per value show that a repeated value adds no line.
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(DueIds(), std::vector<int64_t>{days5});
  }
  std::vector<std::string> messages;
  // Lines are kept if they name the key or come from the number parse, so unrelated log lines do
  // not count.
  for (auto& m : log.Messages())
    if (m.find("notifications_expiration_time_days") != std::string::npos || m.find("strconv") != std::string::npos)
      messages.push_back(m);
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "notifications_expiration_time_days is not set: messages older than 14 days are not sent",
                "notifications_expiration_time_days is not a whole number of days, 14 used: strconv.Atoi: parsing "
                "\"x\": invalid syntax",
                "notifications_expiration_time_days is not set: messages older than 14 days are not sent"}));
}

// Customer 1's first row waits three hours and is held. The same customer's row with its own flag
// at 0 is due. Customer 2's appointed time is now, so its row is due. Customer 3's policy has the
// flag off, so the message's flag alone holds nothing. Customer 4 has no policy, so its row is
// due.
TEST_F(NotificationTables, AppointedTimeHoldsOnlyMessagesThatWaitForIt) {
  // Customer 1 wants messages at a time far from now, customer 2 at about now, customer 3 at a far
  // time but not at an appointed time; customer 4 has no policy.
  tdb().Exec("INSERT INTO user_notification_policy (id, send_at_appointed_time, appointed_time) VALUES "
             "(1, 1, TIME_FORMAT(ADDTIME(CURTIME(), '03:00:00'), '%H:%i:%s')), "
             "(2, 1, TIME_FORMAT(CURTIME(), '%H:%i:%s')), "
             "(3, 0, TIME_FORMAT(ADDTIME(CURTIME(), '03:00:00'), '%H:%i:%s'))");
  Queue(1, "send_at_appointed_time = 1");
  const int64_t anyTime = Queue(1, "send_at_appointed_time = 0");
  const int64_t atNow = Queue(2, "send_at_appointed_time = 1");
  const int64_t noWait = Queue(3, "send_at_appointed_time = 1");
  const int64_t noPolicy = Queue(4, "send_at_appointed_time = 1");
  EXPECT_EQ(DueIds(), (std::vector<int64_t>{anyTime, atNow, noWait, noPolicy}));
}

// The range is matched on execution_timestamp. A never-attempted row and another customer's
// attempt are both left out.
TEST_F(NotificationTables, MessagesOfACustomerInARange) {
  Queue(1);  // never attempted: in no range
  const int64_t failed = Queue(1, "execution_timestamp = NOW(), retries = 1");
  Queue(2, "execution_timestamp = NOW()");
  // The range is taken from the local clock with an hour either side of the attempt.
  const int64_t now = std::time(nullptr);
  auto list = db().GetNotificationsByUser(1, now - 3600, now + 3600);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Id, failed);
  EXPECT_EQ((*list)[0].Retries, 1);
  // Ranges wholly after or wholly before the attempt return empty lists.
  EXPECT_TRUE(db().GetNotificationsByUser(1, now + 3600, now + 7200)->empty());
  EXPECT_TRUE(db().GetNotificationsByUser(1, 0, now - 3600)->empty());
}

TEST_F(NotificationTables, TemplateAndPolicyReads) {
  tdb().Exec("INSERT INTO user_notification_messages_templates (id, subject_template, send_email, send_push) "
             "VALUES (3, 'S', 1, 1)");
  auto t = db().GetNotificationsTemplate(3);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->SendEmail);
  EXPECT_FALSE(t->SendSms);
  EXPECT_TRUE(t->SendPush);
  EXPECT_EQ(t->SubjectTemplate, "S");
  // A missing template reads as success: Id 4 with every channel off. A missing policy is an error
  // instead.
  auto missing = db().GetNotificationsTemplate(4);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Id, 4);
  EXPECT_FALSE(missing->SendEmail || missing->SendSms || missing->SendPush);

  auto none = db().GetUserNotificationPolicy(7);
  ASSERT_FALSE(none);
  // The error text is part of the contract checked here.
  EXPECT_EQ(none.error().message, "record not exists");

  ASSERT_TRUE(db().AddUserNotificationPolicy(7));
  // A second add for the same customer fails.
  EXPECT_FALSE(db().AddUserNotificationPolicy(7));  // one row per customer
  auto added = db().GetUserNotificationPolicy(7);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->UserId, 7);
  EXPECT_FALSE(added->SendEmail);

  domain::UserNotificationPolicy p{.UserId = 7, .SendEmail = true, .SendSms = true, .SendPush = false,
                                   .SendAtAppointedTime = true, .AppointedTime = "12:00:00",
                                   .BlockPredictionDays = 3, .BalanceThreshold = 100};
  // The update writes every field of p, as the clearing step below shows.
  ASSERT_TRUE(db().UpdateUserNotificationPolicy(p));
  auto got = db().GetUserNotificationPolicy(7);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->SendSms && got->SendEmail && got->SendAtAppointedTime);
  EXPECT_EQ(got->AppointedTime, "12:00:00");
  EXPECT_EQ(got->BlockPredictionDays, 3);
  EXPECT_EQ(got->BalanceThreshold, 100);
  // Written whole: an empty time and a cleared channel replace the earlier values. The TIME
  // column takes no empty text, so no time chosen is stored as midnight.
  p.AppointedTime = "";
  p.SendSms = false;
  auto cleared = db().UpdateUserNotificationPolicy(p);
  ASSERT_TRUE(cleared) << cleared.error().message;
  got = db().GetUserNotificationPolicy(7);
  EXPECT_EQ(got->AppointedTime, "00:00:00");
  EXPECT_FALSE(got->SendSms);
  // A NULL time reads as empty instead of failing the read.
  tdb().Exec("ALTER TABLE user_notification_policy MODIFY appointed_time TIME NULL");
  tdb().Exec("UPDATE user_notification_policy SET appointed_time = NULL WHERE id = 7");
  got = db().GetUserNotificationPolicy(7);
  // The schema is restored before any assertion. A failing ASSERT returns at once and would
  // otherwise leave the column nullable for later tests.
  tdb().Exec("UPDATE user_notification_policy SET appointed_time = '00:00:00' WHERE id = 7");
  tdb().Exec("ALTER TABLE user_notification_policy MODIFY appointed_time TIME NOT NULL DEFAULT '00:00:00'");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->AppointedTime, "");
}

// A row that cannot be scanned is an error of the data; a query that fails is the database's.
TEST_F(NotificationTables, UnreadableRowsAreLoggedAsErrors) {
  // Each case holds statements that break the table, statements that undo the breakage, the reader
  // to call and the log level expected. "error" is used for rows that cannot be scanned, and
  // "info" for a missing table.
  struct Case {
    const char* name;
    std::vector<std::string> fault, repair;
    bool policy;  // else the template
    const char* level;
  } cases[] = {
      {"template with NULL settings",
       {"ALTER TABLE user_notification_messages_templates MODIFY settings TEXT NULL",
        "INSERT INTO user_notification_messages_templates (id, settings) VALUES (3, NULL)"},
       {"DELETE FROM user_notification_messages_templates",
        "ALTER TABLE user_notification_messages_templates MODIFY settings TEXT NOT NULL DEFAULT ''"},
       false, "error"},
      {"policy with NULL threshold",
       {"ALTER TABLE user_notification_policy MODIFY balance_threshold BIGINT NULL",
        "INSERT INTO user_notification_policy (id, balance_threshold) VALUES (3, NULL)"},
       {"DELETE FROM user_notification_policy",
        "ALTER TABLE user_notification_policy MODIFY balance_threshold BIGINT NOT NULL DEFAULT 0"},
       true, "error"},
      {"template table missing",
       {"RENAME TABLE user_notification_messages_templates TO t_away"},
       {"RENAME TABLE t_away TO user_notification_messages_templates"},
       false, "info"},
      {"policy table missing",
       {"RENAME TABLE user_notification_policy TO p_away"},
       {"RENAME TABLE p_away TO user_notification_policy"},
       true, "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& q : c.fault) tdb().Exec(q);
    // Logging is captured only around the one read. The repair runs before the checks, so a
    // failing case still leaves the tables intact for the next one.
    apitest::LogCapture capture;
    const bool failed = c.policy ? !db().GetUserNotificationPolicy(3) : !db().GetNotificationsTemplate(3);
    const std::string log = capture.Raw();
    for (const auto& q : c.repair) tdb().Exec(q);
    EXPECT_TRUE(failed);
    // There must be exactly one line, and it must be JSON that starts with the expected level.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(log.starts_with(std::string("{\"level\":\"") + c.level + "\"")) << log;
  }
}

TEST_F(NotificationTables, AttemptIsRecordedWithTheDatabaseTime) {
  // The hash is set only so the check below can show it is left untouched.
  const int64_t id = Queue(1, "hash = 'h'");
  domain::UserNotification n;
  n.Id = id;
  n.UserId = 1;
  n.Executed = true;
  n.Subject = "changed";
  n.SendingMethod = "Sms;";
  n.Retries = 2;
  n.Error = "smtp: refused;";
  // The write goes through UpdteUserNotification with every field of n filled except the execution
  // time.
  ASSERT_TRUE(db().UpdteUserNotification(n));
  auto row = tdb().Query("SELECT executed, retries, error, sending_method, subject, hash, "
                         "TIMESTAMPDIFF(SECOND, execution_timestamp, NOW()) FROM user_notification_messages");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "1");
  EXPECT_EQ(row[0][1], "2");
  EXPECT_EQ(row[0][2], "smtp: refused;");
  EXPECT_EQ(row[0][3], "Sms;");
  EXPECT_EQ(row[0][4], "s");  // not written
  EXPECT_EQ(row[0][5], "h");
  ASSERT_TRUE(row[0][6]);
  // The execution time is within five seconds of the database's NOW(). Since n carries no
  // timestamp, this shows the database clock stamped the attempt.
  EXPECT_LE(std::stoll(*row[0][6]), 5);
}

}  // namespace
