#pragma once
// One archive table of the billing system's `archives` list, bound to the connection on which
// it is queried. Never sent as JSON.
#include <cstdint>
#include <memory>
#include <string>

namespace mysqldb {
class ConnPool;
}

namespace domain {

// Kinds of report rows an archive table holds.
enum ArchiveTableType : int {
  ArchiveCharges = 1,         // discount_transactions_all
  ArchiveIPTraffic = 2,       // discount_transactions_iptraffic_all
  ArchiveTelephonyLog = 3,    // tel_sessions_log
  ArchiveTelephonyDetail = 4, // tel_sessions_detail
  ArchiveSessionLog = 5,      // dhs_sessions_log
  ArchiveSessionDetail = 6,   // dhs_sessions_detail
  ArchivePayments = 7,        // payment_transactions
};

struct ArchiveTable {
  int64_t ID = 0;
  int64_t ArchiveID = 0;
  int TableType = 0;
  std::string TableName;  // "table" or "database.table"
  int64_t StartDate = 0;
  int64_t EndDate = 0;
  bool UseConnection = false;  // the table lives in the archive database
  std::shared_ptr<mysqldb::ConnPool> DB;
};

}  // namespace domain
