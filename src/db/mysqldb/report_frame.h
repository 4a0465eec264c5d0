#pragma once
// What every report query shares: archive tables first and the live table last, each queried on
// its own connection under a checked, back-quoted name; the customer's accounts as bound
// parameters; a failed table skipped, an unreadable row ending the report.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "db/mysqldb/reads.h"
#include "domain/account.h"
#include "domain/archive.h"

namespace mysqldb::report {

// "`name`" or "`db`.`name`" when the name is letters, digits and "_" (with at most one "."
// between two such parts); the error otherwise. Nothing else of a table name reaches SQL.
std::expected<std::string, db::Error> SqlName(std::string_view name);

// The entry of a live table: main connection, no period.
domain::ArchiveTable Live(std::string name, int type, std::shared_ptr<ConnPool> db);

// The entries of one type, in list order.
std::vector<domain::ArchiveTable> OfType(const std::vector<domain::ArchiveTable>& tables, int type);

// A lookup map id -> name read whole from `query` (two columns); a NULL name reads as
// `nullName`, a row that cannot be read is left out, and a failed query leaves the map empty
// (logged at error level).
std::map<int64_t, std::string> NameMap(ConnPool& pool, const std::string& query, const std::string& nullName);

// The customer filter: "<column> IN (:p0, ...)" with the account ids in the customer's order.
struct AccountFilter {
  std::string sql;
  std::vector<long long> ids;

  // Binds the ids; the values must outlive the statement.
  void Bind(soci::statement& st) {
    for (auto& id : ids) st.exchange(soci::use(id));
  }
};
AccountFilter ForAccounts(const std::vector<domain::Account>& accounts, std::string_view column = "account_id");

// Runs `query` on the table's connection, with "{}" in it replaced by the table's SQL name.
std::expected<void, sql::ReadError> QueryTable(const domain::ArchiveTable& table, std::string_view query,
                                               std::vector<std::string_view> columns, const sql::BindUses& uses,
                                               const sql::OnRow& onRow);

// The frame's rule for a failed table: a failed query is logged at info level and the table is
// skipped (true); a row that cannot be read is logged at error level and ends the report (false).
bool SkipTable(const sql::ReadError& e, common::log::Level rowLevel = common::log::Level::Error);

// Integers that the billing system may store wider or unsigned (addresses, ids): read as 64-bit
// and narrowed to the record's 32 bits, so 192.168.1.1 reads the same as a signed or an unsigned
// column.
bool GetNarrowed(sql::TextRow& r, std::size_t i, int32_t& out);
// An unsigned 64-bit field (a signed column's value keeps its bits).
bool GetUnsigned(sql::TextRow& r, std::size_t i, uint64_t& out);
// A single-precision field from a double column.
bool GetFloat(sql::TextRow& r, std::size_t i, float& out);

}  // namespace mysqldb::report
