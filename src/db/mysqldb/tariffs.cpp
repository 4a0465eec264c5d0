// Tariffs of accounts, tariff offers, service-link credentials, subscriptions and the captive
// tariff of a telephone number.
#include <charconv>

#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"

namespace mysqldb {
namespace {

// The current and the next tariff of a link; a link whose next tariff row is missing is not
// listed. Deletion marks of the tariffs and of the customer link do not count.
constexpr const char* kTariffJoins =
    "FROM account_tariff_link atl "
    "JOIN tariffs t ON t.id = atl.tariff_id "
    "JOIN tariffs nt ON nt.id = atl.next_tariff_id "
    "JOIN users_accounts ua ON ua.account_id = atl.account_id ";

// A group id as the caller gave it; 0 when it is not a decimal number.
int32_t GroupNumber(std::string_view s) {
  // At most one leading '+' is dropped. For example, "+12" gives 12, while "++12", "", "+" and
  // "12a" give 0. from_chars accepts a leading '-', so "-3" gives -3. A value beyond int64 fails
  // with out_of_range and gives 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  if (s.empty() || s.front() == '+') return 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace

// Tariff links of every account of customer uid, through kTariffJoins. Only the link's own
// deletion mark is tested. Errors go back unlogged, unlike GetTariffs.
db::Result<std::vector<domain::Tariff>> MySqlDB::FindUserTarrifsViaUserID(int64_t id) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  long long uid = id;
  std::vector<domain::Tariff> out;
  auto read = sql::EachRow(
      *lease,
      std::string("SELECT t.id, t.name, atl.id, nt.name, atl.account_id ") + kTariffJoins +
          "WHERE atl.is_deleted = 0 AND ua.uid = :uid",
      {"id", "name", "id", "name", "account_id"}, [&](soci::statement& st) { st.exchange(soci::use(uid)); },
      [&](sql::TextRow& r) {
        domain::Tariff t;
        // The fields are read by position, since the name list repeats "id" and "name". Position 2
        // is atl.id, the link's id, and position 3 is the next tariff's name.
        if (!(r.Get(0, t.ID) && r.Get(1, t.Name) && r.Get(2, t.TariffLinkID) && r.Get(3, t.NextTariffName) &&
              r.Get(4, t.AccountID)))
          return false;
        out.push_back(std::move(t));
        return true;
      });
  if (!read) return std::unexpected(read.error().error);
  return out;
}

// The same joins for one account, adding the comments and the create, change and expire dates.
// Positions 7–9 hold the current tariff's dates and 10–12 the next tariff's.
db::Result<std::vector<domain::Tariffv2>> MySqlDB::FindUserTarrifsViaAccID(int64_t accID) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  long long account = accID;
  std::vector<domain::Tariffv2> out;
  auto read = sql::EachRow(
      *lease,
      std::string("SELECT t.id, t.name, atl.id, nt.name, atl.account_id, t.comments, nt.comments, "
                  "t.create_date, t.change_date, t.expire_date, nt.create_date, nt.change_date, nt.expire_date ") +
          kTariffJoins + "WHERE atl.is_deleted = 0 AND ua.account_id = :aid",
      {"id", "name", "id", "name", "account_id", "comments", "comments", "create_date", "change_date", "expire_date",
       "create_date", "change_date", "expire_date"},
      [&](soci::statement& st) { st.exchange(soci::use(account)); },
      [&](sql::TextRow& r) {
        domain::Tariffv2 t;
        if (!(r.Get(0, t.ID) && r.Get(1, t.Name) && r.Get(2, t.TariffLinkID) && r.Get(3, t.NextTariffName) &&
              r.Get(4, t.AccountID) && r.Get(5, t.CurrentTariffComment) && r.Get(6, t.NextTariffComment) &&
              r.Get(7, t.CurrentTariffCreateDate) && r.Get(8, t.CurrentTariffChangeDate) &&
              r.Get(9, t.CurrentTariffExpireDate) && r.Get(10, t.NextTariffCreateDate) &&
              r.Get(11, t.NextTariffChangeDate) && r.Get(12, t.NextTariffExpireDate)))
          return false;
        out.push_back(std::move(t));
        return true;
      });
  if (!read) return std::unexpected(read.error().error);
  return out;
}

// Runs one query per group id, in the caller's order, on one lease. A tariff open to several
// groups is listed once per group. An empty list answers empty without borrowing. The first
// failing group ends the call, and the rows of earlier groups are dropped.
db::Result<std::vector<domain::Tarrif>> MySqlDB::GetTariffs(const std::vector<std::string>& gids) {
  std::vector<domain::Tarrif> out;
  if (gids.empty()) return out;
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  // A tariff is open to the group when an enabled switch setting of that group lists it as
  // changeable; the test is an EXISTS so that two such settings do not double its cost.
  const std::string query =
      "SELECT t.id, t.name, t.comments, "
      "COALESCE(SUM(COALESCE(psd.cost, 0) + COALESCE(osd.cost, 0)), 0) AS cost "
      "FROM tariffs t "
      "LEFT JOIN tariffs_services_link tsl ON tsl.tariff_id = t.id AND tsl.is_deleted = 0 "
      "LEFT JOIN periodic_services_data psd ON psd.id = tsl.service_id AND psd.is_deleted = 0 "
      "LEFT JOIN once_service_data osd ON osd.id = tsl.service_id AND osd.is_deleted = 0 "
      "WHERE t.is_deleted = 0 AND t.id <> 0 AND EXISTS ("
      "SELECT 1 FROM switch_tariff_data std "
      "JOIN switch_tariff_settings sts ON sts.id = std.switch_tariff_settings_id "
      "WHERE std.tariff_id = t.id AND std.unallow_changing = 0 AND sts.is_enabled = 1 AND sts.group_id = :gid) "
      "GROUP BY t.id, t.name, t.comments";
  for (const std::string& gid : gids) {
    // The query binds gid as the caller's text. GroupID is instead GroupNumber's parse, so a gid
    // that is not a decimal number is tagged 0.
    const int32_t group = GroupNumber(gid);
    auto read = sql::EachRow(
        *lease, query, {"id", "name", "comments", "cost"}, [&](soci::statement& st) { st.exchange(soci::use(gid)); },
        [&](sql::TextRow& r) {
          domain::Tarrif t;
          if (!(r.Get(0, t.ID) && r.Get(1, t.Name) && r.Get(2, t.Comments) && r.Get(3, t.Cost))) return false;
          t.GroupID = group;
          out.push_back(std::move(t));
          return true;
        });
    if (!read) {
      common::log::Info(read.error().error.message);
      return std::unexpected(read.error().error);
    }
  }
  return out;
}

// Login and password of the IP groups reached through the customer's non-deleted service links.
// Groups with an empty uname are left out.
db::Result<std::vector<domain::IPGroupLP>> MySqlDB::FindLoginPassIPgroups(int64_t uid) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  long long user = uid;
  std::vector<domain::IPGroupLP> out;
  auto read = sql::EachRow(
      *lease,
      "SELECT sl.id, ig.uname, ig.upass FROM service_links sl "
      "JOIN iptraffic_service_links isl ON isl.id = sl.id "
      "JOIN ip_groups ig ON ig.ip_group_id = isl.ip_group_id "
      "WHERE sl.user_id = :uid AND ig.uname <> '' AND sl.is_deleted = 0 AND isl.is_deleted = 0 "
      "AND ig.is_deleted = 0",
      {"id", "uname", "upass"}, [&](soci::statement& st) { st.exchange(soci::use(user)); },
      [&](sql::TextRow& r) {
        domain::IPGroupLP g;
        if (!(r.Get(0, g.SlinkID) && r.Get(1, g.Login) && r.Get(2, g.Password))) return false;
        out.push_back(std::move(g));
        return true;
      });
  if (!read) return std::unexpected(read.error().error);
  return out;
}

// Every non-deleted hotspot link's credentials, for all customers. Nothing is bound, hence
// kNoUses.
db::Result<std::vector<domain::HotSpotUserDB>> MySqlDB::GetHSslinks() {
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  std::vector<domain::HotSpotUserDB> out;
  auto read = sql::EachRow(*lease, "SELECT login, password FROM hotspot_service_links WHERE is_deleted = 0",
                           {"login", "password"}, sql::kNoUses, [&](sql::TextRow& r) {
                             domain::HotSpotUserDB h;
                             if (!(r.Get(0, h.Login) && r.Get(1, h.Password))) return false;
                             out.push_back(std::move(h));
                             return true;
                           });
  if (!read) {
    common::log::Info(read.error().error.message);
    return std::unexpected(read.error().error);
  }
  return out;
}

// Answers only whether FirstRow gave a value. A failed borrow answers false too, and no reason is
// passed on. The link must also belong to a non-deleted account that the customer still holds.
bool MySqlDB::HasUserSlink(int64_t uid, const std::string& slink_id) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return false;
  long long user = uid;
  // The link id is bound as the caller's text; the server compares it with the number. The
  // link's account must be the customer's now: the billing may move an account to another
  // customer without rewriting its links' user id.
  auto read = sql::FirstRow(
      *lease,
      "SELECT sl.id FROM service_links sl "
      "JOIN users_accounts ua ON ua.account_id = sl.account_id AND ua.uid = sl.user_id AND ua.is_deleted = 0 "
      "JOIN accounts a ON a.id = sl.account_id AND a.is_deleted = 0 "
      "WHERE sl.user_id = :uid AND sl.is_deleted = 0 AND sl.id = :sid LIMIT 1",
      {"id"},
      [&](soci::statement& st) {
        st.exchange(soci::use(user));
        st.exchange(soci::use(slink_id));
      },
      [](sql::TextRow& r) {
        // The id is read only so that the row counts; its value is not used.
        int64_t id = 0;
        return r.Get(0, id);
      });
  return read.has_value();
}

// All subscription rows of the customer, with no deletion filter and in the server's order. `date`
// is quoted because the column is named like the SQL keyword.
db::Result<std::vector<domain::Subscription>> MySqlDB::GetCustomerSubscriptions(int64_t customerID) {
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  long long customer = customerID;
  std::vector<domain::Subscription> out;
  auto read = sql::EachRow(
      *lease,
      "SELECT id, customer_id, `date`, amount, service_name, service_key, service_type, last_pay_date, "
      "service_customer_id FROM customer_subscriptions WHERE customer_id = :cid",
      {"id", "customer_id", "date", "amount", "service_name", "service_key", "service_type", "last_pay_date",
       "service_customer_id"},
      [&](soci::statement& st) { st.exchange(soci::use(customer)); },
      [&](sql::TextRow& r) {
        domain::Subscription s;
        if (!(r.Get(0, s.ID) && r.Get(1, s.CustomerID) && r.Get(2, s.Date) && r.Get(3, s.Amount) &&
              r.Get(4, s.ServiceName) && r.Get(5, s.ServiceKey) && r.Get(6, s.ServiceType) &&
              r.Get(7, s.LastPayDate) && r.Get(8, s.ServiceCustomerID)))
          return false;
        out.push_back(std::move(s));
        return true;
      });
  if (!read) {
    common::log::Info(read.error().error.message);
    return std::unexpected(read.error().error);
  }
  return out;
}

// Captive tariff of a phone number compared as given. With several rows for one phone, LIMIT 1
// without ORDER BY fixes no particular one.
db::Result<int64_t> MySqlDB::GetCaptiveTariffByUser(const std::string& userPhone) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  int64_t tariff = 0;
  auto read = sql::FirstRow(
      *lease, "SELECT captive_tariff_id FROM captive_users WHERE user_phone = :phone LIMIT 1", {"captive_tariff_id"},
      [&](soci::statement& st) { st.exchange(soci::use(userPhone)); },
      [&](sql::TextRow& r) { return r.Get(0, tariff); });
  // FirstRow's error goes back as is. Otherwise tariff holds the value the row callback read.
  if (!read) return std::unexpected(read.error());
  return tariff;
}

}  // namespace mysqldb
