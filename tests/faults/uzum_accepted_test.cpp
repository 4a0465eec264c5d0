// An Uzum create whose booking the core accepted while the order's mark could not be stored:
// the bank is told CREATED (the core keeps the money), and its status, confirm and a repeated
// create agree with that, whether the mark write never lands or lands after the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "common/crypto.h"
#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "terminals/booking_rows.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kAccount = 8971;

struct Answer {
  int status = 0;
  std::string body;
};

Answer Uzum(const faults::Portal& portal, const std::string& op, const std::string& body) {
  web::Headers h;
  h.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
  h.Set("Content-Type", "application/json");
  web::HttpClient client(faults::PartnerClientOptions());
  auto res = client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/uzumbankuz/" + op, h, body,
                       {.fresh_connection = true});
  if (!res) return {};
  return {res->status, res->body};
}

std::string Create(const std::string& txn) {
  return R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + txn + R"(","params":{"account":)" +
         std::to_string(kAccount) + R"(},"amount":10000})";
}
std::string Ask(const std::string& txn) {
  return R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + txn + R"("})";
}

// The payer of every create here.
bool AddPayer(faults::OwnMariaDB& mariadb, const std::string& database) {
  return mariadb
      .Sql("INSERT INTO accounts (id, external_id) VALUES (8971, ''); INSERT INTO users (id, login, basic_account, "
           "full_name) VALUES (971, 'payer', 8971, 'Payer'); INSERT INTO users_accounts (uid, account_id) VALUES "
           "(971, 8971);",
           database)
      .has_value();
}

TEST(UzumAccepted, CreateIsNeverFailedWhileTheCoreKeepsTheBooking) {
  enum class Fault { WriteRefused, DatabaseStopped };
  const struct {
    const char* name;
    Fault fault;
  } rows[] = {
      // The server refuses every change of the order table from the booking on, until the test
      // lifts it: the mark write never lands.
      {"the mark write never lands", Fault::WriteRefused},
      // The server answers nothing from the booking on, past the write's 20 s bound; its
      // statements run once it goes on.
      {"the mark write lands after the answer", Fault::DatabaseStopped},
  };
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const faults::DbAddress db = mariadb.CreateDatabase("faults_uzum_accepted_" + std::to_string(n));
    ASSERT_TRUE(AddPayer(mariadb, db.name));
    // Holds every booking until released.
    faults::BookingCore core(0, faults::SystemListJson({{"UzumBankUZ", osmptest::UzumCreate().settings}}));
    faults::Portal portal(db, core.port());
    ASSERT_TRUE(portal.Start());
    const std::string txn = "accepted-" + std::to_string(n++);

    auto created = std::async(std::launch::async, [&] { return Uzum(portal, "create", Create(txn)); });
    ASSERT_TRUE(core.WaitHolding(60000ms)) << portal.Output();
    std::optional<faults::Silence> silence;
    if (row.fault == Fault::WriteRefused) {
      ASSERT_TRUE(mariadb.Sql("CREATE TRIGGER payment_orders_keep BEFORE UPDATE ON payment_orders FOR EACH ROW "
                              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept by test'",
                              db.name));
    } else {
      silence.emplace(mariadb);
    }
    core.Release();
    const Answer create = created.get();
    EXPECT_EQ(create.status, 200) << create.body;
    EXPECT_NE(create.body.find(R"("status":"CREATED")"), std::string::npos) << create.body;
    EXPECT_EQ(core.Booked(kAccount), 1);

    const char* expectedStatus = R"("status":"CREATED")";
    if (row.fault == Fault::WriteRefused) {
      // While the mark cannot be stored, the bank is answered from what the process knows, as the
      // create was: status CREATED, a repeated create the existing transaction, confirm CONFIRMED.
      const Answer early = Uzum(portal, "status", Ask(txn));
      EXPECT_EQ(early.status, 200) << early.body;
      EXPECT_NE(early.body.find(R"("status":"CREATED")"), std::string::npos) << early.body;
      const Answer again = Uzum(portal, "create", Create(txn));
      EXPECT_EQ(again.status, 400) << again.body;
      EXPECT_NE(again.body.find(R"("errorCode":"10010")"), std::string::npos) << again.body;
      const Answer confirm = Uzum(portal, "confirm", Ask(txn));
      EXPECT_EQ(confirm.status, 200) << confirm.body;
      EXPECT_NE(confirm.body.find(R"("status":"CONFIRMED")"), std::string::npos) << confirm.body;
      const Answer later = Uzum(portal, "status", Ask(txn));
      EXPECT_NE(later.body.find(R"("status":"CONFIRMED")"), std::string::npos) << later.body;
      expectedStatus = R"("status":"CONFIRMED")";
      const std::string out = portal.Output();
      EXPECT_NE(out.find("Payment booked in core but order state not saved, order id: "), std::string::npos) << out;
      EXPECT_NE(out.find(R"(order name: "UzumBankUZ", transaction id: "UzumBankUZ:)" + txn +
                         R"(": outcome: accepted by core, state not stored ("kept by test"); booked in the core, )"
                         "never book it again: set extended_id = 'core_accepted'"),
                std::string::npos)
          << out;
      ASSERT_TRUE(mariadb.Sql("DROP TRIGGER payment_orders_keep", db.name));
    } else {
      silence.reset();
    }

    const Answer status = Uzum(portal, "status", Ask(txn));
    EXPECT_EQ(status.status, 200) << status.body;
    EXPECT_NE(status.body.find(expectedStatus), std::string::npos) << status.body;
    const Answer confirm = Uzum(portal, "confirm", Ask(txn));
    EXPECT_EQ(confirm.status, 200) << confirm.body;
    EXPECT_NE(confirm.body.find(R"("status":"CONFIRMED")"), std::string::npos) << confirm.body;
    EXPECT_EQ(mariadb.Sql("SELECT CONCAT(state, '/', extended_id) FROM payment_orders", db.name),
              std::optional<std::string>("1/core_accepted\n"));
    EXPECT_EQ(core.Total(), 1);
  }
}

// The database stops as the core accepts a create and stays stopped past the create's answer.
// The bank's confirm and its repeated create, sent meanwhile, cannot read the order: they are
// answered from the acceptance the process holds, as status is, and once the database answers
// again the order is stored as the bank was told.
TEST(UzumAccepted, ConfirmAndRepeatDuringTheStallAnswerFromTheAcceptance) {
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_uzum_stalled_lookup");
  ASSERT_TRUE(AddPayer(mariadb, db.name));
  faults::BookingCore core(0, faults::SystemListJson({{"UzumBankUZ", osmptest::UzumCreate().settings}}));
  faults::Portal portal(db, core.port());
  // A look-up gives up 10 s after its request came, so both steps end well inside the stall.
  portal.Set("db_read_timeout", "10");
  ASSERT_TRUE(portal.Start());
  const std::string txn = "stalled-lookup";

  auto created = std::async(std::launch::async, [&] { return Uzum(portal, "create", Create(txn)); });
  ASSERT_TRUE(core.WaitHolding(60000ms)) << portal.Output();
  Answer create, confirm, again;
  {
    faults::Silence silence(mariadb);
    core.Release();
    // Its state write gives up 20 s after the acceptance.
    create = created.get();
    auto confirming = std::async(std::launch::async, [&] { return Uzum(portal, "confirm", Ask(txn)); });
    auto repeating = std::async(std::launch::async, [&] { return Uzum(portal, "create", Create(txn)); });
    confirm = confirming.get();
    again = repeating.get();
  }
  EXPECT_EQ(create.status, 200) << create.body;
  EXPECT_NE(create.body.find(R"("status":"CREATED")"), std::string::npos) << create.body;
  EXPECT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_NE(confirm.body.find(R"("status":"CONFIRMED")"), std::string::npos) << confirm.body;
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_NE(again.body.find(R"("errorCode":"10010")"), std::string::npos) << again.body;

  // The bank's next status reads what it was told, and the row holds it.
  const Answer status = Uzum(portal, "status", Ask(txn));
  EXPECT_NE(status.body.find(R"("status":"CONFIRMED")"), std::string::npos) << status.body;
  EXPECT_EQ(mariadb.Sql("SELECT CONCAT(state, '/', extended_id) FROM payment_orders", db.name),
            std::optional<std::string>("1/core_accepted\n"));
  EXPECT_EQ(core.Total(), 1);
  if (HasFailure()) ADD_FAILURE() << portal.Output();
}

}  // namespace
