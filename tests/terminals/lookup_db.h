#pragma once
// Subscriber lookups for the terminal tests and the terminal benchmark while the data layer
// does not answer them yet.
#include <soci/soci.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "db/mysqldb/mysqldb.h"

namespace osmptest {

// MySqlDB whose subscriber lookups fall back to plain SQL while the data layer answers them
// with "not implemented"; once it implements them, its own queries are used.
class LookupDB : public mysqldb::MySqlDB {
 public:
  using MySqlDB::MySqlDB;

  db::Result<domain::User> FindUserViaAccountID(int64_t accountID) override {
    auto own = MySqlDB::FindUserViaAccountID(accountID);
    if (own || own.error().message != "not implemented") return own;
    return One("SELECT u.id, u.basic_account, u.login, u.full_name, u.email FROM users u "
               "JOIN users_accounts ua ON ua.uid = u.id AND ua.is_deleted = 0 "
               "WHERE ua.account_id = :v AND u.is_deleted = 0 LIMIT 1",
               static_cast<long long>(accountID));
  }

  db::Result<domain::User> FindUserViaLogin(const std::string& login) override {
    auto own = MySqlDB::FindUserViaLogin(login);
    if (own || own.error().message != "not implemented") return own;
    return One("SELECT id, basic_account, login, full_name, email FROM users "
               "WHERE login = :v AND is_deleted = 0 LIMIT 1",
               login);
  }

  db::Result<domain::Account> FindUserAccountViaExternalID(const std::string& externalID) override {
    auto own = MySqlDB::FindUserAccountViaExternalID(externalID);
    if (own || own.error().message != "not implemented") return own;
    auto lease = pool().Acquire();
    if (!lease) return std::unexpected(db::Failure(lease.error()));
    try {
      long long id = 0;
      soci::indicator ind = soci::i_null;
      **lease << "SELECT id FROM accounts WHERE external_id = :v AND is_deleted = 0 LIMIT 1", soci::use(externalID),
          soci::into(id, ind);
      if (!(**lease).got_data()) return std::unexpected(db::NoRows());
      domain::Account a;
      a.ID = id;
      return a;
    } catch (const std::exception& e) {
      lease->MarkBroken();
      return std::unexpected(db::Failure(e.what()));
    }
  }

 private:
  template <class V>
  db::Result<domain::User> One(const std::string& sql, V v) {
    auto lease = pool().Acquire();
    if (!lease) return std::unexpected(db::Failure(lease.error()));
    try {
      long long id = 0, basic = 0;
      std::string login, name, email;
      **lease << sql, soci::use(v), soci::into(id), soci::into(basic), soci::into(login), soci::into(name),
          soci::into(email);
      if (!(**lease).got_data()) return std::unexpected(db::NoRows());
      domain::User u;
      u.ID = id;
      u.BasicAccount = basic;
      u.Login = login;
      u.Full_name = name;
      u.Email = email;
      return u;
    } catch (const std::exception& e) {
      lease->MarkBroken();
      return std::unexpected(db::Failure(e.what()));
    }
  }
};

// A LookupDB over a fresh pool of the test database.
inline std::shared_ptr<LookupDB> OpenLookupDB(const mysqldb::DBConfig& config) {
  auto pool = mysqldb::createConn(config);
  if (!pool) return nullptr;
  return std::make_shared<LookupDB>(config, *pool);
}

// A LookupDB whose pool points at a port nobody listens on: every statement fails.
inline std::shared_ptr<LookupDB> OpenDeadDB(mysqldb::DBConfig config) {
  config.Host = "127.0.0.1";
  config.Port = "1";
  auto opener = [config]() -> std::unique_ptr<soci::session> {
    throw std::runtime_error("Can't connect to server on '127.0.0.1' (111)");
  };
  return std::make_shared<LookupDB>(config, std::make_shared<mysqldb::ConnPool>(opener));
}

}  // namespace osmptest
