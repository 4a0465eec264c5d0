// Portal settings: named variables of kelm5_settings and the group-bound settings tables.
// Nothing is cached, so a change in the database shows at the next call.
#include <ctime>

#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"

namespace mysqldb {
namespace {

// The two levels a reader logs its failures at.
enum class Level { Info, Error };

// Only Error goes to the error log; every other level goes to info.
void Log(Level level, const std::string& text) {
  if (level == Level::Error)
    common::log::Error(text);
  else
    common::log::Info(text);
}

// A list reader of the family: every row of `query` mapped by `map`; a failure is logged at
// the reader's level and returned without the rows gathered so far.
template <class Rec, class Map>
db::Result<std::vector<Rec>> ReadList(ConnPool& pool, const std::string& query, std::vector<std::string_view> columns,
                                      Level level, Map map) {
  auto lease = sql::Borrow(pool);
  if (!lease) {
    Log(level, lease.error().message);
    return std::unexpected(lease.error());
  }
  std::vector<Rec> out;
  auto read = sql::EachRow(*lease, query, std::move(columns), sql::kNoUses, [&](sql::TextRow& r) {
    Rec rec;
    // A false from map ends the read; the record being filled and all earlier ones are dropped,
    // since only the error is returned.
    if (!map(r, rec)) return false;
    out.push_back(std::move(rec));
    return true;
  });
  // Unlike MergeGroups, both stages are logged at the reader's one level.
  if (!read) {
    Log(level, read.error().error.message);
    return std::unexpected(read.error().error);
  }
  return out;
}

// The group list "1,2,0" as separate values, each bound on its own.
std::vector<std::string> SplitGroups(const std::string& groups) {
  // Example: "1,2,0" gives "1", "2", "0". An empty list gives one empty value, and "1,,2" gives an
  // empty middle one, so there is always one more value than commas.
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto comma = groups.find(',', start);
    out.push_back(groups.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A merge reader of the family: every row of `table` whose group is listed goes to `merge`.
// A failing query is logged at error level, a row that cannot be read at info level.
db::Result<void> MergeGroups(ConnPool& pool, const std::string& columnsSql, const std::string& table,
                             std::vector<std::string_view> columns, const std::string& groups,
                             const sql::OnRow& merge) {
  // A failed borrow is always logged at error level.
  auto lease = sql::Borrow(pool);
  if (!lease) {
    common::log::Error(lease.error().message);
    return std::unexpected(lease.error());
  }
  const std::vector<std::string> ids = SplitGroups(groups);
  // columnsSql and table are spliced into the SQL as given, so callers pass fixed text; only the
  // group values are bound, one placeholder each.
  auto read = sql::EachRow(
      *lease, "SELECT " + columnsSql + " FROM " + table + " WHERE group_id IN (" + sql::Placeholders(ids.size()) + ")",
      std::move(columns),
      [&](soci::statement& st) {
        // ids outlives the statement, which EachRow finishes before this function returns.
        for (const auto& id : ids) st.exchange(soci::use(id));
      },
      merge);
  if (!read) {
    Log(read.error().stage == sql::Stage::Query ? Level::Error : Level::Info, read.error().error.message);
    return std::unexpected(read.error().error);
  }
  return {};
}

}  // namespace

// No matching row gives NoRows, and a NULL value fails the plain string getter; neither is logged
// here.
db::Result<std::string> MySqlDB::GetKelmSettings(const std::string& settingName) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  std::string value;
  auto read = sql::FirstRow(
      *lease, "SELECT value FROM kelm5_settings WHERE is_deleted = 0 AND variable = :name LIMIT 1", {"value"},
      [&](soci::statement& st) { st.exchange(soci::use(settingName)); },
      [&](sql::TextRow& r) { return r.Get(0, value); });
  if (!read) return std::unexpected(read.error());
  return value;
}

db::Result<std::vector<domain::MoveFundsSettings>> MySqlDB::GetMoveFundsSettings() {
  // Rows keep the query's priority order, highest first.
  return ReadList<domain::MoveFundsSettings>(
      *conn, "SELECT id, group_id, priority FROM funds_flow_settings WHERE is_enabled = 1 ORDER BY priority DESC",
      {"id", "group_id", "priority"}, Level::Info, [](sql::TextRow& r, domain::MoveFundsSettings& s) {
        // A NULL or non-numeric value in any of the three columns fails the whole list, not just
        // that row.
        return r.Get(0, s.ID) && r.Get(1, s.GroupID) && r.Get(2, s.Priority);
      });
}

db::Result<std::vector<domain::PromisedPaymentsSettings>> MySqlDB::GetPromisedPaymentsSettings() {
  // COALESCE gives a setting with no matching once service a cost of 0 instead of NULL. The
  // indices in the mapper must follow the select list.
  return ReadList<domain::PromisedPaymentsSettings>(
      *conn,
      "SELECT pps.id, pps.group_id, pps.priority, pps.is_enabled, pps.max_value, pps.max_duration, "
      "pps.interval_duration, pps.min_balance, pps.use_min_balance, pps.free_balance, pps.use_free_balance, "
      "pps.service_id, pps.flags, COALESCE(osd.cost, 0) AS cost "
      "FROM promised_payment_settings pps LEFT JOIN once_service_data osd ON osd.id = pps.service_id "
      "WHERE pps.is_enabled = 1 ORDER BY pps.priority DESC",
      {"id", "group_id", "priority", "is_enabled", "max_value", "max_duration", "interval_duration", "min_balance",
       "use_min_balance", "free_balance", "use_free_balance", "service_id", "flags", "cost"},
      Level::Error, [](sql::TextRow& r, domain::PromisedPaymentsSettings& s) {
        // The && chain stops at the first column that fails, so row.error() names that column.
        return r.Get(0, s.ID) && r.Get(1, s.GroupID) && r.Get(2, s.Priority) && r.Get(3, s.IsEnabled) &&
               r.Get(4, s.MaxValue) && r.Get(5, s.MaxDuration) && r.Get(6, s.IntervalDuration) &&
               r.Get(7, s.MinBalance) && r.Get(8, s.UseMinBalance) && r.Get(9, s.FreeBalance) &&
               r.Get(10, s.UseFreeBalance) && r.Get(11, s.ServiceID) && r.Get(12, s.Flags) && r.Get(13, s.Cost);
      });
}

db::Result<std::vector<domain::IndependentConnectServices>> MySqlDB::GetIndependentConnectServices() {
  // An entry names one service (tariff_id 0) or every service of a tariff (service_id 0).
  return ReadList<domain::IndependentConnectServices>(
      *conn,
      "SELECT ics.id, ics.name, ics.group_id, ics.service_id, ics.tariff_id, ics.accounting_period_id, "
      "ics.multiple_linking, COALESCE(SUM(COALESCE(psd.cost, 0) + COALESCE(osd.cost, 0)), 0) AS cost, "
      "ics.is_bonus_enabled, ics.is_can_be_disabled "
      "FROM independent_connect_services ics "
      "LEFT JOIN services_data sd ON (sd.id = ics.service_id AND ics.tariff_id = 0) "
      "OR (sd.tariff_id = ics.tariff_id AND ics.service_id = 0) "
      "LEFT JOIN periodic_services_data psd ON psd.id = sd.id AND psd.is_deleted = 0 "
      "LEFT JOIN once_service_data osd ON osd.id = sd.id AND osd.is_deleted = 0 "
      "WHERE ics.is_enabled = 1 "
      "GROUP BY ics.id, ics.name, ics.group_id, ics.service_id, ics.tariff_id, ics.accounting_period_id, "
      "ics.multiple_linking, ics.is_bonus_enabled, ics.is_can_be_disabled",
      {"id", "name", "group_id", "service_id", "tariff_id", "accounting_period_id", "multiple_linking", "cost",
       "is_bonus_enabled", "is_can_be_disabled"},
      Level::Error, [](sql::TextRow& r, domain::IndependentConnectServices& s) {
        // The outer COALESCE keeps column 7 from being NULL, so the cost never fails as NULL.
        return r.Get(0, s.ID) && r.Get(1, s.Name) && r.Get(2, s.GroupID) && r.Get(3, s.ServiceID) &&
               r.Get(4, s.TariffID) && r.Get(5, s.AccountingPeriodID) && r.Get(6, s.MultipleLinking) &&
               r.Get(7, s.Cost) && r.Get(8, s.IsBonusEnabled) && r.Get(9, s.IsCanBeDisabled);
      });
}

db::Result<domain::IndependentConnectServices> MySqlDB::GetIndependentConnectService(int64_t ID) {
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Error(lease.error().message);
    return std::unexpected(lease.error());
  }
  // The id is copied into a long long for binding. The name, cost and bonus fields are not
  // selected and keep their defaults.
  long long id = ID;
  domain::IndependentConnectServices s;
  auto read = sql::FirstRow(
      *lease,
      "SELECT id, group_id, service_id, tariff_id, accounting_period_id, multiple_linking "
      "FROM independent_connect_services WHERE id = :id LIMIT 1",
      {"id", "group_id", "service_id", "tariff_id", "accounting_period_id", "multiple_linking"},
      [&](soci::statement& st) { st.exchange(soci::use(id)); },
      [&](sql::TextRow& r) {
        return r.Get(0, s.ID) && r.Get(1, s.GroupID) && r.Get(2, s.ServiceID) && r.Get(3, s.TariffID) &&
               r.Get(4, s.AccountingPeriodID) && r.Get(5, s.MultipleLinking);
      });
  // No row comes back as NoRows and is logged at error level like any other failure.
  if (!read) {
    common::log::Error(read.error().message);
    return std::unexpected(read.error());
  }
  return s;
}

db::Result<std::vector<domain::CaptivePortalClientTariff>> MySqlDB::GetCaptivePortalCTariffsSettings() {
  // Inner joins: a captive tariff without a periodic service is not offered.
  return ReadList<domain::CaptivePortalClientTariff>(
      *conn,
      "SELECT cpt.id, cpt.name, cpt.tariff_id, cpt.accounting_period_id, cpt.group_id, SUM(psd.cost) AS cost "
      "FROM captive_portal_tariffs cpt "
      "JOIN tariffs_services_link tsl ON tsl.tariff_id = cpt.tariff_id AND tsl.is_deleted = 0 "
      "JOIN periodic_services_data psd ON psd.id = tsl.service_id "
      "WHERE cpt.is_enabled = 1 AND cpt.is_deleted = 0 "
      "GROUP BY cpt.id, cpt.name, cpt.tariff_id, cpt.accounting_period_id, cpt.group_id "
      "ORDER BY cpt.id ASC",
      {"id", "name", "tariff_id", "accounting_period_id", "group_id", "cost"}, Level::Info,
      [](sql::TextRow& r, domain::CaptivePortalClientTariff& t) {
        // The inner joins give every group at least one service row, so the SUM is NULL only when
        // every cost in it is NULL.
        return r.Get(0, t.ID) && r.Get(1, t.Name) && r.Get(2, t.TariffID) && r.Get(3, t.AccountingPeriodID) &&
               r.Get(4, t.GroupID) && r.Get(5, t.Cost);
      });
}

// Errors here are returned without logging, unlike the list readers.
db::Result<std::vector<domain::RentsoftSetting>> MySqlDB::GetRentsoftSettings() {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  // One row per current period of the setting's accounting period.
  std::vector<domain::RentsoftSetting> out;
  auto read = sql::EachRow(
      *lease,
      "SELECT rs.id, rs.accounting_period_id, rs.group_id, rs.is_post_paid, rs.is_juridical, rs.time_shift, "
      "rs.is_enabled, dp.end_date "
      "FROM rentsoft_settings rs JOIN discount_periods dp ON dp.static_id = rs.accounting_period_id "
      "AND dp.is_expired = 0 WHERE rs.is_enabled = 1",
      {"id", "accounting_period_id", "group_id", "is_post_paid", "is_juridical", "time_shift", "is_enabled",
       "end_date"},
      sql::kNoUses, [&](sql::TextRow& r) {
        domain::RentsoftSetting s;
        if (!(r.Get(0, s.ID) && r.Get(1, s.AccountingPeriodID) && r.Get(2, s.GroupID) && r.Get(3, s.IsPostPaid) &&
              r.Get(4, s.IsJuridical) && r.Get(5, s.TimeShift) && r.Get(6, s.IsEnabled) && r.Get(7, s.EndDate)))
          return false;
        // EndDate is taken as seconds since the epoch; PeriodStartDay is the day of the month of
        // that moment in the process's local time zone.
        std::time_t end = static_cast<std::time_t>(s.EndDate);
        std::tm tm{};
        // localtime_r fills the caller's tm instead of shared static storage.
        localtime_r(&end, &tm);
        s.PeriodStartDay = tm.tm_mday;
        out.push_back(std::move(s));
        return true;
      });
  if (!read) return std::unexpected(read.error().error);

  // The tariff lists are read only after the first read has ended, one query per setting on the
  // same lease.
  for (auto& s : out) {
    // Copied into a long long so the bound value lives until this inner read ends.
    long long setting = s.ID;
    std::vector<int64_t> tariffs;
    auto listed = sql::EachRow(
        *lease, "SELECT tariff_id FROM rentsoft_settings_tariffs WHERE rentsoft_setting_id = :id", {"tariff_id"},
        [&](soci::statement& st) { st.exchange(soci::use(setting)); },
        [&](sql::TextRow& r) {
          int64_t t = 0;
          if (!r.Get(0, t)) return false;
          tariffs.push_back(t);
          return true;
        });
    // A failed tariff query leaves the setting without tariffs; an unreadable tariff row fails all.
    if (!listed && listed.error().stage == sql::Stage::Row) return std::unexpected(listed.error().error);
    // On a Query-stage failure, Tariffs keeps whatever the record was built with.
    if (listed) s.Tariffs = std::move(tariffs);
  }
  return out;
}

db::Result<std::vector<domain::ChatSettings>> MySqlDB::GetChatSettings() {
  // Logged at info level, like the other plain lists.
  return ReadList<domain::ChatSettings>(
      *conn, "SELECT id, group_id, is_enabled FROM tech_support_chat_settings WHERE is_enabled = 1 ORDER BY id ASC",
      {"id", "group_id", "is_enabled"}, Level::Info, [](sql::TextRow& r, domain::ChatSettings& s) {
        return r.Get(0, s.ID) && r.Get(1, s.GroupID) && r.Get(2, s.IsEnabled);
      });
}

db::Result<std::vector<domain::EditProfileSettings>> MySqlDB::GetEditProfileSettings() {
  return ReadList<domain::EditProfileSettings>(
      *conn,
      "SELECT id, group_id, is_enabled, available_fields FROM edit_profile_settings WHERE is_enabled = 1 "
      "ORDER BY id ASC",
      {"id", "group_id", "is_enabled", "available_fields"}, Level::Info,
      [](sql::TextRow& r, domain::EditProfileSettings& s) {
        return r.Get(0, s.ID) && r.Get(1, s.GroupID) && r.Get(2, s.IsEnabled) && r.Get(3, s.AvailableFields);
      });
}

// Example: groups "1,2" with rows (1, 5) and (0, 2) give flags 5, since only is_enabled exactly 1
// counts.
db::Result<domain::AllowedReportsResp> MySqlDB::GetReportSettings(const std::string& groups) {
  int64_t flags = 0;
  auto merged = MergeGroups(*conn, "is_enabled, available_reports", "available_reports_settings",
                            {"is_enabled", "available_reports"}, groups, [&](sql::TextRow& r) {
                              int64_t enabled = 0, reports = 0;
                              if (!(r.Get(0, enabled) && r.Get(1, reports))) return false;
                              // Bits of every enabled row are ORed, so the same flag from several
                              // groups counts once.
                              if (enabled == 1) flags |= reports;
                              return true;
                            });
  // Any failure, including an unreadable row that was logged only at info level, fails the whole
  // call.
  if (!merged) return std::unexpected(merged.error());
  domain::AllowedReportsResp resp;
  // The flags are cast to int32_t, which keeps their low 32 bits.
  resp.IsEnaled = flags > 0;
  resp.AvailableReportsFlags = static_cast<int32_t>(flags);
  return resp;
}

db::Result<domain::AllowedDocsResp> MySqlDB::GetDocsSettings(const std::string& groups) {
  int64_t flags = 0;
  bool userInfo = false;
  auto merged = MergeGroups(*conn, "is_enabled, available_docs, is_userinfo_enabled", "available_docs_settings",
                            {"is_enabled", "available_docs", "is_userinfo_enabled"}, groups, [&](sql::TextRow& r) {
                              bool enabled = false, info = false;
                              int32_t docs = 0;
                              if (!(r.Get(0, enabled) && r.Get(1, docs) && r.Get(2, info))) return false;
                              // User info is ORed over every row, enabled or not, and on its own
                              // makes the response enabled.
                              if (enabled) flags |= docs;
                              userInfo = userInfo || info;
                              return true;
                            });
  if (!merged) return std::unexpected(merged.error());
  domain::AllowedDocsResp resp;
  resp.IsEnabled = flags > 0 || userInfo;
  resp.AvailableDocsFlags = static_cast<int32_t>(flags);
  resp.IsUserInfoEnabled = userInfo;
  return resp;
}

db::Result<domain::ActivatingCardSettings> MySqlDB::GetActivatingCardSettings(const std::string& groups) {
  bool enabled = false;
  auto merged = MergeGroups(*conn, "is_enabled", "available_activating_card", {"is_enabled"}, groups,
                            [&](sql::TextRow& r) {
                              // Once a row has enabled it, later rows are not converted, so an
                              // unreadable row after it does not fail the call.
                              if (enabled) return true;  // decided
                              int64_t v = 0;
                              if (!r.Get(0, v)) return false;
                              // Only the value 1 enables; 2, for example, reads as disabled.
                              enabled = v == 1;
                              return true;
                            });
  if (!merged) return std::unexpected(merged.error());
  domain::ActivatingCardSettings resp;
  resp.IsEnabled = enabled;
  return resp;
}

}  // namespace mysqldb
