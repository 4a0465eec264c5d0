#pragma once
// Helpers shared by the MySqlDB operations.
#include <soci/soci.h>

#include <string>
#include <string_view>

#include "db/errors.h"
#include "db/mysqldb/pool.h"

namespace mysqldb::sql {

// The text of a database error: the client's message without SOCI's added context (which
// would repeat the statement and its bound values).
std::string ErrorText(const std::exception& e);

// True when the session that raised `e` can no longer be used.
bool IsConnectionError(const std::exception& e);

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
