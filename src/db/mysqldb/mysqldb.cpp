#include "db/mysqldb/mysqldb.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "common/common.h"
#include "common/deadline.h"
#include "common/log.h"
#include "common/redact.h"
#include "common/numbers.h"
#include "db/mysqldb/sqlutil.h"

namespace mysqldb {
namespace {

bool IsIdentifier(const std::string& s) {
  static const std::regex re("^[A-Za-z0-9_]+$");
  return std::regex_match(s, re);
}

// A value of SOCI's "key=value" connect string: bare when it has no blank, quote or backslash,
// else single-quoted with backslash escapes (the form SOCI's parser reads back exactly).
std::string ConnectValue(const std::string& v) {
  if (!v.empty() && v.find_first_of(" \t\r\n\f\v'\"\\") == std::string::npos) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The password must never reach a log line or an error text, whatever the cause says.
std::string Scrub(std::string text, const std::string& password) {
  return common::MaskEvery(std::move(text), password, "***");
}

SessionTimeouts sessionTimeouts;  // written once, before any session opens

// The connect bound of a session opened now: the calling request's deadline shortens it (whole
// seconds, at least one), so that a connect to a stalled server does not outlast the request.
int ConnectSeconds() {
  int bound = sessionTimeouts.connect;
  if (auto deadline = common::RequestDeadline()) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - std::chrono::steady_clock::now()).count();
    bound = static_cast<int>(std::clamp<int64_t>(left, 1, bound));
  }
  return bound;
}

// The read bound of a pool's sessions.
int ReadBound(PoolUse use) { return use == PoolUse::Reports ? sessionTimeouts.report : sessionTimeouts.read; }

// Over TCP to host:port with that database selected.
std::string Address(const DBConfig& c) {
  return "host=" + ConnectValue(c.Host) + " port=" + ConnectValue(c.Port) + " dbname=" + ConnectValue(c.Name) +
         " user=" + ConnectValue(c.Username) + " password=" + ConnectValue(c.Password);
}

// The character set goes to the client (it sets it after connecting); a collation is applied
// with SET NAMES once connected. The connect bound also covers the wait for the server's greeting.
std::string ConnectString(const DBConfig& c, PoolUse use) {
  std::string s = Address(c);
  if (!c.Charset.empty()) s += " charset=" + c.Charset;
  s += " connect_timeout=" + std::to_string(ConnectSeconds()) +
       " read_timeout=" + std::to_string(ReadBound(use)) +
       " write_timeout=" + std::to_string(sessionTimeouts.write);
  return s;
}

// The server's own SQL mode is kept: the database belongs to the billing system. The payment
// tables' writes set strict mode for themselves (sql::StrictWrite).
void SetUpSession(soci::session& s, const DBConfig& c, PoolUse use) {
  // A statement that waits on a lock ends with the server's lock-wait error before the client
  // gives up on its answer: a refusal, never a write whose outcome nobody knows. Both bounds
  // (row locks; table, metadata and global read locks), each below half the read bound, since a
  // statement may wait on a table's lock and then on a row's. An insert may wait on one lock of
  // each index in turn, so MariaDB also ends the statement as a whole before the read bound;
  // MySQL has no such bound for a write (its max_execution_time bounds a SELECT only).
  const int read = ReadBound(use);
  std::string bounds =
      fmt::format("SET SESSION innodb_lock_wait_timeout = {0}, SESSION lock_wait_timeout = {0}", LockWaitBound(read));
  MYSQL* conn = sql::Handle(s);
  if (sessionTimeouts.serverEnds && conn && KindOfServer(mysql_get_server_info(conn)) == ServerKind::MariaDB)
    bounds += fmt::format(", SESSION max_statement_time = {:.3f}", StatementBound(read));
  s << bounds;
  if (!c.Collation.empty()) {
    std::string charset = c.Charset;
    if (charset.empty()) {
      // A collation alone names its character set.
      soci::indicator ind = soci::i_ok;
      s << "SELECT CHARACTER_SET_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME = :c",
          soci::into(charset, ind), soci::use(c.Collation);
      if (!s.got_data() || ind != soci::i_ok || !IsIdentifier(charset))
        throw std::runtime_error("unknown collation: " + c.Collation);
    }
    // Both names are checked identifiers; SET NAMES takes no bound values.
    s << ("SET NAMES " + charset + " COLLATE " + c.Collation);
  }
}

std::unique_ptr<soci::session> OpenSession(const std::string& connectString, const DBConfig& c, PoolUse use) {
  auto s = std::make_unique<soci::session>(soci::mysql, connectString);
  SetUpSession(*s, c, use);
  return s;
}

// The connect string of the short sessions that end a given-up statement's server thread: a
// connect bound of their own, so that a stopped server adds little to the wait of the request.
std::string EnderConnectString(const DBConfig& c) {
  const int connect = std::min(sessionTimeouts.connect, kEndConnectTimeout);
  return Address(c) + " connect_timeout=" + std::to_string(connect) + " read_timeout=" + std::to_string(kEndConnectTimeout) +
         " write_timeout=" + std::to_string(kEndConnectTimeout);
}

std::shared_ptr<ConnPool> MakePool(const DBConfig& conf, PoolUse use) {
  const bool reports = use == PoolUse::Reports;
  const auto wait = std::chrono::seconds(ReadBound(use));
  // The pool runs the set-up within the bound of the acquisition that opens the session.
  auto pool = std::make_shared<ConnPool>(
      [conf, use] { return std::make_unique<soci::session>(soci::mysql, ConnectString(conf, use)); },
      reports ? kReportSessions : ConnPool::kMaxOpen, wait);
  pool->SetSetUp([conf, use](soci::session& s) { SetUpSession(s, conf, use); });
  pool->SetEnder([ender = EnderConnectString(conf)](const EndTarget& target,
                                                    const std::function<void(soci::session&)>& look) {
    return sql::EndServerThread(ender, target, std::chrono::steady_clock::now() + kEndWait, look);
  });
  return pool;
}

std::string PingError(soci::session& s) {
  MYSQL* conn = sql::Handle(s);
  if (!conn) return "no connection";
  if (mysql_ping(conn) == 0) return "";
  std::string cause = mysql_error(conn);
  return cause.empty() ? "ping failed" : cause;
}

}  // namespace

std::expected<SessionTimeouts, std::string> SessionTimeoutsFromEnv() {
  SessionTimeouts t;
  for (auto [key, field] : {std::pair{"db_connect_timeout", &SessionTimeouts::connect},
                            std::pair{"db_read_timeout", &SessionTimeouts::read},
                            std::pair{"db_write_timeout", &SessionTimeouts::write},
                            std::pair{"db_report_read_timeout", &SessionTimeouts::report}}) {
    const std::string text = common::Getenv(key);
    if (text.empty()) continue;
    auto v = common::ParseInt64(text);
    if (!v || *v < 1 || *v > 86400)
      return std::unexpected(std::string(key) + " is not a number of seconds in 1-86400: \"" + text + "\"");
    t.*field = static_cast<int>(*v);
  }
  return t;
}

void SetSessionTimeouts(const SessionTimeouts& t) { sessionTimeouts = t; }
const SessionTimeouts& CurrentSessionTimeouts() { return sessionTimeouts; }

int LockWaitBound(int readBound) { return std::max(1, (readBound - 1) / 2); }

double StatementBound(int readBound) { return readBound >= 2 ? readBound - 1.0 : readBound / 2.0; }

bool DBConfig::IsValid() const {
  return !Name.empty() && !Host.empty() && !Port.empty() && !Username.empty() && !Password.empty();
}

std::expected<std::shared_ptr<ConnPool>, std::string> createConn(const DBConfig& conf, PoolUse use) {
  const std::string prefix = "Not possible to setup connection with database: ";
  if (!conf.Charset.empty() && !IsIdentifier(conf.Charset))
    return std::unexpected(prefix + "invalid character set name: " + Scrub(conf.Charset, conf.Password));
  if (!conf.Collation.empty() && !IsIdentifier(conf.Collation))
    return std::unexpected(prefix + "invalid collation name: " + Scrub(conf.Collation, conf.Password));

  std::string connectString;
  std::unique_ptr<soci::session> first;
  std::string version;
  try {
    connectString = ConnectString(conf, use);
    first = OpenSession(connectString, conf, use);
    *first << "SELECT VERSION()", soci::into(version);
  } catch (const std::exception& e) {
    return std::unexpected(Scrub(prefix + sql::ErrorText(e), conf.Password));
  }
  common::log::Info("Connection to DB established");
  if (std::string cause = PingError(*first); !cause.empty())
    return std::unexpected(Scrub("DB ping error: " + cause, conf.Password));

  auto pool = MakePool(conf, use);
  // Known once, at connect: a few statements take another form on MySQL than on MariaDB.
  pool->SetServerKind(KindOfServer(version));
  pool->Adopt(std::move(first));
  return pool;
}

std::shared_ptr<ConnPool> reportPool(const DBConfig& conf, ServerKind kind) {
  auto pool = MakePool(conf, PoolUse::Reports);
  pool->SetServerKind(kind);
  return pool;
}

MySqlDB::MySqlDB(DBConfig config, std::shared_ptr<ConnPool> pool, std::shared_ptr<ConnPool> reports)
    : conn(std::move(pool)), reportConn(std::move(reports)), conf(std::move(config)) {}

std::expected<std::shared_ptr<MySqlDB>, std::string> Init(const DBConfig& config) {
  // The client would read a port of "abc" as 0 and say only "Malformed connection string".
  if (!common::IsPortNumber(config.Port))
    return std::unexpected("Not possible to setup connection with database: db_port is not a number in 1-65535: \"" +
                           Scrub(config.Port, config.Password) + "\"");
  auto pool = createConn(config);
  if (!pool) return std::unexpected(pool.error());
  auto reports = reportPool(config, (*pool)->Server());
  auto db = std::make_shared<MySqlDB>(config, std::move(*pool), std::move(reports));
  db->Verification();
  if (auto names = db->CheckCallNames(); !names) return std::unexpected(names.error());
  db->setModuleData();
  return db;
}

std::expected<void, std::string> MySqlDB::CheckCallNames() {
  auto lease = conn->Acquire();
  if (!lease) return std::unexpected(lease.error());
  try {
    sql::Exec(*lease, [](soci::session& s) {
      s << "SELECT booking_amount, booking_method, booking_date, reversal_amount, reversal_method, reversal_date "
           "FROM payment_orders LIMIT 0";
    });
  } catch (const std::exception& e) {
    // Without them no booking can be named before it leaves, so none would ever be sent.
    return std::unexpected("payment_orders cannot hold what the core keeps of a call (apply "
                           "scripts/payment_order_names.sql): " + sql::ErrorText(e));
  }
  // Without their unique keys two equal calls of one second would share one name, and the
  // operator could not tell which of them the core holds.
  std::set<std::set<std::string>> unique;
  try {
    sql::Exec(*lease, [&](soci::session& s) {
      std::string index, column;
      soci::statement st = (s.prepare << "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS "
                                         "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'payment_orders' "
                                         "AND NON_UNIQUE = 0 ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                            soci::into(index), soci::into(column));
      st.execute();
      std::map<std::string, std::set<std::string>> keys;
      while (st.fetch()) keys[index].insert(column);
      unique.clear();
      for (auto& [name, columns] : keys) unique.insert(std::move(columns));
    });
  } catch (const std::exception& e) {
    return std::unexpected("payment_orders: its unique keys could not be read: " + sql::ErrorText(e));
  }
  for (const char* kind : {"booking", "reversal"}) {
    const std::string k(kind);
    if (!unique.contains({"personal_account_id", k + "_amount", k + "_method", k + "_date"}))
      return std::unexpected("payment_orders has no unique key over personal_account_id, " + k + "_amount, " + k +
                             "_method, " + k + "_date, so two calls could share a name (apply "
                             "scripts/payment_order_names.sql)");
  }
  return {};
}

void MySqlDB::setModuleData() {
  const std::string url = common::GetWebCustomerPortalAPIURL() + "/";
  const std::string name = "customer_portal";

  auto lease = conn->Acquire();
  if (!lease) {
    common::log::Error(lease.error());
    return;
  }
  std::string stored;
  try {
    soci::indicator ind = soci::i_ok;
    const bool got = sql::Exec(*lease, [&](soci::session& s) {
      s << "SELECT url FROM modules_data WHERE name = :name LIMIT 1", soci::into(stored, ind), soci::use(name);
      return s.got_data();
    });
    if (!got || ind != soci::i_ok) stored.clear();
  } catch (...) {
    sql::CurrentFailure(*lease);  // a failed read counts as nothing stored
    stored.clear();
  }

  try {
    if (!stored.empty()) {
      sql::ExecWrite(*lease, [&](soci::session& s) {
        s << "UPDATE modules_data SET url = :url WHERE name = :name", soci::use(url), soci::use(name);
      });
      common::log::Info("URL of module succesfully updated in DB");
    } else {
      sql::ExecWrite(*lease, [&](soci::session& s) {
        s << "INSERT INTO modules_data (name, url) VALUES (:name, :url)", soci::use(name), soci::use(url);
      });
    }
  } catch (...) {
    common::log::Error(sql::CurrentFailure(*lease).message);
  }
}

}  // namespace mysqldb
