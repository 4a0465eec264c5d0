#include "db/mysqldb/sqlutil.h"

#include <soci/mysql/soci-mysql.h>

#include <fmt/format.h>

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

db::Error CurrentFailure(Lease& lease) {
  try {
    throw;
  } catch (const std::exception& e) {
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
