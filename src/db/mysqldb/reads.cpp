/*
 * Reads query results as text. TextRow registers one string and one indicator per selected column.
 * Its Get overloads convert a column on demand and record a scan error in the row. EachRow and
 * FirstRow run a statement on a leased connection and hand the row to a callback. Failures come
 * back as values, and EachRow also tells a failed statement from a failed row.
 */
#include "db/mysqldb/reads.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "db/mysqldb/sqlutil.h"

namespace mysqldb::sql {
namespace {

// Decimal integer with an optional sign, nothing else.
template <class T>
std::errc ParseInt(std::string_view s, T& out) {
  // from_chars takes a minus but not a plus, so one leading plus is dropped here. A second one, as
  // in "++5", is refused by the next check, and so is a lone "+".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::errc::invalid_argument;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A number followed by other text, such as "12a" or "1.5", counts as invalid syntax rather than
  // as 12 or 1.
  if (ec == std::errc() && end != s.data() + s.size()) return std::errc::invalid_argument;
  return ec;
}

void Bind(soci::statement& st, TextRow& row, const BindUses& uses) {
  row.Bind(st);
  uses(st);
}

}  // namespace

TextRow::TextRow(std::vector<std::string_view> columns)
    : names_(std::move(columns)), text_(names_.size()), ind_(names_.size(), soci::i_ok) {}

void TextRow::Bind(soci::statement& st) {
  // The statement keeps references to these slots, so text_ and ind_ must not be resized while it
  // lives.
  for (std::size_t i = 0; i < text_.size(); ++i) st.exchange(soci::into(text_[i], ind_[i]));
}

bool TextRow::IsNull(std::size_t i, std::string_view type) {
  if (ind_[i] != soci::i_null) return false;
  err_ = NullColumn(static_cast<int>(i), names_[i], type);
  return true;
}

bool TextRow::Bad(std::size_t i, std::string_view type, std::string_view why) {
  err_ = db::Failure(fmt::format(
      "sql: Scan error on column index {}, name \"{}\": converting driver.Value type []uint8 (\"{}\") to a {}: {}", i,
      names_[i], text_[i], type, why));
  return false;
}

bool TextRow::Get(std::size_t i, int64_t& out) {
  if (IsNull(i, "int64")) return false;
  long long v = 0;
  std::errc ec = ParseInt(text_[i], v);
  // For example, "9223372036854775808" overflows and is reported as out of range. " 5" and "" are
  // invalid syntax, since from_chars skips no blanks.
  if (ec == std::errc::result_out_of_range) return Bad(i, "int64", "value out of range");
  if (ec != std::errc()) return Bad(i, "int64", "invalid syntax");
  out = v;
  return true;
}

bool TextRow::Get(std::size_t i, int32_t& out) {
  if (IsNull(i, "int32")) return false;
  int v = 0;
  std::errc ec = ParseInt(text_[i], v);
  if (ec == std::errc::result_out_of_range) return Bad(i, "int32", "value out of range");
  if (ec != std::errc()) return Bad(i, "int32", "invalid syntax");
  out = v;
  return true;
}

bool TextRow::Get(std::size_t i, double& out) {
  if (IsNull(i, "float64")) return false;
  const std::string& s = text_[i];
  // strtod would skip leading blanks, so they are refused here to keep " 1.5" from passing.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return Bad(i, "float64", "invalid syntax");
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Bad(i, "float64", "invalid syntax");
  // Only an overflow to infinity fails; an underflow that also sets ERANGE keeps the small or zero
  // value strtod returned.
  if (errno == ERANGE && std::isinf(v)) return Bad(i, "float64", "value out of range");
  out = v;
  return true;
}

bool TextRow::Get(std::size_t i, std::string& out) {
  if (IsNull(i, "string")) return false;
  out = text_[i];
  return true;
}

bool TextRow::Get(std::size_t i, bool& out) {
  if (IsNull(i, "bool")) return false;
  const std::string& s = text_[i];
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return Bad(i, "bool", "invalid syntax");
}

bool TextRow::Get(std::size_t i, common::Nullable<int64_t>& out) {
  // NULL is a valid result here and leaves no error. Any other text goes through the plain getter,
  // so bad text still fails the row.
  if (ind_[i] == soci::i_null) {
    out = {};
    return true;
  }
  int64_t v = 0;
  if (!Get(i, v)) return false;
  out = v;
  return true;
}

bool TextRow::Get(std::size_t i, common::Nullable<double>& out) {
  if (ind_[i] == soci::i_null) {
    out = {};
    return true;
  }
  double v = 0;
  if (!Get(i, v)) return false;
  out = v;
  return true;
}

bool TextRow::Get(std::size_t i, common::Nullable<std::string>& out) {
  if (ind_[i] == soci::i_null) {
    out = {};
    return true;
  }
  out = text_[i];
  return true;
}

std::expected<Lease, db::Error> Borrow(ConnPool& pool) {
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(db::Failure(lease.error()));
  return std::move(*lease);
}

std::expected<void, ReadError> EachRow(Lease& lease, const std::string& query, std::vector<std::string_view> columns,
                                       const BindUses& uses, const OnRow& onRow) {
  // stage stays Query until the statement has run, so an exception from preparing or executing is
  // reported as Query and one from fetching as Row.
  Stage stage = Stage::Query;
  try {
    TextRow row(std::move(columns));
    std::optional<soci::statement> st;
    // Executed without fetching (last argument false), so the first fetch below brings the first
    // row into the row's buffers.
    Exec(lease, [&](soci::session& s) { Start(st, s, query, [&](soci::statement& t) { Bind(t, row, uses); }, false); });
    stage = Stage::Row;
    while (st->fetch()) {
      if (!onRow(row)) return std::unexpected(ReadError{Stage::Row, row.error()});
    }
  } catch (...) {
    // CurrentFailure rethrows the active exception to classify it, so it must be called inside
    // this handler.
    return std::unexpected(ReadError{stage, CurrentFailure(lease)});
  }
  return {};
}

db::Result<void> FirstRow(Lease& lease, const std::string& query, std::vector<std::string_view> columns,
                          const BindUses& uses, const OnRow& onRow) {
  try {
    TextRow row(std::move(columns));
    std::optional<soci::statement> st;
    if (!Exec(lease, [&](soci::session& s) {
          // With the last argument true, the execute also fetches the first row. The lambda passes
          // on Start's answer, and false becomes NoRows.
          return Start(st, s, query, [&](soci::statement& t) { Bind(t, row, uses); }, true);
        }))
      return std::unexpected(db::NoRows());
    if (!onRow(row)) return std::unexpected(row.error());
  } catch (...) {
    return std::unexpected(CurrentFailure(lease));
  }
  return {};
}

std::string Placeholders(std::size_t n) {
  std::string out;
  // For n = 3 this gives ":p0, :p1, :p2"; n = 0 gives an empty string.
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}:p{}", i ? ", " : "", i);
  return out;
}

}  // namespace mysqldb::sql
