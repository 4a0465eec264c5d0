// Archive tables of the reports and the lazily opened archive database.
#include <fmt/format.h>

#include <map>

#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"
#include "db/mysqldb/report_frame.h"
#include "db/mysqldb/sqlutil.h"

namespace mysqldb {
namespace {

// The whitespace characters that Trim strips from both ends.
constexpr std::string_view kBlanks = " \t\r\n\f\v";

// The result is a view into s, so s must outlive it. Text that is empty or all blanks gives an
// empty view; "  a b \n" gives "a b".
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Pieces of the setting between ";" separators.
std::vector<std::string_view> Pieces(std::string_view text) {
  std::vector<std::string_view> out;
  // Empty pieces are kept, and n separators give n+1 pieces: "a;;b;" gives "a", "", "b", "". Empty
  // text gives one empty piece.
  for (size_t pos = 0;;) {
    size_t end = text.find(';', pos);
    out.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

// The settings for a log line: no password, whatever else the text holds.
std::string LoggableSettings(const std::string& text) {
  // Drops every piece whose trimmed text starts with database_password, and keeps the other pieces
  // untrimmed, joined with ";". "database=x; database_password=p" gives "database=x".
  std::string out;
  bool first = true;
  for (std::string_view piece : Pieces(text)) {
    if (Trim(piece).starts_with("database_password")) continue;
    if (!first) out += ';';
    out.append(piece);
    first = false;
  }
  return out;
}

// Password is left out of the text.
std::string LoggableConfig(const DBConfig& c) {
  return fmt::format("login={} database={} host={} port={} charset={}", c.Username, c.Name, c.Host, c.Port, c.Charset);
}

// The pool is checked with one round trip; a pool that cannot give a session fails too.
std::string PingError(ConnPool& pool) {
  // An empty result means success. Otherwise the result holds the borrow failure or the failure of
  // SELECT 1.
  auto lease = sql::Borrow(pool);
  if (!lease) return lease.error().message;
  try {
    sql::Exec(*lease, [](soci::session& s) { s << "SELECT 1"; });
  } catch (...) {
    return sql::CurrentFailure(*lease).message;
  }
  return "";
}

}  // namespace

// Each piece is trimmed as a whole, so blanks around "=" stay inside the name or value: "database
// =x" matches no key, and "database= x" gives " x". Unknown keys and pieces without "=" are
// ignored, and a repeated key keeps its last value. Charset is "utf8" unless the text sets it,
// even to an empty value.
DBConfig ToDBConfig(const std::string& text) {
  static const std::map<std::string_view, std::string DBConfig::*> kFields = {
      {"database", &DBConfig::Name},
      {"database_host", &DBConfig::Host},
      {"database_login", &DBConfig::Username},
      {"database_password", &DBConfig::Password},
      {"database_port", &DBConfig::Port},
      {"database_charset", &DBConfig::Charset},
  };
  DBConfig c;
  c.Charset = "utf8";
  for (std::string_view piece : Pieces(text)) {
    piece = Trim(piece);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, eq);
    std::string_view value = piece.substr(eq + 1);
    // "database_password=a=b" gives "a".
    value = value.substr(0, value.find('='));  // a value ends before any further "="
    if (auto it = kFields.find(name); it != kFields.end()) c.*(it->second) = std::string(value);
  }
  return c;
}

// Every failure is logged and returns an empty string, and so does a missing setting row.
// ToDBConfig then gives a config with only Charset set, which IsValid rejects.
std::string MySqlDB::getArchiveConn() {
  std::string value;
  auto lease = sql::Borrow(*reports());
  if (!lease) {
    common::log::Error(lease.error().message);
    return "";
  }
  auto read = sql::FirstRow(
      *lease, "SELECT value FROM kelm5_settings WHERE variable = 'archive_db_connection' AND is_deleted = 0 LIMIT 1",
      {"value"}, sql::kNoUses, [&](sql::TextRow& r) { return r.Get(0, value); });
  if (!read) {
    common::log::Error(read.error().message);
    return "";
  }
  return value;
}

std::shared_ptr<ConnPool> MySqlDB::archivePool() {
  // Returns null until openArchive has succeeded.
  std::lock_guard lock(archiveMu);
  return archiveConn;
}

// The pool is opened once: later calls return it even when the settings differ. The lock is held
// during createConn, so concurrent callers wait for it instead of opening a second pool. A failure
// leaves archiveConn null, so the next call tries again.
std::expected<std::shared_ptr<ConnPool>, std::string> MySqlDB::openArchive(const DBConfig& settings) {
  std::lock_guard lock(archiveMu);
  if (archiveConn) return archiveConn;
  auto opened = createConn(settings, PoolUse::Reports);
  if (!opened) return std::unexpected(opened.error());
  archiveConn = *opened;
  return archiveConn;
}

// Keeps archives that overlap the period: start_date ≤ end and end_date ≥ start. For a period of
// [100, 200], [50, 120] is kept and [201, 300] is not. On error, rows already appended stay in
// rows.
db::Result<void> MySqlDB::listArchives(const std::vector<int>& types, const domain::RangeDate& period,
                                       std::vector<domain::ArchiveTable>& rows) {
  auto lease = sql::Borrow(*reports());
  if (!lease) return std::unexpected(lease.error());
  std::vector<int> wanted = types;
  long long start = period.StartDate, end = period.EndDate;
  auto read = sql::EachRow(
      *lease,
      "SELECT id, archive_id, table_type, table_name, start_date, end_date, is_remote AS use_connection "
      "FROM archives WHERE table_type IN (" + sql::Placeholders(wanted.size()) +
          ") AND start_date <= :end AND end_date >= :start",
      {"id", "archive_id", "table_type", "table_name", "start_date", "end_date", "use_connection"},
      [&](soci::statement& st) {
        // The bind order must match the placeholders: the types, then :end, then :start.
        for (int& t : wanted) st.exchange(soci::use(t));
        st.exchange(soci::use(end));
        st.exchange(soci::use(start));
      },
      [&](sql::TextRow& r) {
        domain::ArchiveTable t;
        int32_t type = 0;
        if (!(r.Get(0, t.ID) && r.Get(1, t.ArchiveID) && r.Get(2, type) && r.Get(3, t.TableName) &&
              r.Get(4, t.StartDate) && r.Get(5, t.EndDate) && r.Get(6, t.UseConnection)))
          return false;
        t.TableType = type;
        rows.push_back(std::move(t));
        return true;
      });
  if (!read) return std::unexpected(read.error().error);
  return {};
}

db::Result<std::vector<domain::ArchiveTable>> MySqlDB::getArchives(const std::vector<int>& types,
                                                                    const domain::RangeDate& period) {
  // The settings are read on every call, even when no listed archive is remote.
  const std::string settingsText = getArchiveConn();
  const DBConfig settings = ToDBConfig(settingsText);

  std::vector<domain::ArchiveTable> rows;
  if (auto listed = listArchives(types, period, rows); !listed) {
    common::log::Error(listed.error().message);
    return std::unexpected(listed.error());
  }

  std::vector<domain::ArchiveTable> kept;
  for (auto& t : rows) {
    // An archive whose table name report::SqlName rejects is skipped and logged; the others go on.
    if (auto name = report::SqlName(t.TableName); !name) {
      common::log::Error("archive ", t.ID, " skipped , ", name.error().message);
      continue;
    }
    // Archives are local by default and read from the reports pool.
    t.DB = reports();
    if (t.UseConnection) {
      common::log::Info("try to use remote archive connection");
      // An invalid remote config skips only the remote rows; local ones are still kept.
      if (!settings.IsValid()) {
        common::log::Error("archive ", t.ID, " skipped , config for remote archive is not valid , connection:",
                           LoggableSettings(settingsText));
        continue;
      }
      auto archive = openArchive(settings);
      if (!archive) {
        common::log::Error("archive ", t.ID, "skipped , fail to establish archive connection :",
                           LoggableConfig(settings), ": ", archive.error());
        continue;
      }
      t.DB = *archive;
    }
    // Every table, local or remote, gets one round trip, and an unreachable database drops that
    // archive.
    if (std::string cause = PingError(*t.DB); !cause.empty()) {
      common::log::Error("archive ", t.ID, "skipped ,connection to db is not established");
      continue;
    }
    kept.push_back(std::move(t));
  }
  return kept;
}

// Archives come first, then the live tables. A failure to list archives is logged, and the live
// tables alone are returned.
std::vector<domain::ArchiveTable> MySqlDB::reportTables(const std::vector<int>& types,
                                                        const domain::RangeDate& period,
                                                        std::vector<domain::ArchiveTable> live) {
  std::vector<domain::ArchiveTable> tables;
  if (auto archives = getArchives(types, period)) {
    tables = std::move(*archives);
  } else {
    common::log::Error(archives.error().message);
  }
  for (auto& t : live) tables.push_back(std::move(t));
  return tables;
}

}  // namespace mysqldb
