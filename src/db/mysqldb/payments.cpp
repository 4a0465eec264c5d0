// payment_orders and customer_recurrent_payments.
#include <soci/soci.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "common/crypto.h"
#include "common/deadline.h"
#include "common/drain.h"
#include "common/log.h"
#include "common/money.h"
#include "db/mysqldb/mysqldb.h"
#include "db/mysqldb/reads.h"
#include "db/mysqldb/sqlutil.h"

namespace mysqldb {
namespace {

using domain::CustomerRecurrentPayment;
using domain::PaymentOrder;

constexpr const char* kOrderColumns =
    "id, created, modified, deleted, payment_system_type, payment_system_name, transaction_id, transaction_time, "
    "personal_account_id, amount, iso_currency_code, state, extended_id";

// Listed orders carry a partner reference: NULL, "0" and "" mean none was stored yet.
constexpr const char* kHasTransactionID =
    "transaction_id IS NOT NULL AND transaction_id <> '0' AND transaction_id <> ''";

// One row of payment_orders as SOCI fills it.
struct OrderRow {
  long long id = 0, created = 0, modified = 0, deleted = 0, paymentSystemType = 0;
  std::string paymentSystemName, transactionID;
  long long transactionTime = 0, personalAccountID = 0;
  double amount = 0;
  long long isoCurrencyCode = 0, state = 0;
  std::string extendedID;
  unsigned long long paymentSystemAmount = 0;
  std::array<soci::indicator, 14> ind{};

  void Bind(soci::statement& st, bool v2) {
    st.exchange(soci::into(id, ind[0]));
    st.exchange(soci::into(created, ind[1]));
    st.exchange(soci::into(modified, ind[2]));
    st.exchange(soci::into(deleted, ind[3]));
    st.exchange(soci::into(paymentSystemType, ind[4]));
    st.exchange(soci::into(paymentSystemName, ind[5]));
    st.exchange(soci::into(transactionID, ind[6]));
    st.exchange(soci::into(transactionTime, ind[7]));
    st.exchange(soci::into(personalAccountID, ind[8]));
    st.exchange(soci::into(amount, ind[9]));
    st.exchange(soci::into(isoCurrencyCode, ind[10]));
    st.exchange(soci::into(state, ind[11]));
    st.exchange(soci::into(extendedID, ind[12]));
    if (v2) st.exchange(soci::into(paymentSystemAmount, ind[13]));
  }

  db::Result<PaymentOrder> Map(bool v2) const {
    PaymentOrder o;
    db::Error err;
    bool ok = sql::Plain<int64_t>(o.ID, id, ind[0], 0, "id", "int64", err) &&
              sql::Plain<int64_t>(o.Created, created, ind[1], 1, "created", "int64", err) &&
              sql::Plain<int64_t>(o.Modified, modified, ind[2], 2, "modified", "int64", err) &&
              sql::Plain<int64_t>(o.Deleted, deleted, ind[3], 3, "deleted", "int64", err) &&
              sql::Plain<int64_t>(o.PaymentSystemType, paymentSystemType, ind[4], 4, "payment_system_type", "int64",
                                  err) &&
              sql::Plain(o.PaymentSystemName, paymentSystemName, ind[5], 5, "payment_system_name", "string", err) &&
              sql::Plain<int64_t>(o.TransactionTime, transactionTime, ind[7], 7, "transaction_time", "int64", err) &&
              sql::Plain<int64_t>(o.PersonalAccountID, personalAccountID, ind[8], 8, "personal_account_id", "int64",
                                  err) &&
              sql::Plain(o.Amount, amount, ind[9], 9, "amount", "float64", err) &&
              sql::Plain<int64_t>(o.IsoCurrencyCode, isoCurrencyCode, ind[10], 10, "iso_currency_code", "int64",
                                  err) &&
              sql::Plain(o.ExtendedID, extendedID, ind[12], 12, "extended_id", "string", err) &&
              (!v2 || sql::Plain<uint64_t>(o.PaymentSystemAmount, paymentSystemAmount, ind[13], 13,
                                           "payment_system_amount", "uint64", err));
    if (!ok) return std::unexpected(err);
    if (ind[6] != soci::i_null) o.TransactionID = transactionID;
    if (ind[11] != soci::i_null) o.State = static_cast<int64_t>(state);
    return o;
  }
};

constexpr const char* kRecurrentColumns =
    "id, customer_id, account_id, amount, charge_policy, charge_day, next_charge_date, charge_min_balance, "
    "payment_system_type, payment_system_name, service_key, service_client_id";

struct RecurrentRow {
  long long id = 0, customerID = 0, accountID = 0;
  double amount = 0;
  long long chargePolicy = 0, chargeDay = 0, nextChargeDate = 0;
  double chargeMinBalance = 0;
  long long paymentSystemType = 0;
  std::string paymentSystemName, serviceKey, serviceClientID;
  std::array<soci::indicator, 12> ind{};

  void Bind(soci::statement& st) {
    st.exchange(soci::into(id, ind[0]));
    st.exchange(soci::into(customerID, ind[1]));
    st.exchange(soci::into(accountID, ind[2]));
    st.exchange(soci::into(amount, ind[3]));
    st.exchange(soci::into(chargePolicy, ind[4]));
    st.exchange(soci::into(chargeDay, ind[5]));
    st.exchange(soci::into(nextChargeDate, ind[6]));
    st.exchange(soci::into(chargeMinBalance, ind[7]));
    st.exchange(soci::into(paymentSystemType, ind[8]));
    st.exchange(soci::into(paymentSystemName, ind[9]));
    st.exchange(soci::into(serviceKey, ind[10]));
    st.exchange(soci::into(serviceClientID, ind[11]));
  }

  db::Result<CustomerRecurrentPayment> Map() const {
    CustomerRecurrentPayment p;
    db::Error err;
    bool ok = sql::Plain<int64_t>(p.ID, id, ind[0], 0, "id", "int64", err) &&
              sql::Plain<int64_t>(p.CustomerID, customerID, ind[1], 1, "customer_id", "int64", err) &&
              sql::Plain<int64_t>(p.AccountID, accountID, ind[2], 2, "account_id", "int64", err) &&
              sql::Plain(p.Amount, amount, ind[3], 3, "amount", "float64", err) &&
              sql::Plain<int64_t>(p.ChargePolicy, chargePolicy, ind[4], 4, "charge_policy", "int64", err) &&
              sql::Plain<int64_t>(p.ChargeDay, chargeDay, ind[5], 5, "charge_day", "int64", err) &&
              sql::Plain<int64_t>(p.NextChargeDate, nextChargeDate, ind[6], 6, "next_charge_date", "int64", err) &&
              sql::Plain(p.ChargeMinBalance, chargeMinBalance, ind[7], 7, "charge_min_balance", "float64", err) &&
              sql::Plain<int64_t>(p.PaymentSystemType, paymentSystemType, ind[8], 8, "payment_system_type", "int64",
                                  err) &&
              sql::Plain(p.PaymentSystemName, paymentSystemName, ind[9], 9, "payment_system_name", "string", err) &&
              sql::Plain(p.ServiceKey, serviceKey, ind[10], 10, "service_key", "string", err) &&
              sql::Plain(p.ServiceClientID, serviceClientID, ind[11], 11, "service_client_id", "string", err);
    if (!ok) return std::unexpected(err);
    return p;
  }
};

// Where a list read failed: running the query, or reading one of its rows.
enum class Stage { Query, Row };
struct ListError {
  Stage stage;
  db::Error error;
};

// Runs `query` with the row's fields as into-elements and the uses that `bindUses` adds, and
// maps every row. Stops at the first row that cannot be mapped.
template <class Row, class Rec, class BindRow, class BindUses>
std::expected<std::vector<Rec>, ListError> QueryList(ConnPool& pool, const std::string& query, BindRow bindRow,
                                                     BindUses bindUses) {
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(ListError{Stage::Query, db::Failure(lease.error())});
  std::vector<Rec> out;
  Stage stage = Stage::Query;
  try {
    Row row;
    std::optional<soci::statement> st;
    sql::Exec(*lease, [&](soci::session& s) { sql::Start(st, s, query, [&](soci::statement& t) {
      bindRow(row, t);
      bindUses(t);
    }, false); });
    stage = Stage::Row;
    while (st->fetch()) {
      auto rec = row.Map();
      if (!rec) return std::unexpected(ListError{Stage::Row, rec.error()});
      out.push_back(std::move(*rec));
    }
  } catch (...) {
    return std::unexpected(ListError{stage, sql::CurrentFailure(*lease)});
  }
  return out;
}

template <class Row, class Rec, class BindRow, class BindUses>
db::Result<Rec> QueryOne(ConnPool& pool, const std::string& query, BindRow bindRow, BindUses bindUses,
                         db::Error noRow = db::NoRows()) {
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(db::Failure(lease.error()));
  try {
    Row row;
    std::optional<soci::statement> st;
    const bool found = sql::Exec(*lease, [&](soci::session& s) {
      return sql::Start(st, s, query, [&](soci::statement& t) {
        bindRow(row, t);
        bindUses(t);
      }, true);
    });
    if (!found) return std::unexpected(noRow);
    return row.Map();
  } catch (...) {
    return std::unexpected(sql::CurrentFailure(*lease));
  }
}

// Adapters so that one template serves the two order reads (with and without the amount).
template <bool V2>
struct OrderRowOf : OrderRow {
  db::Result<PaymentOrder> Map() const { return OrderRow::Map(V2); }
};

template <bool V2>
db::Result<PaymentOrder> QueryOneOrder(ConnPool& pool, const std::string& where,
                                       const std::function<void(soci::statement&)>& bindUses) {
  std::string query = std::string("SELECT ") + kOrderColumns + (V2 ? ", payment_system_amount" : "") +
                      " FROM payment_orders WHERE " + where + " LIMIT 1";
  return QueryOne<OrderRowOf<V2>, PaymentOrder>(
      pool, query, [](OrderRowOf<V2>& r, soci::statement& st) { r.Bind(st, V2); }, bindUses);
}

// The orders that hold a transaction id under a name. Byte for byte: under the column's
// collation "abc", "ABC" and "abc " would be one payment. An order withdrawn as a twin holds it
// no longer.
const std::string kHoldsTransaction =
    std::string("transaction_id = BINARY :tid AND payment_system_name = BINARY :name AND NOT (COALESCE(state, -1) = ") +
    std::to_string(domain::ORDER_STATE_CANCELED) + " AND COALESCE(extended_id, '') = BINARY '" +
    domain::kTwinWithdrawnMark + "')";

// How many orders of one transaction a lookup reads at most: one is the rule, two are twins to
// settle, and the rest only need naming.
constexpr int kTransactionOrdersRead = 16;

template <bool V2>
std::expected<std::vector<PaymentOrder>, ListError> QueryTransactionOrders(ConnPool& pool,
                                                                           const std::string& transactionID,
                                                                           const std::string& paymentSystemName) {
  std::string query = std::string("SELECT ") + kOrderColumns + (V2 ? ", payment_system_amount" : "") +
                      " FROM payment_orders WHERE " + kHoldsTransaction + " ORDER BY id LIMIT " +
                      std::to_string(kTransactionOrdersRead);
  return QueryList<OrderRowOf<V2>, PaymentOrder>(
      pool, query, [](OrderRowOf<V2>& r, soci::statement& st) { r.Bind(st, V2); }, [&](soci::statement& st) {
        st.exchange(soci::use(transactionID));
        st.exchange(soci::use(paymentSystemName));
      });
}

// The one order of a transaction; more than one is SharedTransaction, naming them all.
template <bool V2>
db::Result<PaymentOrder> QueryOrderByTransaction(ConnPool& pool, const std::string& transactionID,
                                                 const std::string& paymentSystemName) {
  auto orders = QueryTransactionOrders<V2>(pool, transactionID, paymentSystemName);
  if (!orders) return std::unexpected(orders.error().error);
  if (orders->empty()) return std::unexpected(db::NoRows());
  if (orders->size() == 1) return std::move(orders->front());
  std::vector<int64_t> ids;
  for (const auto& o : *orders) ids.push_back(o.ID);
  return std::unexpected(db::SharedTransaction(transactionID, paymentSystemName, std::move(ids)));
}

std::expected<std::vector<PaymentOrder>, ListError> QueryOrders(
    ConnPool& pool, const std::string& where, const std::function<void(soci::statement&)>& bindUses) {
  std::string query = std::string("SELECT ") + kOrderColumns + " FROM payment_orders WHERE " + where;
  return QueryList<OrderRowOf<false>, PaymentOrder>(
      pool, query, [](OrderRowOf<false>& r, soci::statement& st) { r.Bind(st, false); }, bindUses);
}

// How long a claim waits for another claim of the same transaction id (at most; below the read
// bound).
constexpr int kClaimLockWaitSeconds = 10;

// The server's lock name of the claims of one transaction id: the database, the payment system
// and the id, each told apart by its length, hashed, since a lock name holds 64 characters at
// most and is shared by every database of the server.
std::string ClaimLockName(const std::string& database, const std::string& paymentSystemName,
                          const std::string& transactionID) {
  std::string key;
  for (const std::string* part : {&database, &paymentSystemName, &transactionID})
    key += std::to_string(part->size()) + ":" + *part;
  return "portal-claim:" + common::crypto::Sha1Hex(key);
}

// Moves an order from one standing (state and mark) to another, and only from that one.
constexpr const char* kMoveOrderStanding =
    "UPDATE payment_orders SET modified = UNIX_TIMESTAMP(), state = :to, extended_id = :toMark "
    "WHERE id = :id AND state = :from AND COALESCE(extended_id, '') = BINARY :fromMark";

// The full-row write of an order's outcome, whatever the row holds now.
constexpr const char* kUpdateOrderRow =
    "UPDATE payment_orders SET modified = UNIX_TIMESTAMP(), state = :state, transaction_id = :tid, "
    "transaction_time = :ttime, extended_id = :ext WHERE id = :id";

// The same write from the standing its step found the order in: one that reaches the server
// after a later step moved the order on (its answer lost, its ending kept from the server)
// changes nothing.
constexpr const char* kUpdateOrderRowFrom =
    "UPDATE payment_orders SET modified = UNIX_TIMESTAMP(), state = :state, transaction_id = :tid, "
    "transaction_time = :ttime, extended_id = :ext WHERE id = :id AND COALESCE(state, -1) = :fromState AND "
    "COALESCE(extended_id, '') = BINARY :fromMark";

// Runs `statement` (kUpdateOrderRow) for `o` on the leased session, strict.
void WriteOrderRow(Lease& lease, const PaymentOrder& o, const std::string& statement) {
  long long state = o.State.value;
  soci::indicator stateInd = o.State.valid ? soci::i_ok : soci::i_null;
  std::string transactionID = o.TransactionID.value;
  soci::indicator transactionInd = o.TransactionID.valid ? soci::i_ok : soci::i_null;
  long long transactionTime = o.TransactionTime, id = o.ID;
  sql::StrictWrite(lease, [&](soci::session& s) {
    s << statement, soci::use(state, stateInd), soci::use(transactionID, transactionInd), soci::use(transactionTime),
        soci::use(o.ExtendedID), soci::use(id);
  });
}

// Runs `statement` (kUpdateOrderRowFrom, possibly bounded) for `o` from `from` on the leased
// session, strict; the rows it matched. `sent` is set once the write goes out.
long long WriteOrderRowFrom(Lease& lease, const PaymentOrder& o, const db::OrderStanding& from,
                            const std::string& statement, bool endLostNow, bool* sent = nullptr) {
  long long state = o.State.value;
  soci::indicator stateInd = o.State.valid ? soci::i_ok : soci::i_null;
  std::string transactionID = o.TransactionID.value;
  soci::indicator transactionInd = o.TransactionID.valid ? soci::i_ok : soci::i_null;
  long long transactionTime = o.TransactionTime, id = o.ID, fromState = from.state;
  return sql::StrictWrite(lease, [&](soci::session& s) {
    if (sent) *sent = true;
    soci::statement st = (s.prepare << statement, soci::use(state, stateInd), soci::use(transactionID, transactionInd),
                          soci::use(transactionTime), soci::use(o.ExtendedID), soci::use(id), soci::use(fromState),
                          soci::use(from.mark));
    st.execute(true);
    return st.get_affected_rows();
  }, endLostNow);
}

// What the row of an order holds of a write: its standing, transaction id and time.
struct OrderLook {
  bool found = false;
  long long state = -1;
  std::string mark, transactionID;
  soci::indicator transactionInd = soci::i_null;
  long long transactionTime = 0;
};

constexpr const char* kLookAtOrder =
    "SELECT COALESCE(state, -1), COALESCE(extended_id, ''), transaction_id, COALESCE(transaction_time, 0) "
    "FROM payment_orders WHERE id = :id";

// Reads order `id` with `statement` (kLookAtOrder, possibly bounded).
OrderLook LookAtOrder(soci::session& s, long long id, const std::string& statement) {
  OrderLook l;
  s << statement, soci::use(id), soci::into(l.state), soci::into(l.mark), soci::into(l.transactionID, l.transactionInd),
      soci::into(l.transactionTime);
  l.found = s.got_data();
  return l;
}

// Whether the row looked at holds what the full-row write of `o` stores.
bool HoldsRow(const OrderLook& l, const PaymentOrder& o) {
  return l.found && l.state == (o.State.valid ? o.State.value : -1) && l.mark == o.ExtendedID &&
         (o.TransactionID.valid ? l.transactionInd == soci::i_ok && l.transactionID == o.TransactionID.value
                                : l.transactionInd == soci::i_null) &&
         l.transactionTime == o.TransactionTime;
}

// One compare and set of order `id` on a session of its own: every write of an order's standing
// goes through it. `send` makes the write (setting its flag once it goes out) and returns the rows
// it matched; `moved` tells whether a row looked at holds what the write stores, `asFound` whether
// it still stands as the write found it. NoRows when the order is not as found. A write whose
// answer was lost is ended on the server and the order looked at from there, so that what it did
// is known in the request: Unanswered, with `ended` and `moved` (read by db::Wrote).
template <class Send, class Moved, class AsFound>
db::Result<void> CompareAndSet(ConnPool& pool, long long id, Send send, Moved moved, AsFound asFound) {
  auto lease = pool.Acquire();
  if (!lease) {
    common::log::Error(lease.error());
    return std::unexpected(db::Failure(lease.error()));
  }
  bool sent = false;  // the statements before it (the session's mode) change no row
  struct {
    bool done = false;
    OrderLook row;
    std::string failure;
  } look;
  lease->LookAfterEnd([&](soci::session& s) {
    try {
      look.row = LookAtOrder(s, id, kLookAtOrder);
      look.done = true;
    } catch (const std::exception& e) {
      look.failure = sql::ErrorText(e);
    }
  });
  try {
    if (send(*lease, sent) != 1) return std::unexpected(db::NoRows("payment order not in that standing"));
  } catch (const std::exception& e) {
    const bool mayHaveRun = sent && sql::MayHaveRun(e);
    db::Error err = sql::CurrentFailure(*lease);
    common::log::Error(err.message);
    if (mayHaveRun) {
      err.kind = db::ErrorKind::Unanswered;
      // StrictWrite has ended the write on the server by now where it could, and looked.
      if (lease->Lost() != LostStatement::Ended) {
        err.notEnded = lease->LostCause();
      } else if (!look.done) {
        err.notEnded = "ended on the server, the order not looked at: " + look.failure;
      } else if (moved(look.row)) {
        err.ended = err.moved = true;
      } else if (look.row.found && asFound(look.row)) {
        err.ended = true;
      } else {
        err.notEnded = look.row.found ? "ended on the server, the order found in state " +
                                            std::to_string(look.row.state) + " with extended id '" +
                                            look.row.mark + "'"
                                      : "ended on the server, the order not found";
      }
    }
    return std::unexpected(std::move(err));
  } catch (...) {
    db::Error err = sql::CurrentFailure(*lease);
    common::log::Error(err.message);
    return std::unexpected(err);
  }
  return {};
}

// The test of a row looked at for a write from `from`: it still stands there.
auto StandsAt(const db::OrderStanding& from) {
  return [&from](const OrderLook& l) { return l.state == from.state && l.mark == from.mark; };
}

const auto kBindRecurrent = [](RecurrentRow& r, soci::statement& st) { r.Bind(st); };

// Inserts one order; the transaction id, its time and the extended id go in with the rest.
// Failures are logged; Unanswered when the insert itself was sent and its answer lost.
db::Result<int64_t> InsertOrder(ConnPool& pool, const PaymentOrder& o, bool v2) {
  auto lease = pool.Acquire();
  if (!lease) {
    common::log::Error(lease.error());
    return std::unexpected(db::Failure(lease.error()));
  }
  bool insertSent = false;  // the statements before it (the session's mode) change no row
  // Should the insert lose its answer, it is ended on the server and then this look at the
  // transaction's rows runs on the ending session: on the server just checked, with that
  // session's short bounds, whatever is left of the request's own.
  struct {
    bool done = false;
    std::string failure;
    std::vector<long long> ours;  // rows the insert would have written
  } look;
  if (o.TransactionID.valid) {
    lease->LookAfterEnd([&](soci::session& s) {
      try {
        long long id = 0, account = 0, state = -1;
        double amount = 0;
        std::string mark;
        const std::string tid = o.TransactionID.value;
        soci::statement st =
            (s.prepare << "SELECT id, personal_account_id, amount, COALESCE(state, -1), COALESCE(extended_id, '') "
                          "FROM payment_orders WHERE " + kHoldsTransaction + " ORDER BY id LIMIT " +
                          std::to_string(kTransactionOrdersRead),
             soci::into(id), soci::into(account), soci::into(amount), soci::into(state), soci::into(mark),
             soci::use(tid), soci::use(o.PaymentSystemName));
        st.execute();
        while (st.fetch()) {
          if (account == o.PersonalAccountID && state == (o.State.valid ? o.State.value : -1) &&
              mark == o.ExtendedID &&
              common::money::ToHundredthsRounded(amount) == common::money::ToHundredthsRounded(o.Amount))
            look.ours.push_back(id);
        }
        look.done = true;
      } catch (const std::exception& e) {
        look.failure = sql::ErrorText(e);
      }
    });
  }
  try {
    long long state = o.State.value;
    soci::indicator stateInd = o.State.valid ? soci::i_ok : soci::i_null;
    std::string transactionID = o.TransactionID.value;
    soci::indicator transactionInd = o.TransactionID.valid ? soci::i_ok : soci::i_null;
    long long paymentSystemType = o.PaymentSystemType, account = o.PersonalAccountID, iso = o.IsoCurrencyCode,
              transactionTime = o.TransactionTime;
    unsigned long long paymentSystemAmount = o.PaymentSystemAmount;
    // The id is taken before the session's mode is set back, which would clear it.
    const long long id = sql::StrictWrite(*lease, [&](soci::session& s) {
      insertSent = true;
      if (v2) {
        s << "INSERT INTO payment_orders (created, payment_system_name, personal_account_id, amount, "
             "iso_currency_code, state, payment_system_type, payment_system_amount, transaction_id, "
             "transaction_time, extended_id) VALUES (UNIX_TIMESTAMP(), :name, :account, :amount, :iso, :state, "
             ":type, :psamount, :tid, :ttime, :ext)",
            soci::use(o.PaymentSystemName), soci::use(account), soci::use(o.Amount), soci::use(iso),
            soci::use(state, stateInd), soci::use(paymentSystemType), soci::use(paymentSystemAmount),
            soci::use(transactionID, transactionInd), soci::use(transactionTime), soci::use(o.ExtendedID);
      } else {
        s << "INSERT INTO payment_orders (created, payment_system_name, personal_account_id, amount, "
             "iso_currency_code, state, payment_system_type, transaction_id, transaction_time, extended_id) "
             "VALUES (UNIX_TIMESTAMP(), :name, :account, :amount, :iso, :state, :type, :tid, :ttime, :ext)",
            soci::use(o.PaymentSystemName), soci::use(account), soci::use(o.Amount), soci::use(iso),
            soci::use(state, stateInd), soci::use(paymentSystemType), soci::use(transactionID, transactionInd),
            soci::use(transactionTime), soci::use(o.ExtendedID);
      }
      long long inserted = 0;
      return s.get_last_insert_id("payment_orders", inserted) ? inserted : 0;
    });
    if (id <= 0) {
      // The row is there, under an id nobody knows.
      common::log::Error("No id returned for the inserted payment order");
      return std::unexpected(db::Unanswered("No id returned for the inserted payment order"));
    }
    return id;
  } catch (const std::exception& e) {
    const bool mayHaveRun = insertSent && sql::MayHaveRun(e);
    db::Error err = sql::CurrentFailure(*lease);
    common::log::Error(err.message);
    if (mayHaveRun) {
      err.kind = db::ErrorKind::Unanswered;
      // StrictWrite has ended the insert on the server by now where it could, and looked.
      if (lease->Lost() != LostStatement::Ended) {
        err.notEnded = lease->LostCause();
      } else if (!look.done) {
        err.notEnded = "ended on the server, its rows not looked at: " +
                       (look.failure.empty() ? std::string("no transaction id") : look.failure);
      } else if (look.ours.size() > 1) {
        err.notEnded = "ended on the server, " + std::to_string(look.ours.size()) + " such orders found";
      } else {
        err.ended = true;
        err.storedAs = look.ours.empty() ? 0 : look.ours.front();
      }
    }
    return std::unexpected(std::move(err));
  } catch (...) {
    db::Error err = sql::CurrentFailure(*lease);
    common::log::Error(err.message);
    return std::unexpected(std::move(err));
  }
}

}  // namespace

int64_t MySqlDB::InsertCustomerRecurrentPayments(const CustomerRecurrentPayment& rp) {
  auto lease = conn->Acquire();
  if (!lease) {
    common::log::Error(lease.error());
    return -1;
  }
  long long account = rp.AccountID, customer = rp.CustomerID, policy = rp.ChargePolicy, day = rp.ChargeDay,
            next = rp.NextChargeDate, type = rp.PaymentSystemType;
  try {
    // One binding per account: the old one goes, whatever its payment system. Both statements
    // in one transaction, so a failed insert leaves the old binding in place.
    std::optional<soci::transaction> tr;
    sql::Exec(*lease, [&](soci::session& s) { tr.emplace(s); });
    const long long id = sql::StrictWrite(*lease, [&](soci::session& s) {
      s << "DELETE FROM customer_recurrent_payments WHERE account_id = :account", soci::use(account);
      s << "INSERT INTO customer_recurrent_payments (customer_id, account_id, amount, charge_policy, charge_day, "
           "next_charge_date, charge_min_balance, payment_system_type, payment_system_name, service_key, "
           "service_client_id) VALUES (:customer, :account, :amount, :policy, :day, :next, :minbalance, :type, "
           ":name, :key, :client)",
          soci::use(customer), soci::use(account), soci::use(rp.Amount), soci::use(policy), soci::use(day),
          soci::use(next), soci::use(rp.ChargeMinBalance), soci::use(type), soci::use(rp.PaymentSystemName),
          soci::use(rp.ServiceKey), soci::use(rp.ServiceClientID);
      long long inserted = 0;
      return s.get_last_insert_id("customer_recurrent_payments", inserted) ? inserted : 0;
    });
    if (id <= 0) {
      common::log::Error("No id returned for the inserted recurrent payment");
      return -1;
    }
    tr->commit();
    return id;
  } catch (...) {
    common::log::Error(sql::CurrentFailure(*lease).message);
    return -1;
  }
}

int64_t MySqlDB::InsertPaymentOrders(const PaymentOrder& paymentOrder) {
  return InsertOrder(*conn, paymentOrder, false).value_or(-1);
}

int64_t MySqlDB::InsertPaymentOrdersV2(const PaymentOrder& paymentOrder) {
  return InsertOrder(*conn, paymentOrder, true).value_or(-1);
}

db::Result<int64_t> MySqlDB::StorePaymentOrder(const PaymentOrder& paymentOrder, bool withPartnerAmount) {
  return InsertOrder(*conn, paymentOrder, withPartnerAmount);
}

db::Result<void> MySqlDB::RemoveCustomerRecurrentPayments(db::Deadline ctx, int64_t accountID) {
  const db::Error expired = db::Failure("context deadline exceeded");
  if (db::Deadline::clock::now() >= ctx) return std::unexpected(expired);
  auto lease = conn->Acquire(ctx);
  if (!lease) return std::unexpected(db::Failure(lease.error()));
  auto remaining = std::chrono::duration<double>(ctx - db::Deadline::clock::now()).count();
  if (remaining <= 0) return std::unexpected(expired);
  const std::string query = sql::BoundedStatement(
      conn->Server(), remaining, "DELETE FROM customer_recurrent_payments WHERE account_id = :account");
  long long account = accountID;
  try {
    sql::Exec(*lease, [&](soci::session& s) { s << query, soci::use(account); });
  } catch (...) {
    return std::unexpected(sql::CurrentFailure(*lease));
  }
  return {};
}

db::Result<std::vector<CustomerRecurrentPayment>> MySqlDB::SelectAllCustomersRecurrentPayments(int64_t timeNow) {
  std::string query = std::string("SELECT ") +
                      "crp.id, crp.customer_id, crp.account_id, crp.amount, crp.charge_policy, crp.charge_day, "
                      "crp.next_charge_date, crp.charge_min_balance, crp.payment_system_type, "
                      "crp.payment_system_name, crp.service_key, crp.service_client_id "
                      "FROM customer_recurrent_payments crp JOIN accounts a ON a.id = crp.account_id "
                      "WHERE crp.charge_policy = 2 AND a.is_deleted = 0 AND a.balance + a.credit <= "
                      "crp.charge_min_balance";
  auto rows = QueryList<RecurrentRow, CustomerRecurrentPayment>(*conn, query, kBindRecurrent,
                                                                [](soci::statement&) {});
  if (rows) return std::move(*rows);
  if (rows.error().stage == Stage::Query) {
    common::log::Info("Error: ", rows.error().error.message);
    return std::vector<CustomerRecurrentPayment>{};
  }
  common::log::Info(rows.error().error.message);
  return std::unexpected(rows.error().error);
}

db::Result<CustomerRecurrentPayment> MySqlDB::SelectCustomerRecurrentPayment(int64_t accountID,
                                                                             const std::string& psName) {
  long long account = accountID;
  std::string query = std::string("SELECT ") + kRecurrentColumns +
                      " FROM customer_recurrent_payments WHERE account_id = :account AND payment_system_name = "
                      ":name LIMIT 1";
  auto lease = conn->Acquire();
  if (!lease) {
    common::log::Info("Nothing to check");
    return std::unexpected(db::Failure(lease.error()));
  }
  RecurrentRow row;
  try {
    std::optional<soci::statement> st;
    const bool found = sql::Exec(*lease, [&](soci::session& s) {
      return sql::Start(st, s, query, [&](soci::statement& t) {
        row.Bind(t);
        t.exchange(soci::use(account));
        t.exchange(soci::use(psName));
      }, true);
    });
    if (!found) return std::unexpected(db::NoRows("Not found"));
  } catch (...) {
    common::log::Info("Nothing to check");
    return std::unexpected(sql::CurrentFailure(*lease));
  }
  auto rec = row.Map();
  if (!rec) common::log::Info(rec.error().message);
  return rec;
}

db::Result<std::vector<CustomerRecurrentPayment>> MySqlDB::SelectCustomerRecurrentPayments(int64_t userID) {
  long long customer = userID;
  std::string query = std::string("SELECT ") + kRecurrentColumns +
                      " FROM customer_recurrent_payments WHERE charge_policy = 2 AND customer_id = :customer";
  auto rows = QueryList<RecurrentRow, CustomerRecurrentPayment>(
      *conn, query, kBindRecurrent, [&](soci::statement& st) { st.exchange(soci::use(customer)); });
  if (!rows) {
    common::log::Info("Error: ", rows.error().error.message);
    return std::unexpected(rows.error().error);
  }
  return std::move(*rows);
}

db::Result<PaymentOrder> MySqlDB::SelectPaymentOrder(const std::string& orderID) {
  auto order = QueryOneOrder<false>(*conn, "id = :id", [&](soci::statement& st) { st.exchange(soci::use(orderID)); });
  if (!order) common::log::Info(order.error().message);
  return order;
}

db::Result<PaymentOrder> MySqlDB::SelectPaymentOrderTransactionID(const std::string& transactionID,
                                                                  const std::string& paymentSystemName) {
  return QueryOrderByTransaction<false>(*conn, transactionID, paymentSystemName);
}

db::Result<int64_t> MySqlDB::CountPaymentOrdersOfTransaction(const std::string& transactionID,
                                                             const std::string& paymentSystemName) {
  auto lease = sql::Borrow(*conn);
  if (!lease) return std::unexpected(lease.error());
  int64_t count = 0;
  auto counted = sql::FirstRow(
      *lease, "SELECT COUNT(*) FROM payment_orders WHERE " + kHoldsTransaction,
      {"COUNT(*)"},
      [&](soci::statement& st) {
        st.exchange(soci::use(transactionID));
        st.exchange(soci::use(paymentSystemName));
      },
      [&](sql::TextRow& r) { return r.Get(0, count); });
  if (!counted) return std::unexpected(counted.error());
  return count;
}

db::Result<std::vector<PaymentOrder>> MySqlDB::SelectPaymentOrdersOfTransaction(const std::string& transactionID,
                                                                               const std::string& paymentSystemName) {
  auto orders = QueryTransactionOrders<true>(*conn, transactionID, paymentSystemName);
  if (!orders) return std::unexpected(orders.error().error);
  return std::move(*orders);
}

db::Result<PaymentOrder> MySqlDB::SelectPaymentOrderTransactionIDV2(const std::string& transactionID,
                                                                    const std::string& paymentSystemName) {
  return QueryOrderByTransaction<true>(*conn, transactionID, paymentSystemName);
}

db::Result<PaymentOrder> MySqlDB::SelectPaymentOrderWithPSType(const std::string& orderID,
                                                               const std::string& paymentSystemName) {
  auto order = QueryOneOrder<false>(*conn, "id = :id AND payment_system_name = :name", [&](soci::statement& st) {
    st.exchange(soci::use(orderID));
    st.exchange(soci::use(paymentSystemName));
  });
  if (!order) common::log::Info(order.error().message);
  return order;
}

db::Result<std::vector<PaymentOrder>> MySqlDB::SelectPaymentOrders(int64_t state, int64_t createdMax) {
  long long bound = createdMax, st8 = state;
  auto rows = QueryOrders(*conn,
                          std::string("created > :created AND state = :state AND deleted = 0 AND ") + kHasTransactionID,
                          [&](soci::statement& st) {
                            st.exchange(soci::use(bound));
                            st.exchange(soci::use(st8));
                          });
  if (rows) return std::move(*rows);
  common::log::Info(rows.error().stage == Stage::Query ? std::string("Nothing to check") : rows.error().error.message);
  return std::unexpected(rows.error().error);
}

db::Result<std::vector<PaymentOrder>> MySqlDB::SelectPaymentOrdersViaTransactionTime(int64_t timeFrom, int64_t timeTo,
                                                                                     const std::string& psname) {
  long long from = timeFrom, to = timeTo;
  auto rows = QueryOrders(*conn,
                          std::string("transaction_time > :from AND transaction_time < :to AND deleted = 0 AND ") +
                              kHasTransactionID + " AND payment_system_name = :name",
                          [&](soci::statement& st) {
                            st.exchange(soci::use(from));
                            st.exchange(soci::use(to));
                            st.exchange(soci::use(psname));
                          });
  if (rows) return std::move(*rows);
  if (rows.error().stage == Stage::Row) common::log::Info(rows.error().error.message);
  return std::unexpected(rows.error().error);
}

void MySqlDB::UpdateCustomerRecurrentPayments(const CustomerRecurrentPayment& rp) {
  auto lease = conn->Acquire();
  if (!lease) return;
  long long next = rp.NextChargeDate, customer = rp.CustomerID, account = rp.AccountID;
  try {
    sql::StrictWrite(*lease, [&](soci::session& s) {
      s << "UPDATE customer_recurrent_payments SET next_charge_date = :next, service_key = :key, "
           "service_client_id = :client WHERE customer_id = :customer AND account_id = :account AND "
           "payment_system_name = :name",
          soci::use(next), soci::use(rp.ServiceKey), soci::use(rp.ServiceClientID), soci::use(customer),
          soci::use(account), soci::use(rp.PaymentSystemName);
    });
  } catch (...) {
    sql::CurrentFailure(*lease);  // silent by contract; only the session's fate matters here
  }
}

db::Result<void> MySqlDB::UpdatePaymentOrders(const PaymentOrder& paymentOrder) {
  auto lease = conn->Acquire();
  if (!lease) {
    common::log::Error(lease.error());
    return std::unexpected(db::Failure(lease.error()));
  }
  try {
    WriteOrderRow(*lease, paymentOrder, kUpdateOrderRow);
  } catch (...) {
    db::Error err = sql::CurrentFailure(*lease);
    common::log::Error(err.message);
    return std::unexpected(err);
  }
  return {};
}

db::Result<void> MySqlDB::UpdatePaymentOrderFrom(const PaymentOrder& paymentOrder, const db::OrderStanding& from) {
  return CompareAndSet(
      *conn, paymentOrder.ID,
      [&](Lease& lease, bool& sent) {
        return WriteOrderRowFrom(lease, paymentOrder, from, kUpdateOrderRowFrom, true, &sent);
      },
      [&](const OrderLook& l) { return HoldsRow(l, paymentOrder); }, StandsAt(from));
}

namespace {
// A silent server (stopped, unreachable) answers nothing, and a session's read bound may be
// longer than what is left of a write's time: its connection is shut at `until`. The cause when
// that cannot be set up (no thread to be had); a write without it could outlast its time.
std::string CutAtOrWhyNot(Lease& lease, std::chrono::steady_clock::time_point until) {
  try {
    lease.CutAt(until);
    return "";
  } catch (const std::exception& e) {
    return std::string("its bound could not be set: ") + e.what();
  }
}
}  // namespace

namespace {
// The write after an acceptance, made again after a passing failure until it is stored or
// `until` passes. Its waits are bounded by `until` alone, not by the request it answers: the wait
// for a session, the ping of a long-idle one, a new session's connect and set-up are cut to what
// is left of it. `write` gets the lease and the seconds left for one statement; what it returns
// ends the tries.
// At a stop, `until` is cut to a little before the drain's end, also while a try waits: the
// partner's answer must still go out.
template <class Write>
db::Result<void> WriteWithin(ConnPool& pool, db::Deadline until, std::string_view what, int64_t id, Write write) {
  using Clock = std::chrono::steady_clock;
  common::DeadlineScope own(until);
  FollowStopScope followStop;
  // Whether the time is up; a stop that began meanwhile moves it earlier.
  const auto late = [&] {
    until = common::AnswerBound(until);
    return Clock::now() >= until;
  };
  auto pause = std::chrono::milliseconds(250);
  for (;;) {
    until = common::AnswerBound(until);
    // A new session's connect is bounded by the calling thread's deadline.
    common::DeadlineScope tryBound(until);
    std::string cause;
    bool passing = true;
    if (auto lease = pool.Acquire(until); !lease) {
      cause = lease.error();
      if (late()) cause = "no answer within its bound: " + cause;
    } else if (cause = CutAtOrWhyNot(*lease, until); !cause.empty()) {
      // Nothing sent; tried again while there is time.
    } else {
      try {
        // A running server ends the statement (a lock wait, say) before the client would give up
        // on its answer or the time is up: a refusal to try again, not a statement left running.
        const double left = std::min(std::chrono::duration<double>(until - Clock::now()).count(),
                                     StatementBound(CurrentSessionTimeouts().read));
        // An answer lost at `until` is not waited for once more to end the statement on the
        // server: the pool's background ender does that. Each try changes the order only from
        // the standing its step found, so a lost one that runs later, after the order moved on,
        // changes nothing.
        return write(*lease, left);
      } catch (const std::exception& e) {
        passing = sql::IsPassing(e);
        cause = sql::CurrentFailure(*lease).message;
        if (sql::MayHaveRun(e) && late()) cause = "no answer within its bound: " + cause;
      } catch (...) {
        passing = false;
        cause = sql::CurrentFailure(*lease).message;
      }
    }
    late();
    if (!passing || Clock::now() + pause >= until) {
      common::log::Error(cause);
      return std::unexpected(db::Failure(cause));
    }
    common::log::Warning("Payment order ", id, " ", what, " not stored yet (", cause, "), trying again");
    // In short steps: a stop that begins during the pause may leave no time for another try.
    for (const auto wake = Clock::now() + pause; Clock::now() < wake && !late();)
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), wake - Clock::now()));
    if (late()) {
      cause = "no answer within its bound: " + cause;
      common::log::Error(cause);
      return std::unexpected(db::Failure(cause));
    }
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(2));
  }
}
}  // namespace

db::Result<void> MySqlDB::StoreAcceptedPaymentOrder(const PaymentOrder& paymentOrder, const db::OrderStanding& from,
                                                    db::Deadline until) {
  return WriteWithin(*conn, until, "state", paymentOrder.ID, [&](Lease& lease, double left) -> db::Result<void> {
    if (WriteOrderRowFrom(lease, paymentOrder, from,
                          sql::BoundedStatement(conn->Server(), left, kUpdateOrderRowFrom), false) == 1)
      return {};
    // An earlier try whose answer was lost may have stored it: looked for, not assumed.
    OrderLook look;
    sql::Exec(lease, [&](soci::session& s) {
      look = LookAtOrder(s, paymentOrder.ID, sql::BoundedStatement(conn->Server(), left, kLookAtOrder));
    });
    if (HoldsRow(look, paymentOrder)) return {};
    return std::unexpected(db::NoRows("payment order not in that standing"));
  });
}

db::Result<void> MySqlDB::StoreAcceptedOrderStanding(int64_t id, int64_t fromState, const std::string& fromMark,
                                                     int64_t toState, const std::string& toMark, db::Deadline until) {
  long long orderID = id, from = fromState, to = toState;
  return WriteWithin(*conn, until, "standing", id, [&](Lease& lease, double left) -> db::Result<void> {
    const long long changed = sql::StrictWrite(lease, [&](soci::session& s) {
      soci::statement st = (s.prepare << sql::BoundedStatement(conn->Server(), left, kMoveOrderStanding),
                            soci::use(to), soci::use(toMark), soci::use(orderID), soci::use(from),
                            soci::use(fromMark));
      st.execute(true);
      return st.get_affected_rows();
    }, false);
    if (changed == 1) return {};
    // An earlier try whose answer was lost may have moved it; nobody else moves it from there.
    long long moved = 0;
    sql::Exec(lease, [&](soci::session& s) {
      s << sql::BoundedStatement(conn->Server(), left,
                                 "SELECT COUNT(*) FROM payment_orders WHERE id = :id AND state = :to AND "
                                 "COALESCE(extended_id, '') = BINARY :toMark"),
          soci::use(orderID), soci::use(to), soci::use(toMark), soci::into(moved);
    });
    if (moved == 1) return {};
    return std::unexpected(db::NoRows("payment order not in that standing"));
  });
}

namespace {

// The columns that hold the name of an order's booking, or of its reversal. The naming is a compare
// and set from the order as its step left it: an operator's settlement that lands first (or while
// the naming waits on an equal name's key, holding the order's row) leaves nothing to name.
struct NameColumns {
  const char* date;
  const char* update;
};
constexpr NameColumns kBookingName{
    "SELECT booking_date, COALESCE(state, -1), COALESCE(extended_id, '') FROM payment_orders WHERE id = :id",
    "UPDATE payment_orders SET booking_amount = :hundredths / 100, booking_method = :method, booking_date = :date "
    "WHERE id = :id AND personal_account_id = :account AND booking_date <=> :before AND COALESCE(state, -1) = :state "
    "AND COALESCE(extended_id, '') = BINARY :mark"};
constexpr NameColumns kReversalName{
    "SELECT reversal_date, COALESCE(state, -1), COALESCE(extended_id, '') FROM payment_orders WHERE id = :id",
    "UPDATE payment_orders SET reversal_amount = :hundredths / 100, reversal_method = :method, reversal_date = :date "
    "WHERE id = :id AND personal_account_id = :account AND reversal_date <=> :before AND COALESCE(state, -1) = :state "
    "AND COALESCE(extended_id, '') = BINARY :mark"};

// The refusal of a call whose order no longer stands as its step left it.
core::NameRefusal Moved(long long id, const core::OrderStanding& left, long long state, const std::string& mark) {
  return {"payment order " + std::to_string(id) + " no longer stands as its step left it (state " +
              std::to_string(left.state) + ", extended_id '" + left.mark + "'): it is in state " +
              std::to_string(state) + ", extended_id '" + mark + "', settled meanwhile",
          true};
}

// Equal calls of one second: each takes the next second that no other call holds. Past this many
// the call is not sent (its retry is), rather than dated far from when it was made.
constexpr int kNameTries = 60;

// Any open order (a return may settle one a terminal cancelled), never a booked one.
db::Result<void> SwapExtendedID(ConnPool& conn, int64_t id, const std::string& from, const std::string& to,
                                bool unbooked) {
  long long orderID = id;
  long long booked = domain::ORDER_STATE_OK;
  const std::string statement =
      std::string("UPDATE payment_orders SET extended_id = :to") +
      (unbooked ? ", booking_amount = NULL, booking_method = NULL, booking_date = NULL" : "") +
      " WHERE id = :id AND (state IS NULL OR state <> :booked) AND COALESCE(extended_id, '') = BINARY :from";
  const auto open = [&](const OrderLook& l) { return l.state != booked; };
  return CompareAndSet(
      conn, orderID,
      [&](Lease& lease, bool& sent) {
        return sql::StrictWrite(lease, [&](soci::session& s) {
          sent = true;
          soci::statement st = (s.prepare << statement, soci::use(to), soci::use(orderID), soci::use(booked),
                                soci::use(from));
          st.execute(true);
          return st.get_affected_rows();
        });
      },
      [&](const OrderLook& l) { return l.found && open(l) && l.mark == to; },
      [&](const OrderLook& l) { return open(l) && l.mark == from; });
}

}  // namespace

db::Result<void> MySqlDB::SwapPaymentOrderExtendedID(int64_t id, const std::string& from, const std::string& to) {
  return SwapExtendedID(*conn, id, from, to, false);
}

db::Result<void> MySqlDB::SwapPaymentOrderExtendedIDUnbooked(int64_t id, const std::string& from,
                                                             const std::string& to) {
  return SwapExtendedID(*conn, id, from, to, true);
}

std::expected<int64_t, core::NameRefusal> MySqlDB::NameCall(const core::CallName& call) {
  auto lease = conn->Acquire();
  if (!lease) {
    common::log::Error(lease.error());
    return std::unexpected(core::NameRefusal{lease.error()});
  }
  const NameColumns& columns = call.reversal ? kReversalName : kBookingName;
  long long id = call.orderID, account = call.accountID, hundredths = call.hundredths, method = call.method;
  long long leftState = call.standing.state;
  const std::string& leftMark = call.standing.mark;
  // The order as it is now: its name's date and its standing.
  long long before = 0, state = -1;
  soci::indicator beforeInd = soci::i_null;
  std::string mark;
  auto look = [&] {
    bool found = false;
    sql::Exec(*lease, [&](soci::session& s) {
      soci::statement st = (s.prepare << columns.date, soci::use(id), soci::into(before, beforeInd),
                            soci::into(state), soci::into(mark));
      found = st.execute(true);
    });
    return found;
  };
  try {
    if (!look()) return std::unexpected(core::NameRefusal{"no payment order " + std::to_string(id)});
    if (state != leftState || mark != leftMark) return std::unexpected(Moved(id, call.standing, state, mark));
    // Its own earlier name is never given again: a call that may have left keeps its own.
    long long date = call.earliest;
    if (beforeInd == soci::i_ok) date = std::max(date, before + 1);
    const long long readBefore = before;
    const soci::indicator readBeforeInd = beforeInd;
    for (int tries = 0; tries < kNameTries; ++tries, ++date) {
      try {
        long long was = readBefore;
        soci::indicator wasInd = readBeforeInd;
        const long long changed = sql::StrictWrite(*lease, [&](soci::session& s) {
          soci::statement st = (s.prepare << columns.update, soci::use(hundredths), soci::use(method),
                                soci::use(date), soci::use(id), soci::use(account), soci::use(was, wasInd),
                                soci::use(leftState), soci::use(leftMark));
          st.execute(true);
          return st.get_affected_rows();
        });
        if (changed == 1) return date;
        // Settled meanwhile (an operator's write that waited for this one's try before), named
        // meanwhile by another step, or of another account: this call is none of it.
        if (look() && (state != leftState || mark != leftMark))
          return std::unexpected(Moved(id, call.standing, state, mark));
        return std::unexpected(core::NameRefusal{"payment order " + std::to_string(id) + " not as read"});
      } catch (const std::exception& e) {
        // Equal calls named at once wait on each other's key: a deadlock's victim ran nothing
        // and tries the same second again.
        if (sql::IsDeadlock(e)) --date;
        else if (!sql::IsDuplicateKey(e)) throw;
      }
    }
    return std::unexpected(core::NameRefusal{"every second from " + std::to_string(call.earliest) + " to " +
                                             std::to_string(date - 1) + " holds an equal call"});
  } catch (...) {
    db::Error err = sql::CurrentFailure(*lease);
    common::log::Error(err.message);
    return std::unexpected(core::NameRefusal{err.message});
  }
}

db::Result<void> MySqlDB::MovePaymentOrderStanding(int64_t id, int64_t fromState, const std::string& fromMark,
                                                   int64_t toState, const std::string& toMark) {
  long long orderID = id, from = fromState, to = toState;
  const db::OrderStanding found{fromState, fromMark};
  return CompareAndSet(
      *conn, orderID,
      [&](Lease& lease, bool& sent) {
        return sql::StrictWrite(lease, [&](soci::session& s) {
          sent = true;
          soci::statement st = (s.prepare << kMoveOrderStanding, soci::use(to), soci::use(toMark), soci::use(orderID),
                                soci::use(from), soci::use(fromMark));
          st.execute(true);
          return st.get_affected_rows();
        });
      },
      [&](const OrderLook& l) { return l.found && l.state == to && l.mark == toMark; }, StandsAt(found));
}

db::Result<bool> MySqlDB::ClaimPaymentOrderTransactionID(int64_t id, const std::string& transactionID,
                                                         const std::string& paymentSystemName) {
  auto lease = conn->Acquire();
  if (!lease) {
    common::log::Error(lease.error());
    return std::unexpected(db::Failure(lease.error()));
  }
  // Claims of one id are put in a row by a named lock of the server (one per database, payment
  // system and id), held around a plain test and the write. Only claims write the ids of the
  // banks that claim (their make steps store none), so the test sees every holder once the lock
  // is taken; and neither statement reads another order's row lock, whatever indexes the
  // billing's table has: the test is a consistent read and the write goes by primary key.
  const std::string lockName = ClaimLockName(conf.Name, paymentSystemName, transactionID);
  // Below the read bound, so that a busy lock is a refusal, never a lost answer.
  long long wait = std::clamp(CurrentSessionTimeouts().read - 1, 1, kClaimLockWaitSeconds);
  try {
    long long got = 0;
    soci::indicator ind = soci::i_null;
    sql::Exec(*lease, [&](soci::session& s) {
      s << "SELECT GET_LOCK(:name, :wait)", soci::use(lockName), soci::use(wait), soci::into(got, ind);
    });
    if (ind != soci::i_ok || got != 1) {
      const std::string text = "transaction " + transactionID + " is being claimed by another notification; not "
                               "decided within " + std::to_string(wait) + " s";
      common::log::Error(text);
      return std::unexpected(db::Failure(text));
    }
  } catch (...) {
    db::Error err = sql::CurrentFailure(*lease);
    common::log::Error(err.message);
    return std::unexpected(err);
  }
  // Released on the session that took it, on every path; a session that cannot say it let the
  // lock go is closed, which lets it go.
  struct Unlock {
    Lease& lease;
    const std::string& name;
    ~Unlock() {
      try {
        long long released = 0;
        soci::indicator ind = soci::i_null;
        *lease << "SELECT RELEASE_LOCK(:name)", soci::use(name), soci::into(released, ind);
        if (ind != soci::i_ok || released != 1) lease.MarkBroken();
      } catch (...) {
        lease.MarkBroken();
      }
    }
  } unlock{*lease, lockName};
  long long orderID = id;
  try {
    bool heldElsewhere = false;
    sql::Exec(*lease, [&](soci::session& s) {
      // The first comparisons can use an index; the BINARY ones keep "abc", "ABC" and "abc " apart.
      long long other = 0;
      s << "SELECT id FROM payment_orders WHERE transaction_id = :tid AND transaction_id = BINARY :tid2 AND "
           "payment_system_name = :name AND payment_system_name = BINARY :name2 AND id <> :id LIMIT 1",
          soci::use(transactionID), soci::use(transactionID), soci::use(paymentSystemName),
          soci::use(paymentSystemName), soci::use(orderID), soci::into(other);
      heldElsewhere = s.got_data();
    });
    if (heldElsewhere) return false;
    // The session reports matched rows, so an order that holds the id already counts as one.
    return sql::StrictWrite(*lease, [&](soci::session& s) {
      soci::statement st = (s.prepare << "UPDATE payment_orders SET transaction_id = :tid WHERE id = :id",
                            soci::use(transactionID), soci::use(orderID));
      st.execute(true);
      return st.get_affected_rows() == 1;
    });
  } catch (...) {
    db::Error err = sql::CurrentFailure(*lease);
    common::log::Error(err.message);
    return std::unexpected(err);
  }
}

}  // namespace mysqldb
