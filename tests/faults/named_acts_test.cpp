// Every act a log line asks of the operator is about the call that line names. The line names
// that call's date as its order held it, and the README's UPDATE for the line, filled with that
// date, changes nothing once a later call of the order was named: followed after the order's next
// call went out with an unknown outcome, it clears no call the core holds. A write whose answer
// was lost is looked at before its line says what it did, and a line an earlier version wrote
// without the name is settled by the query's verdict alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "faults/answer_losing_relay.h"
#include "faults/held_link.h"
#include "faults/portal_run.h"
#include "faults/settlement_fixture.h"

namespace {

class NamedActs : public Settlement {
 protected:
  // The first line from byte `from` of the log on whose words (outside quotes) hold `words`.
  std::string WaitForLine(faults::Portal& portal, size_t from, const std::string& words) {
    std::string found;
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          std::stringstream in(portal.Log().substr(from));
          for (std::string line; std::getline(in, line);)
            if (Unquoted(line).find(words) != std::string::npos) {
              found = line;
              return true;
            }
          return false;
        },
        120s))
        << "no line with \"" << words << "\":\n"
        << portal.Log().substr(from);
    return found;
  }

  // The date of the call a line names ("booking_date 1765786807", "reversal_date ..."); empty
  // when it names none.
  static std::string NamedDate(const std::string& line) {
    static const std::regex named("(booking|reversal)_date ([0-9]+)");
    std::smatch m;
    const std::string words = Unquoted(line);
    return std::regex_search(words, m, named) ? m[2].str() : "";
  }

  long long Changed(const std::string& update) {
    auto session = tdb().Session();
    soci::statement st = (session->prepare << update);
    st.execute(true);
    return st.get_affected_rows();
  }

  // The README's UPDATE that begins with `first`, for order `id` standing as given, naming `date`.
  static std::string Update(const std::string& first, const std::string& id, const std::string& stateExample,
                            const std::string& state, const std::string& markExample, const std::string& mark,
                            const std::string& date) {
    return Filled(ReadmeBlock(first), {{"1234", id},
                                       {stateExample, "state = " + state},
                                       {markExample, markExample.substr(0, markExample.find('\'')) + "'" + mark + "'"},
                                       {"1765786807", date}});
  }

  // Bookings and reversals the core holds for `account`.
  static std::pair<int, int> Held(DatedCore& core, int64_t account) {
    int bookings = 0, reversals = 0;
    for (const auto& e : core.Entries()) {
      if (e.account != account || !e.booked) continue;
      (e.amount > 0 ? bookings : reversals) += 1;
    }
    return {bookings, reversals};
  }
};

constexpr const char* kOnlineNotInCore = "UPDATE payment_orders SET extended_id = SUBSTRING(extended_id, 17),";
constexpr const char* kTerminalRetry = "UPDATE payment_orders SET extended_id = 'core_not_sent'";
constexpr const char* kTerminalRefused = "UPDATE payment_orders SET state = 0";
constexpr const char* kReversalBack = "UPDATE payment_orders SET extended_id = ''";

const support::SystemParams kSoap = {{"Authorization type", "Account ID"},
                                     {"Internal currency ID", "643"},
                                     {"Payment method ID", "12"},
                                     {"Turn on inet after payment(1,0)", "1"},
                                     {"Login", "merchant"},
                                     {"Password", "s3cret"}};

// Each line the README asks to act on at once, its order's write after a call the core refused or
// never got refused by the database: the operator settles the order by the query's verdict, the
// order's next call goes out and the core books it and answers 500, and only then is the line
// followed by its README row as printed, with the date the line names. It changes nothing, and
// after the query's verdict for the call the order names now, the payment is booked once.
TEST_F(NamedActs, EveryActALineAsksIsConditionalOnTheCallItNames) {
  DatedCore core(Systems({{"Payme", kSoap}}));
  SlowAccept relay(core.port());
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, relay.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};

  struct Row {
    const char* name;
    bool online, reversal;
    bool neverSent;         // the first call never reaches the core (else the core refuses it)
    const char* refused;    // the trigger's test of the order's write after the first call
    const char* words;      // the line's fixed words
    const char* act;        // the README's UPDATE for the line
    const char* actState;   // the state and mark the line's order holds for its call
    const char* actMark;
    const char* settle;     // the operator's own settlement of that call by the query's verdict
  };
  const Row rows[] = {
      {"an online put-back refused (a Robokassa notification)", true, false, false,
       "OLD.extended_id LIKE 'booking_pending:%' AND NEW.extended_id NOT LIKE 'booking_pending:%'",
       "booking mark not cleared", kOnlineNotInCore, "2", "booking_pending:", kOnlineNotInCore},
      {"a terminal refusal's state write refused (a Cyberplat payment)", false, false, false,
       "OLD.state = 2 AND NEW.state = 0", "Refused payment order state not saved", kTerminalRefused, "2", "",
       kTerminalRetry},
      {"a terminal never-sent mark write refused (a Cyberplat payment)", false, false, true,
       "NEW.extended_id = 'core_not_sent' AND OLD.extended_id = ''", "its mark not stored, no retry books it",
       kTerminalRetry, "2", "", kTerminalRetry},
      {"a refused reversal's mark clearing refused (a merchant SOAP cancel)", false, true, false,
       "OLD.extended_id = 'reversal_in_flight' AND NEW.extended_id = ''", "Refused reversal, mark not cleared",
       kReversalBack, "1", "reversal_in_flight", kReversalBack},
  };

  int64_t account = 7600;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++account;
    AddAccount(account);
    const std::string txn = "n" + std::to_string(account);
    std::string id;
    std::function<void()> send;
    if (row.online) {
      tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                             "transaction_id, personal_account_id, amount, iso_currency_code, state) VALUES "
                             "(UNIX_TIMESTAMP() - 60, 9, 'robokassa', '', {}, 100, 643, 2)",
                             account));
      id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
      send = [&partner, id] { partner.Robokassa(id); };
    } else if (row.reversal) {
      partner.SoapPay(txn, account);
      id = Order("Payme:" + txn);
      ASSERT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), "1");
      send = [&partner, txn] { partner.SoapCancel(txn); };
    } else {
      send = [&partner, txn, account] { partner.CyberplatPay(txn, account); };
    }
    const size_t logFrom = portal.Log().size();

    // The first call, and the database refusing the order's write after it.
    tdb().Exec(fmt::format("CREATE TRIGGER payment_orders_refuse BEFORE UPDATE ON payment_orders FOR EACH ROW "
                           "BEGIN IF OLD.personal_account_id = {} AND {} THEN SIGNAL SQLSTATE '45000' SET "
                           "MESSAGE_TEXT = 'refused by the test'; END IF; END",
                           account, row.refused));
    if (row.neverSent) ASSERT_TRUE(relay.Hold());
    else core.Next({false, 400});
    send();
    const std::string line = WaitForLine(portal, logFrom, row.words);
    if (row.neverSent) relay.Release();
    tdb().Exec("DROP TRIGGER payment_orders_refuse");
    if (id.empty()) id = Order("Cyberplat:" + txn);
    const std::string date = NamedDate(line);
    ASSERT_FALSE(date.empty()) << "the line names no call: " << line;
    // That call is settled below, and its name let go; the next call is named a second on, as
    // it is for an operator who reads the line.
    settled_ = core.Entries().size();
    std::this_thread::sleep_until(SysClock::from_time_t(std::stoll(date) + 1));

    // The operator's own settlement, by the query's verdict for that call.
    auto listed = Listed(kAnHourOn);
    ASSERT_TRUE(listed.contains(id));
    ASSERT_EQ(listed.at(id)[kCore], "not in the core");
    ASSERT_EQ(listed.at(id)[kDate], date);
    const std::string mark = listed.at(id)[kExtended].value_or("");
    EXPECT_EQ(Changed(Update(row.settle, id, row.reversal ? "state = 1" : "state = 2", row.actState,
                             row.online     ? "'booking_pending:'"
                             : row.reversal ? "'reversal_in_flight'"
                                            : "extended_id = ''",
                             mark, date)),
              1);

    // The order's next call: named, sent, booked, answered 500.
    core.Next({true, 500});
    send();
    UntilCoreDone(core);
    ASSERT_NE(tdb().Scalar(fmt::format("SELECT COALESCE({}_date, 0) FROM payment_orders WHERE id = {}",
                                       row.reversal ? "reversal" : "booking", id)),
              date)
        << "no later call was named";

    // The line, followed as its README row says, only now.
    EXPECT_EQ(Changed(Update(row.act, id, row.reversal ? "state = 1" : "state = 2", row.actState,
                             row.online     ? "'booking_pending:'"
                             : row.reversal ? "'reversal_in_flight'"
                                            : "extended_id = ''",
                             row.actMark, date)),
              0)
        << "the line's act changed an order that names a later call: " << line;

    SettleAll(core, {{id, send}});
    send();
    UntilCoreDone(core);
    EXPECT_EQ(Held(core, account), std::make_pair(1, row.reversal ? 1 : 0));
    EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), row.reversal ? "3" : "1");
  }
}

// A write after a booking that booked nothing whose answer was lost: looked at before its line
// says what it did. An online put-back that ran (its answer lost, ended on the server) put the
// order back, and no line asks to clear its mark; a terminal mark write that could not be ended
// (the database link kept it, and every KILL) says its outcome is unknown and asks for the query's
// verdict. Then the write lands late, the order's next call goes out with an unknown outcome, and
// the order is settled by the query's verdict: one booking.
TEST_F(NamedActs, AWriteWhoseAnswerWasLostIsLookedAtBeforeItsLineSaysWhatItDid) {
  const uint16_t dbPort = static_cast<uint16_t>(std::stoi(tdb().Config().Port));
  const auto& c = tdb().Config();
  const char* asks[] = {"booking mark not cleared", "its order not put back", "mark not stored", "settle by hand",
                        "no retry books it"};

  {
    SCOPED_TRACE("an online put-back whose answer was lost after it ran (a Robokassa notification)");
    DatedCore core(Systems());
    published_ = settled_ = 0;  // each case's own core
    faults::AnswerLosingRelay relay(dbPort, "booking_amount = NULL, booking_method = NULL");
    faults::Portal portal({"127.0.0.1", std::to_string(relay.port()), c.Username, c.Password, c.Name}, core.port());
    portal.Set("db_read_timeout", "3");
    ASSERT_TRUE(portal.Start());
    Partners partner{portal};
    const int64_t account = 7701;
    AddAccount(account);
    tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                           "transaction_id, personal_account_id, amount, iso_currency_code, state) VALUES "
                           "(UNIX_TIMESTAMP() - 60, 9, 'robokassa', '', {}, 100, 643, 2)",
                           account));
    const std::string id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
    const size_t logFrom = portal.Log().size();
    core.Next({false, 400});
    partner.Robokassa(id);
    const std::string line = WaitForLine(portal, logFrom, "outcome: refused by core");
    EXPECT_EQ(relay.caught(), 1);
    EXPECT_EQ(tdb().Scalar("SELECT extended_id FROM payment_orders WHERE id = " + id), "");
    // The refused call, its name let go by the put-back.
    settled_ = core.Entries().size();
    for (const char* words : asks) EXPECT_EQ(Unquoted(portal.Log().substr(logFrom)).find(words), std::string::npos)
        << portal.Log().substr(logFrom);
    EXPECT_NE(Unquoted(line).find("; nothing booked"), std::string::npos) << line;

    core.Next({true, 500});
    partner.Robokassa(id);
    UntilCoreDone(core);
    SettleAll(core, {{id, [&] { partner.Robokassa(id); }}});
    partner.Robokassa(id);
    UntilCoreDone(core);
    EXPECT_EQ(Held(core, account), std::make_pair(1, 0));
  }
  {
    SCOPED_TRACE("a terminal never-sent mark write that could not be ended (a Cyberplat payment)");
    DatedCore core(Systems());
    published_ = settled_ = 0;
    SlowAccept coreLink(core.port());
    faults::HeldLink link(dbPort);
    faults::Portal portal({"127.0.0.1", link.portText(), c.Username, c.Password, c.Name}, coreLink.port());
    portal.Set("db_read_timeout", "3");
    ASSERT_TRUE(portal.Start());
    Partners partner{portal};
    const int64_t account = 7702;
    AddAccount(account);
    const std::string txn = "k" + std::to_string(account);
    const size_t logFrom = portal.Log().size();
    link.Arm("extended_id = 'core_not_sent' WHERE");
    ASSERT_TRUE(coreLink.Hold());
    partner.CyberplatPay(txn, account);
    const std::string line = WaitForLine(portal, logFrom, "whether its mark was stored is unknown");
    coreLink.Release();
    EXPECT_GT(link.KillsKept(), 0);
    EXPECT_NE(Unquoted(line).find("settle it by the settlement query's verdict"), std::string::npos) << line;
    for (const char* words : asks) EXPECT_EQ(Unquoted(portal.Log().substr(logFrom)).find(words), std::string::npos)
        << portal.Log().substr(logFrom);
    // It lands late: the order waits with core_not_sent, and the partner's retry books it.
    link.Release();
    ASSERT_TRUE(link.WaitLanded(60s));
    const std::string id = Order("Cyberplat:" + txn);
    EXPECT_EQ(tdb().Scalar("SELECT extended_id FROM payment_orders WHERE id = " + id), "core_not_sent");
    core.Next({true, 500});
    partner.CyberplatPay(txn, account);
    UntilCoreDone(core);
    SettleAll(core, {{id, [&] { partner.CyberplatPay(txn, account); }}});
    partner.CyberplatPay(txn, account);
    UntilCoreDone(core);
    EXPECT_EQ(Held(core, account), std::make_pair(1, 0)) << portal.Log().substr(logFrom);
    EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), "1");
  }
}

// The two lines the version before this one wrote without the call they are about (d92f460:
// "booking mark not cleared" and "its mark not stored, no retry books it"), there after the
// operator's own settlement of that call, then the upgrade, then the order's next call with an
// unknown outcome. The upgrade steps send such a line to the query's verdict only: one booking.
TEST_F(NamedActs, LinesOfThePreviousVersionAreSettledByTheQuerysVerdictOnly) {
  const std::string readme = [] {
    std::ifstream in(SourceRoot() / "README.md");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }();
  const size_t steps = readme.find("Upgrade, step by step:");
  ASSERT_NE(steps, std::string::npos);
  // Its words with each line's wrap and indentation as one space.
  const std::string upgrade =
      std::regex_replace(readme.substr(steps, readme.find("\n\n", steps) - steps), std::regex("\\s+"), " ");

  DatedCore core(Systems());
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());
  Partners partner{portal};
  const int64_t now = Seconds(SysClock::now());

  struct Row {
    const char* name;
    // The line as that version wrote it (its fixed words, then the order id and a quoted cause).
    const char* line;
    const char* named;  // how the upgrade steps name it
    bool online;
  };
  const Row rows[] = {
      {"an online order (a Robokassa notification)",
       "Payment order {} not booked in core, booking mark not cleared: \"Lost connection to server during query\"",
       "`Payment order N not booked in core, booking mark not cleared: \"...\"`", true},
      {"a terminal order (a Cyberplat payment)",
       "Payment not sent to core and its mark not stored, no retry books it, order id: {}: \"Lost connection to "
       "server during query\"",
       "`Payment not sent to core and its mark not stored, no retry books it, order id: N: \"...\"`", false},
  };
  int64_t account = 7800;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++account;
    AddAccount(account);
    const std::string txn = "p" + std::to_string(account);
    // As that version and the operator's settlement of its first call left the order: an online
    // order with its mark's text back and no name; a terminal one waiting with core_not_sent,
    // still naming the call that never left.
    if (row.online) {
      tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                             "transaction_id, personal_account_id, amount, iso_currency_code, state, extended_id) "
                             "VALUES (UNIX_TIMESTAMP() - 7200, 9, 'robokassa', '', {}, 100, 643, 2, '')",
                             account));
    } else {
      tdb().Exec(fmt::format("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, "
                             "transaction_id, personal_account_id, amount, iso_currency_code, state, extended_id, "
                             "booking_amount, booking_method, booking_date) VALUES (UNIX_TIMESTAMP() - 7200, 0, "
                             "'Cyberplat', 'Cyberplat:{}', {}, 81, 643, 2, 'core_not_sent', 81, 12, {})",
                             txn, account, now - 7000));
    }
    const std::string id = tdb().Scalar("SELECT MAX(id) FROM payment_orders").value_or("");
    // The line the operator finds in that version's log is one the upgrade steps name.
    const std::string line = fmt::format(fmt::runtime(row.line), id);
    EXPECT_NE(upgrade.find(row.named), std::string::npos) << line;

    // The order's next call, with an unknown outcome.
    const std::function<void()> send = row.online ? std::function<void()>([&partner, id] { partner.Robokassa(id); })
                                                  : [&partner, txn, account] { partner.CyberplatPay(txn, account); };
    core.Next({true, 500});
    send();
    UntilCoreDone(core);
    // The line's row: the query's verdict alone.
    SettleAll(core, {{id, send}});
    send();
    UntilCoreDone(core);
    EXPECT_EQ(Held(core, account), std::make_pair(1, 0));
    EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + id), "1");
  }
  EXPECT_NE(upgrade.find("Settle each such order by the settlement query's verdict only"), std::string::npos)
      << upgrade;
}

}  // namespace
