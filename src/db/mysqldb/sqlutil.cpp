#include "db/mysqldb/sqlutil.h"

#include <mysqld_error.h>
#include <soci/mysql/soci-mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "common/log.h"

namespace mysqldb::sql {

namespace {
constexpr const char* kNoTimeLeft = "no time left to end it";
}  // namespace

std::string ErrorText(const std::exception& e) {
  if (const auto* se = dynamic_cast<const soci::soci_error*>(&e)) return se->get_error_message();
  return e.what();
}

bool IsConnectionError(const std::exception& e) {
  const auto* me = dynamic_cast<const soci::mysql_soci_error*>(&e);
  if (!me) return false;
  if (me->get_error_category() == soci::soci_error::connection_error) return true;
  // Out of sync or a malformed packet: the protocol state of the session is unknown.
  return me->err_num_ == CR_COMMANDS_OUT_OF_SYNC || me->err_num_ == CR_MALFORMED_PACKET;
}

bool Start(std::optional<soci::statement>& st, soci::session& s, const std::string& query,
           const std::function<void(soci::statement&)>& bind, bool one) {
  st.emplace(s);
  bind(*st);
  st->alloc();
  st->prepare(query);
  st->define_and_bind();
  return st->execute(one);
}

bool NeverSent(const std::exception& e) {
  const auto* me = dynamic_cast<const soci::mysql_soci_error*>(&e);
  return me && me->err_num_ == CR_SERVER_GONE_ERROR;
}

bool IsDeadlock(const std::exception& e) {
  const auto* me = dynamic_cast<const soci::mysql_soci_error*>(&e);
  return me && me->err_num_ == ER_LOCK_DEADLOCK;
}

bool MayHaveRun(const std::exception& e) {
  const auto* me = dynamic_cast<const soci::mysql_soci_error*>(&e);
  // The client's own errors are numbered from CR_MIN_ERROR; the server's lie below. A server's
  // answer, a lock wait's or the statement bound's ("max_statement_time exceeded") included, is
  // a refusal: the statement was rolled back.
  return me && me->err_num_ >= CR_MIN_ERROR && me->err_num_ <= CR_MAX_ERROR && me->err_num_ != CR_SERVER_GONE_ERROR;
}

bool IsDuplicateKey(const std::exception& e) {
  const auto* me = dynamic_cast<const soci::mysql_soci_error*>(&e);
  return me && me->err_num_ == ER_DUP_ENTRY;
}

bool IsPassing(const std::exception& e) {
  if (IsConnectionError(e)) return true;
  const auto* me = dynamic_cast<const soci::mysql_soci_error*>(&e);
  if (!me) return false;
  // The client's own errors: the connection, not the statement.
  if (me->err_num_ >= CR_MIN_ERROR && me->err_num_ <= CR_MAX_ERROR) return true;
  switch (me->err_num_) {
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_QUERY_INTERRUPTED:
    case ER_STATEMENT_TIMEOUT:
    case ER_SERVER_SHUTDOWN:
    case ER_CONNECTION_KILLED:
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return true;
    default:
      return false;
  }
}

MYSQL* Handle(soci::session& s) {
  auto* backend = s.get_backend();
  // Sessions here are opened only with the MySQL factory.
  if (!backend || backend->get_backend_name() != "mysql") return nullptr;
  return static_cast<soci::mysql_session_backend*>(backend)->conn_;
}

bool InTransaction(soci::session& s) {
  MYSQL* conn = Handle(s);
  return conn && (conn->server_status & SERVER_STATUS_IN_TRANS);
}

void LogRenewed(const std::exception& e) {
  common::log::Warning("Database connection lost before the statement was sent (", ErrorText(e),
                       "), running it on a new connection");
}

ServerThread ThisThread(soci::session& s, std::optional<std::chrono::steady_clock::time_point> until) {
  ServerThread t;
  long long id = 0, serverId = 0, now = 0;
  std::string user;
  soci::indicator clientInd = soci::i_ok;
  s << "SELECT CAST(CONNECTION_ID() AS SIGNED), USER(), CAST(@@server_id AS SIGNED), @@hostname, UNIX_TIMESTAMP(), "
       "(SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID())",
      soci::into(id), soci::into(user), soci::into(serverId), soci::into(t.host), soci::into(now),
      soci::into(t.client, clientInd);
  // Over a local socket every session shows the same; only an address with its port tells one apart.
  if (clientInd != soci::i_ok || t.client.find(':') == std::string::npos) t.client.clear();
  if (until && std::chrono::steady_clock::now() >= *until) throw std::runtime_error(kNoTimeLeft);
  // The form both servers know (MySQL has no information_schema.GLOBAL_STATUS).
  std::string name, uptime;
  s << "SHOW GLOBAL STATUS LIKE 'Uptime'", soci::into(name), soci::into(uptime);
  if (!s.got_data()) throw std::runtime_error("the server's uptime not shown");
  t.thread = static_cast<uint64_t>(id);
  // user@client host; the process list shows the user part.
  t.user = user.substr(0, user.rfind('@'));
  t.serverId = static_cast<uint64_t>(serverId);
  t.started = now - std::stoll(uptime);
  return t;
}

EndResult EndServerThread(const std::string& connectString, const EndTarget& target,
                          std::chrono::steady_clock::time_point until,
                          const std::function<void(soci::session&)>& look) {
  using Clock = std::chrono::steady_clock;
  const ServerThread& who = target.who;
  // The id is the server's own number for the portal's session, never outside input.
  const std::string id = std::to_string(who.thread);
  auto ended = [&](soci::session& s, std::string line) {
    common::log::Info("Database session ", id, " given up on ", line);
    if (look) look(s);
    return EndResult{EndVerdict::Ended, ""};
  };
  try {
    soci::session s(soci::mysql, connectString);
    const ServerThread here = ThisThread(s, until);
    if (!here.SameServer(who)) {
      std::string cause = fmt::format("the ending session reached another server (id {}, host {}) than the one that "
                                      "ran it (id {}, host {})",
                                      here.serverId, here.host, who.serverId, who.host);
      common::log::Warning("Database session ", id, " given up on is not ended: ", cause);
      return {EndVerdict::Elsewhere, std::move(cause)};
    }
    // Every thread of the server went with its restart; the id now names someone else's.
    if (!here.SameIncarnation(who)) return ended(s, "went with the server's restart, not ended");
    bool killed = false;
    // No statement begins after `until`; the look, once the thread is seen gone, still runs.
    auto timeLeft = [&] {
      if (Clock::now() >= until) throw std::runtime_error(kNoTimeLeft);
    };
    for (;;) {
      if (killed && Clock::now() >= until) {
        // A killed statement first rolls back what it changed; only then does the server let go
        // of its session.
        std::string cause = "still listed by the server after it was ended";
        common::log::Warning("Database session ", id, " given up on is ", cause);
        return {EndVerdict::Unreached, std::move(cause)};
      }
      timeLeft();
      std::string user, client;
      long long time = 0;
      soci::indicator userInd = soci::i_ok, clientInd = soci::i_ok, timeInd = soci::i_ok;
      s << ("SELECT USER, HOST, TIME FROM information_schema.PROCESSLIST WHERE ID = " + id),
          soci::into(user, userInd), soci::into(client, clientInd), soci::into(time, timeInd);
      const bool listed = s.got_data();
      // The process list counts whole seconds and lags by up to one more.
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - target.givenUp).count();
      // The client's address and port as the server saw them when the session opened tell the
      // session apart, also for a statement that reached a stopped server and began only when it
      // resumed; without them, a row younger than the give-up is not the statement given up on.
      const bool sameSession = who.client.empty() ? timeInd == soci::i_ok && time + 2 >= since
                                                  : clientInd == soci::i_ok && client == who.client;
      const bool givenUpOn = listed && userInd == soci::i_ok && user == who.user && sameSession;
      if (!givenUpOn) {
        if (killed) return ended(s, "was ended on the server (KILL CONNECTION)");
        return ended(s, listed ? "no longer runs that statement on the server, not ended"
                               : "no longer runs on the server, not ended");
      }
      if (!killed) {
        timeLeft();
        try {
          // The connection, not just its statement: the client has closed its end already.
          s << ("KILL CONNECTION " + id);
        } catch (const soci::mysql_soci_error& e) {
          if (e.err_num_ != ER_NO_SUCH_THREAD) throw;
        }
        killed = true;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& e) {
    std::string cause = ErrorText(e);
    common::log::Warning("Database session ", id, " given up on could not be ended on the server: ", cause);
    return {EndVerdict::Unreached, std::move(cause)};
  }
}

void NoteLost(Lease& lease, const std::exception& e) {
  if (MayHaveRun(e)) lease.MarkLost();
}

bool IsStrictMode(std::string_view mode) {
  while (!mode.empty()) {
    const auto comma = mode.find(',');
    const std::string_view item = mode.substr(0, comma);
    if (item == "STRICT_TRANS_TABLES" || item == "STRICT_ALL_TABLES") return true;
    if (comma == std::string_view::npos) break;
    mode.remove_prefix(comma + 1);
  }
  return false;
}

std::string BoundedStatement(ServerKind kind, double seconds, std::string_view statement) {
  if (kind == ServerKind::MySQL) return std::string(statement);
  // 0 would mean no limit.
  return fmt::format("SET STATEMENT max_statement_time={:.3f} FOR {}", std::max(seconds, 0.001), statement);
}

db::Error CurrentFailure(Lease& lease) {
  try {
    throw;
  } catch (const std::exception& e) {
    NoteLost(lease, e);
    if (IsConnectionError(e)) lease.MarkBroken();
    return db::Failure(ErrorText(e));
  } catch (...) {
    lease.MarkBroken();
    return db::Failure("unknown database error");
  }
}

db::Error NullColumn(int index, std::string_view column, std::string_view type) {
  return db::Failure(fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
                                 index, column, type));
}

}  // namespace mysqldb::sql
