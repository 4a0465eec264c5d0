// payment_orders: inserts, updates, single-row and list reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "db/mysqldb/pool.h"
#include "support/db_fixture.h"

namespace {

using domain::PaymentOrder;
using testsupport::DbTest;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class PaymentOrdersTest : public DbTest {
 protected:
  static PaymentOrder Order(std::string name = "qiwi") {
    PaymentOrder o;
    o.PaymentSystemName = std::move(name);
    o.PaymentSystemType = 7;
    o.PersonalAccountID = 1001;
    o.Amount = 150.25;
    o.IsoCurrencyCode = 643;
    o.State = domain::ORDER_STATE_WAIT;
    return o;
  }

  // A row written directly, with the columns the fixture wants to control.
  int64_t Row(std::string columns, std::string values) {
    if (columns.find("created") == std::string::npos) {
      columns = columns.empty() ? "created" : "created, " + columns;
      values = values.empty() ? "UNIX_TIMESTAMP()" : "UNIX_TIMESTAMP(), " + values;
    }
    tdb().Exec("INSERT INTO payment_orders (payment_system_name, personal_account_id, amount, iso_currency_code, " +
               columns + ") VALUES ('qiwi', 1, 10, 643, " + values + ")");
    return std::stoll(*tdb().Scalar("SELECT MAX(id) FROM payment_orders"));
  }

  static std::set<int64_t> Ids(const std::vector<PaymentOrder>& orders) {
    std::set<int64_t> ids;
    for (const auto& o : orders) ids.insert(o.ID);
    return ids;
  }

  int64_t ServerNow() { return std::stoll(*tdb().Scalar("SELECT UNIX_TIMESTAMP()")); }
};

TEST_F(PaymentOrdersTest, InsertedOrderReadsBackWithItsDefaults) {
  int64_t before = ServerNow();
  int64_t id = db().InsertPaymentOrders(Order());
  ASSERT_GT(id, 0);
  auto o = db().SelectPaymentOrder(std::to_string(id));
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->ID, id);
  EXPECT_GE(o->Created, before);
  EXPECT_LE(o->Created, ServerNow());
  EXPECT_EQ(o->Modified, 0);
  EXPECT_EQ(o->Deleted, 0);
  EXPECT_EQ(o->PaymentSystemType, 7);
  EXPECT_EQ(o->PaymentSystemName, "qiwi");
  EXPECT_FALSE(o->TransactionID.valid);
  EXPECT_EQ(o->TransactionTime, 0);
  EXPECT_EQ(o->PersonalAccountID, 1001);
  EXPECT_DOUBLE_EQ(o->Amount, 150.25);
  EXPECT_EQ(o->IsoCurrencyCode, 643);
  EXPECT_EQ(o->State, common::Nullable<int64_t>(2));
  EXPECT_EQ(o->ExtendedID, "");
  EXPECT_EQ(o->PaymentSystemAmount, 0u);

  // Not a pending order to check until a partner reference is stored.
  auto pending = db().SelectPaymentOrders(2, before - 10);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());
}

TEST_F(PaymentOrdersTest, InsertWritesTheTransactionInTheSameStatement) {
  PaymentOrder o = Order("uzum");
  o.TransactionID = std::string("T-77");
  o.TransactionTime = 1700000000123456789;
  o.ExtendedID = "ext-1";
  int64_t id = db().InsertPaymentOrders(o);
  ASSERT_GT(id, 0);
  // Straight from the table: no update was needed to get them there.
  EXPECT_EQ(tdb().Query("SELECT transaction_id, transaction_time, extended_id, modified FROM payment_orders"),
            (std::vector<testsupport::Row>{{"T-77", "1700000000123456789", "ext-1", "0"}}));
  auto dup = db().SelectPaymentOrderTransactionID("T-77", "uzum");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->ID, id);

  // Without a transaction id (and without a state) the insert writes NULLs.
  PaymentOrder bare = Order();
  bare.State = {};
  int64_t second = db().InsertPaymentOrders(bare);
  ASSERT_GT(second, 0);
  EXPECT_EQ(tdb().Query("SELECT transaction_id, state FROM payment_orders WHERE id = " + std::to_string(second)),
            (std::vector<testsupport::Row>{{std::nullopt, std::nullopt}}));
}

TEST_F(PaymentOrdersTest, FailedInsertReturnsMinusOneLogsAndLeavesNoRow) {
  PaymentOrder o = Order(std::string(300, 'x'));  // longer than the column takes
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "V2" : "V1");
    testing::internal::CaptureStdout();
    int64_t id = v2 ? db().InsertPaymentOrdersV2(o) : db().InsertPaymentOrders(o);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(id, -1);
    EXPECT_THAT(log, HasSubstr("error Data too long for column 'payment_system_name'"));
  }
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");
}

TEST_F(PaymentOrdersTest, V2KeepsThePartnerAmountOnlyV2ReadsIt) {
  PaymentOrder o = Order("uzum");
  o.TransactionID = std::string("U-1");
  o.PaymentSystemAmount = 18446744073709551615ull;  // the whole unsigned range
  int64_t id = db().InsertPaymentOrdersV2(o);
  ASSERT_GT(id, 0);
  auto v2 = db().SelectPaymentOrderTransactionIDV2("U-1", "uzum");
  ASSERT_TRUE(v2.has_value()) << v2.error().message;
  EXPECT_EQ(v2->PaymentSystemAmount, 18446744073709551615ull);
  auto v1 = db().SelectPaymentOrderTransactionID("U-1", "uzum");
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->PaymentSystemAmount, 0u);

  // The plain insert does not write the partner amount.
  o.TransactionID = std::string("U-2");
  ASSERT_GT(db().InsertPaymentOrders(o), 0);
  auto plain = db().SelectPaymentOrderTransactionIDV2("U-2", "uzum");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->PaymentSystemAmount, 0u);
}

TEST_F(PaymentOrdersTest, SelectPaymentOrdersBoundaries) {
  const int64_t bound = 1700000000;
  const int64_t in = Row("created, state, transaction_id", "1700000001, 2, 'a'");
  Row("created, state, transaction_id", "1700000000, 2, 'b'");  // created equal to the bound
  Row("created, state, transaction_id", "1699999999, 2, 'c'");
  Row("created, state, transaction_id", "1700000001, 1, 'd'");  // another state
  Row("created, state, transaction_id, deleted", "1700000001, 2, 'e', 1");
  Row("created, state, transaction_id", "1700000001, 2, NULL");
  Row("created, state, transaction_id", "1700000001, 2, '0'");
  Row("created, state, transaction_id", "1700000001, 2, ''");
  Row("created, state, transaction_id", "1700000001, NULL, 'f'");
  auto orders = db().SelectPaymentOrders(2, bound);
  ASSERT_TRUE(orders.has_value()) << orders.error().message;
  EXPECT_EQ(Ids(*orders), std::set<int64_t>{in});
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ((*orders)[0].TransactionID, common::Nullable<std::string>("a"));
}

TEST_F(PaymentOrdersTest, SelectViaTransactionTimeExcludesBothBounds) {
  const int64_t in1 = Row("transaction_time, transaction_id", "101, 't1'");
  const int64_t in2 = Row("transaction_time, transaction_id", "199, 't2'");
  Row("transaction_time, transaction_id", "100, 't3'");
  Row("transaction_time, transaction_id", "200, 't4'");
  Row("transaction_time, transaction_id, deleted", "150, 't5', 1");
  Row("transaction_time, transaction_id", "150, NULL");
  Row("transaction_time, transaction_id", "150, '0'");
  Row("transaction_time, transaction_id", "150, ''");
  tdb().Exec(
      "INSERT INTO payment_orders (created, payment_system_name, personal_account_id, amount, iso_currency_code, "
      "transaction_time, transaction_id) VALUES (1, 'kaspi', 1, 10, 643, 150, 't6')");
  auto orders = db().SelectPaymentOrdersViaTransactionTime(100, 200, "qiwi");
  ASSERT_TRUE(orders.has_value()) << orders.error().message;
  EXPECT_EQ(Ids(*orders), (std::set<int64_t>{in1, in2}));

  auto none = db().SelectPaymentOrdersViaTransactionTime(300, 400, "qiwi");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(PaymentOrdersTest, DeletedOrdersAreFoundBySingleReadsOnly) {
  const int64_t id = Row("created, state, transaction_id, transaction_time, deleted", "1700000001, 2, 'del', 150, 1");
  const std::string sid = std::to_string(id);
  EXPECT_TRUE(db().SelectPaymentOrder(sid).has_value());
  EXPECT_TRUE(db().SelectPaymentOrderWithPSType(sid, "qiwi").has_value());
  EXPECT_TRUE(db().SelectPaymentOrderTransactionID("del", "qiwi").has_value());
  EXPECT_TRUE(db().SelectPaymentOrderTransactionIDV2("del", "qiwi").has_value());
  EXPECT_TRUE(db().SelectPaymentOrders(2, 0)->empty());
  EXPECT_TRUE(db().SelectPaymentOrdersViaTransactionTime(0, 1000, "qiwi")->empty());
}

TEST_F(PaymentOrdersTest, NullStateReadsAsNotValidZero) {
  const int64_t id = Row("state", "NULL");
  auto o = db().SelectPaymentOrder(std::to_string(id));
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->State.valid);
  EXPECT_EQ(o->State.value, 0);
  EXPECT_EQ(o->IsClosed(), std::make_pair(true, std::string("Payment order in ERROR state")));
}

TEST_F(PaymentOrdersTest, SameTransactionIdUnderTwoNamesIsTwoOrders) {
  PaymentOrder a = Order("osmp");
  a.TransactionID = std::string("555");
  PaymentOrder b = Order("pays");
  b.TransactionID = std::string("555");
  int64_t ida = db().InsertPaymentOrders(a);
  int64_t idb = db().InsertPaymentOrders(b);
  ASSERT_GT(ida, 0);
  ASSERT_GT(idb, 0);
  EXPECT_EQ(db().SelectPaymentOrderTransactionID("555", "osmp")->ID, ida);
  EXPECT_EQ(db().SelectPaymentOrderTransactionID("555", "pays")->ID, idb);
  auto other = db().SelectPaymentOrderWithPSType(std::to_string(ida), "pays");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, db::ErrorKind::NoRows);
  EXPECT_EQ(db().SelectPaymentOrderWithPSType(std::to_string(ida), "osmp")->ID, ida);
}

TEST_F(PaymentOrdersTest, UpdateWritesItsFourColumnsAndModified) {
  PaymentOrder o = Order();
  o.TransactionID = std::string("old");
  o.ExtendedID = "e0";
  o.ID = db().InsertPaymentOrders(o);
  ASSERT_GT(o.ID, 0);

  o.State = domain::ORDER_STATE_OK;
  o.TransactionID = std::string("T-9");
  o.TransactionTime = 42;
  o.ExtendedID = "e1";
  o.Amount = 999;  // not a column the update writes
  o.PaymentSystemName = "other";
  ASSERT_TRUE(db().UpdatePaymentOrders(o).has_value());
  auto back = db().SelectPaymentOrder(std::to_string(o.ID));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->State, common::Nullable<int64_t>(1));
  EXPECT_EQ(back->TransactionID, common::Nullable<std::string>("T-9"));
  EXPECT_EQ(back->TransactionTime, 42);
  EXPECT_EQ(back->ExtendedID, "e1");
  EXPECT_GT(back->Modified, 0);
  EXPECT_DOUBLE_EQ(back->Amount, 150.25);
  EXPECT_EQ(back->PaymentSystemName, "qiwi");

  // Unset state and transaction id are written as NULL.
  o.State = {};
  o.TransactionID = {};
  ASSERT_TRUE(db().UpdatePaymentOrders(o).has_value());
  EXPECT_EQ(tdb().Query("SELECT state, transaction_id FROM payment_orders"),
            (std::vector<testsupport::Row>{{std::nullopt, std::nullopt}}));
}

TEST_F(PaymentOrdersTest, StandingMovesOnlyFromTheExactStandingGiven) {
  struct Case {
    const char* name;
    std::string state, ext;  // the row's
    int64_t fromState;
    std::string fromMark;
    bool moved;
  } cases[] = {
      {"exact", "1", "", 1, "", true},
      {"exact with a mark", "1", "m", 1, "m", true},
      {"other state", "3", "", 1, "", false},
      {"no state", "NULL", "", 1, "", false},
      {"other mark", "1", "m", 1, "", false},
      {"mark in other case", "1", "M", 1, "m", false},
  };
  for (const auto& c : cases) {
    const int64_t id = Row("state, extended_id", c.state + ", '" + c.ext + "'");
    auto r = db().MovePaymentOrderStanding(id, c.fromState, c.fromMark, 3, "done");
    EXPECT_EQ(r.has_value(), c.moved) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, db::ErrorKind::NoRows) << c.name;
    }
    EXPECT_EQ(tdb().Query("SELECT IFNULL(state, 'none'), extended_id FROM payment_orders WHERE id = " +
                          std::to_string(id)),
              (std::vector<testsupport::Row>{
                  {c.moved ? "3" : (c.state == "NULL" ? "none" : c.state), c.moved ? "done" : c.ext}}))
        << c.name;
  }
  EXPECT_EQ(db().MovePaymentOrderStanding(987654, 1, "", 3, "").error().kind, db::ErrorKind::NoRows);
}

// The outcome of a step (state, transaction id and time, extended id) is written only from the
// standing the step found; the write after an accepted booking, made again after a lost answer,
// also counts the order holding that very outcome as stored.
TEST_F(PaymentOrdersTest, OutcomeWritesOnlyFromTheStandingFound) {
  struct Case {
    const char* name;
    std::string row;  // the row's state, transaction id, time and extended id, as SQL values
    db::OrderStanding from;
    bool updated, stored;  // UpdatePaymentOrderFrom, StoreAcceptedPaymentOrder
  } cases[] = {
      {"as found", "2, 'T-1', 7, ''", {2, ""}, true, true},
      {"as found with a mark", "2, 'T-1', 7, 'booking_pending:x'", {2, "booking_pending:x"}, true, true},
      {"no state found", "NULL, 'T-1', 7, ''", {-1, ""}, true, true},
      {"moved on by a reverse", "3, 'T-1', 7, ''", {2, ""}, false, false},
      {"confirmed since", "1, 'T-1', 7, 'core_accepted'", {2, "core_accepted"}, false, false},
      {"mark in other case", "2, 'T-1', 7, 'M'", {2, "m"}, false, false},
      {"holding the outcome already", "1, 'T-1', 7, 'e1'", {2, ""}, false, true},
      {"the outcome's state with another id", "1, 'T-2', 7, 'e1'", {2, ""}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool accepted : {false, true}) {
      const int64_t id = Row("state, transaction_id, transaction_time, extended_id", c.row);
      const std::string before =
          *tdb().Scalar("SELECT CONCAT_WS('/', IFNULL(state, 'none'), transaction_id, transaction_time, extended_id) "
                        "FROM payment_orders WHERE id = " + std::to_string(id));
      PaymentOrder o = Order();
      o.ID = id;
      o.State = domain::ORDER_STATE_OK;
      o.TransactionID = std::string("T-1");
      o.TransactionTime = 7;
      o.ExtendedID = "e1";
      auto r = accepted ? db().StoreAcceptedPaymentOrder(o, c.from, std::chrono::steady_clock::now() + 10s)
                        : db().UpdatePaymentOrderFrom(o, c.from);
      const bool done = accepted ? c.stored : c.updated;
      EXPECT_EQ(r.has_value(), done) << accepted;
      if (!r) {
        EXPECT_EQ(r.error().kind, db::ErrorKind::NoRows) << accepted;
      }
      EXPECT_EQ(tdb().Scalar("SELECT CONCAT_WS('/', IFNULL(state, 'none'), transaction_id, transaction_time, "
                             "extended_id) FROM payment_orders WHERE id = " + std::to_string(id)),
                (c.updated ? std::string("1/T-1/7/e1") : before))
          << accepted;
    }
  }
}

TEST_F(PaymentOrdersTest, UpdateOfAMissingOrderIsNotAnError) {
  Row("", "");
  PaymentOrder o = Order();
  o.ID = 987654;
  o.TransactionID = std::string("x");
  EXPECT_TRUE(db().UpdatePaymentOrders(o).has_value());
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE transaction_id IS NOT NULL"), "0");
}

TEST_F(PaymentOrdersTest, UpdateFailureIsReturnedAndLogged) {
  PaymentOrder o = Order();
  o.ID = db().InsertPaymentOrders(o);
  ASSERT_GT(o.ID, 0);
  o.ExtendedID = std::string(300, 'e');  // longer than the column takes
  testing::internal::CaptureStdout();
  auto r = db().UpdatePaymentOrders(o);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, db::ErrorKind::Failure);
  EXPECT_THAT(r.error().message, HasSubstr("Data too long for column 'extended_id'"));
  EXPECT_THAT(log, HasSubstr("error " + r.error().message + "\n"));
}

TEST_F(PaymentOrdersTest, NoRowAndFailureAreDifferentKinds) {
  testing::internal::CaptureStdout();
  auto missing = db().SelectPaymentOrder("424242");
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, db::ErrorKind::NoRows);
  EXPECT_EQ(missing.error().message, "sql: no rows in result set");
  EXPECT_THAT(log, HasSubstr("info sql: no rows in result set\n"));

  // The duplicate test logs nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(db().SelectPaymentOrderTransactionID("nope", "qiwi").error().kind, db::ErrorKind::NoRows);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  tdb().Exec("RENAME TABLE payment_orders TO payment_orders_aside");
  testing::internal::CaptureStdout();
  auto single = db().SelectPaymentOrderTransactionID("nope", "qiwi");
  auto v2 = db().SelectPaymentOrderTransactionIDV2("nope", "qiwi");
  auto byId = db().SelectPaymentOrder("1");
  auto list = db().SelectPaymentOrders(2, 0);
  auto byTime = db().SelectPaymentOrdersViaTransactionTime(0, 10, "qiwi");
  log = testing::internal::GetCapturedStdout();
  tdb().Exec("RENAME TABLE payment_orders_aside TO payment_orders");
  for (const auto* e : {&single.error(), &v2.error(), &byId.error(), &list.error(), &byTime.error()}) {
    EXPECT_EQ(e->kind, db::ErrorKind::Failure);
    EXPECT_THAT(e->message, HasSubstr("payment_orders' doesn't exist"));
  }
  EXPECT_THAT(log, HasSubstr("info Nothing to check\n"));
}

TEST_F(PaymentOrdersTest, NullInAPlainColumnFailsTheRead) {
  tdb().Exec("ALTER TABLE payment_orders MODIFY extended_id VARCHAR(255) NULL DEFAULT ''");
  Row("created, state, transaction_id, transaction_time, extended_id", "1700000001, 2, 'n', 150, NULL");
  testing::internal::CaptureStdout();
  auto single = db().SelectPaymentOrderTransactionID("n", "qiwi");
  auto list = db().SelectPaymentOrders(2, 0);
  auto byTime = db().SelectPaymentOrdersViaTransactionTime(0, 1000, "qiwi");
  std::string log = testing::internal::GetCapturedStdout();
  tdb().Exec("TRUNCATE TABLE payment_orders");
  tdb().Exec("ALTER TABLE payment_orders MODIFY extended_id VARCHAR(255) NOT NULL DEFAULT ''");
  const std::string scan =
      "sql: Scan error on column index 12, name \"extended_id\": converting NULL to string is unsupported";
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message, scan);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, scan);
  ASSERT_FALSE(byTime.has_value());
  EXPECT_EQ(byTime.error().message, scan);
  // Both list reads log the row's error at info level; the duplicate test logs nothing.
  const std::string line = " info " + scan + "\n";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
}

}  // namespace

namespace {

// The duplicate test compares transaction ids byte for byte, whatever the column's collation.
TEST_F(PaymentOrdersTest, TransactionIdsCompareByteForByte) {
  auto o = Order("qiwi_push");
  o.TransactionID = std::string("abc");
  ASSERT_GT(db().InsertPaymentOrders(o), 0);
  EXPECT_TRUE(db().SelectPaymentOrderTransactionID("abc", "qiwi_push").has_value());
  for (const char* other : {"ABC", "abc ", "Abc"}) {
    auto found = db().SelectPaymentOrderTransactionID(other, "qiwi_push");
    ASSERT_FALSE(found.has_value()) << other;
    EXPECT_TRUE(found.error().IsNoRows()) << other;
    EXPECT_FALSE(db().SelectPaymentOrderTransactionIDV2(other, "qiwi_push").has_value()) << other;
  }
  EXPECT_FALSE(db().SelectPaymentOrderTransactionID("abc", "QIWI_PUSH").has_value());
}

// On a connection whose mode is lenient (a billing server's own setting), the payment tables'
// writes are still strict: an id longer than its column is refused, never cut. The connection
// keeps its own mode for everything else.
TEST_F(PaymentOrdersTest, OverLongIdIsRefusedOnALenientConnection) {
  auto pool = mysqldb::createConn(tdb().Config());
  ASSERT_TRUE(pool) << pool.error();
  auto sessionMode = [&] {
    auto lease = (*pool)->Acquire();
    std::string mode;
    **lease << "SELECT @@SESSION.sql_mode", soci::into(mode);
    return mode;
  };
  {
    auto lease = (*pool)->Acquire();  // the pool's only connection
    ASSERT_TRUE(lease);
    **lease << "SET SESSION sql_mode = ''";
  }
  mysqldb::MySqlDB lenient(tdb().Config(), *pool);
  ASSERT_EQ((*pool)->OpenCount(), 1u);

  auto o = Order("qiwi_push");
  o.TransactionID = std::string(300, '7');
  EXPECT_EQ(lenient.InsertPaymentOrders(o), -1);
  EXPECT_EQ(lenient.InsertPaymentOrdersV2(o), -1);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");

  o.TransactionID = std::string("77");
  const int64_t id = lenient.InsertPaymentOrders(o);
  ASSERT_GT(id, 0);
  o.ID = id;
  o.ExtendedID = std::string(300, 'x');
  EXPECT_FALSE(lenient.UpdatePaymentOrders(o).has_value());
  auto moved = lenient.MovePaymentOrderStanding(id, domain::ORDER_STATE_WAIT, "", domain::ORDER_STATE_WAIT,
                                                std::string(300, 'y'));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind, db::ErrorKind::Failure);
  EXPECT_EQ(tdb().Scalar("SELECT extended_id FROM payment_orders WHERE id = " + std::to_string(id)), "");

  EXPECT_EQ((*pool)->OpenCount(), 1u);
  EXPECT_EQ(sessionMode(), "");
}

// The compare-and-set of an order's mark: only a waiting order with exactly the expected mark.
TEST_F(PaymentOrdersTest, ExtendedIdSwapIsACompareAndSet) {
  const int64_t waiting = Row("state, extended_id, modified", "2, 'x', 5");
  const int64_t booked = Row("state, extended_id", "1, 'x'");
  ASSERT_TRUE(db().SwapPaymentOrderExtendedID(waiting, "x", "pending:x").has_value());
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(extended_id, '/', modified) FROM payment_orders WHERE id = " +
                         std::to_string(waiting)),
            "pending:x/5");
  auto again = db().SwapPaymentOrderExtendedID(waiting, "x", "pending:x");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().IsNoRows());
  EXPECT_FALSE(db().SwapPaymentOrderExtendedID(booked, "x", "pending:x").has_value());
  EXPECT_FALSE(db().SwapPaymentOrderExtendedID(waiting, "PENDING:X", "y").has_value());
}

// What the core will keep of a call is held by its order before the call leaves, and no two
// calls share it, whichever order, payment system or kind: an equal call takes the next free
// second, an order's own earlier name is never given again, and a reversal is named apart from
// its booking.
TEST_F(PaymentOrdersTest, EachCallToTheCoreIsNamedByItsOrderAndNoTwoShareAName) {
  const int64_t t = 1765846000;
  auto order = [&](const std::string& name, int64_t account) {
    tdb().Exec("INSERT INTO payment_orders (created, payment_system_name, personal_account_id, amount, "
               "iso_currency_code, state) VALUES (UNIX_TIMESTAMP(), '" + name + "', " + std::to_string(account) +
               ", 81, 643, 2)");
    return std::stoll(*tdb().Scalar("SELECT MAX(id) FROM payment_orders"));
  };
  auto name = [&](int64_t id, int64_t account, int64_t hundredths, int64_t method, bool reversal = false) {
    auto date = db().NameCall({.orderID = id, .reversal = reversal, .accountID = account, .hundredths = hundredths,
                               .method = method, .earliest = t, .standing = {2, ""}});
    EXPECT_TRUE(date.has_value()) << date.error().text;
    return date.value_or(0);
  };
  auto held = [&](int64_t id, const std::string& kind) {
    return tdb().Scalar("SELECT CONCAT_WS('/', " + kind + "_amount, " + kind + "_method, " + kind +
                        "_date) FROM payment_orders WHERE id = " + std::to_string(id));
  };
  struct Case {
    const char* what;
    std::string system;
    int64_t account, hundredths, method;
    bool reversal;
    int64_t date;  // the date it carries
  };
  const std::vector<Case> cases = {
      {"the first", "qiwi_push", 503, 8100, 12, false, t},
      {"an equal one of another payment system on that method", "UzumBankUZ", 503, 8100, 12, false, t + 1},
      {"a third equal one", "Cyberplat", 503, 8100, 12, false, t + 2},
      {"another amount", "qiwi_push", 503, 8101, 12, false, t},
      {"another method", "qiwi_push", 503, 8100, 13, false, t},
      {"another account", "qiwi_push", 504, 8100, 12, false, t},
      {"a reversal, named apart from the bookings", "Cyberplat", 503, -8100, 3, true, t},
      {"an equal reversal of another protocol", "merchant_soap", 503, -8100, 3, true, t + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = order(c.system, c.account);
    EXPECT_EQ(name(id, c.account, c.hundredths, c.method, c.reversal), c.date);
    const std::string amount = fmt::format("{}{}.{:02}", c.hundredths < 0 ? "-" : "", std::abs(c.hundredths) / 100,
                                           std::abs(c.hundredths) % 100);
    EXPECT_EQ(held(id, c.reversal ? "reversal" : "booking"),
              amount + "/" + std::to_string(c.method) + "/" + std::to_string(c.date));
  }

  // Named again (its booking never left: a retry) in the same second, an order takes another.
  const int64_t retried = order("qiwi_push", 505);
  EXPECT_EQ(name(retried, 505, 5000, 12), t);
  EXPECT_EQ(name(retried, 505, 5000, 12), t + 1);
  EXPECT_EQ(held(retried, "booking"), "50.00/12/" + std::to_string(t + 1));

  // A call of another account than its order's, or of no order, is not named, and the order
  // keeps what it held.
  EXPECT_FALSE(db().NameCall(
      {.orderID = retried, .accountID = 506, .hundredths = 5000, .method = 12, .earliest = t, .standing = {2, ""}}));
  EXPECT_FALSE(db().NameCall(
      {.orderID = 999999, .accountID = 505, .hundredths = 5000, .method = 12, .earliest = t, .standing = {2, ""}}));
  EXPECT_EQ(held(retried, "booking"), "50.00/12/" + std::to_string(t + 1));

  // Equal calls named at once, from as many sessions: each its own second, held by its own order.
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(order("p" + std::to_string(i % 3), 507));
  std::vector<std::future<int64_t>> dates;
  for (const int64_t id : ids) dates.push_back(std::async(std::launch::async, [&, id] { return name(id, 507, 100, 12); }));
  std::set<int64_t> distinct;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t date = dates[i].get();
    distinct.insert(date);
    EXPECT_EQ(held(ids[i], "booking"), "1.00/12/" + std::to_string(date));
  }
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(*distinct.begin(), t);
  EXPECT_EQ(*distinct.rbegin(), t + static_cast<int64_t>(ids.size()) - 1);
}

// A booking the core certainly does not hold (refused, never sent) lets its name go with the
// mark that held the order for it, and only with that mark.
TEST_F(PaymentOrdersTest, AnUnbookedOrderLetsItsBookingsNameGoWithItsMark) {
  const int64_t id = Row("state, extended_id", "2, 'booking_pending:x'");
  ASSERT_TRUE(db().NameCall(
      {.orderID = id, .accountID = 1, .hundredths = 1000, .method = 12, .earliest = 5, .standing = {2, "booking_pending:x"}}));
  EXPECT_FALSE(db().SwapPaymentOrderExtendedIDUnbooked(id, "booking_pending:y", "x"));
  EXPECT_EQ(tdb().Scalar("SELECT booking_date FROM payment_orders WHERE id = " + std::to_string(id)), "5");
  ASSERT_TRUE(db().SwapPaymentOrderExtendedIDUnbooked(id, "booking_pending:x", "x"));
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(extended_id, '/', booking_date IS NULL) FROM payment_orders WHERE id = " +
                         std::to_string(id)),
            "x/1");
}

// One bank transaction id is bound to one order of a payment system: whichever order claims it
// first keeps it, the other is refused, and the claim writes nothing but the id.
TEST_F(PaymentOrdersTest, ATransactionIdIsClaimedByOneOrder) {
  auto row = [&](const std::string& name, const std::string& tid) {
    tdb().Exec("INSERT INTO payment_orders (created, modified, payment_system_name, personal_account_id, amount, "
               "iso_currency_code, state, extended_id, transaction_id) VALUES (100, 200, '" + name +
               "', 1, 10, 643, 2, 'mark', " + tid + ")");
    return std::stoll(*tdb().Scalar("SELECT MAX(id) FROM payment_orders"));
  };
  auto tid = [&](int64_t id) {
    return tdb().Scalar("SELECT transaction_id FROM payment_orders WHERE id = " + std::to_string(id)).value_or("NULL");
  };
  for (bool aFirst : {true, false}) {
    SCOPED_TRACE(aFirst ? "A first" : "B first");
    const std::string t = aFirst ? "T-1" : "T-2";
    const int64_t a = row("gpb", "NULL"), b = row("gpb", "''");
    row("chronopay", "'" + t + "'");  // the same id at another payment system is another payment
    const int64_t first = aFirst ? a : b, second = aFirst ? b : a;
    const std::string secondBefore = tid(second);

    auto claimed = db().ClaimPaymentOrderTransactionID(first, t, "gpb");
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message;
    EXPECT_TRUE(*claimed);
    auto refused = db().ClaimPaymentOrderTransactionID(second, t, "gpb");
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_FALSE(*refused);
    EXPECT_EQ(tid(first), t);
    EXPECT_EQ(tid(second), secondBefore);
    // A repeat of the holder's own claim keeps it.
    EXPECT_EQ(db().ClaimPaymentOrderTransactionID(first, t, "gpb"), true);
    EXPECT_EQ(tid(first), t);
    // Byte for byte: another case is another id.
    std::string other = t;
    other[0] = 't';
    EXPECT_EQ(db().ClaimPaymentOrderTransactionID(second, other, "gpb"), true);
    EXPECT_EQ(tid(second), other);
  }
  // Only the id is written; the rest of the row stays as the billing left it.
  EXPECT_EQ(tdb().Query("SELECT DISTINCT modified, state, extended_id, created FROM payment_orders"),
            (std::vector<testsupport::Row>{{"200", "2", "mark", "100"}}));
  // No such order: nothing to bind.
  EXPECT_EQ(db().ClaimPaymentOrderTransactionID(999999, "T-3", "gpb"), false);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE transaction_id = 'T-3'"), "0");
}

// Two claims of one id for two orders: the first one in waits for its own row (another
// connection holds it); the second waits for the first, and is refused once the first stored
// the id. Only claims write the ids of the banks that claim, so claims are what a claim waits for.
TEST_F(PaymentOrdersTest, AClaimWaitsForAnotherClaimOfTheSameIdInFlight) {
  auto side = tdb().DB();
  const std::string t = "F-1";
  const int64_t a = Row("", ""), b = Row("", "");
  auto lease = side->pool().Acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error();
  **lease << "BEGIN";
  **lease << "SELECT id FROM payment_orders WHERE id = " + std::to_string(a) + " FOR UPDATE";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto waitFor = [&](std::future<db::Result<bool>>& claim, const std::string& statement) {
    while (claim.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline && tdb().Running(statement) == 0) {
    }
  };
  auto first = std::async(std::launch::async, [&] { return db().ClaimPaymentOrderTransactionID(a, t, "qiwi"); });
  waitFor(first, "UPDATE payment_orders SET transaction_id");
  auto second = std::async(std::launch::async, [&] { return db().ClaimPaymentOrderTransactionID(b, t, "qiwi"); });
  waitFor(second, "SELECT GET_LOCK");
  EXPECT_NE(first.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "decided without its row";
  EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "decided without waiting";
  **lease << "COMMIT";
  EXPECT_EQ(first.get(), true);
  EXPECT_EQ(second.get(), false);
  EXPECT_EQ(tdb().Query("SELECT id FROM payment_orders WHERE transaction_id = '" + t + "'"),
            (std::vector<testsupport::Row>{{std::to_string(a)}}));
}

}  // namespace

// A call is named only while its order stands as its step left it (taken, marked for booking,
// marked for reversal): one an operator settled first, whichever way, is refused as moved, keeps
// no name, and is left as the operator set it.
TEST_F(PaymentOrdersTest, ACallIsNamedOnlyWhileItsOrderStandsAsItsStepLeftIt) {
  struct Form {
    const char* what;
    int64_t state;
    std::string mark;
    bool reversal;
  };
  const Form forms[] = {
      {"a terminal take", 2, "", false},
      {"an online booking mark", 2, "booking_pending:x", false},
      {"a reversal mark", 1, "reversal_in_flight", true},
  };
  struct Standing {
    const char* what;
    std::function<std::string(const Form&)> set;  // the operator's write, "" for none
    std::function<bool(const Form&)> named;
  };
  const Standing standings[] = {
      {"as its step left it", [](const Form&) { return ""; }, [](const Form&) { return true; }},
      {"set back for a retry (never sent)",
       [](const Form& f) {
         return f.reversal ? "extended_id = ''" : f.mark.empty() ? "extended_id = 'core_not_sent'" : "extended_id = 'x'";
       },
       [](const Form&) { return false; }},
      {"settled as in the core", [](const Form& f) { return f.reversal ? "state = 3, extended_id = ''" : "state = 1"; },
       [](const Form&) { return false; }},
      {"refused (state 0, the mark kept)", [](const Form&) { return "state = 0"; }, [](const Form&) { return false; }},
      // Compared byte for byte, whatever the column's collation: only an empty one is the same.
      {"its mark in capitals", [](const Form&) { return "extended_id = UPPER(extended_id)"; },
       [](const Form& f) { return f.mark.empty(); }},
  };
  for (const Form& f : forms) {
    for (const Standing& st : standings) {
      SCOPED_TRACE(std::string(f.what) + ", " + st.what);
      const int64_t id = Row("state, extended_id", std::to_string(f.state) + ", '" + f.mark + "'");
      const std::string where = " FROM payment_orders WHERE id = " + std::to_string(id);
      if (const std::string set = st.set(f); !set.empty())
        tdb().Exec("UPDATE payment_orders SET " + set + " WHERE id = " + std::to_string(id));
      const auto before = tdb().Scalar("SELECT CONCAT(state, '/', extended_id)" + where);
      auto date = db().NameCall({.orderID = id, .reversal = f.reversal, .accountID = 1,
                                 .hundredths = f.reversal ? -1000 : 1000, .method = f.reversal ? 3 : 12,
                                 .earliest = 1765846000 + id, .standing = {f.state, f.mark}});
      const bool named = st.named(f);
      EXPECT_EQ(date.has_value(), named);
      if (!date) EXPECT_TRUE(date.error().moved) << date.error().text;
      const std::string kind = f.reversal ? "reversal" : "booking";
      EXPECT_EQ(tdb().Scalar("SELECT " + kind + "_date IS NULL" + where), named ? "0" : "1");
      // The naming touches nothing else of the order.
      EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id)" + where), before);
    }
  }
}
