// The notification queue (user_notification_messages), its templates and the customers'
// channel choices (user_notification_policy).
#include <soci/soci.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/common.h"
#include "common/log.h"
#include "common/numbers.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"
#include "db/mysqldb/sqlutil.h"

namespace mysqldb {
namespace {

// ExpirationDays falls back to this whenever the environment value does not parse.
// GetNotifications compares DATEDIFF against the result, so with 14 a message created 14 or more
// calendar days ago is no longer read.
constexpr int64_t kDefaultExpirationDays = 14;
// GetNotifications selects only rows whose retries count is below this. With 5, a message at 4
// retries is still read and one at 5 is not.
constexpr int64_t kMaxRetries = 5;

// Due messages older than this many calendar days are no longer sent. The key unset, empty or
// unreadable takes the default, said once for each such value rather than at every pass of the
// notification loop.
int64_t ExpirationDays() {
  // The value is read on every call, so a changed environment value takes effect at the next pass
  // of the loop.
  const std::string v = common::Getenv("notifications_expiration_time_days");
  auto days = common::ParseInt64(v);
  // Any value that parses is returned as is, zero and negatives included. With 0, the `< :days`
  // test matches only rows dated after today.
  if (days) return *days;
  // These are static, so the last reported value outlives the call and is shared by every thread.
  // The mutex guards `told`.
  static std::mutex mu;
  static std::optional<std::string> told;  // the value last said to take the default
  {
    std::lock_guard lock(mu);
    // If the unusable value is the same as last time, nothing is logged. Alternating between two
    // bad values, for example "" then "x", logs at every change.
    if (told == v) return kDefaultExpirationDays;
    // The value is recorded under the lock, before logging, so concurrent callers that see the
    // same value log it only once.
    told = v;
  }
  // An unset key and an empty one both read as "" here, so they share the info message.
  if (v.empty()) {
    common::log::Info("notifications_expiration_time_days is not set: messages older than ",
                      kDefaultExpirationDays, " days are not sent");
  } else {
    common::log::Warning("notifications_expiration_time_days is not a whole number of days, ",
                         kDefaultExpirationDays, " used: ", common::GoSyntaxText("Atoi", v, days.error()));
  }
  return kDefaultExpirationDays;
}

// A message that was never attempted has no execution time; it reads as 0 so that one such
// row cannot stop every other message from being read.
constexpr const char* kMessageColumns =
    "unm.id, unm.user_id, unm.executed, UNIX_TIMESTAMP(unm.creation_timestamp) AS creation_time, "
    "COALESCE(UNIX_TIMESTAMP(unm.execution_timestamp), 0) AS execution_time, unm.send_at_appointed_time, "
    "unm.template_id, unm.subject, unm.message, unm.sending_method, unm.retries, unm.hash, unm.error";
// These names follow the kMessageColumns order, so ReadMessage's indexes 0 to 12 line up with
// them. A new column means editing kMessageColumns, this list and ReadMessage together.
const std::vector<std::string_view> kMessageNames = {
    "id",       "user_id", "executed",       "creation_time", "execution_time", "send_at_appointed_time",
    "template_id", "subject", "message", "sending_method", "retries",       "hash",           "error"};

// The && chain stops at the first column that does not convert and leaves the later fields at
// their defaults. Its false result is what makes ReadMessages give up on the whole read.
bool ReadMessage(sql::TextRow& r, domain::UserNotification& n) {
  return r.Get(0, n.Id) && r.Get(1, n.UserId) && r.Get(2, n.Executed) && r.Get(3, n.CreationTimestamp) &&
         r.Get(4, n.SendTimestamp) && r.Get(5, n.SendAtAppointedTime) && r.Get(6, n.TemplateId) &&
         r.Get(7, n.Subject) && r.Get(8, n.Message) && r.Get(9, n.SendingMethod) && r.Get(10, n.Retries) &&
         r.Get(11, n.Hash) && r.Get(12, n.Error);
}

// Every message `query` selects; a failed query is logged at info level, an unreadable row at
// error level, and either drops the rows read so far.
db::Result<std::vector<domain::UserNotification>> ReadMessages(ConnPool& pool, const std::string& query,
                                                               const sql::BindUses& uses) {
  auto lease = sql::Borrow(pool);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  std::vector<domain::UserNotification> out;
  // The callback runs once per fetched row. Returning false from it is what turns one unreadable
  // row into a failed read.
  auto read = sql::EachRow(*lease, query, kMessageNames, uses, [&](sql::TextRow& r) {
    domain::UserNotification n;
    if (!ReadMessage(r, n)) return false;
    out.push_back(std::move(n));
    return true;
  });
  if (!read) {
    // The Query stage means the statement itself failed. Any other stage is a row that did not
    // convert.
    if (read.error().stage == sql::Stage::Query)
      common::log::Info(read.error().error.message);
    else
      common::log::Error(read.error().error.message);
    return std::unexpected(read.error().error);
  }
  return out;
}

// Tells a row that could not be scanned (logged at error level) from a query that failed
// (logged at info level).
struct RowScan {
  // Holds the result of the last Unless call. It stays false when no row reached the callback, so
  // a failed query is logged at info level.
  bool failed = false;
  // Unless passes the scan result through unchanged, so it can wrap a row callback's return value
  // while recording whether that row failed.
  bool Unless(bool scanned) {
    failed = !scanned;
    return scanned;
  }
  void Log(const db::Error& e) const {
    if (failed)
      common::log::Error(e.message);
    else
      common::log::Info(e.message);
  }
};

// One write statement; the database's error is returned and nothing is logged.
template <class Bind>
db::Result<void> Write(ConnPool& pool, const std::string& statement, Bind bind) {
  // Unlike ReadMessages, this acquires from the pool directly and wraps the pool's error with
  // db::Failure.
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(db::Failure(lease.error()));
  try {
    // The uses must be exchanged before define_and_bind binds them, which is why `bind` runs
    // first. execute(true) runs the statement once.
    sql::ExecWrite(*lease, [&](soci::session& s) {
      soci::statement st(s);
      bind(st);
      st.alloc();
      st.prepare(statement);
      st.define_and_bind();
      st.execute(true);
    });
  } catch (...) {
    // Any exception, whatever its type, becomes the database error read from the lease.
    return std::unexpected(sql::CurrentFailure(*lease));
  }
  return {};
}

}  // namespace

// A message is due when it is unexecuted, has retries left and is recent enough. Where the user's
// policy asks for an appointed time and the message honours it, it is due only within one minute
// either side of that time of day. A user with no policy row joins as NULL and is always due.
db::Result<std::vector<domain::UserNotification>> MySqlDB::GetNotifications() {
  // The bound values are locals because soci::use refers to them. They must stay alive until
  // ReadMessages has run the statement.
  long long executed = 0, retries = kMaxRetries, minutes = 1, days = ExpirationDays();
  // Worked example: with appointed_time 09:00:00 and CURTIME 09:00:40, the difference is 40 s and
  // 40/60 < 1, so the message is due; at 09:01:00, 60/60 is not below 1. Across midnight, 23:59:50
  // against 00:00:10 gives 86380 s, so the message is not due.
  const std::string query =
      std::string("SELECT ") + kMessageColumns +
      " FROM user_notification_messages unm LEFT JOIN user_notification_policy unp ON unm.user_id=unp.id"
      " WHERE unm.executed = :executed AND unm.retries < :retries"
      " AND (unp.send_at_appointed_time IS NULL OR unp.send_at_appointed_time = 0"
      " OR unm.send_at_appointed_time = 0"
      " OR ABS(TIME_TO_SEC(TIMEDIFF(unp.appointed_time, CURTIME()))) / 60 < :minutes)"
      " AND DATEDIFF(CURDATE(), unm.creation_timestamp) < :days";
  // The uses are exchanged in the order of the placeholders in the query.
  return ReadMessages(*conn, query, [&](soci::statement& st) {
    st.exchange(soci::use(executed));
    st.exchange(soci::use(retries));
    st.exchange(soci::use(minutes));
    st.exchange(soci::use(days));
  });
}

// Returns one user's messages created at or after start_time and executed at or before end_time,
// both in Unix seconds.
db::Result<std::vector<domain::UserNotification>> MySqlDB::GetNotificationsByUser(int64_t user_id, int64_t start_time,
                                                                                   int64_t end_time) {
  long long uid = user_id, start = start_time, end = end_time;
  // A message never attempted has no execution time and never lies within a range.
  const std::string query = std::string("SELECT ") + kMessageColumns +
                            " FROM user_notification_messages unm WHERE unm.user_id = :uid"
                            " AND UNIX_TIMESTAMP(unm.creation_timestamp) >= :start"
                            " AND UNIX_TIMESTAMP(unm.execution_timestamp) <= :end";
  return ReadMessages(*conn, query, [&](soci::statement& st) {
    st.exchange(soci::use(uid));
    st.exchange(soci::use(start));
    st.exchange(soci::use(end));
  });
}

// On a missing row the result holds only the Id, with every channel flag at its default.
db::Result<domain::UserNotificationMessagesTemplates> MySqlDB::GetNotificationsTemplate(int64_t id) {
  domain::UserNotificationMessagesTemplates t;
  t.Id = id;
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  long long key = id;
  domain::UserNotificationMessagesTemplates row;
  RowScan unreadable;
  auto read = sql::FirstRow(
      *lease,
      "SELECT id,subject_template,message_template,send_at_appointed_time,settings,event,send_email,send_sms,"
      "send_push FROM user_notification_messages_templates WHERE id=:id",
      {"id", "subject_template", "message_template", "send_at_appointed_time", "settings", "event", "send_email",
       "send_sms", "send_push"},
      [&](soci::statement& st) { st.exchange(soci::use(key)); },
      [&](sql::TextRow& r) {
        // Unless records whether this row converted, and that decides the log level chosen at the
        // Log call below.
        return unreadable.Unless(r.Get(0, row.Id) && r.Get(1, row.SubjectTemplate) && r.Get(2, row.MessageTemplate) &&
                                 r.Get(3, row.SendAtAppointedTime) && r.Get(4, row.Settings) && r.Get(5, row.Event) &&
                                 r.Get(6, row.SendEmail) && r.Get(7, row.SendSms) && r.Get(8, row.SendPush));
      });
  if (!read) {
    // No template of that id: no channel, not an error.
    if (read.error().IsNoRows()) return t;
    unreadable.Log(read.error());
    return std::unexpected(read.error());
  }
  return row;
}

// Unlike the template lookup, a missing policy row is an error here: NoRows with the text "record
// not exists".
db::Result<domain::UserNotificationPolicy> MySqlDB::GetUserNotificationPolicy(int64_t user_id) {
  domain::UserNotificationPolicy p;
  p.UserId = user_id;
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  long long key = user_id;
  RowScan unreadable;
  // A NULL appointed_time reads as "" through COALESCE, so AppointedTime comes back empty instead
  // of failing the scan.
  auto read = sql::FirstRow(
      *lease,
      "SELECT id,send_email,send_sms,send_push,send_at_appointed_time,COALESCE(appointed_time, '') AS appointed_time,"
      "block_prediction_days,balance_threshold FROM user_notification_policy WHERE id=:id",
      {"id", "send_email", "send_sms", "send_push", "send_at_appointed_time", "appointed_time",
       "block_prediction_days", "balance_threshold"},
      [&](soci::statement& st) { st.exchange(soci::use(key)); },
      [&](sql::TextRow& r) {
        return unreadable.Unless(r.Get(0, p.UserId) && r.Get(1, p.SendEmail) && r.Get(2, p.SendSms) &&
                                 r.Get(3, p.SendPush) && r.Get(4, p.SendAtAppointedTime) && r.Get(5, p.AppointedTime) &&
                                 r.Get(6, p.BlockPredictionDays) && r.Get(7, p.BalanceThreshold));
      });
  if (!read) {
    if (read.error().IsNoRows()) return std::unexpected(db::NoRows("record not exists"));
    unreadable.Log(read.error());
    return std::unexpected(read.error());
  }
  return p;
}

// Writes a row holding only the user id; every other column takes whatever the table supplies.
db::Result<void> MySqlDB::AddUserNotificationPolicy(int64_t user_id) {
  long long id = user_id;
  return Write(*conn, "INSERT INTO user_notification_policy (id) VALUES (:id)",
               [&](soci::statement& st) { st.exchange(soci::use(id)); });
}

// REPLACE writes every listed column from `policy`, so a user without a row gets one.
db::Result<void> MySqlDB::UpdateUserNotificationPolicy(const domain::UserNotificationPolicy& policy) {
  long long id = policy.UserId, days = policy.BlockPredictionDays, threshold = policy.BalanceThreshold;
  // The flags are copied into ints so that soci has a supported type to bind.
  int email = policy.SendEmail, sms = policy.SendSms, push = policy.SendPush, appointed = policy.SendAtAppointedTime;
  // The column is a TIME, which refuses '' in strict mode: no time chosen is midnight, what a
  // lenient server stores for '' and what a new policy row holds.
  const std::string appointedTime = policy.AppointedTime.empty() ? "00:00:00" : policy.AppointedTime;
  return Write(*conn,
               "REPLACE INTO user_notification_policy (id, send_email, send_sms, send_push, send_at_appointed_time, "
               "appointed_time, block_prediction_days, balance_threshold) "
               "VALUES (:id, :email, :sms, :push, :appointed, :atime, :days, :threshold)",
               [&](soci::statement& st) {
                 // The uses are exchanged in the order of the VALUES placeholders.
                 st.exchange(soci::use(id));
                 st.exchange(soci::use(email));
                 st.exchange(soci::use(sms));
                 st.exchange(soci::use(push));
                 st.exchange(soci::use(appointed));
                 st.exchange(soci::use(appointedTime));
                 st.exchange(soci::use(days));
                 st.exchange(soci::use(threshold));
               });
}

// Records one send attempt from `notification`: the executed flag, retry count, error and method.
// execution_timestamp comes from the server's clock, not from the struct.
db::Result<void> MySqlDB::UpdteUserNotification(const domain::UserNotification& notification) {
  // Only the numbers are copied. Error and SendingMethod are bound straight from `notification`,
  // which lives for the whole call.
  int executed = notification.Executed;
  long long retries = notification.Retries, id = notification.Id;
  return Write(*conn,
               "UPDATE user_notification_messages SET executed=:executed,execution_timestamp=CURRENT_TIMESTAMP(),"
               "retries=:retries,error=:error,sending_method=:method WHERE id=:id",
               [&](soci::statement& st) {
                 st.exchange(soci::use(executed));
                 st.exchange(soci::use(retries));
                 st.exchange(soci::use(notification.Error));
                 st.exchange(soci::use(notification.SendingMethod));
                 st.exchange(soci::use(id));
               });
}

}  // namespace mysqldb
