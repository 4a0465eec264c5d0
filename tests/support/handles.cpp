/*
 * Builds handles for tests that never reach the database: the pool's connection factory throws on
 * any use, and the payment service sits on that same database next to the SMS mock.
 */
#include "support/handles.h"

#include <soci/soci.h>

#include <stdexcept>

#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/pool.h"
#include "sms/smsmock/smsmock.h"

namespace testsupport {

Handles UnusedHandles() {
  auto never = []() -> std::unique_ptr<soci::session> { throw std::runtime_error("no database in this test"); };
  auto db = std::make_shared<mysqldb::MySqlDB>(mysqldb::DBConfig{}, std::make_shared<mysqldb::ConnPool>(never));
  return {smsmock::New(), db, std::make_shared<payments::PaymentService>(db)};
}

}  // namespace testsupport
