#pragma once
// Row reading for the customer, account, tariff and settings queries. Every column is taken as
// the text the server sent and converted per field, so that a NULL in a plain field or a text
// that does not fit the field fails the row with the client's scan error, and a summed cost can
// be kept exactly as the server printed it.
#include <soci/soci.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/nullable.h"
#include "db/errors.h"
#include "db/mysqldb/pool.h"
#include "domain/account.h"

namespace mysqldb::sql {

class TextRow {
 public:
  // `columns` are the names the statement selects, in order; they name the column in errors.
  explicit TextRow(std::vector<std::string_view> columns);
  TextRow(const TextRow&) = delete;
  TextRow& operator=(const TextRow&) = delete;

  void Bind(soci::statement& st);

  // Plain fields: false (with error()) on NULL or on text that does not convert.
  bool Get(std::size_t i, int64_t& out);
  bool Get(std::size_t i, int32_t& out);
  bool Get(std::size_t i, double& out);
  bool Get(std::size_t i, std::string& out);
  bool Get(std::size_t i, bool& out);  // 1/0, true/false and the like; another number fails
  // Nullable fields: NULL gives an invalid value.
  bool Get(std::size_t i, common::Nullable<int64_t>& out);
  bool Get(std::size_t i, common::Nullable<double>& out);
  bool Get(std::size_t i, common::Nullable<std::string>& out);

  const db::Error& error() const { return err_; }

 private:
  bool IsNull(std::size_t i, std::string_view type);
  bool Bad(std::size_t i, std::string_view type, std::string_view why);

  std::vector<std::string_view> names_;
  std::vector<std::string> text_;
  std::vector<soci::indicator> ind_;
  db::Error err_;
};

// Where a read failed: running the statement, or reading one of its rows.
enum class Stage { Query, Row };
struct ReadError {
  Stage stage;
  db::Error error;
};

using BindUses = std::function<void(soci::statement&)>;
// Fills one record from the row; false ends the read with row.error().
using OnRow = std::function<bool(TextRow&)>;

inline const BindUses kNoUses = [](soci::statement&) {};

// A pooled connection for one operation.
std::expected<Lease, db::Error> Borrow(ConnPool& pool);

// Runs `query` and hands every row to `onRow`. The result set is closed on every way out.
std::expected<void, ReadError> EachRow(Lease& lease, const std::string& query, std::vector<std::string_view> columns,
                                       const BindUses& uses, const OnRow& onRow);

// Runs `query` and hands its first row to `onRow`; NoRows when there is none.
db::Result<void> FirstRow(Lease& lease, const std::string& query, std::vector<std::string_view> columns,
                          const BindUses& uses, const OnRow& onRow);

// ":p0, :p1, ..." for an IN list of `n` values.
std::string Placeholders(std::size_t n);

}  // namespace mysqldb::sql

namespace mysqldb {

// What the account list does with an account still linked whose row is missing or deleted.
enum class GoneAccount { FailList, Skip };

// The customer's accounts on an already leased connection (the customer lookups load them on
// the connection they hold, so a lookup never waits for a second one).
db::Result<std::vector<domain::Account>> LoadUserAccounts(Lease& lease, int64_t uid,
                                                          GoneAccount gone = GoneAccount::FailList);

}  // namespace mysqldb
