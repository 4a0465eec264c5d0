// The stop of the running portal while work that could start a booking is under way: a
// notification held by a mail server that never answers, and a pay held before its booking step
// by a table lock of the billing. Once the stop signal has come no booking starts, the extra
// terminal listener stops accepting at once, and the process ends within the drain's bound.
#include <signal.h>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <future>
#include <string>

#include "common/drain.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "support/silent_smtp.h"
#include "terminals/fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using osmptest::Verdict;

constexpr int64_t kAccount = 8970;

class StopWindow : public testsupport::DbTest {};

TEST_F(StopWindow, NoBookingStartsOnceTheStopSignalCame) {
  tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (8970, '')");
  tdb().Exec("INSERT INTO users (id, login, basic_account, full_name, email) VALUES (970, 'payer', 8970, 'Payer', "
             "'payer@example.com')");
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (970, 8970)");
  tdb().Exec("INSERT INTO user_notification_policy (id, send_email, send_sms, send_push) VALUES (970, 1, 0, 0)");
  tdb().Exec("INSERT INTO user_notification_messages (user_id, template_id, subject, message) VALUES "
             "(970, 0, 'Held', 'never answered')");

  support::SilentSmtp smtp;
  const uint16_t extra = support::FreePort();
  faults::BookingCore core(SIZE_MAX, faults::SystemListJson({{"QIWI", [&] {
                                                                auto p = osmptest::QiwiParams();
                                                                p.push_back({"Port", std::to_string(extra)});
                                                                p.push_back({"OSMPFLAG", "1"});
                                                                return p;
                                                              }()}}));
  const auto& c = tdb().Config();
  faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.Set("smtp_server", "127.0.0.1");
  portal.Set("smtp_server_port", std::to_string(smtp.port()));
  portal.Set("email_from", "portal@example.com");
  ASSERT_TRUE(portal.Start());
  ASSERT_TRUE(support::WaitUntil([&] { return faults::Answers(extra); }, 60s)) << portal.Output();
  // The notification is out, waiting on the mail server; the pay comes after it.
  ASSERT_TRUE(support::WaitUntil([&] { return smtp.greeted() > 0; }, 60s)) << portal.Output();

  auto billing = tdb().Session();
  *billing << "LOCK TABLES users WRITE, users_accounts WRITE, accounts WRITE";
  const std::string txn = "after-the-stop";
  auto pay = std::async(std::launch::async, [&] { return faults::QiwiPartner(portal.url()).Pay(txn, kAccount); });
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        return tdb().Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
                            "STATE LIKE 'Waiting for table metadata lock%'")
                   .value_or("0") != "0";
      },
      30s))
      << portal.Output();

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(portal.pid(), SIGTERM), 0);
  ASSERT_TRUE(support::WaitUntil([&] { return portal.Output().find("Got quit signal") != std::string::npos; }, 10s));
  // The stop waits on the notification in flight; the extra listener is closed meanwhile.
  EXPECT_TRUE(support::WaitUntil([&] { return !faults::Answers(extra); }, 5s)) << "the extra listener still accepts";
  EXPECT_TRUE(portal.Running());
  *billing << "UNLOCK TABLES";

  // The pay goes on to its booking step and is refused there.
  EXPECT_TRUE(support::WaitUntil(
      [&] { return portal.Output().find("Stopping, transaction not taken: \"" + txn + "\"") != std::string::npos; }, 20s))
      << portal.Output();
  EXPECT_TRUE(support::WaitUntil([&] { return !portal.Running(); }, 40s));
  const auto ended = Clock::now() - signalled;
  // The drain's bound with room for a loaded machine.
  EXPECT_LT(ended, common::kDrainBound + 5s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms";

  const std::string out = portal.Output();
  EXPECT_EQ(core.Total(), 0) << out;
  EXPECT_EQ(out.find("Booking cut by the stop"), std::string::npos) << out;
  EXPECT_STRNE(osmptest::Name(pay.get()), osmptest::Name(Verdict::Paid));
  // Nothing is left that the partner's retry after the restart could not book.
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders WHERE transaction_id = '" + txn +
                         "' AND NOT (state = 2 AND extended_id = 'core_not_sent')"),
            std::optional<std::string>("0"));
  // The message stays due in its row.
  EXPECT_EQ(tdb().Scalar("SELECT executed FROM user_notification_messages WHERE user_id = 970"),
            std::optional<std::string>("0"));
}

}  // namespace
