// The payment-system template tables: rewritten from the template file at every start.
#include <soci/soci.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/common.h"
#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/sqlutil.h"

namespace mysqldb {
namespace {

// The exit status of a failed rewrite: the database's own (3), which the service manager
// restarts, when the cause may pass by itself (a lost connection, a lock or read time-out, a
// server going away), so that the next start goes through; 1, a start that a restart does not
// cure, when the server refused (privileges, bad data, a missing table).
constexpr int kPassingStatus = 3, kRefusedStatus = 1;

// The tables belong to the billing core's schema: when they cannot be written the operator
// must be told what to check, and the start cannot go on.
[[noreturn]] void TemplateTablesFailed(const std::string& firstLine, int status) {
  common::log::Error(firstLine);
  common::log::Error("Check this possible reasons:");
  common::log::Error("KELM Core should start first");
  common::log::Error("KELM Core and KELM customer portal should have same DB in config files");
  common::FatalExit(status, "Payment systems verification failed");
}

// For use inside a catch block: the four lines with `lead` and the cause, then the end with the
// status the cause calls for.
[[noreturn]] void CurrentStepFailed(Lease& lease, const std::string& lead) {
  int status = kRefusedStatus;
  try {
    throw;
  } catch (const std::exception& e) {
    if (sql::IsPassing(e)) status = kPassingStatus;
  } catch (...) {
  }
  TemplateTablesFailed(lead + sql::CurrentFailure(lease).message, status);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // a directory, or an I/O error
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void MySqlDB::Verification() {
  const std::string file = common::Getenv("verificator_file_path") + "payment_systems.json";

  auto content = ReadWholeFile(file);
  if (!content) {
    common::log::Error("Error while opening verification schema file: ", file);
    return;
  }

  // A file that is not a list of payment systems is a broken file, not an empty list: the
  // tables keep what they hold.
  auto list = core::ParsePaymentSystemList(*content);
  if (!list) {
    common::log::Error("Error while decoding verification schema file: ", file, ", err: ", list.error());
    return;
  }

  // One transaction: the tables belong to the billing core, and a failure half-way (a refused
  // insert, a lost connection, the process ended) must leave them exactly as they were. The
  // process ends inside a failed step without committing; the server rolls back when the
  // connection closes.
  auto lease = conn->Acquire();
  // No session to be had: the server went away or is stalled.
  if (!lease) TemplateTablesFailed("Error while verificated payment systems: " + lease.error(), kPassingStatus);
  try {
    sql::Exec(*lease, [](soci::session& s) { s.begin(); });
  } catch (...) {
    CurrentStepFailed(*lease, "Error while verificated payment systems: ");
  }
  cleanTemplateTables(*lease);
  fillTemplateTables(*lease, *list);
  try {
    (*lease)->commit();
  } catch (...) {
    CurrentStepFailed(*lease, "Error while inserting payment systems: ");
  }
  common::log::Debug("DB verification done");
}

void MySqlDB::cleanTemplateTables(Lease& lease) {
  try {
    sql::Exec(lease, [](soci::session& s) { s << "DELETE FROM payment_systems_template"; });
    sql::Exec(lease, [](soci::session& s) { s << "DELETE FROM payment_systems_data_template"; });
  } catch (...) {
    CurrentStepFailed(lease, "Error while verificated payment systems: ");
  }
}

void MySqlDB::fillTemplateTables(Lease& lease, const std::vector<core::PaymentSystem>& paymentSystem) {
  try {
    long long systemID = 1;
    long long paramID = 1;
    for (const auto& ps : paymentSystem) {
      sql::Exec(lease, [&](soci::session& s) {
        s << "INSERT IGNORE INTO payment_systems_template (id, name) VALUES (:id, :name)", soci::use(systemID),
            soci::use(ps.Name);
      });
      for (const auto& d : ps.Data) {
        sql::Exec(lease, [&](soci::session& s) {
          s << "INSERT IGNORE INTO payment_systems_data_template (id, name, value, payment_system_id, description) "
               "VALUES (:id, :name, :value, :ps, :description)",
              soci::use(paramID), soci::use(d.Name), soci::use(d.Value), soci::use(systemID),
              soci::use(d.Description);
        });
        ++paramID;
      }
      ++systemID;
    }
  } catch (...) {
    CurrentStepFailed(lease, "Error while inserting payment systems: ");
  }
}

}  // namespace mysqldb
