// Customer lookups and the decryption of stored passwords.
#include <cstdlib>
#include <expected>
#include <optional>
#include <vector>

#include "common/crypto.h"
#include "common/log.h"
#include "common/phone.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"

namespace mysqldb {
namespace {

using domain::User;

// The column sets of the lookups, in the order they are read.
enum class Columns {
  Common,     // id, login, password, encrypted, basic_account, email, full_name, mobile_telephone, actual_address
  Hotspot,    // Common, then the hotspot link's id
  ByAccount,  // id, login, password, encrypted, full_name, actual_address, email
  ByID,       // id, login, password, full_name, encrypted, mobile_telephone, email, basic_account, is_juridical,
              // actual_address
};

// SelectList, ColumnNames and ReadUserColumns must list the same columns in the same order for
// each value. ByID reads full_name before encrypted, unlike the other sets.
std::string SelectList(Columns c) {
  switch (c) {
    case Columns::Common:
      return "u.id, u.login, u.password, u.encrypted, u.basic_account, u.email, u.full_name, u.mobile_telephone, "
             "u.actual_address";
    case Columns::Hotspot:
      return SelectList(Columns::Common) + ", hsl.id";
    case Columns::ByAccount:
      return "u.id, u.login, u.password, u.encrypted, u.full_name, u.actual_address, u.email";
    case Columns::ByID:
      return "u.id, u.login, u.password, u.full_name, u.encrypted, u.mobile_telephone, u.email, u.basic_account, "
             "u.is_juridical, u.actual_address";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::vector<std::string_view> ColumnNames(Columns c) {
  switch (c) {
    case Columns::Common:
      return {"id", "login", "password", "encrypted", "basic_account", "email", "full_name", "mobile_telephone",
              "actual_address"};
    case Columns::Hotspot: {
      auto names = ColumnNames(Columns::Common);
      names.push_back("hotspot_link_id");
      return names;
    }
    case Columns::ByAccount:
      return {"id", "login", "password", "encrypted", "full_name", "actual_address", "email"};
    case Columns::ByID:
      return {"id",    "login",         "password",     "full_name",     "encrypted",
              "mobile_telephone", "email", "basic_account", "is_juridical", "actual_address"};
  }
  return {};
}

bool ReadUserColumns(sql::TextRow& r, Columns c, User& u) {
  switch (c) {
    case Columns::Common:
      return r.Get(0, u.ID) && r.Get(1, u.Login) && r.Get(2, u.Password) && r.Get(3, u.Encrypted) &&
             r.Get(4, u.BasicAccount) && r.Get(5, u.Email) && r.Get(6, u.Full_name) && r.Get(7, u.MobileTelephone) &&
             r.Get(8, u.ActualAddress);
    case Columns::Hotspot:
      // The hotspot link id is column 9, right after the nine Common columns.
      return ReadUserColumns(r, Columns::Common, u) && r.Get(9, u.HotspotLinkID);
    case Columns::ByAccount:
      return r.Get(0, u.ID) && r.Get(1, u.Login) && r.Get(2, u.Password) && r.Get(3, u.Encrypted) &&
             r.Get(4, u.Full_name) && r.Get(5, u.ActualAddress) && r.Get(6, u.Email);
    case Columns::ByID:
      return r.Get(0, u.ID) && r.Get(1, u.Login) && r.Get(2, u.Password) && r.Get(3, u.Full_name) &&
             r.Get(4, u.Encrypted) && r.Get(5, u.MobileTelephone) && r.Get(6, u.Email) && r.Get(7, u.BasicAccount) &&
             r.Get(8, u.IsJuridical) && r.Get(9, u.ActualAddress);
  }
  // A value outside the enumerators reads nothing and reports failure.
  return false;
}

// The billing system stores a password encrypted with single DES (ECB) under a key of its
// own for each customer: the salt (zero-padded or cut to 8 bytes) encrypted under the master
// key `user_password_key`. Trailing zero bytes are the padding of the last block.
std::expected<std::string, std::string> decrypt(const std::string& cryptData, const std::string& salt) {
  // The master key is read from the environment on every call, so a change to the variable affects
  // the next lookup.
  const char* keyHex = std::getenv("user_password_key");
  if (keyHex == nullptr) return std::unexpected(std::string("user_password_key is not set"));
  std::string_view keyText(keyHex);
  // The key text must be exactly 16 characters, and HexDecode must accept it; otherwise no
  // decryption is tried.
  auto master = keyText.size() == 16 ? common::crypto::HexDecode(keyText) : std::nullopt;
  if (!master) return std::unexpected(std::string("user_password_key is not 16 hexadecimal digits"));

  // The salt is cut or zero-padded to 8 bytes: "42alice" becomes "42alice" followed by one zero
  // byte, and "1234johnsmith" becomes "1234john".
  std::string material = salt.substr(0, 8);
  material.resize(8, '\0');
  auto customerKey = common::crypto::DesEcbEncrypt(*master, material);
  if (!customerKey) return std::unexpected(customerKey.error());

  auto data = common::crypto::Base64Decode(cryptData);
  if (!data) return std::unexpected(std::string("illegal base64 data"));
  // DES works on 8-byte blocks, so a decoded length that is not a multiple of 8 is rejected before
  // decrypting.
  if (data->size() % 8 != 0) return std::unexpected(std::string("stored password is not a whole number of blocks"));
  auto plain = common::crypto::DesEcbDecrypt(*customerKey, *data);
  if (!plain) return std::unexpected(plain.error());
  std::string password = std::move(*plain);
  while (!password.empty() && password.back() == '\0') password.pop_back();
  return password;
}

// One lookup: the customer row (first row of `query`), the groups, the password in clear and,
// unless `withAccounts` is false, the accounts. All on one pooled connection.
db::Result<User> FindUser(ConnPool& pool, const std::string& query, Columns cols, const sql::BindUses& uses,
                          bool withAccounts) {
  // The customer row, the groups and the accounts are all read on this one lease.
  auto lease = sql::Borrow(pool);
  if (!lease) return std::unexpected(lease.error());

  User u;
  // FirstRow reads the first row only; a failure here, such as finding no customer, is returned as
  // is.
  auto row = sql::FirstRow(*lease, query, ColumnNames(cols), uses,
                           [&](sql::TextRow& r) { return ReadUserColumns(r, cols, u); });
  if (!row) return std::unexpected(row.error());

  // The id is copied into a long long for binding to the statement.
  long long uid = u.ID;
  static const std::string groupsQuery = "select group_id from users_groups_link where user_id = :uid";
  auto groups = sql::EachRow(
      *lease, groupsQuery, {"group_id"},
      [&](soci::statement& st) { st.exchange(soci::use(uid)); },
      [&](sql::TextRow& r) {
        int64_t g = 0;
        if (!r.Get(0, g)) return false;
        u.Groups.push_back(g);
        return true;
      });
  // A group that cannot be read fails the whole lookup, unlike the accounts below, whose failure
  // is only logged.
  if (!groups) return std::unexpected(groups.error().error);

  // Only Encrypted == 1 triggers decryption; any other value leaves the stored password as read.
  if (u.Encrypted == 1) {
    // The salt is the id followed by the login, for example id 42 and login "alice" give
    // "42alice".
    auto plain = decrypt(u.Password, std::to_string(u.ID) + u.Login);
    if (plain) {
      u.Password = std::move(*plain);
    } else {
      // Empty never matches at log-in; the operator learns why the customer cannot log in.
      u.Password.clear();
      common::log::Warning("Stored password of user ", u.ID, " cannot be decrypted: ", plain.error());
    }
  }

  // When loading fails, the customer is still returned, with whatever Accounts held before.
  if (withAccounts) {
    auto accounts = LoadUserAccounts(*lease, u.ID);
    if (accounts)
      u.Accounts = std::move(*accounts);
    else
      common::log::Error("Accounts of user ", u.ID, " cannot be loaded: ", accounts.error().message);
  }
  return u;
}

// Every lookup ends in LIMIT 1, so at most one customer row reaches FirstRow.
std::string Select(Columns c, const std::string& rest) { return "SELECT " + SelectList(c) + " " + rest + " LIMIT 1"; }

sql::BindUses UseText(const std::string& value) {
  // The value is captured by reference, so the string must outlive the statement's execution; each
  // caller passes a parameter that lives through the whole FindUser call.
  return [&value](soci::statement& st) { st.exchange(soci::use(value)); };
}

}  // namespace

db::Result<User> MySqlDB::FindUserViaAccountID(int64_t accountID) {
  long long account = accountID;
  // Built once: the terminal checks run this lookup on every request.
  static const std::string query = Select(Columns::ByAccount,
                                          "FROM users u JOIN users_accounts ua ON ua.uid = u.id "
                                          "WHERE ua.account_id = :aid AND ua.is_deleted = 0 AND u.is_deleted = 0");
  // Accounts are not loaded, and the ByAccount columns leave the mobile number and basic account
  // unset.
  return FindUser(*conn, query, Columns::ByAccount, [&](soci::statement& st) { st.exchange(soci::use(account)); },
                  false);
}

db::Result<User> MySqlDB::FindUserViaStaticIP(const std::string& ip) {
  // The stored address is compared as text produced by INET_NTOA, so `ip` must be in dotted form
  // to match.
  return FindUser(*conn,
                  Select(Columns::Common,
                         "FROM ip_groups ig "
                         "JOIN iptraffic_service_links isl ON isl.ip_group_id = ig.ip_group_id "
                         "JOIN service_links sl ON sl.id = isl.id "
                         "JOIN users u ON u.id = sl.user_id "
                         "WHERE ig.mask = -1 AND INET_NTOA(ig.ip & 0xFFFFFFFF) = :ip AND u.is_deleted = 0 "
                         "AND ig.is_deleted = 0 AND sl.is_deleted = 0 AND isl.is_deleted = 0"),
                  Columns::Common, UseText(ip), true);
}

db::Result<User> MySqlDB::FindUserViaPhoneNew(const std::string& phone) {
  // All non-digits are stripped on both sides, so "+7 (900) 123-45-67" matches a stored
  // "79001234567".
  return FindUser(*conn,
                  Select(Columns::Common,
                         "FROM users u WHERE u.is_deleted = 0 AND "
                         "REGEXP_REPLACE(u.mobile_telephone, '[^0-9]+', '') = REGEXP_REPLACE(:phone, '[^0-9]+', '')"),
                  Columns::Common, UseText(phone), true);
}

db::Result<User> MySqlDB::FindUserViaPhone(const std::string& phone) {
  // This is an exact string match, so formatting differences prevent a match.
  return FindUser(*conn, Select(Columns::Common, "FROM users u WHERE u.is_deleted = 0 AND u.mobile_telephone = :phone"),
                  Columns::Common, UseText(phone), true);
}

// Same lookup as FindUserViaPhone, with an exact match.
db::Result<User> MySqlDB::FindUserViaMobilePhone(const std::string& phone) { return FindUserViaPhone(phone); }

db::Result<std::vector<db::HotspotCredentials>> MySqlDB::FindHotspotCredentials(const std::string& login) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  // Ordered by id and capped at kMaxHotspotLinksPerLogin, so when a login is shared, the links
  // with the lowest ids are returned.
  static const std::string query =
      "SELECT hsl.id, hsl.login, hsl.password FROM users u "
      "JOIN service_links sl ON sl.user_id = u.id AND sl.is_deleted = 0 "
      "JOIN hotspot_service_links hsl ON hsl.id = sl.id AND hsl.is_deleted = 0 "
      "WHERE hsl.login = :login AND u.is_deleted = 0 ORDER BY hsl.id LIMIT " +
      std::to_string(db::kMaxHotspotLinksPerLogin);
  std::vector<db::HotspotCredentials> links;
  auto read = sql::EachRow(*lease, query, {"id", "login", "password"}, UseText(login), [&](sql::TextRow& r) {
    db::HotspotCredentials link;
    // An unreadable row returns false instead of being skipped.
    if (!r.Get(0, link.LinkID) || !r.Get(1, link.Login) || !r.Get(2, link.Password)) return false;
    links.push_back(std::move(link));
    return true;
  });
  if (!read) return std::unexpected(read.error().error);
  return links;
}

namespace {

// Rows of `query` (id, login, live, and the mobile number when `mobiles`) after `after`, by id,
// at most `limit`.
db::Result<std::vector<db::LoginRow>> LoginRowsAfter(ConnPool& pool, const std::string& query, int64_t after,
                                                     size_t limit, bool mobiles = false) {
  auto lease = sql::Borrow(pool);
  if (!lease) return std::unexpected(lease.error());
  // The caller passes the last id it has seen, and only ids above it are returned, in id order,
  // which makes this a keyset page.
  long long from = after;
  long long most = static_cast<long long>(limit);
  std::vector<db::LoginRow> rows;
  std::vector<std::string_view> columns{"id", "login", "live"};
  if (mobiles) columns.push_back("mobile");
  auto read = sql::EachRow(
      *lease, query, columns,
      [&](soci::statement& st) {
        st.exchange(soci::use(from));
        st.exchange(soci::use(most));
      },
      [&](sql::TextRow& r) {
        db::LoginRow row;
        int64_t live = 0;
        if (!r.Get(0, row.ID) || !r.Get(1, row.Login) || !r.Get(2, live)) return false;
        // The mobile column is read only when it was requested, at index 3.
        if (mobiles && !r.Get(3, row.Mobile)) return false;
        // Any nonzero value counts as live.
        row.Live = live != 0;
        rows.push_back(std::move(row));
        return true;
      });
  if (!read) return std::unexpected(read.error().error);
  return rows;
}

}  // namespace

// Liveness is read, not filtered on, so that the next read starts after the last row whatever
// it was: deleted rows past the live ones are never read twice.
// Not static: the index's refresher may still read while the process ends.
db::Result<std::vector<db::LoginRow>> MySqlDB::HotspotLinkLoginsAfter(int64_t after, size_t limit) {
  // The LEFT JOINs keep links whose service link or customer row is missing. The comparisons on
  // such rows are NULL, and COALESCE turns that into 0, which means not live.
  const std::string query =
      "SELECT hsl.id, hsl.login, COALESCE(hsl.is_deleted = 0 AND sl.is_deleted = 0 AND u.is_deleted = 0, 0) "
      "FROM hotspot_service_links hsl "
      "LEFT JOIN service_links sl ON sl.id = hsl.id "
      "LEFT JOIN users u ON u.id = sl.user_id "
      "WHERE hsl.id > :after ORDER BY hsl.id LIMIT :most";
  return LoginRowsAfter(*conn, query, after, limit);
}

db::Result<std::vector<db::LoginRow>> MySqlDB::CustomerLoginsAfter(int64_t after, size_t limit) {
  // A customer is live when is_deleted is 0, and the mobile number comes back with every row.
  const std::string query =
      "SELECT id, login, is_deleted = 0, mobile_telephone FROM users WHERE id > :after ORDER BY id LIMIT :most";
  return LoginRowsAfter(*conn, query, after, limit, /*mobiles=*/true);
}

db::Result<User> MySqlDB::FindUserViaHotspotLink(int64_t linkID) {
  long long link = linkID;
  auto u = FindUser(*conn,
                    Select(Columns::Hotspot,
                           "FROM users u "
                           "JOIN service_links sl ON sl.user_id = u.id AND sl.is_deleted = 0 "
                           "JOIN hotspot_service_links hsl ON hsl.id = sl.id AND hsl.is_deleted = 0 "
                           "WHERE hsl.id = :link AND u.is_deleted = 0"),
                    Columns::Hotspot, [&](soci::statement& st) { st.exchange(soci::use(link)); }, true);
  // Set only when the lookup succeeds.
  if (u) u->IsSendKeepAlive = true;
  return u;
}

// The password is compared here, not in the query, as the login routes compare it.
db::Result<User> MySqlDB::FindUserViaHotspotLogin(const std::string& login, const std::string& password) {
  auto links = FindHotspotCredentials(login);
  if (!links) return std::unexpected(links.error());
  std::optional<int64_t> matched;
  // The loop runs over every link even after a match, keeping the first match in id order. A link
  // with an empty stored password never matches.
  for (const auto& link : *links)
    if (!link.Password.empty() && common::crypto::ConstantTimeEquals(link.Password, password) && !matched)
      matched = link.LinkID;
  // No matching password is reported the same way as no matching row.
  if (!matched) return std::unexpected(db::NoRows());
  auto u = FindUserViaHotspotLink(*matched);
  // Records the login that was used, on the user found through the link.
  if (u) u->HotspotLogin = login;
  return u;
}

db::Result<User> MySqlDB::FindUserViaLogin(const std::string& login) {
  return FindUser(*conn, Select(Columns::Common, "FROM users u WHERE u.is_deleted = 0 AND u.login = :login"),
                  Columns::Common, UseText(login), true);
}

db::Result<User> MySqlDB::FindUserViaBasicAccID(int64_t accID) {
  long long account = accID;
  return FindUser(*conn, Select(Columns::Common, "FROM users u WHERE u.is_deleted = 0 AND u.basic_account = :aid"),
                  Columns::Common, [&](soci::statement& st) { st.exchange(soci::use(account)); }, true);
}

db::Result<User> MySqlDB::FindUserViaEmail(const std::string& email) {
  {
    auto lease = sql::Borrow(*conn);
    if (!lease) return std::unexpected(lease.error());
    int64_t count = 0;
    auto counted = sql::FirstRow(
        *lease, "SELECT COUNT(*) FROM users WHERE is_deleted = 0 AND email = :email", {"COUNT(*)"}, UseText(email),
        [&](sql::TextRow& r) { return r.Get(0, count); });
    if (!counted) return std::unexpected(counted.error());
    // More than one live customer with the same email fails the lookup. A count of 0 goes on to
    // FindUser, which reports its own missing-row result.
    if (count > 1) {
      std::string text = "Found more then one user with email: " + email;
      common::log::Error(text);
      return std::unexpected(db::Failure(text));
    }
  }
  return FindUser(*conn, Select(Columns::Common, "FROM users u WHERE u.is_deleted = 0 AND u.email = :email"),
                  Columns::Common, UseText(email), true);
}

db::Result<bool> MySqlDB::IsLiveUser(int64_t id) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  long long uid = id;
  // Starts at 1 so that only a value actually read as 0 counts as live.
  int64_t deleted = 1;
  auto row = sql::FirstRow(
      *lease, "SELECT is_deleted FROM users WHERE id = :id LIMIT 1", {"is_deleted"},
      [&](soci::statement& st) { st.exchange(soci::use(uid)); }, [&](sql::TextRow& r) { return r.Get(0, deleted); });
  if (!row) {
    // A missing customer is answered as not live rather than as an error.
    if (row.error().IsNoRows()) return false;
    return std::unexpected(row.error());
  }
  return deleted == 0;
}

db::Result<User> MySqlDB::FindUserViaID(int64_t id) {
  long long uid = id;
  // Reads the ByID column set, the only one with is_juridical.
  return FindUser(*conn, Select(Columns::ByID, "FROM users u WHERE u.is_deleted = 0 AND u.id = :id"), Columns::ByID,
                  [&](soci::statement& st) { st.exchange(soci::use(uid)); }, true);
}

}  // namespace mysqldb
