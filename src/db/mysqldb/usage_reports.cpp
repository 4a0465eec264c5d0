// Session, IP-traffic and telephony reports.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"
#include "db/mysqldb/report_frame.h"

namespace mysqldb {
namespace {

using domain::SessionStatistics;

// Session costs are summed per detail table in batches of this many sessions.
constexpr size_t kCostBatch = 500;

// Formats the traffic volume as "input gigawords.input KiB/output gigawords.output KiB", dividing
// each byte count by 1024; for example 2 input gigawords, 5120 input bytes, 0 output gigawords and
// 3072 output bytes give "2.5/0.3".
std::string VolumeText(const SessionStatistics& s) {
  return fmt::format("{}.{}/{}.{}", s.AcctInputGigawords, s.AcctInputBytes / 1024, s.AcctOutputGigawords,
                     s.AcctOutputBytes / 1024);
}

// An id missing from the map gives the empty name, so every unknown or deleted class shares ""
// wherever rows are grouped by name.
std::string ClassName(const std::map<int64_t, std::string>& names, int64_t id) {
  auto it = names.find(id);
  return it == names.end() ? "" : it->second;
}

// Adds every detail table's cost sum to the sessions' TotalCost, tables in order. A sum that
// cannot be read adds nothing.
void AddSessionCosts(std::vector<SessionStatistics>& sessions, const std::vector<domain::ArchiveTable>& details) {
  // Runs one query per detail table and batch, so 1200 sessions and 2 detail tables give the
  // batches [0,500), [500,1000) and [1000,1200) for each table, which is 6 queries in all.
  for (const auto& t : details) {
    for (size_t from = 0; from < sessions.size(); from += kCostBatch) {
      size_t to = std::min(sessions.size(), from + kCostBatch);
      std::vector<long long> ids;
      // Maps a session id to every index that holds it, so a session read from more than one log
      // table gets the cost added to each of its copies.
      std::map<int64_t, std::vector<size_t>> where;
      for (size_t i = from; i < to; ++i) {
        ids.push_back(sessions[i].ID);
        where[sessions[i].ID].push_back(i);
      }
      // The number of placeholders is taken from ids.size(), and the binder below binds every id
      // in the same order, so the two always agree.
      auto read = report::QueryTable(
          t,
          "SELECT dhs_sess_id, SUM(sum_cost) FROM {} WHERE dhs_sess_id IN (" + sql::Placeholders(ids.size()) +
              ") GROUP BY dhs_sess_id",
          {"dhs_sess_id", "sum_cost"},
          [&](soci::statement& st) {
            for (auto& id : ids) st.exchange(soci::use(id));
          },
          [&](sql::TextRow& r) {
            // A row whose id or sum cannot be read, or whose sum is NULL, adds nothing but still
            // returns true, so the rest of the batch is read. Looking up an id that is absent from
            // `where` only inserts an empty list.
            int64_t id = 0;
            common::Nullable<double> sum;
            if (r.Get(0, id) && r.Get(1, sum) && sum.valid)
              for (size_t i : where[id]) sessions[i].TotalCost += static_cast<float>(sum.value);
            return true;
          });
      // A failed batch is logged at Info and the loop goes on, so sessions keep the costs already
      // added from earlier batches and tables.
      if (!read) common::log::Info(read.error().error.message);
    }
  }
}

// Rows of one key are summed into the first row of that key, which keeps its place.
template <class Key, class Stat>
void AddUp(std::vector<Stat>& out, std::map<Key, size_t>& at, Key key, Stat s) {
  // The index is recorded as out.size() before the push, so it is the new row's position. For a
  // key already seen, only Bytes, Charge and ChargeWithTax are added, and every other field keeps
  // the first row's value.
  auto [it, added] = at.try_emplace(std::move(key), out.size());
  if (added) {
    out.push_back(std::move(s));
    return;
  }
  auto& first = out[it->second];
  first.Bytes += s.Bytes;
  first.Charge += s.Charge;
  first.ChargeWithTax += s.ChargeWithTax;
}

}  // namespace

std::string Inet_ntoa(int32_t ip) {
  auto u = static_cast<uint32_t>(ip);
  return fmt::format("{}.{}.{}.{}", u >> 24, (u >> 16) & 0xff, (u >> 8) & 0xff, u & 0xff);
}

// Only classes that are not deleted are named, so charges of a deleted class get the empty name
// from ClassName.
std::map<int64_t, std::string> MySqlDB::getTclass() {
  return report::NameMap(*reports(), "SELECT id, t_class_name FROM t_class WHERE is_deleted = 0", "");
}

// Keyed by the account's own id. An account counts as deleted when every link to it is.
std::map<int64_t, bool> MySqlDB::getAccounts() {
  // When the connection or the read fails, the map is empty or partial, and an account missing
  // from it is treated as not deleted by sessions().
  std::map<int64_t, bool> out;
  auto lease = sql::Borrow(*reports());
  if (!lease) {
    common::log::Error(lease.error().message);
    return out;
  }
  auto read = sql::EachRow(*lease, "SELECT account_id, is_deleted FROM users_accounts", {"account_id", "is_deleted"},
                           sql::kNoUses, [&](sql::TextRow& r) {
                             int64_t account = 0, deleted = 0;
                             // An unreadable row is skipped with true, so it does not stop the
                             // read.
                             if (!(r.Get(0, account) && r.Get(1, deleted))) return true;
                             // Only is_deleted == 1 counts as deleted. A second link is combined
                             // with AND, so an account with one deleted link and one live link
                             // maps to false.
                             auto [it, added] = out.try_emplace(account, deleted == 1);
                             if (!added) it->second = it->second && deleted == 1;
                             return true;
                           });
  if (!read) common::log::Error(read.error().error.message);
  return out;
}

db::Result<std::vector<SessionStatistics>> MySqlDB::sessions(const std::vector<domain::Account>* accounts,
                                                             const domain::RangeDate& rangeDate) {
  std::vector<SessionStatistics> out;
  // A null pointer means every account, with no filter. A non-null but empty list returns no
  // sessions without any query.
  if (accounts && accounts->empty()) return out;
  // The deleted-account map is read once per report and consulted for every row below.
  const auto deleted = getAccounts();
  const auto tables = reportTables({domain::ArchiveSessionLog, domain::ArchiveSessionDetail}, rangeDate,
                                   {report::Live("dhs_sessions_log", domain::ArchiveSessionLog, reports()),
                                    report::Live("dhs_sessions_detail", domain::ArchiveSessionDetail, reports())});

  report::AccountFilter filter;
  std::string query;
  std::vector<std::string_view> columns = {"id", "account_id", "last_update_date", "User_Name", "Acct_Input_Octets",
                                           "Acct_Output_Octets", "Acct_Session_Time", "Acct_Input_Gigawords",
                                           "Acct_Output_Gigawords"};
  // Columns 9 to 12 are selected only for a per-account report. The reader reads them under the
  // same condition, so this list and the indexes used there must change together.
  if (accounts) {
    filter = report::ForAccounts(*accounts);
    columns.insert(columns.end(), {"recv_date", "Framed_IP_Address", "Calling_Station_Id", "Called_Station_Id"});
  }
  // The per-account query takes the newest 100 rows of each log table, not of the whole report;
  // for example, three log tables can give up to 300 sessions. The "{}" is where QueryTable puts
  // the table name.
  query = "SELECT " + fmt::format("{}", fmt::join(columns, ", ")) + " FROM {} WHERE " +
          (accounts ? filter.sql + " AND " : "") + "last_update_date > :start AND last_update_date < :end" +
          (accounts ? " ORDER BY last_update_date DESC LIMIT 100" : "");
  long long start = rangeDate.StartDate, end = rangeDate.EndDate;

  for (const auto& t : report::OfType(tables, domain::ArchiveSessionLog)) {
    auto read = report::QueryTable(
        t, query, columns,
        [&](soci::statement& st) {
          // The bind order must follow the placeholder order in the query: the account filter
          // comes first because filter.sql precedes the date bounds.
          filter.Bind(st);
          st.exchange(soci::use(start));
          st.exchange(soci::use(end));
        },
        [&](sql::TextRow& r) {
          SessionStatistics s;
          int32_t lastUpdate = 0;
          // A row that cannot be read returns false, unlike getAccounts, which skips such a row by
          // returning true.
          if (!(r.Get(0, s.ID) && r.Get(1, s.AccountID) && report::GetNarrowed(r, 2, lastUpdate) &&
                r.Get(3, s.UserName) && r.Get(4, s.AcctInputBytes) && r.Get(5, s.AcctOutputBytes) &&
                report::GetUnsigned(r, 6, s.AcctSessionTime) && r.Get(7, s.AcctInputGigawords) &&
                r.Get(8, s.AcctOutputGigawords)))
            return false;
          if (accounts && !(r.Get(9, s.RecvDate) && report::GetNarrowed(r, 10, s.FramedIP) &&
                            r.Get(11, s.CallingStationID) && r.Get(12, s.CalledStationID)))
            return false;
          // The date is read into a signed 32-bit value through GetNarrowed and then stored as
          // unsigned.
          s.LastUpdateDate = static_cast<uint32_t>(lastUpdate);
          // Sessions of deleted accounts are dropped only after being read, and an account absent
          // from the map is kept.
          if (auto it = deleted.find(s.AccountID); it != deleted.end() && it->second) return true;
          s.InOutGbytes = VolumeText(s);
          out.push_back(std::move(s));
          return true;
        });
    // A read failure at the Query stage is logged at Info, any other stage at Error; both end the
    // report, and the rows already gathered are discarded.
    if (!read) {
      // Here a table that cannot be read ends the report.
      if (read.error().stage == sql::Stage::Query)
        common::log::Info(read.error().error.message);
      else
        common::log::Error(read.error().error.message);
      return std::unexpected(read.error().error);
    }
  }
  // Costs are added only after all log tables are read, and only to the sessions that were kept.
  AddSessionCosts(out, report::OfType(tables, domain::ArchiveSessionDetail));
  return out;
}

db::Result<std::vector<SessionStatistics>> MySqlDB::GetUserSessions(int64_t id,
                                                                     const std::vector<domain::Account>& accounts,
                                                                     const domain::RangeDate& rangeDate) {
  // Delegates to sessions() with the account filter, which gives the newest 100 rows per table and
  // the extra columns.
  return sessions(&accounts, rangeDate);
}

db::Result<std::vector<SessionStatistics>> MySqlDB::GetUserSessionsAll(const domain::RangeDate& rangeDate) {
  auto out = sessions(nullptr, rangeDate);
  // Sorts ascending by LastUpdateDate only on success. The sort is stable, so sessions with equal
  // dates keep the order in which their tables were read.
  if (out)
    std::stable_sort(out->begin(), out->end(),
                     [](const auto& a, const auto& b) { return a.LastUpdateDate < b.LastUpdateDate; });
  return out;
}

// The sums are made by the database, one row per class and table, so that the report costs the
// same few rows whatever the customer's history holds. The row that a class name's figures go
// to is its newest charge (of the first table that has the name), as when every charge was
// read and added up here.
db::Result<std::vector<domain::TrafficStat>> MySqlDB::GetUserTrafficStat(const domain::User& userInfo,
                                                                         const domain::RangeDate& rangeDate) {
  std::vector<domain::TrafficStat> out;
  // With no accounts there is nothing to filter on, and no query is run.
  if (userInfo.Accounts.empty()) return out;
  const auto names = getTclass();
  const auto tables = reportTables({domain::ArchiveIPTraffic}, rangeDate,
                                   {report::Live("discount_transactions_iptraffic_all", domain::ArchiveIPTraffic, reports())});
  auto filter = report::ForAccounts(userInfo.Accounts);
  long long start = rangeDate.StartDate, end = rangeDate.EndDate;
  // The summing query and the newest-charge lookup share this clause, so both bind the filter,
  // start and end in that order. The lookup then appends tclass and latest.
  const std::string where = " WHERE " + filter.sql + " AND discount_date > :start AND discount_date < :end";
  // Maps a class name to its row in `out` across every table, so a name seen in an earlier table
  // takes the later tables' sums.
  std::map<std::string, size_t> byName;
  for (const auto& t : tables) {
    std::vector<domain::TrafficStat> classes;
    auto read = report::QueryTable(
        t,
        "SELECT t_class, SUM(bytes), SUM(discount), SUM(discount_with_tax), MAX(discount_date) FROM {}" + where +
            " GROUP BY t_class",
        {"t_class", "bytes", "discount", "discount_with_tax", "discount_date"},
        [&](soci::statement& st) {
          filter.Bind(st);
          st.exchange(soci::use(start));
          st.exchange(soci::use(end));
        },
        [&](sql::TextRow& r) {
          domain::TrafficStat s;
          if (!(r.Get(0, s.Tclass) && r.Get(1, s.Bytes) && report::GetFloat(r, 2, s.Charge) &&
                report::GetFloat(r, 3, s.ChargeWithTax) && r.Get(4, s.DiscountDate)))
            return false;
          classes.push_back(std::move(s));
          return true;
        });
    // SkipTable decides whether an unreadable table is passed over or ends the whole report.
    if (!read) {
      if (!report::SkipTable(read.error())) return std::unexpected(read.error().error);
      continue;
    }
    // Newest first, as the rows were once read.
    std::stable_sort(classes.begin(), classes.end(),
                     [](const auto& a, const auto& b) { return a.DiscountDate > b.DiscountDate; });
    // Only the first occurrence of a name runs the extra lookup. Later classes with that name,
    // from this table or a later one, add their sums to the existing row. For example, class 3
    // "web" with 100 bytes in table 1 and 50 bytes in table 2 gives one row of 150 bytes, with
    // AccID and BaseCost from table 1's newest charge.
    for (auto& s : classes) {
      s.TclassName = ClassName(names, s.Tclass);
      if (!byName.contains(s.TclassName)) {
        // The account and base cost of the class's newest charge.
        long long tclass = s.Tclass, latest = s.DiscountDate;
        auto first = report::QueryTable(
            t, "SELECT account_id, base_cost FROM {}" + where + " AND t_class = :tclass AND discount_date = :latest LIMIT 1",
            {"account_id", "base_cost"},
            [&](soci::statement& st) {
              filter.Bind(st);
              st.exchange(soci::use(start));
              st.exchange(soci::use(end));
              st.exchange(soci::use(tclass));
              st.exchange(soci::use(latest));
            },
            [&](sql::TextRow& r) { return r.Get(0, s.AccID) && report::GetFloat(r, 1, s.BaseCost); });
        // If the lookup fails and the table can be skipped, `continue` drops only this class,
        // whose sums are then not added, and the next class is read.
        if (!first) {
          if (!report::SkipTable(first.error())) return std::unexpected(first.error().error);
          continue;
        }
      }
      // The name is copied for the key, so that the row moved into `out` keeps its own TclassName.
      std::string name = s.TclassName;
      AddUp(out, byName, std::move(name), std::move(s));
    }
  }
  return out;
}

db::Result<std::vector<domain::TrafficStatGrouped>> MySqlDB::GetUserTrafficStatDayGroup(
    const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  std::vector<domain::TrafficStatGrouped> out;
  if (userInfo.Accounts.empty()) return out;
  const auto names = getTclass();
  // The rows are IP-traffic charges: their archives are those of the IP-traffic table.
  const auto tables = reportTables({domain::ArchiveIPTraffic}, rangeDate,
                                   {report::Live("discount_transactions_iptraffic_all", domain::ArchiveIPTraffic, reports())});
  auto filter = report::ForAccounts(userInfo.Accounts);
  long long start = rangeDate.StartDate, end = rangeDate.EndDate;
  // The key is account, slink, base cost and class name.
  std::map<std::tuple<int64_t, int64_t, float, std::string>, size_t> byKey;
  for (const auto& t : tables) {
    auto read = report::QueryTable(
        t,
        "SELECT account_id, slink_id, SUM(discount) AS discount, SUM(discount_with_tax) AS discount_with_tax "
        "FROM {} WHERE " + filter.sql + " AND discount_date > :start AND discount_date < :end "
        "GROUP BY account_id, slink_id ORDER BY account_id",
        {"account_id", "slink_id", "discount", "discount_with_tax"},
        [&](soci::statement& st) {
          filter.Bind(st);
          st.exchange(soci::use(start));
          st.exchange(soci::use(end));
        },
        [&](sql::TextRow& r) {
          domain::TrafficStatGrouped s;
          // Only account, slink and the two charges are read. Tclass and BaseCost keep their
          // default values, so in effect rows are merged by account and slink, across tables as
          // well.
          if (!(r.Get(0, s.AccID) && r.Get(1, s.SlinkID) && report::GetFloat(r, 2, s.Charge) &&
                report::GetFloat(r, 3, s.ChargeWithTax)))
            return false;
          s.TclassName = ClassName(names, s.Tclass);
          auto key = std::make_tuple(s.AccID, s.SlinkID, s.BaseCost, s.TclassName);
          AddUp(out, byKey, std::move(key), std::move(s));
          return true;
        });
    // A skippable failure moves on to the next table; any other failure ends the report.
    if (!read && !report::SkipTable(read.error())) return std::unexpected(read.error().error);
  }
  return out;
}

db::Result<std::vector<domain::TrafficReportIPGrouped>> MySqlDB::GetUserTrafficStatIpGroup(
    const domain::User& userInfo, const domain::RangeDate& rangeDate) {
  std::vector<domain::TrafficReportIPGrouped> out;
  if (userInfo.Accounts.empty()) return out;
  const auto names = getTclass();
  const auto tables = reportTables({domain::ArchiveIPTraffic}, rangeDate,
                                   {report::Live("discount_transactions_iptraffic_all", domain::ArchiveIPTraffic, reports())});
  auto filter = report::ForAccounts(userInfo.Accounts);
  long long start = rangeDate.StartDate, end = rangeDate.EndDate;
  for (const auto& t : tables) {
    // The whole report keeps to kReportRows: each table is asked for what is left.
    long long left = static_cast<long long>(domain::kReportRows - std::min(out.size(), domain::kReportRows));
    // Once the cap is reached, the remaining tables are not queried at all.
    if (left == 0) break;
    // Unlike the other traffic reports, both date bounds are inclusive. Only rows with both ip6id
    // parts zero are read, and each row is one combination of the GROUP BY columns. The ORDER BY
    // holds within a table, and `out` follows the order of the tables.
    auto read = report::QueryTable(
        t,
        "SELECT account_id, slink_id, SUM(bytes) AS bytes, base_cost, SUM(discount) AS discount, "
        "SUM(discount_with_tax) AS discount_with_tax, t_class, discount_date, ipid FROM {} "
        "WHERE " + filter.sql + " AND discount_date >= :start AND discount_date <= :end "
        "AND ip6id_low = 0 AND ip6id_high = 0 "
        "GROUP BY t_class, base_cost, account_id, slink_id, discount_date, ipid "
        "ORDER BY account_id, ipid, t_class, base_cost LIMIT :rows",
        {"account_id", "slink_id", "bytes", "base_cost", "discount", "discount_with_tax", "t_class", "discount_date",
         "ipid"},
        [&](soci::statement& st) {
          // The bind order follows the placeholders: filter, :start, :end, then :rows.
          filter.Bind(st);
          st.exchange(soci::use(start));
          st.exchange(soci::use(end));
          st.exchange(soci::use(left));
        },
        [&](sql::TextRow& r) {
          domain::TrafficReportIPGrouped s;
          if (!(r.Get(0, s.AccID) && r.Get(1, s.SlinkID) && r.Get(2, s.Bytes) && report::GetFloat(r, 3, s.BaseCost) &&
                report::GetFloat(r, 4, s.Charge) && report::GetFloat(r, 5, s.ChargeWithTax) && r.Get(6, s.Tclass) &&
                r.Get(7, s.DiscountDate) && report::GetNarrowed(r, 8, s.IPint)))
            return false;
          s.TclassName = ClassName(names, s.Tclass);
          // The text address is derived from the narrowed ipid by Inet_ntoa.
          s.IPaddress = Inet_ntoa(s.IPint);
          out.push_back(std::move(s));
          return true;
        });
    if (!read && !report::SkipTable(read.error())) return std::unexpected(read.error().error);
  }
  return out;
}

db::Result<std::vector<domain::TelephonyStat>> MySqlDB::GetTelephonyReports(const domain::User& userInfo,
                                                                           const domain::RangeDate& rangeDate) {
  std::vector<domain::TelephonyStat> out;
  if (userInfo.Accounts.empty()) return out;
  // No live tables are passed here. The live pair is appended after the archives below, so it is
  // queried last and gets whatever remains of the row cap.
  auto archives = reportTables({domain::ArchiveTelephonyLog, domain::ArchiveTelephonyDetail}, rangeDate, {});
  auto logs = report::OfType(archives, domain::ArchiveTelephonyLog);
  auto details = report::OfType(archives, domain::ArchiveTelephonyDetail);

  // A log table is joined with the detail table of its own archive (or, failing an archive id,
  // of the same period) on the same server; the live tables with each other.
  std::vector<std::pair<domain::ArchiveTable, std::optional<domain::ArchiveTable>>> pairs;
  for (auto& log : logs) {
    std::optional<domain::ArchiveTable> detail;
    for (const auto& d : details) {
      // A detail table is used only from the same server as its log table.
      if (d.DB != log.DB) continue;
      // Archive ids are compared only when both are nonzero. Otherwise the periods must match
      // exactly: for example, a log with ArchiveID 7 and a detail with ArchiveID 0 are paired only
      // if their start and end dates are equal. The first detail that matches is taken.
      bool paired = log.ArchiveID != 0 && d.ArchiveID != 0
                        ? d.ArchiveID == log.ArchiveID
                        : d.StartDate == log.StartDate && d.EndDate == log.EndDate;
      if (paired) {
        detail = d;
        break;
      }
    }
    // A log table with no matching detail table is still queried, with its cost fixed at 0.0.
    pairs.emplace_back(std::move(log), std::move(detail));
  }
  pairs.emplace_back(report::Live("tel_sessions_log", domain::ArchiveTelephonyLog, reports()),
                     report::Live("tel_sessions_detail", domain::ArchiveTelephonyDetail, reports()));

  // The filter's column is qualified with the log alias because the optional join brings in a
  // second table.
  auto filter = report::ForAccounts(userInfo.Accounts, "l.account_id");
  long long start = rangeDate.StartDate, end = rangeDate.EndDate;
  for (const auto& [log, detail] : pairs) {
    // The whole report keeps to kReportRows: each table is asked for what is left.
    long long left = static_cast<long long>(domain::kReportRows - std::min(out.size(), domain::kReportRows));
    if (left == 0) break;
    std::string cost = "0.0 AS cost", join;
    if (detail) {
      // When SqlName gives no name, the query runs without the join and every cost is 0.0.
      auto detailName = report::SqlName(detail->TableName);
      if (detailName) {
        cost = "COALESCE(d.sum_cost, 0.0) AS cost";
        // The LEFT JOIN keeps sessions that have no detail row, and COALESCE gives those a cost of
        // 0.0.
        join = " LEFT JOIN " + *detailName + " d ON l.id = d.dhs_sess_id";
      }
    }
    // Rows are newest first by recv_date within each log table, with inclusive bounds and LIMIT
    // set to the rows left under the shared cap.
    auto read = report::QueryTable(
        log,
        "SELECT l.session_start_date, l.Acct_Session_Time, l.Called_Station_Id, l.Calling_Station_Id, l.User_Name, "
        "l.Acct_Status_Type, " + cost + ", l.h323_disconnect_cause, l.zone_id, l.did FROM {} l" + join +
            " WHERE " + filter.sql + " AND l.recv_date >= :start AND l.recv_date <= :end ORDER BY l.recv_date DESC "
            "LIMIT :rows",
        {"session_start_date", "Acct_Session_Time", "Called_Station_Id", "Calling_Station_Id", "User_Name",
         "Acct_Status_Type", "cost", "h323_disconnect_cause", "zone_id", "did"},
        [&](soci::statement& st) {
          filter.Bind(st);
          st.exchange(soci::use(start));
          st.exchange(soci::use(end));
          st.exchange(soci::use(left));
        },
        [&](sql::TextRow& r) {
          domain::TelephonyStat s;
          if (!(r.Get(0, s.StartDate) && r.Get(1, s.SessionTime) && r.Get(2, s.CalledID) && r.Get(3, s.CallingID) &&
                r.Get(4, s.UserName) && r.Get(5, s.Status) && report::GetFloat(r, 6, s.Cost) &&
                r.Get(7, s.DisconnectCause) && report::GetNarrowed(r, 8, s.ZoneID) && report::GetNarrowed(r, 9, s.DirID)))
            return false;
          out.push_back(std::move(s));
          return true;
        });
    if (!read && !report::SkipTable(read.error())) return std::unexpected(read.error().error);
  }
  return out;
}

}  // namespace mysqldb
