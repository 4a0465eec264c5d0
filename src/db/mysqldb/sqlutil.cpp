#include "db/mysqldb/sqlutil.h"

#include <mysqld_error.h>
#include <soci/mysql/soci-mysql.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/log.h"

namespace mysqldb::sql {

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

bool EndServerThread(const std::string& connectString, uint64_t thread, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The id is the client's own number for its session, never outside input.
  const std::string id = std::to_string(thread);
  try {
    soci::session s(soci::mysql, connectString);
    try {
      // The connection, not just its statement: the client has closed its end already.
      s << ("KILL CONNECTION " + id);
    } catch (const soci::mysql_soci_error& e) {
      if (e.err_num_ != ER_NO_SUCH_THREAD) throw;
    }
    // A killed statement first rolls back what it changed; only then does the server let go of
    // its session.
    for (;;) {
      long long listed = 1;
      s << ("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id), soci::into(listed);
      if (listed == 0) return true;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    common::log::Warning("Database session ", thread, " given up on is still listed by the server after ",
                         bound.count(), " ms");
  } catch (const std::exception& e) {
    common::log::Warning("Database session ", thread, " given up on could not be ended on the server: ", ErrorText(e));
  }
  return false;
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
