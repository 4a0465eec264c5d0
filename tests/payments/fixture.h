#pragma once
// Online-payment fixture: the test database behind the payment holders, stand-ins for the
// billing core and for the bank, and the payment-system list the payment code reads.
#include <soci/soci.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http/http.h"
#include "core/internal.h"
#include "core/list_queue.h"
#include "db/mysqldb/mysqldb.h"
#include "payments/payment_service.h"
#include "payments/payments.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/sberbank.h"
#include "payments/acquirers/requests.h"
#include "support/db_fixture.h"
#include "support/payment_systems.h"
#include "support/standin.h"
#include "web/http.h"

namespace paytest {

// MySqlDB whose customer lookups fall back to plain SQL while the data layer answers them with
// "not implemented"; once it implements them, its own queries are used.
class LookupDB : public mysqldb::MySqlDB {
 public:
  using MySqlDB::MySqlDB;

  // The base query is tried first and its result is kept on success or on any error other than
  // "not implemented". The fallback picks one non-deleted user linked to the account through a
  // non-deleted users_accounts row.
  db::Result<domain::User> FindUserViaAccountID(int64_t accountID) override {
    auto own = MySqlDB::FindUserViaAccountID(accountID);
    if (own || own.error().message != "not implemented") return own;
    return User("SELECT u.id, u.basic_account, u.login FROM users u JOIN users_accounts ua ON ua.uid = u.id "
                "AND ua.is_deleted = 0 WHERE ua.account_id = :v AND u.is_deleted = 0 LIMIT 1",
                accountID);
  }

  // The fallback reads the user row and then attaches the account list. If that list cannot be
  // read, the user is still returned, with whatever Accounts the default-built domain::User holds.
  db::Result<domain::User> FindUserViaID(int64_t id) override {
    auto own = MySqlDB::FindUserViaID(id);
    if (own || own.error().message != "not implemented") return own;
    auto u = User("SELECT id, basic_account, login FROM users WHERE id = :v AND is_deleted = 0 LIMIT 1", id);
    if (u) {
      if (auto accounts = FindUserAccountsViaID(id)) u->Accounts = *accounts;
    }
    return u;
  }

  db::Result<std::vector<domain::Account>> FindUserAccountsViaID(int64_t id) override {
    // This flag is checked before the base call, so the injected failure applies even once the
    // data layer implements the lookup.
    if (failAccountList) return std::unexpected(db::Failure("account list unavailable"));
    auto own = MySqlDB::FindUserAccountsViaID(id);
    if (own || own.error().message != "not implemented") return own;
    // Only non-deleted links to non-deleted accounts are returned, ordered by account id. A
    // customer without accounts gets an empty vector rather than NoRows.
    return Run<std::vector<domain::Account>>([&](soci::session& s) -> db::Result<std::vector<domain::Account>> {
      // The id is widened to long long because that is the integer type this soci binding uses.
      long long uid = id;
      soci::rowset<soci::row> rows = (s.prepare << "SELECT a.id, a.balance, a.credit FROM accounts a JOIN "
                                                   "users_accounts ua ON ua.account_id = a.id AND ua.is_deleted = 0 "
                                                   "WHERE ua.uid = :v AND a.is_deleted = 0 ORDER BY a.id",
                                      soci::use(uid));
      std::vector<domain::Account> out;
      for (const auto& row : rows) {
        domain::Account a;
        a.ID = row.get<long long>(0);
        a.Balance = row.get<double>(1);
        a.Credit = row.get<double>(2);
        out.push_back(a);
      }
      return out;
    });
  }

  db::Result<domain::Account> FindAccountViaAccountID(int64_t accountID) override {
    auto own = MySqlDB::FindAccountViaAccountID(accountID);
    if (own || own.error().message != "not implemented") return own;
    // The fallback fills only Balance and Credit. The account's ID stays as default-constructed.
    return Run<domain::Account>([&](soci::session& s) -> db::Result<domain::Account> {
      long long id = accountID;
      double balance = 0, credit = 0;
      s << "SELECT balance, credit FROM accounts WHERE id = :v AND is_deleted = 0", soci::use(id),
          soci::into(balance), soci::into(credit);
      // When no row matches, or the account is deleted, the result is NoRows rather than a
      // zero-balance account.
      if (!s.got_data()) return std::unexpected(db::NoRows());
      domain::Account a;
      a.Balance = balance;
      a.Credit = credit;
      return a;
    });
  }

  // A missing row and a NULL value both come back as NoRows, so callers cannot tell an absent
  // setting from a NULL one.
  db::Result<std::string> GetKelmSettings(const std::string& name) override {
    auto own = MySqlDB::GetKelmSettings(name);
    if (own || own.error().message != "not implemented") return own;
    return Run<std::string>([&](soci::session& s) -> db::Result<std::string> {
      std::string value;
      soci::indicator ind = soci::i_null;
      s << "SELECT value FROM kelm5_settings WHERE variable = :v AND is_deleted = 0 LIMIT 1", soci::use(name),
          soci::into(value, ind);
      if (!s.got_data() || ind == soci::i_null) return std::unexpected(db::NoRows());
      return value;
    });
  }

  // The total sums what is left of each bonus row that has not burned yet; COALESCE makes it 0
  // when no row qualifies. In the endpoint test, rows (50 charged 10, burns in an hour) and (99,
  // burned an hour ago) give 50-10 = 40.
  db::Result<double> GetTotalBonus(int64_t customerID) override {
    auto own = MySqlDB::GetTotalBonus(customerID);
    if (own || own.error().message != "not implemented") return own;
    return Run<double>([&](soci::session& s) -> db::Result<double> {
      long long id = customerID, now = static_cast<long long>(std::time(nullptr));
      double sum = 0;
      s << "SELECT COALESCE(SUM(amount - charged), 0) FROM user_bonus WHERE user_id = :id AND burn_time >= :now",
          soci::use(id), soci::use(now), soci::into(sum);
      return sum;
    });
  }

  // Fault injection: the account list of a customer cannot be read.
  bool failAccountList = false;

 private:
  // Runs f on a pooled session. A failed acquire and a thrown exception both become a db::Failure
  // carrying the message. On an exception the lease is also marked broken.
  template <class T, class F>
  db::Result<T> Run(F f) {
    auto lease = pool().Acquire();
    if (!lease) return std::unexpected(db::Failure(lease.error()));
    try {
      return f(**lease);
    } catch (const std::exception& e) {
      lease->MarkBroken();
      return std::unexpected(db::Failure(e.what()));
    }
  }

  // The SQL passed here must take one bound key and select id, basic_account and login in that
  // order. Accounts are not loaded here.
  db::Result<domain::User> User(const std::string& sql, int64_t v) {
    return Run<domain::User>([&](soci::session& s) -> db::Result<domain::User> {
      long long key = v, id = 0, basic = 0;
      std::string login;
      s << sql, soci::use(key), soci::into(id), soci::into(basic), soci::into(login);
      if (!s.got_data()) return std::unexpected(db::NoRows());
      domain::User u;
      u.ID = id;
      u.BasicAccount = basic;
      u.Login = login;
      return u;
    });
  }
};

// Returns nullptr when the connection pool cannot be created; PayTest::SetUp asserts on that.
inline std::shared_ptr<LookupDB> OpenLookupDB(const mysqldb::DBConfig& config) {
  auto pool = mysqldb::createConn(config);
  if (!pool) return nullptr;
  return std::make_shared<LookupDB>(config, *pool);
}

using Params = support::SystemParams;
using support::SetSystems;
using support::System;

// The Sberbank settings of the tests: login and password, test host, 3 % fee.
inline Params SberParams() {
  // The 3 % fee is what turns a 100 order into a booking of 97 in the core.
  return {{"Username", "merchant-api"},
          {"Password", "s3cret pass"},
          {"Internal currency ID", "643"},
          {"Payment fees(Percent)", "3"},
          {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Return URL", "https://portal.example/"},
          {"Currency code for sberbank", "643"},
          {"Language", "ru"},
          {"Page view", "DESKTOP"}};
}

// `p` with the values of `more`: a label already there takes the new value.
inline Params With(Params p, const Params& more) {
  // Labels are replaced in place or appended at the end, keeping the list order. For example,
  // With(SberParams(), {{"Payment fees(Percent)", "150"}}) keeps ten entries with the fee changed
  // to 150.
  for (const auto& kv : more) {
    auto it = std::find_if(p.begin(), p.end(), [&](const auto& e) { return e.first == kv.first; });
    if (it != p.end()) it->second = kv.second;
    else p.push_back(kv);
  }
  return p;
}

// Registration and status answers of the bank.
inline std::string Registered(const std::string& orderId) {
  // The form URL is built from the same order id, so each registration answer is unique per order.
  return R"({"orderId":")" + orderId + R"(","formUrl":"https://bank.example/pay/)" + orderId + R"("})";
}
// The binding id is added only when non-empty, so Status(2) reports a paid order with no card
// binding. Status(2, "b") adds "bindingId":"b" before the closing brace.
inline std::string Status(int status, const std::string& bindingId = "") {
  std::string s = R"({"errorCode":"0","errorMessage":"","orderNumber":"1","orderStatus":)" + std::to_string(status) +
                  R"(,"amount":10000,"ip":"10.0.0.1","pan":"4111**1111")";
  if (!bindingId.empty()) s += R"(,"bindingId":")" + bindingId + "\"";
  return s + "}";
}

// The first value of query parameter `name` of a recorded request, decoded; nullopt when absent.
inline std::optional<std::string> QueryParam(const support::Recorded& rec, const std::string& name) {
  // The query is form-decoded and the first matching key wins, even when the parameter repeats.
  for (const auto& [k, v] : web::ParseForm(rec.query))
    if (k == name) return v;
  return std::nullopt;
}

class PayTest : public testsupport::DbTest {
 protected:
  // Subclass SetUps check HasFatalFailure after calling this, so a failed ASSERT here keeps them
  // from seeding a database that is not open.
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure()) return;
    lookup_ = OpenLookupDB(tdb().Config());
    ASSERT_TRUE(lookup_);
    payments::services.db = lookup_;
    paymentsystems::Init(lookup_);
    http::services.db = lookup_;
    http::services.ps = std::make_shared<payments::PaymentService>(lookup_);
    payments::internal::BuildRegistries();
    core::internal::SetCoreRestApi(core_.url() + "/api");
    paymentsystems::sberbankTestHost = bank_.url();
    paymentsystems::sberbankProductionHost = bank_.url() + "/production";
    web::HttpClientOptions fast;
    fast.connect_timeout = std::chrono::seconds(2);
    fast.total_timeout = std::chrono::seconds(2);
    paymentsystems::internal::SetClientOptions(fast);
    core::internal::SetClientOptions(fast);
    SetSystems({System("Sberbank", SberParams())});
  }
  // All three holders are cleared so no later test reaches this test's LookupDB through them.
  void TearDown() override {
    payments::services.db.reset();
    paymentsystems::services.db.reset();
    http::services = {};
  }

  // A customer holding the given accounts (the first is the basic one), in customer group `group`.
  void AddCustomer(int64_t uid, std::vector<int64_t> accounts, int64_t group = 1, double balance = 0,
                   double credit = 0) {
    // Every account gets the same balance and credit. The first account becomes basic_account, and
    // each account is linked to the user before the group link is written.
    for (int64_t a : accounts)
      tdb().Exec("INSERT INTO accounts (id, balance, credit) VALUES (" + std::to_string(a) + ", " +
                 std::to_string(balance) + ", " + std::to_string(credit) + ")");
    tdb().Exec("INSERT INTO users (id, login, basic_account) VALUES (" + std::to_string(uid) + ", 'user" +
               std::to_string(uid) + "', " + std::to_string(accounts.at(0)) + ")");
    for (int64_t a : accounts)
      tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + std::to_string(uid) + ", " +
                 std::to_string(a) + ")");
    tdb().Exec("INSERT INTO users_groups_link (user_id, group_id) VALUES (" + std::to_string(uid) + ", " +
               std::to_string(group) + ")");
  }

  // The session's customer as the gate would hand it over.
  static std::shared_ptr<const domain::User> Customer(int64_t uid, std::vector<int64_t> accounts,
                                                      std::vector<int64_t> groups = {1}) {
    // The user is built in memory only, nothing is written to the database; its accounts carry IDs
    // alone, with balance and credit left default.
    auto u = std::make_shared<domain::User>();
    u->ID = uid;
    u->BasicAccount = accounts.at(0);
    for (int64_t a : accounts) {
      domain::Account acc;
      acc.ID = a;
      u->Accounts.push_back(acc);
    }
    u->Groups = std::move(groups);
    return u;
  }

  static web::Request SessionRequest(const std::string& method, const std::string& target, const std::string& body,
                                     std::shared_ptr<const domain::User> user) {
    web::Request r(method, target, {}, body, "127.0.0.1:40000");
    // A null user leaves the request without a "session" value, as for an unauthenticated call.
    if (user) r.SetValue("session", user);
    return r;
  }

  static std::string PayBody(int64_t account, double amount, const std::string& system = "Sberbank",
                             bool recurrent = false) {
    // For example, PayBody(42, 5) yields amount 5, account 42, payment_system "Sberbank" and
    // is_recurrent false. The amount's text comes from common::json::FormatDouble.
    return R"({"amount":)" + common::json::FormatDouble(amount) + R"(,"account":)" + std::to_string(account) +
           R"(,"payment_system":")" + system + R"(","is_recurrent":)" + (recurrent ? "true" : "false") + "}";
  }

  // An order as a make function leaves it once the bank answered.
  int64_t AddOrder(int64_t account, double amount, const std::string& txid, int64_t state = 2,
                   const std::string& name = "sberbank", int64_t ageSeconds = 60, int64_t type = 7) {
    // Defaults give an order that is 60 seconds old, waiting (state 2), type 7, named "sberbank",
    // in currency 643. Order age is set through `created` relative to the database clock.
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
               "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - " +
               std::to_string(ageSeconds) + ", " + std::to_string(type) + ", '" + name + "', '" + txid + "', " +
               std::to_string(account) + ", " + common::json::FormatDouble(amount) + ", 643, " +
               std::to_string(state) + ")");
    // The new order's id is read back as the largest id in the table, so this assumes ids only
    // grow.
    return std::stoll(tdb().Scalar("SELECT MAX(id) FROM payment_orders").value());
  }

  std::string OrderField(int64_t id, const std::string& column) {
    // Both a missing row and a NULL column come back as the string "NULL".
    return tdb().Scalar("SELECT " + column + " FROM payment_orders WHERE id = " + std::to_string(id)).value_or("NULL");
  }

  void AddBinding(int64_t customer, int64_t account, double amount, double minBalance, const std::string& key,
                  const std::string& system = "Sberbank", int64_t type = 7) {
    // charge_policy 2, charge_day 1 and next_charge_date 1 are fixed here; the recurrent-list test
    // expects exactly these values along with an empty service_client_id.
    tdb().Exec("INSERT INTO customer_recurrent_payments (customer_id, account_id, amount, charge_policy, charge_day, "
               "next_charge_date, charge_min_balance, payment_system_type, payment_system_name, service_key, "
               "service_client_id) VALUES (" +
               std::to_string(customer) + ", " + std::to_string(account) + ", " + common::json::FormatDouble(amount) +
               ", 2, 1, 1, " + common::json::FormatDouble(minBalance) + ", " + std::to_string(type) + ", '" + system +
               "', '" + key + "', '')");
  }

  // Requests the bank received at `path` (after the host).
  std::vector<support::Recorded> BankRequests(const std::string& path) {
    // Matching is on the exact path with the query string excluded, so every call to one bank
    // method is counted whatever its parameters.
    std::vector<support::Recorded> out;
    for (auto& rec : bank_.requests())
      if (rec.path == path) out.push_back(rec);
    return out;
  }

  // The same LookupDB is shared by all the service holders and by tests that inject faults through
  // failAccountList.
  std::shared_ptr<LookupDB> lookup_;
  support::StandIn core_;
  support::StandIn bank_;
};

// These Sberbank REST paths are what bank handlers and BankRequests match request paths against.
inline constexpr const char* kRegister = "/payment/rest/register.do";
inline constexpr const char* kStatus = "/payment/rest/getOrderStatusExtended.do";
inline constexpr const char* kBinding = "/payment/rest/paymentOrderBinding.do";

}  // namespace paytest
