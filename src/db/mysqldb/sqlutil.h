#pragma once
// Helpers shared by the MySqlDB operations.
#include <mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/errors.h"
#include "db/mysqldb/pool.h"

namespace mysqldb::sql {

// The text of a database error: the client's message without SOCI's added context (which
// would repeat the statement and its bound values).
std::string ErrorText(const std::exception& e);

// True when the session that raised `e` can no longer be used.
bool IsConnectionError(const std::exception& e);

// Prepares `query` on `s` into `st` with the elements `bind` adds and runs it; with `one`,
// fetches the first row too. False when that found no row. The statement lives in the caller's
// `st` so that its rows can be fetched afterwards.
bool Start(std::optional<soci::statement>& st, soci::session& s, const std::string& query,
           const std::function<void(soci::statement&)>& bind, bool one);

// The MySQL client handle under `s`; null when `s` is not an open MySQL session.
MYSQL* Handle(soci::session& s);

// True when `e` says the statement never left the client: the connection was found closed
// while sending it ("server has gone away" on send), so the server cannot have run it.
bool NeverSent(const std::exception& e);

// True when `e` says a statement that was sent lost its answer (read time-out, dropped
// connection, a broken exchange): the server may have run it. Not for errors the server itself
// answered, nor for a statement that never left the client (NeverSent).
bool MayHaveRun(const std::exception& e);

// True while the session has a transaction open (its state would not survive a new connection).
bool InTransaction(soci::session& s);

// True when `e` is the server ending the statement's transaction as a deadlock's victim: it was
// rolled back whole, so running it again is safe.
bool IsDeadlock(const std::exception& e);

// True when `e` is the server refusing a row that a unique key already holds.
bool IsDuplicateKey(const std::exception& e);

// True when the cause of `e` may pass by itself, so that the same statement may work later: the
// connection lost, dropped or not made, a time-out, a lock wait or deadlock, the statement or
// the session ended by the server, too many connections. False for a refusal that stays
// (privileges, bad data, a missing table).
bool IsPassing(const std::exception& e);

// Says that a statement is being run again on a new connection.
void LogRenewed(const std::exception& e);

// Who the session `s` is on its server: its thread id, account, client address, and the server's
// id, host name and start. Throws when the server does not say, or when `until` passes between
// its two statements.
ServerThread ThisThread(soci::session& s,
                        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// Ends the target's thread from a new session opened with `connectString`, only when that session
// shows it to be the statement given up on: the same server incarnation (else: another server
// answers, nothing ended; or the server restarted since, and the thread went with it), and a
// process-list row of the same id and user, with the client address and port the session had
// (where the server shows one; else a time no younger than the give-up); else it no longer runs
// that statement. Then waits until the server no longer lists it, and runs `look` on that
// session. It begins no statement after `until` but the look: with the connect, read and write
// bounds of `connectString`, it takes at most `until` plus one statement and the look. One line
// for each session ended or let go.
EndResult EndServerThread(const std::string& connectString, const EndTarget& target,
                          std::chrono::steady_clock::time_point until,
                          const std::function<void(soci::session&)>& look = {});

// Marks the lease's session lost when `e` says its statement lost its answer (MayHaveRun): the
// pool then ends its server thread, in the background unless the caller ends it now.
void NoteLost(Lease& lease, const std::exception& e);

// Runs `run(session)`, one statement of an operation. When that statement is the operation's
// first and its connection turns out dead before the statement reached the server, it runs once
// more on a newly opened connection. A statement that may have reached the server (the
// connection was lost while waiting for its answer) is never run again: its error goes to the
// caller as before.
template <class F>
decltype(auto) Exec(Lease& lease, F&& run) {
  const bool renewable = lease.Sent() == 0 && !InTransaction(*lease);
  try {
    return run(*lease);
  } catch (const std::exception& e) {
    NoteLost(lease, e);
    // Sent() now counts the failed statement itself.
    if (!renewable || lease.Sent() > 1 || !NeverSent(e) || !lease.Renew()) throw;
    LogRenewed(e);
  }
  return run(*lease);
}

// Exec for a statement that writes: when its answer is lost, its server thread is ended before
// the error goes on (bounded), so that the caller's next look at the rows is final
// (lease.Lost() says whether that could be done).
template <class F>
decltype(auto) ExecWrite(Lease& lease, F&& write) {
  try {
    return Exec(lease, std::forward<F>(write));
  } catch (const std::exception&) {
    lease.EndLost();
    throw;
  }
}

// True when an SQL mode refuses a value that does not fit its column (for a single-row write,
// STRICT_TRANS_TABLES does so on every kind of table).
bool IsStrictMode(std::string_view mode);

// Runs `write` with the session in strict SQL mode: a value that does not fit its column fails
// the write instead of being cut (a cut transaction id would miss its own duplicate test). A
// connection whose own mode is lenient is made strict for the write and given its mode back
// afterwards. The payment tables' writes only; the billing server's own mode holds for
// everything else. Without `endLostNow` a write whose answer is lost is left to the pool's
// background ender (for a caller with no time to wait for the ending, nor a look to make after).
template <class F>
decltype(auto) StrictWrite(Lease& lease, F&& write, bool endLostNow = true) {
  auto run = [&]() -> decltype(auto) {
    return endLostNow ? ExecWrite(lease, std::forward<F>(write)) : Exec(lease, std::forward<F>(write));
  };
  if (!lease.State().strict) {
    std::string mode;
    Exec(lease, [&](soci::session& s) { s << "SELECT @@SESSION.sql_mode", soci::into(mode); });
    lease.State().strict = IsStrictMode(mode);
  }
  if (*lease.State().strict) return run();
  Exec(lease, [](soci::session& s) {
    s << "SET @portal_sql_mode = @@SESSION.sql_mode, "
         "SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')";
  });
  struct Restore {
    Lease& lease;
    ~Restore() {
      try {
        *lease << "SET SESSION sql_mode = @portal_sql_mode";
      } catch (...) {
        lease.MarkBroken();  // never back to the pool in a mode it was not opened with
      }
    }
  } restore{lease};
  return run();
}

// `statement` bounded to `seconds` on the server, in the form the server of `kind` accepts:
// MariaDB stops it when the time is up; MySQL has no such bound for writes, so there it runs
// unbounded (the caller's deadline is still tested before it is sent).
std::string BoundedStatement(ServerKind kind, double seconds, std::string_view statement);

// For use inside a catch block: the error of the exception being handled, as a Failure; drops
// the leased session when the connection itself failed.
db::Error CurrentFailure(Lease& lease);

// The client's text for a NULL in a column read into a plain field.
db::Error NullColumn(int index, std::string_view column, std::string_view type);

// A plain field read from a column: NULL fails the row.
template <class T>
bool Plain(T& out, const T& value, soci::indicator ind, int index, std::string_view column, std::string_view type,
           db::Error& err) {
  if (ind == soci::i_null) {
    err = NullColumn(index, column, type);
    return false;
  }
  out = value;
  return true;
}

}  // namespace mysqldb::sql
