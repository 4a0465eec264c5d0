/*
 * Shared steps for report queries. A table name is checked and back-quoted before it enters SQL,
 * and each table is queried on a connection borrowed from its own pool. The stage of a failure
 * decides whether the report skips the table or stops. The remaining helpers build account filters
 * and id-to-name maps and convert text columns into narrower record types.
 */
#include "db/mysqldb/report_frame.h"

#include <fmt/format.h>

#include <charconv>
#include <regex>

#include "common/log.h"

namespace mysqldb::report {

std::expected<std::string, db::Error> SqlName(std::string_view name) {
  // Example: "traffic" becomes "`traffic`" and "stats.traffic" becomes "`stats`.`traffic`";
  // "a.b.c", "a-b" and an empty name fail.
  static const std::regex re("^([A-Za-z0-9_]+)(\\.([A-Za-z0-9_]+))?$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(name.begin(), name.end(), m, re))
    return std::unexpected(db::Failure(fmt::format("table name is not allowed: {}", name)));
  if (!m[2].matched) return "`" + m[1].str() + "`";
  return "`" + m[1].str() + "`.`" + m[3].str() + "`";
}

domain::ArchiveTable Live(std::string name, int type, std::shared_ptr<ConnPool> db) {
  domain::ArchiveTable t;
  t.TableName = std::move(name);
  t.TableType = type;
  t.DB = std::move(db);
  return t;
}

std::vector<domain::ArchiveTable> OfType(const std::vector<domain::ArchiveTable>& tables, int type) {
  std::vector<domain::ArchiveTable> out;
  for (const auto& t : tables)
    if (t.TableType == type) out.push_back(t);
  return out;
}

std::map<int64_t, std::string> NameMap(ConnPool& pool, const std::string& query, const std::string& nullName) {
  std::map<int64_t, std::string> out;
  auto lease = sql::Borrow(pool);
  if (!lease) {
    common::log::Error(lease.error().message);
    return out;
  }
  auto read = sql::EachRow(*lease, query, {"id", "name"}, sql::kNoUses, [&](sql::TextRow& r) {
    int64_t id = 0;
    common::Nullable<std::string> name;
    // The callback always returns true, so an unreadable row is only left out and the read goes
    // on. A repeated id keeps the last name read.
    if (r.Get(0, id) && r.Get(1, name)) out[id] = name.valid ? name.value : nullName;
    return true;
  });
  if (!read) common::log::Error(read.error().error.message);
  return out;
}

AccountFilter ForAccounts(const std::vector<domain::Account>& accounts, std::string_view column) {
  AccountFilter f;
  for (const auto& a : accounts) f.ids.push_back(a.ID);
  // Ids and placeholders come from the same list, so the k-th bound id fills :pk; two accounts
  // give "account_id IN (:p0, :p1)".
  f.sql = fmt::format("{} IN ({})", column, sql::Placeholders(f.ids.size()));
  return f;
}

std::expected<void, sql::ReadError> QueryTable(const domain::ArchiveTable& table, std::string_view query,
                                               std::vector<std::string_view> columns, const sql::BindUses& uses,
                                               const sql::OnRow& onRow) {
  auto name = SqlName(table.TableName);
  // Failures before the read are reported as Query stage, so SkipTable skips the table instead of
  // ending the report.
  if (!name) return std::unexpected(sql::ReadError{sql::Stage::Query, name.error()});
  if (!table.DB) return std::unexpected(sql::ReadError{sql::Stage::Query, db::Failure("no connection")});
  auto lease = sql::Borrow(*table.DB);
  if (!lease) return std::unexpected(sql::ReadError{sql::Stage::Query, lease.error()});
  // The query is a runtime format string, so literal braces in it must be doubled.
  return sql::EachRow(*lease, fmt::format(fmt::runtime(query), *name), std::move(columns), uses, onRow);
}

bool SkipTable(const sql::ReadError& e, common::log::Level rowLevel) {
  if (e.stage == sql::Stage::Query) {
    common::log::Info(e.error.message);
    return true;
  }
  common::log::Write(rowLevel, e.error.message);
  return false;
}

bool GetNarrowed(sql::TextRow& r, std::size_t i, int32_t& out) {
  int64_t wide = 0;
  if (!r.Get(i, wide)) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(wide));
  return true;
}

bool GetUnsigned(sql::TextRow& r, std::size_t i, uint64_t& out) {
  std::string text;
  if (!r.Get(i, text)) return false;
  // The unsigned parse refuses any sign, so "-1" and "+5" fall back to the signed getter. There -1
  // keeps its bits as 18446744073709551615, and text that is no integer fails with the row's
  // error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc() && end == text.data() + text.size()) return true;
  int64_t negative = 0;  // a signed column: keep the bits, as a narrowing would
  if (!r.Get(i, negative)) return false;
  out = static_cast<uint64_t>(negative);
  return true;
}

bool GetFloat(sql::TextRow& r, std::size_t i, float& out) {
  double d = 0;
  if (!r.Get(i, d)) return false;
  out = static_cast<float>(d);
  return true;
}

}  // namespace mysqldb::report
