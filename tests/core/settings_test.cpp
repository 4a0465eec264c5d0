/*
 * Checks the held payment-system list and how it is reloaded. Lookups read a shared const list
 * installed through SetPaymentSystems. GetPaymentSystem picks an enabled record by exact name,
 * looking first among the customer's groups and then at group 0, and the Find helpers read
 * labelled values from a record's Data. getPaymentSystems fetches the list from the core, replaces
 * the held list and hands the same pointer to each listener queue in turn, waiting at each
 * hand-over. settingsReloader repeats the load on a period read from settings_reload_delay,
 * retries a failed first load and ends the process when the value can't be used.
 */
#include <atomic>
#include <thread>

#include "core/internal.h"
#include "core/list_queue.h"
#include "core/settings.h"
#include "core_fixture.h"
#include "support/process.h"
#include "payments/terminals/listeners/osmp_server.h"

namespace coretest {
namespace {

using namespace std::chrono_literals;
using support::Reply;

// Builds a record whose Data holds one entry per label and value pair, in order, each tied to the
// record's id, with the entry's own id and description left as 0 and empty.
core::PaymentSystem System(int64_t id, std::string name, int64_t group, std::vector<std::pair<std::string, std::string>> params) {
  core::PaymentSystem ps;
  ps.ID = id;
  ps.Name = std::move(name);
  ps.GroupID = group;
  for (auto& [label, value] : params) ps.Data.push_back({0, id, value, label, ""});
  return ps;
}

// A record with the exact label "Enabled" and value "yes" that GetPaymentSystem and FindIsEnabled
// accept.
core::PaymentSystem Enabled(int64_t id, std::string name, int64_t group) {
  return System(id, std::move(name), group, {{"Enabled", "yes"}});
}

// Installs the list as the held one, the same way a reload does, as a const shared list.
void Hold(core::PaymentSystemList list) {
  core::internal::SetPaymentSystems(std::make_shared<const core::PaymentSystemList>(std::move(list)));
}

class PaymentSystemsTest : public ::testing::Test {
 protected:
  // Clears the held list so no test sees another test's systems.
  void TearDown() override { core::internal::SetPaymentSystems(nullptr); }
};

// The looked-up name must match exactly, and only enabled records count. A pass over the
// customer's groups in list order comes before a pass for group 0, and when nothing matches the
// result is an empty record with ID 0.
TEST_F(PaymentSystemsTest, GroupRecordsWinOverGroupZero) {
  struct Case {
    const char* name;
    core::PaymentSystemList held;
    std::vector<int64_t> groups;
    int64_t want_id;  // 0: the empty record
  };
  const std::vector<Case> cases = {
      {"disabled group record does not hide enabled group 0",
       {System(1, "QIWI", 5, {{"Enabled", "no"}}), Enabled(2, "QIWI", 0)}, {5}, 2},
      {"first in list order among the customer's groups", {Enabled(1, "QIWI", 5), Enabled(2, "QIWI", 3)}, {3, 5}, 1},
      {"group record behind a group-0 record", {Enabled(1, "QIWI", 0), Enabled(2, "QIWI", 7)}, {7}, 2},
      {"no groups: group 0 only", {Enabled(1, "QIWI", 7), Enabled(2, "QIWI", 0)}, {}, 2},
      {"group 0 among the groups matches in the first pass", {Enabled(1, "QIWI", 0), Enabled(2, "QIWI", 7)}, {0, 7}, 1},
      {"disabled group 0 is never returned", {System(1, "QIWI", 0, {{"Enabled", "no"}})}, {}, 0},
      {"name matches exactly", {Enabled(1, "qiwi", 0), Enabled(2, "QIWI ", 0)}, {}, 0},
      {"other groups do not count", {Enabled(1, "QIWI", 4)}, {5}, 0},
      {"empty list", {}, {1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the held list, so the cases don't affect each other.
    Hold(c.held);
    auto ps = core::GetPaymentSystem("QIWI", c.groups);
    EXPECT_EQ(ps.ID, c.want_id);
    // The result reads as enabled exactly when a record was found, and the empty record reads as
    // disabled.
    EXPECT_EQ(core::FindIsEnabled(ps), c.want_id != 0);
    if (c.want_id == 0) {
      EXPECT_EQ(ps.Name, "");
      EXPECT_EQ(ps.GroupID, 0);
      EXPECT_TRUE(ps.Data.empty());
    }
  }
}

// A record is enabled only when the first entry labelled exactly "Enabled" has the value exactly
// "yes". A change of case, added spaces or a later "yes" entry don't make it enabled.
TEST_F(PaymentSystemsTest, EnabledIsExactlyLowerCaseYes) {
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, bool>> cases = {
      {{{"Enabled", "yes"}}, true},
      {{{"Enabled", "Yes"}}, false},
      {{{"Enabled", " yes"}}, false},
      {{{"Enabled", "yes "}}, false},
      {{{"enabled", "yes"}}, false},
      {{{"Enabled", "no"}, {"Enabled", "yes"}}, false},  // the first one counts
      {{}, false},
  };
  for (const auto& [params, want] : cases) {
    auto ps = System(1, "A", 0, params);
    EXPECT_EQ(core::FindIsEnabled(ps), want) << (params.empty() ? "" : params[0].second);
    Hold({ps});
    // GetPaymentSystem applies the same rule, so a record that isn't enabled is never returned.
    EXPECT_EQ(core::GetPaymentSystem("A", {}).ID, want ? 1 : 0);
  }
  // The recurrent flag follows the same exact "yes" rule.
  EXPECT_TRUE(core::FindIsRecurrentAvailable(System(1, "A", 0, {{"Is recurrent available", "yes"}})));
  EXPECT_FALSE(core::FindIsRecurrentAvailable(System(1, "A", 0, {{"Is recurrent available", "YES"}})));
  // Find returns the first value for an exactly matching label, and empty text when no label
  // matches.
  auto ps = System(1, "A", 0, {{"Payment method ID", "7"}, {"Payment method ID", "8"}});
  EXPECT_EQ(core::Find(ps, "Payment method ID"), "7");
  EXPECT_EQ(core::Find(ps, "payment method id"), "");
}

// The fee is the percent entry parsed as a 32-bit float, and a leading plus sign is accepted. A
// comma, spaces, empty text or a value beyond float range, such as 1e39, give a parse error text,
// and a missing entry gives its own message.
TEST_F(PaymentSystemsTest, PaymentFee) {
  auto fee = [](std::optional<std::string> value) {
    return core::GetPaymentFee(value ? System(1, "A", 0, {{"Payment fees(Percent)", *value}}) : System(1, "A", 0, {}));
  };
  EXPECT_EQ(fee("2.5"), 2.5f);
  EXPECT_EQ(fee("0.1"), 0.1f);  // held at 32-bit precision
  EXPECT_EQ(fee("+3"), 3.0f);
  EXPECT_EQ(fee("2,5"), std::unexpected(std::string(R"(strconv.ParseFloat: parsing "2,5": invalid syntax)")));
  EXPECT_EQ(fee(""), std::unexpected(std::string(R"(strconv.ParseFloat: parsing "": invalid syntax)")));
  EXPECT_EQ(fee(" 2.5"), std::unexpected(std::string(R"(strconv.ParseFloat: parsing " 2.5": invalid syntax)")));
  EXPECT_EQ(fee("1e39"), std::unexpected(std::string(R"(strconv.ParseFloat: parsing "1e39": value out of range)")));
  EXPECT_EQ(fee(std::nullopt), std::unexpected(std::string("Payment fee is not specified")));
}

// Lookup by id ignores the enabled flag and takes the first record with that id in list order. An
// unknown id gives an error that names it.
TEST_F(PaymentSystemsTest, LookupById) {
  Hold({System(3, "A", 5, {{"Enabled", "no"}}), Enabled(4, "B", 0), Enabled(4, "C", 0)});
  auto found = core::GetPaymentSystemViaID(3);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Name, "A");  // disabled records too
  EXPECT_EQ(core::GetPaymentSystemViaID(4)->Name, "B");
  EXPECT_EQ(core::GetPaymentSystemViaID(-12), std::unexpected(std::string("Payment system with id: -12 not found")));
  // All three records are kept, including both records with id 4.
  EXPECT_EQ(core::GetAllPaymentSystems()->size(), 3u);
}

// Loads from the stand-in core, handed to one listener queue.
class ReloadTest : public CoreTest {
 protected:
  // Each test starts with no held list and a single listener queue registered for hand-overs.
  void SetUp() override {
    CoreTest::SetUp();
    core::internal::SetPaymentSystems(nullptr);
    queue_ = std::make_shared<core::ListQueue>();
    core::internal::SetReloadSettingsChannels({queue_});
  }
  // The queue is closed first, so a sender still waiting in a hand-over doesn't keep waiting. Then
  // the channels, the held list and the delay variable are reset for the next test.
  void TearDown() override {
    queue_->Close();
    core::internal::SetReloadSettingsChannels({});
    core::internal::SetPaymentSystems(nullptr);
    unsetenv("settings_reload_delay");
    CoreTest::TearDown();
  }

  // One load; returns the list the listener was handed, nothing when there was no hand-over.
  std::optional<core::PaymentSystemListPtr> LoadOnce() {
    // The listener runs on its own thread because a hand-over waits for a receiver. If
    // getPaymentSystems returns without handing anything over, the stop request ends the
    // listener's wait so that join returns.
    std::optional<core::PaymentSystemListPtr> got;
    std::jthread listener([&](std::stop_token st) { got = queue_->Receive(st); });
    core::getPaymentSystems();
    if (!got) listener.request_stop();
    listener.join();
    return got;
  }

  // Registered with the reload code through SetReloadSettingsChannels.
  std::shared_ptr<core::ListQueue> queue_;
};

// An enabled group-0 record and a group-5 record with no data, so the held list has two entries
// after a load.
constexpr const char* kTwoSystems =
    R"([{"id":1,"group_id":0,"name":"QIWI","data":[{"id":10,"payment_system_id":1,"value":"yes","name":"Enabled","description":"on"}]},)"
    R"({"id":2,"group_id":5,"name":"Kaspi","data":[]}])";

// A load sends one GET with the token cookie, holds the decoded list, hands that same pointer to
// the listener and logs one info line.
TEST_F(ReloadTest, LoadReplacesTheListAndHandsItOver) {
  core_.Enqueue(Reply::Json(kTwoSystems));
  auto handed = LoadOnce();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(*handed, core::GetAllPaymentSystems());  // the held list itself
  ASSERT_EQ((*handed)->size(), 2u);
  EXPECT_EQ((**handed)[1].Name, "Kaspi");
  auto qiwi = core::GetPaymentSystem("QIWI", {});
  EXPECT_EQ(qiwi.ID, 1);
  ASSERT_EQ(qiwi.Data.size(), 1u);
  EXPECT_EQ(qiwi.Data[0].Description, "on");

  auto r = core_.last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/settings/payment_systems");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.Get("Cookie"), std::string("token=") + kToken);
  EXPECT_EQ(log_.Count("info", "Payment settings updated"), 1);
}

// Each case first loads the two-record list and then gets a second answer. A 200 that isn't an
// array, whether an object or not JSON, keeps the held pointer but still hands it over. An empty
// array or null replaces the list with an empty one, and elements of any shape each become a
// record. Only the failed status keeps the list without a hand-over, and it is the only case that
// logs the error line.
TEST_F(ReloadTest, AnswersThatAreNotAListKeepTheHeldList) {
  struct Case {
    const char* name;
    Reply reply;
    size_t want_size;   // of the held list afterwards (two before)
    bool handed_over;
  };
  const std::vector<Case> cases = {
      {"object", Reply::Json(R"({"id":1})"), 2, true},
      {"not JSON", Reply::Text("<html>"), 2, true},
      {"empty array", Reply::Json("[]"), 0, true},
      {"null", Reply::Json("null"), 0, true},
      {"elements read leniently", Reply::Json(R"([{"id":"x","name":"A","data":5},7,null])"), 3, true},
      {"status 500", Reply::Html500(), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.Enqueue(Reply::Json(kTwoSystems));
    ASSERT_TRUE(LoadOnce().has_value());
    auto before = core::GetAllPaymentSystems();
    core_.Enqueue(c.reply);
    auto handed = LoadOnce();
    EXPECT_EQ(handed.has_value(), c.handed_over);
    EXPECT_EQ(core::GetAllPaymentSystems()->size(), c.want_size);
    if (handed) {
      EXPECT_EQ(*handed, core::GetAllPaymentSystems());
    }
    if (c.want_size == 2) {
      EXPECT_EQ(core::GetAllPaymentSystems(), before);
    }
  }
  EXPECT_EQ(log_.Count("error", "Payment settings not loaded"), 1);
}

TEST_F(ReloadTest, ClosedListenerDoesNotKeepTheListFromTheOthers) {
  // The first listener has gone away; the one after it still receives every list.
  auto gone = std::make_shared<core::ListQueue>();
  // Sending to a closed queue doesn't wait, so the loader goes on to queue_. If it waited,
  // LoadOnce would never return.
  gone->Close();
  core::internal::SetReloadSettingsChannels({gone, queue_});
  core_.Enqueue(Reply::Json(kTwoSystems));
  auto handed = LoadOnce();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(*handed, core::GetAllPaymentSystems());
  EXPECT_EQ((*handed)->size(), 2u);
}

TEST_F(ReloadTest, LenientElements) {
  // The string id reads as 0 and the numeric value as empty text, while the element's other
  // members are kept. The bare 7 becomes an empty record.
  core_.Enqueue(Reply::Json(R"([{"id":"x","name":"A","group_id":3,"data":[{"name":"Enabled","value":1}]},7])"));
  ASSERT_TRUE(LoadOnce().has_value());
  auto list = core::GetAllPaymentSystems();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, 0);
  EXPECT_EQ((*list)[0].GroupID, 3);
  EXPECT_EQ((*list)[0].Name, "A");
  ASSERT_EQ((*list)[0].Data.size(), 1u);
  EXPECT_EQ((*list)[0].Data[0].Name, "Enabled");
  EXPECT_EQ((*list)[0].Data[0].Value, "");
  EXPECT_EQ((*list)[1].Name, "");
}

TEST_F(ReloadTest, UnreachableCoreKeepsTheListWithoutHandOver) {
  // Held before the failed load, to show that the failure leaves it in place.
  core::internal::SetPaymentSystems(std::make_shared<const core::PaymentSystemList>(core::PaymentSystemList{Enabled(1, "A", 0)}));
  PointAtNothing();
  EXPECT_FALSE(LoadOnce().has_value());
  EXPECT_EQ(core::GetPaymentSystem("A", {}).ID, 1);
  bool logged = false;
  for (const auto& l : log_.Lines())
    logged |= l.level == "error" && l.msg.starts_with("Payment settings not loaded, error: ");
  EXPECT_TRUE(logged);
}

// Records and list pointers taken before a reload keep their old contents, because a reload
// installs a new list instead of changing the held one.
TEST_F(ReloadTest, RecordsTakenBeforeAReloadDoNotChange) {
  core_.Enqueue(Reply::Json(kTwoSystems));
  ASSERT_TRUE(LoadOnce());
  auto record = core::GetPaymentSystem("QIWI", {});
  auto list = core::GetAllPaymentSystems();
  core_.Enqueue(Reply::Json(R"([{"id":9,"group_id":0,"name":"QIWI","data":[{"name":"Enabled","value":"yes"},{"name":"X","value":"1"}]}])"));
  ASSERT_TRUE(LoadOnce());
  EXPECT_EQ(core::GetPaymentSystem("QIWI", {}).ID, 9);
  EXPECT_EQ(record.ID, 1);
  ASSERT_EQ(record.Data.size(), 1u);
  EXPECT_EQ(record.Data[0].Value, "yes");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, 1);
  EXPECT_EQ((*list)[0].Data.size(), 1u);
}

// The reloader thread makes two loads, and each one blocks in its hand-over until this thread
// receives. Lookups still succeed during that wait, so the wait happens outside the lock on the
// held list.
TEST_F(ReloadTest, EachHandOverWaitsForTheListenerWithoutHoldingTheLock) {
  core_.SetDefault(Reply::Json(kTwoSystems));
  std::atomic<int> loads{0};
  std::jthread reloader([&] {
    core::getPaymentSystems();
    loads = 1;
    core::getPaymentSystems();
    loads = 2;
  });
  ASSERT_TRUE(core_.WaitForRequests(1));
  // loads still being 0 after 100 ms is the sign that the reloader is blocked in the hand-over.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loads.load(), 0);  // nobody took the first list yet
  EXPECT_EQ(core::GetPaymentSystem("QIWI", {}).ID, 1);  // lookups go on meanwhile

  ASSERT_TRUE(queue_->Receive().has_value());
  ASSERT_TRUE(core_.WaitForRequests(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loads.load(), 1);  // the second waits in its turn

  ASSERT_TRUE(queue_->Receive().has_value());
  reloader.join();
  EXPECT_EQ(loads.load(), 2);
}

// A delay of zero or below makes settingsReloader load once and return.
TEST_F(ReloadTest, DelayZeroOrNegativeLoadsOnce) {
  for (const char* delay : {"0", "-0", "-3"}) {
    SCOPED_TRACE(delay);
    core_.ClearRequests();
    setenv("settings_reload_delay", delay, 1);
    // The listener drains the queue so that the hand-over doesn't block. The jthread is stopped
    // and joined at the end of each pass, which ends its receive loop.
    std::jthread listener([&](std::stop_token st) { while (queue_->Receive(st)) {} });
    core_.SetDefault(Reply::Json("[]"));
    core::settingsReloader({}, 1ms);  // returns: no further load
    EXPECT_EQ(core_.count(), 1u);
  }
}

// Until a first list is loaded every payment system reads as disabled: a failed first load is
// tried again soon, whatever the period, "load once" included.
TEST_F(ReloadTest, FailedFirstLoadIsRetriedUntilAListLoads) {
  // In each pass a 503 and then a non-array answer both count as failures, and the third request
  // gets the default reply with an enabled record whose id is 3.
  const std::string list = R"json([{"id": 3, "group_id": 0, "name": "QIWI", "data": [{"name": "Enabled", "value": "yes"}]}])json";
  for (const char* delay : {"0", "5"}) {
    SCOPED_TRACE(delay);
    core::internal::SetPaymentSystems(nullptr);
    core_.ClearRequests();
    setenv("settings_reload_delay", delay, 1);
    core_.Enqueue(Reply::Text("down", 503));
    core_.Enqueue(Reply::Json("{}"));  // not a list: nothing loaded either
    core_.SetDefault(Reply::Json(list));
    LogCapture log;
    std::jthread listener([&](std::stop_token st) { while (queue_->Receive(st)) {} });
    {
      // A period of hours: only the retries can bring the list.
      std::jthread reloader([](std::stop_token st) { core::settingsReloader(st, std::chrono::hours(1), 20ms); });
      // Three requests inside a one-hour period can only come from retries at the 20 ms interval.
      ASSERT_TRUE(core_.WaitForRequests(3, 10s));
      ASSERT_TRUE(support::WaitUntil([] { return core::GetPaymentSystem("QIWI", {}).ID == 3; }, 10s));
    }
    // Leaving the block stopped the reloader, and the absence of a fourth request shows that
    // retries end once a list is loaded.
    EXPECT_EQ(core_.count(), 3u);  // no retry once loaded
    // The info line counts the two failed attempts before the load.
    EXPECT_EQ(log.Count("info", "Payment settings list loaded after 2 failed attempts"), 1);
  }
}

// With a delay of +5 and a unit of 60 ms, loads must be at least 5 × 60 = 300 ms apart. The
// handler records when each request arrives.
TEST_F(ReloadTest, PositiveDelayIsMinutesBetweenLoads) {
  setenv("settings_reload_delay", "+5", 1);
  core_.SetDefault(Reply::Json("[]"));
  std::jthread listener([&](std::stop_token st) { while (queue_->Receive(st)) {} });
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  // This handler takes over from the queued and default replies and writes an empty list itself.
  core_.SetHandler([&](web::ResponseWriter& w, web::Request&) {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    w.Write("[]");
  });
  {
    std::jthread reloader([](std::stop_token st) { core::settingsReloader(st, 60ms); });
    ASSERT_TRUE(core_.WaitForRequests(2, 5s));
  }  // the stop wakes the sleep at once
  std::lock_guard lock(mu);
  ASSERT_GE(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 300ms);
}

// With no listener, the reloader waits in its first hand-over. Destroying the jthread requests a
// stop, which must end both that wait and the sleep of five periods well inside 5 s.
TEST_F(ReloadTest, StopWakesTheReloaderAtOnce) {
  setenv("settings_reload_delay", "5", 1);
  core_.SetDefault(Reply::Json("[]"));
  auto started = std::chrono::steady_clock::now();
  {
    // Nobody takes the list: the reloader waits in the hand-over, then in its sleep.
    std::jthread reloader([](std::stop_token st) { core::settingsReloader(st); });
    ASSERT_TRUE(core_.WaitForRequests(1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// One death test per case: the child process re-runs the test body up to its death test.
class ReloadDelayTest : public ::testing::TestWithParam<std::optional<std::string>> {};

// Each unusable delay, including an unset variable and empty text, makes settingsReloader log one
// error line and exit with status 1. The line is read from a file, because the parent can't see
// logs the child keeps in memory.
TEST_P(ReloadDelayTest, UnusableDelayEndsTheProcessWithStatus1) {
  // The threadsafe style starts the child afresh instead of forking a process that may already
  // have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::optional<std::string> delay = GetParam();
  const std::string log = ::testing::TempDir() + "core_reload_delay.log";
  // A file left by an earlier run is removed, so the first line read comes from this child.
  std::remove(log.c_str());
  EXPECT_EXIT(
      {
        common::log::InitFile(log);
        if (delay) {
          setenv("settings_reload_delay", delay->c_str(), 1);
        } else {
          unsetenv("settings_reload_delay");
        }
        core::settingsReloader({});
      },
      ::testing::ExitedWithCode(1), "");
  auto lines = LogCapture::Read(log);
  std::remove(log.c_str());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, "error");
  // The only value longer than ten characters is the 20-digit number, which overflows the integer
  // parse and is reported as out of range. Every other value is invalid syntax, and the unset
  // variable shows as empty quotes.
  const std::string why = delay && delay->size() > 10 ? "value out of range" : "invalid syntax";
  EXPECT_EQ(lines[0].msg, "Error in settings reloader: strconv.Atoi: parsing \"" + delay.value_or("") + "\": " + why +
                             " (key settings_reload_delay)");
}

// The cases are unset, empty, a trailing space, a leading space, a fraction, letters, a bare sign
// and a number beyond 64-bit range.
INSTANTIATE_TEST_SUITE_P(Delays, ReloadDelayTest,
                         ::testing::Values(std::nullopt, "", "5 ", " 5", "1.5", "abc", "+", "99999999999999999999"));

// A sender waiting with no receiver gives up and returns false when its stop token fires, and the
// list it offered isn't left behind for a later Receive.
TEST(ListQueueTest, StopWithdrawsAWaitingHandOver) {
  core::ListQueue q;
  std::stop_source stop;
  // Starts as true, so a false value can only come from Send.
  std::atomic<bool> sent{true};
  std::thread sender([&] { sent = q.Send(std::make_shared<const core::PaymentSystemList>(), stop.get_token()); });
  // Gives Send time to start waiting before the stop is requested.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  sender.join();
  EXPECT_FALSE(sent.load());
  // Closing makes the plain Receive return at once instead of waiting, so its empty result shows
  // nothing was left pending.
  q.Close();
  EXPECT_FALSE(q.Receive().has_value());  // the withdrawn list is not delivered
}

// The queue that osmp_server::Init returns has a receiver that takes each list, so three sends in
// a row without a stop token each succeed.
TEST(OsmpServerTest, ReceiverTakesEveryList) {
  auto q = osmp_server::Init();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q->Send(std::make_shared<const core::PaymentSystemList>()));
}

}  // namespace
}  // namespace coretest
