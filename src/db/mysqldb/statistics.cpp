// Payments-and-charges and block reports.
#include <algorithm>
#include <ctime>

#include "common/log.h"
#include "common/money.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"
#include "db/mysqldb/report_frame.h"

namespace mysqldb {
namespace {

using domain::Statistics;

// Three report months of 2,629,800 seconds.
constexpr int64_t kShortListWindow = 7889400;

// Builds one report line from a payment: account, method name, date, and the amount as signed text
// with two decimals. The amount keeps its sign, so a payment of 150 shows as a positive 150.00.
Statistics PaymentLine(int64_t account, int64_t date, double amount, std::string method) {
  return {account, std::move(method), date, common::money::FormatSigned2(amount)};
}

// A charge takes money; a negative one gives it back and is shown as such.
Statistics ChargeLine(int64_t account, int64_t date, double discountWithTax, std::string service) {
  double amount = -discountWithTax;
  // The sign is turned before the test. A discount_with_tax of 12.5 becomes -12.5 and keeps its
  // service name. A discount of -3 becomes 3, so the line is relabelled "Payment revoke".
  if (amount >= 0) service = "Payment revoke";
  return {account, std::move(service), date, common::money::FormatSigned2(amount)};
}

// Looks up an id in a name map. An id that is not in the map yields a default-constructed T
// instead of throwing, so a row whose method or service has no entry still makes a line.
template <class T>
std::string NameOf(const std::map<int64_t, T>& m, int64_t id) {
  auto it = m.find(id);
  return it == m.end() ? T{} : it->second;
}

}  // namespace

// Map of every payment method id to its name, read through the reports pool. fullStatistics uses
// it to name payment lines by their method column.
std::map<int64_t, std::string> MySqlDB::getPaymentMehods() {
  return report::NameMap(*reports(), "SELECT id, name FROM payment_methods", "");
}

std::map<int64_t, std::string> MySqlDB::getServiceData() {
  // Only services not marked deleted are in this map. In fullStatistics, a charge of a deleted
  // service gets NameOf's default name. GetUserStatistics joins services_data without that test,
  // so there the same charge keeps its name.
  return report::NameMap(*reports(), "SELECT id, service_name FROM services_data WHERE is_deleted = 0", "Payment");
}

// Reads payments and then charges of the customer's accounts on one leased reports session. Only
// rows newer than kShortListWindow before now are read, and each list is capped at kReportRows
// newest rows. The two lists are merged newest first. A customer with no accounts gets an empty
// list without borrowing a session.
db::Result<std::vector<Statistics>> MySqlDB::GetUserStatistics(const domain::User& userInfo) {
  std::vector<Statistics> out;
  if (userInfo.Accounts.empty()) return out;
  auto lease = sql::Borrow(*reports());
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  // Worked example: at now = 1,700,000,000 the bound is 1,692,110,600. Only rows dated strictly
  // after it are read.
  long long bound = static_cast<long long>(std::time(nullptr)) - kShortListWindow;
  // Each list's newest kReportRows lines are more than the route's answer needs.
  long long rows = static_cast<long long>(domain::kReportRows);
  // The account filter brings its own SQL text and binds, built for the given column. It goes
  // first in the WHERE clause.
  auto payments = report::ForAccounts(userInfo.Accounts, "pt.account_id");
  auto readPayments = sql::EachRow(
      *lease,
      "SELECT pt.account_id, pt.actual_date, pt.payment_incurrency, pm.name AS payment_method_name "
      "FROM payment_transactions pt JOIN payment_methods pm ON pt.method = pm.id "
      "WHERE " + payments.sql + " AND pt.actual_date > :bound ORDER BY pt.actual_date DESC LIMIT :rows",
      {"account_id", "actual_date", "payment_incurrency", "payment_method_name"},
      [&](soci::statement& st) {
        // The binds follow the order of the placeholders in the text: the filter's own, then
        // :bound, then :rows.
        payments.Bind(st);
        st.exchange(soci::use(bound));
        st.exchange(soci::use(rows));
      },
      [&](sql::TextRow& r) {
        int64_t account = 0, date = 0;
        double amount = 0;
        std::string method;
        if (!(r.Get(0, account) && r.Get(1, date) && r.Get(2, amount) && r.Get(3, method))) return false;
        out.push_back(PaymentLine(account, date, amount, std::move(method)));
        return true;
      });
  // A failed payments read returns at once. The charges are not read and the lines gathered so far
  // are dropped.
  if (!readPayments) {
    common::log::Info(readPayments.error().error.message);
    return std::unexpected(readPayments.error().error);
  }

  // Charges are only the non-zero ones tied to a service link or of charge_type 7. A missing
  // service row is named 'Payment' by the COALESCE.
  auto charges = report::ForAccounts(userInfo.Accounts, "dta.account_id");
  auto readCharges = sql::EachRow(
      *lease,
      "SELECT dta.account_id, dta.discount_date, dta.discount_with_tax, "
      "COALESCE(sd.service_name, 'Payment') AS service_name "
      "FROM discount_transactions_all dta LEFT JOIN services_data sd ON sd.id = dta.service_id "
      "WHERE " + charges.sql + " AND dta.discount_with_tax <> 0 AND (dta.slink_id > 0 OR dta.charge_type = 7) "
      "AND dta.discount_date > :bound ORDER BY dta.discount_date DESC LIMIT :rows",
      {"account_id", "discount_date", "discount_with_tax", "service_name"},
      [&](soci::statement& st) {
        charges.Bind(st);
        st.exchange(soci::use(bound));
        st.exchange(soci::use(rows));
      },
      [&](sql::TextRow& r) {
        int64_t account = 0, date = 0;
        double discount = 0;
        std::string service;
        if (!(r.Get(0, account) && r.Get(1, date) && r.Get(2, discount) && r.Get(3, service))) return false;
        out.push_back(ChargeLine(account, date, discount, std::move(service)));
        return true;
      });
  if (!readCharges) {
    common::log::Info(readCharges.error().error.message);
    return std::unexpected(readCharges.error().error);
  }
  // Each list came newest first from the server. The stable sort keeps payments ahead of charges
  // of the same date. Up to 2 × kReportRows lines are returned, uncut.
  std::stable_sort(out.begin(), out.end(), [](const Statistics& a, const Statistics& b) { return a.Date > b.Date; });
  return out;
}

// With accounts, a customer's report capped at kReportRows lines. With null, every account's
// lines, uncut. Method and service names are loaded first and joined in memory by id. Each table
// that reportTables gives for the range, live or archive, is read in turn. Lines are returned
// oldest first.
db::Result<std::vector<Statistics>> MySqlDB::fullStatistics(const std::vector<domain::Account>* accounts,
                                                           const domain::RangeDate& rangeDate) {
  std::vector<Statistics> out;
  // A non-null but empty account list answers empty. Only null means every account.
  if (accounts && accounts->empty()) return out;
  const auto methods = getPaymentMehods();
  const auto services = getServiceData();
  const auto tables = reportTables(
      {domain::ArchivePayments, domain::ArchiveCharges}, rangeDate,
      {report::Live("payment_transactions", domain::ArchivePayments, reports()),
       report::Live("discount_transactions_all", domain::ArchiveCharges, reports())});

  report::AccountFilter filter;
  std::string where;
  if (accounts) {
    filter = report::ForAccounts(*accounts);
    where = filter.sql + " AND ";
  }
  // Both ends of the range are exclusive: a row dated exactly at StartDate or EndDate is left out.
  long long start = rangeDate.StartDate, end = rangeDate.EndDate;
  // A customer's report lists the newest kReportRows lines: each table gives at most that many,
  // newest first, and what is older than the newest kReportRows so far is let go at once. The
  // cache's read of every account is not cut.
  long long rows = static_cast<long long>(domain::kReportRows);
  // The binds are shared by every table's query. :rows is bound only when newest() has put a LIMIT
  // :rows into the text, so the binds always match the placeholders.
  const sql::BindUses uses = [&](soci::statement& st) {
    filter.Bind(st);
    st.exchange(soci::use(start));
    st.exchange(soci::use(end));
    if (accounts) st.exchange(soci::use(rows));
  };
  // For example, "actual_date" gives " ORDER BY actual_date DESC LIMIT :rows". For the read of
  // every account it gives nothing, so there is neither order nor limit.
  auto newest = [&](const char* column) {
    return accounts ? std::string(" ORDER BY ") + column + " DESC LIMIT :rows" : std::string();
  };
  // Runs after each table, so memory stays near kReportRows lines however many tables there are.
  // With N = kReportRows, a second table that brings the count to 2N is sorted newest first and
  // cut back to N. Among equal dates, the stable sort keeps the lines read earlier.
  auto keepNewest = [&] {
    if (!accounts || out.size() <= domain::kReportRows) return;
    std::stable_sort(out.begin(), out.end(), [](const Statistics& a, const Statistics& b) { return a.Date > b.Date; });
    out.resize(domain::kReportRows);
  };

  for (const auto& t : report::OfType(tables, domain::ArchivePayments)) {
    auto read = report::QueryTable(
        t,
        "SELECT account_id, actual_date, payment_incurrency, method FROM {} "
        "WHERE " + where + "actual_date > :start AND actual_date < :end" + newest("actual_date"),
        {"account_id", "actual_date", "payment_incurrency", "method"}, uses, [&](sql::TextRow& r) {
          int64_t account = 0, date = 0, method = 0;
          double amount = 0;
          if (!(r.Get(0, account) && r.Get(1, date) && r.Get(2, amount) && r.Get(3, method))) return false;
          out.push_back(PaymentLine(account, date, amount, NameOf(methods, method)));
          return true;
        });
    // A failed read that SkipTable accepts (logged at Info) leaves that table out and the report
    // goes on. Any other failure ends the call with its error.
    if (!read && !report::SkipTable(read.error(), common::log::Level::Info)) return std::unexpected(read.error().error);
    keepNewest();
  }
  for (const auto& t : report::OfType(tables, domain::ArchiveCharges)) {
    auto read = report::QueryTable(
        t,
        "SELECT dta.account_id, dta.discount_date, dta.discount_with_tax, dta.service_id FROM {} dta "
        "WHERE " + where + "dta.discount_with_tax <> 0 AND dta.discount_date > :start AND dta.discount_date < :end "
        "AND (dta.slink_id > 0 OR dta.charge_type = 7)" + newest("dta.discount_date"),
        {"account_id", "discount_date", "discount_with_tax", "service_id"}, uses, [&](sql::TextRow& r) {
          int64_t account = 0, date = 0, service = 0;
          double discount = 0;
          if (!(r.Get(0, account) && r.Get(1, date) && r.Get(2, discount) && r.Get(3, service))) return false;
          out.push_back(ChargeLine(account, date, discount, NameOf(services, service)));
          return true;
        });
    if (!read && !report::SkipTable(read.error(), common::log::Level::Info)) return std::unexpected(read.error().error);
    keepNewest();
  }
  // The final order is oldest first, unlike the newest-first order of GetUserStatistics.
  std::stable_sort(out.begin(), out.end(), [](const Statistics& a, const Statistics& b) { return a.Date < b.Date; });
  return out;
}

db::Result<std::vector<Statistics>> MySqlDB::GetFullUserStatistics(const domain::User& userInfo,
                                                                   const domain::RangeDate& rangeDate) {
  return fullStatistics(&userInfo.Accounts, rangeDate);
}

// Null accounts: the read of every account, with no row cap.
db::Result<std::vector<Statistics>> MySqlDB::GetFullUserStatisticsAll(const domain::RangeDate& rangeDate) {
  return fullStatistics(nullptr, rangeDate);
}

// Block periods of accounts whose customer link is not marked deleted, with start_date strictly
// inside the range. A null uid reads every customer's blocks. The rows keep the server's order.
db::Result<std::vector<domain::BlockStatistics>> MySqlDB::blockStatistics(const int64_t* uid,
                                                                         const domain::RangeDate& rangeDate) {
  std::vector<domain::BlockStatistics> out;
  auto lease = sql::Borrow(*reports());
  if (!lease) {
    common::log::Info(lease.error().message);
    return std::unexpected(lease.error());
  }
  // user is 0 for a null uid, but it is then neither bound nor in the text.
  long long user = uid ? *uid : 0, start = rangeDate.StartDate, end = rangeDate.EndDate;
  auto read = sql::EachRow(
      *lease,
      std::string("SELECT bi.account_id, bi.start_date, bi.expire_date, bi.block_type FROM blocks_info bi "
                  "JOIN users_accounts ua ON bi.account_id = ua.account_id WHERE ua.is_deleted = 0 ") +
          (uid ? "AND ua.uid = :uid " : "") + "AND bi.start_date > :start AND bi.start_date < :end",
      {"account_id", "start_date", "expire_date", "block_type"},
      [&](soci::statement& st) {
        // The uid bind goes first only when its placeholder was added to the text, which keeps the
        // binds positional with :start and :end.
        if (uid) st.exchange(soci::use(user));
        st.exchange(soci::use(start));
        st.exchange(soci::use(end));
      },
      [&](sql::TextRow& r) {
        domain::BlockStatistics b;
        if (!(r.Get(0, b.AccountID) && r.Get(1, b.StartDate) && r.Get(2, b.ExpireDate) && r.Get(3, b.BlockType)))
          return false;
        out.push_back(b);
        return true;
      });
  // SkipTable is called here only for its side effects; its answer is not used, and any read
  // failure is returned.
  if (!read) {
    report::SkipTable(read.error());
    return std::unexpected(read.error().error);
  }
  return out;
}

db::Result<std::vector<domain::BlockStatistics>> MySqlDB::GetUserBlockStatistics(int64_t id,
                                                                                 const domain::RangeDate& rangeDate) {
  return blockStatistics(&id, rangeDate);
}

db::Result<std::vector<domain::BlockStatistics>> MySqlDB::GetUserBlockStatisticsAll(
    const domain::RangeDate& rangeDate) {
  // Only the every-customer form is sorted, oldest start first. The per-customer form keeps the
  // server's order.
  auto out = blockStatistics(nullptr, rangeDate);
  if (out)
    std::stable_sort(out->begin(), out->end(), [](const auto& a, const auto& b) { return a.StartDate < b.StartDate; });
  return out;
}

}  // namespace mysqldb
