// Personal accounts, service links and the bonus total.
#include <ctime>

#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"

namespace mysqldb {
namespace {

using domain::Account;
using domain::Service;

// Lists the six columns of kAccountQuery in select order; ReadAccountColumns reads them by
// position 0 to 5, so the query, this list and that function must change together.
const std::vector<std::string_view> kAccountColumns = {"balance", "credit", "int_status", "vat_rate", "external_id",
                                                       "block_id"};
// The is_deleted filter makes a deleted account look the same as an absent id: both come back from
// FirstRow as a no-rows error.
constexpr const char* kAccountQuery =
    "SELECT balance, credit, int_status, vat_rate, external_id, block_id FROM accounts "
    "WHERE id = :id AND is_deleted = 0 LIMIT 1";

// Reads the columns in order and stops at the first one that fails, returning false; fields read
// before it stay written. ID and BlockType are not read here, so they keep whatever the caller
// set.
bool ReadAccountColumns(sql::TextRow& r, Account& a) {
  return r.Get(0, a.Balance) && r.Get(1, a.Credit) && r.Get(2, a.InternetStatus) && r.Get(3, a.VatRate) &&
         r.Get(4, a.ExternalID) && r.Get(5, a.BlockID);
}

// The id is copied into a long long that the binding lambda refers to; it lives until FirstRow
// returns. A missing or deleted account gives FirstRow's no-rows error, which LoadUserAccounts
// tests with IsNoRows.
db::Result<void> ReadAccount(Lease& lease, int64_t accountID, Account& a) {
  long long id = accountID;
  return sql::FirstRow(
      lease, kAccountQuery, kAccountColumns, [&](soci::statement& st) { st.exchange(soci::use(id)); },
      [&](sql::TextRow& r) { return ReadAccountColumns(r, a); });
}

}  // namespace

// Works in two phases on one lease: it first collects every linked account id, and only then runs
// the per-account and per-block queries. The listing is therefore finished before those reads
// start. Any row whose id cannot be read ends the whole call with an error.
db::Result<std::vector<Account>> LoadUserAccounts(Lease& lease, int64_t uid, GoneAccount gone) {
  long long user = uid;
  std::vector<int64_t> ids;
  auto listed = sql::EachRow(
      lease, "SELECT account_id FROM users_accounts WHERE uid = :uid AND is_deleted = 0", {"account_id"},
      [&](soci::statement& st) { st.exchange(soci::use(user)); },
      [&](sql::TextRow& r) {
        int64_t id = 0;
        if (!r.Get(0, id)) return false;
        ids.push_back(id);
        return true;
      });
  // EachRow's error wraps the database error, and only the inner error is passed on.
  if (!listed) return std::unexpected(listed.error().error);

  std::vector<Account> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    Account a;
    // The ID is set here because kAccountQuery does not select it. BlockType is -1 until a block
    // is found.
    a.ID = id;
    a.BlockType = -1;
    // An account still linked but missing or deleted fails the whole list, unless the caller
    // asks for the accounts that are still the customer's.
    if (auto read = ReadAccount(lease, id, a); !read) {
      // Skip drops only no-rows failures; a connection or read error still fails the list. For
      // example, with linked ids [5, 7] where 7 is deleted, Skip returns [5], while the other mode
      // returns the error.
      if (gone == GoneAccount::Skip && read.error().IsNoRows()) continue;
      return std::unexpected(read.error());
    }
    // A BlockID of 0 or less means the account has no block, so BlockType stays -1. A block id
    // that points at a missing or deleted blocks_info row fails the whole list, even in Skip mode.
    if (a.BlockID > 0) {
      long long block = a.BlockID;
      auto type = sql::FirstRow(
          lease, "SELECT block_type FROM blocks_info WHERE id = :id AND is_deleted = 0 LIMIT 1", {"block_type"},
          [&](soci::statement& st) { st.exchange(soci::use(block)); },
          [&](sql::TextRow& r) { return r.Get(0, a.BlockType); });
      if (!type) return std::unexpected(type.error());
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Each public method borrows its own lease from conn, and a failed borrow is returned unchanged.
// BlockType is never set on this path.
db::Result<Account> MySqlDB::FindAccountViaAccountID(int64_t accountID) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  // The id is not read back: callers know it, and the record leaves it 0.
  Account a;
  if (auto read = ReadAccount(*lease, accountID, a); !read) return std::unexpected(read.error());
  return a;
}

// Called without a mode, so a gone account is handled by LoadUserAccounts' default;
// FindLiveUserAccounts passes Skip instead.
db::Result<std::vector<Account>> MySqlDB::FindUserAccountsViaID(int64_t id) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  return LoadUserAccounts(*lease, id);
}

db::Result<std::vector<Account>> MySqlDB::FindLiveUserAccounts(int64_t uid) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  return LoadUserAccounts(*lease, uid, GoneAccount::Skip);
}

// Only ID is filled; every other field keeps its default. With no ORDER BY, LIMIT 1 returns one
// unspecified row when several live accounts share the external id. No match gives FirstRow's
// no-rows error.
db::Result<Account> MySqlDB::FindUserAccountViaExternalID(const std::string& externalID) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  Account a;
  auto read = sql::FirstRow(
      *lease, "SELECT id FROM accounts WHERE is_deleted = 0 AND external_id = :ext LIMIT 1", {"id"},
      [&](soci::statement& st) { st.exchange(soci::use(externalID)); },
      [&](sql::TextRow& r) { return r.Get(0, a.ID); });
  if (!read) return std::unexpected(read.error());
  return a;
}

// Turns existence into a value: a row found means true, no rows means false, and any other failure
// becomes an error.
db::Result<bool> MySqlDB::FindSIRServiceViaUserID(int64_t serviceID, int64_t userID) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  long long service = serviceID, user = userID;
  // The basic-account join belongs to the question: a customer without one has no such link.
  auto read = sql::FirstRow(
      *lease,
      "SELECT sl.id FROM service_links sl JOIN users u ON u.id = sl.user_id JOIN accounts a ON a.id = u.basic_account "
      "WHERE sl.is_deleted = 0 AND sl.user_id = :uid AND sl.service_id = :sid LIMIT 1",
      {"id"},
      [&](soci::statement& st) {
        // The binds are positional, so user must come before service to match :uid and then :sid.
        // That is the reverse of the parameter order.
        st.exchange(soci::use(user));
        st.exchange(soci::use(service));
      },
      [](sql::TextRow&) { return true; });
  if (read) return true;
  if (read.error().IsNoRows()) return false;
  return std::unexpected(read.error());
}

// Returns one entry per live link of the user. The inner joins drop links whose service has no
// periodic data, and users with no basic account. Taxes come from the basic account: for a cost of
// 100, a sale tax of 0.1 and a VAT of 0.2, CostWithTaxes is 100 × 1.1 × 1.2 = 132.
// PeriodicCostCoef is 1 when no periodic link exists.
db::Result<std::vector<Service>> MySqlDB::FindServicesViaUserID(int64_t id) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  long long user = id;
  std::vector<Service> out;
  // Turbo mode exists for IP-traffic services (type 3) only; its price is a once-service.
  auto read = sql::EachRow(
      *lease,
      "SELECT sl.id, sl.tariff_link_id, sl.service_id, sd.service_name, psd.cost, "
      "psd.cost * (1.0 + a.sale_tax_rate) * (1.0 + a.vat_rate), "
      "tms.id, tms.name, tms.duration, tml.tms_id, osd.cost, "
      "tms.incoming_limit, tms.outgoing_limit, tms.incoming_rate, tms.outgoing_rate, COALESCE(psl.cost_coef, 1) "
      "FROM service_links sl "
      "JOIN services_data sd ON sd.id = sl.service_id "
      "JOIN periodic_services_data psd ON psd.id = sl.service_id "
      "LEFT JOIN turbo_mode_settings tms ON tms.iptraf_service_id = sd.id AND sd.service_type = 3 "
      "AND tms.is_deleted = 0 "
      "LEFT JOIN turbo_mode_links tml ON tml.slink_id = sl.id AND tml.is_deleted = 0 "
      "LEFT JOIN once_service_data osd ON osd.id = tms.once_service_id "
      "LEFT JOIN periodic_service_links psl ON psl.id = sl.id "
      "JOIN users u ON u.id = sl.user_id "
      "JOIN accounts a ON a.id = u.basic_account "
      "WHERE sl.is_deleted = 0 AND sl.user_id = :uid",
      {"id", "tariff_link_id", "service_id", "service_name", "cost", "cost_with_taxes", "turbo_id", "turbo_name",
       "turbo_duration", "tms_id", "turbo_cost", "incoming_limit", "outgoing_limit", "incoming_rate", "outgoing_rate",
       "cost_coef"},
      [&](soci::statement& st) { st.exchange(soci::use(user)); },
      [&](sql::TextRow& r) {
        Service s;
        // The indices follow the SELECT list, column for column.
        if (!(r.Get(0, s.ID) && r.Get(1, s.TariffLinkID) && r.Get(2, s.ServiceID) && r.Get(3, s.Name) &&
              r.Get(4, s.Cost) && r.Get(5, s.CostWithTaxes) && r.Get(6, s.TurboID) && r.Get(7, s.TurboName) &&
              r.Get(8, s.TurboDuration) && r.Get(9, s.TurboLinkSettingID) && r.Get(10, s.TurboCost) &&
              r.Get(11, s.TurboIncomingLimit) && r.Get(12, s.TurboOutgoingLimit) && r.Get(13, s.TurboIncomingRate) &&
              r.Get(14, s.TurboOutgoingRate) && r.Get(15, s.PeriodicCostCoef)))
          return false;
        out.push_back(std::move(s));
        return true;
      });
  if (!read) return std::unexpected(read.error().error);
  return out;
}

// Selects by account_id, not by user, and computes no taxes. A failed borrow or query is logged at
// Info and still returned.
db::Result<std::vector<Service>> MySqlDB::FindServicesViaAccountID(int64_t id) {
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  long long account = id;
  std::vector<Service> out;
  // Only links with a discount period: the inner join on it leaves the others out.
  auto read = sql::EachRow(
      *lease,
      "SELECT sl.id, sl.tariff_link_id, sl.service_id, sd.service_name, psd.cost, COALESCE(psl.cost_coef, 1), "
      "dp.start_date, dp.end_date "
      "FROM service_links sl "
      "JOIN services_data sd ON sd.id = sl.service_id "
      "JOIN periodic_services_data psd ON psd.id = sl.service_id "
      "LEFT JOIN periodic_service_links psl ON psl.id = sl.id "
      "JOIN discount_periods dp ON dp.id = psl.discount_period_id "
      "WHERE sl.is_deleted = 0 AND sl.account_id = :aid",
      {"id", "tariff_link_id", "service_id", "service_name", "cost", "cost_coef", "start_date", "end_date"},
      [&](soci::statement& st) { st.exchange(soci::use(account)); },
      [&](sql::TextRow& r) {
        Service s;
        if (!(r.Get(0, s.ID) && r.Get(1, s.TariffLinkID) && r.Get(2, s.ServiceID) && r.Get(3, s.Name) &&
              r.Get(4, s.Cost) && r.Get(5, s.PeriodicCostCoef) && r.Get(6, s.DiscountPeriodStart) &&
              r.Get(7, s.DiscountPeriodEnd)))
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

// Sums amount − charged over the bonus entries not yet burned. Entries of (100, 30, future) and
// (50, 0, past) give 70. A failed borrow is logged and read as a bonus of 0, not as an error.
db::Result<double> MySqlDB::GetTotalBonus(int64_t customerID) {
  auto lease = sql::Borrow(*conn);
  if (!lease) {
    common::log::Info(lease.error().message);
    return 0.0;
  }
  long long customer = customerID;
  // Seconds from time(); an entry whose burn_time equals now still counts.
  long long now = static_cast<long long>(std::time(nullptr));
  double total = 0;
  bool read = false;
  // An aggregate gives one row, and COALESCE turns a customer with no entries into 0 rather than
  // NULL.
  auto sum = sql::EachRow(
      *lease,
      "select coalesce(sum(ub.amount - ub.charged),0) from user_bonus ub where ub.user_id = :uid and "
      "ub.burn_time >= :now",
      {"coalesce(sum(ub.amount - ub.charged),0)"},
      [&](soci::statement& st) {
        st.exchange(soci::use(customer));
        st.exchange(soci::use(now));
      },
      [&](sql::TextRow& r) {
        // Only the first row sets total, and read records that it was seen.
        if (read) return true;  // one row; the sum is in the first
        read = true;
        return r.Get(0, total);
      });
  if (!sum) {
    common::log::Info(sum.error().error.message);
    // A failing query reads as no bonus; only an unreadable sum is reported.
    if (sum.error().stage == sql::Stage::Query) return 0.0;
    return std::unexpected(sum.error().error);
  }
  return total;
}

}  // namespace mysqldb
