// A bank that gives up on a create or a reverse and sends it again at once, while the first
// request still runs in the portal (a slow core, or a database that stalls after the core
// accepted): the repeat waits for the first request's end and answers from it, never with the
// failure a bank takes as final while the core holds, or takes back, the money. Against the
// built portal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "terminals/booking_rows.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;  // 0: no answer within the client's time-out
  std::string body;
};

Answer Uzum(const faults::Portal& portal, const std::string& op, const std::string& body,
            std::chrono::milliseconds timeout) {
  web::Headers h;
  h.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
  h.Set("Content-Type", "application/json");
  web::HttpClientOptions o;
  o.total_timeout = timeout;
  web::HttpClient client(o);
  auto res = client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/uzumbankuz/" + op, h, body,
                       {.fresh_connection = true});
  if (!res) return {};
  return {res->status, res->body};
}

std::string Create(const std::string& txn, int64_t account) {
  return R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + txn + R"(","params":{"account":)" +
         std::to_string(account) + R"(},"amount":40100})";
}
std::string Ask(const std::string& txn) {
  return R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + txn + R"("})";
}

bool Says(const Answer& a, const std::string& part) { return a.body.find(part) != std::string::npos; }

enum class Op { Create, Reverse };
enum class Fault {
  SlowCore,         // the core holds the booking until the repeat has waited past 10 s
  DatabaseStopped,  // the core accepts at once; the database answers nothing for 45 s from then
};

struct Row {
  const char* name;
  Op op;
  Fault fault;
  std::chrono::seconds bankTimeout;
};

// One bank's transaction against a portal of its own.
struct Case {
  explicit Case(const Row& r) : row(r) {}
  const Row& row;
  int64_t account = 0;
  std::string txn;
  std::unique_ptr<faults::BookingCore> core;
  std::unique_ptr<faults::Portal> portal;
  std::future<Answer> repeat;
  std::atomic<int64_t> repeatSentMs{-1};  // since the test's start
};

TEST(RepeatInFlight, ARepeatWaitsForItsFirstRequestAndIsNeverToldFailed) {
  const Row rows[] = {
      {"create, slow core, bank 10 s", Op::Create, Fault::SlowCore, 10s},
      {"create, slow core, bank 15 s", Op::Create, Fault::SlowCore, 15s},
      {"create, database stopped, bank 10 s", Op::Create, Fault::DatabaseStopped, 10s},
      {"create, database stopped, bank 15 s", Op::Create, Fault::DatabaseStopped, 15s},
      {"reverse, slow core, bank 10 s", Op::Reverse, Fault::SlowCore, 10s},
      {"reverse, slow core, bank 15 s", Op::Reverse, Fault::SlowCore, 15s},
      {"reverse, database stopped, bank 10 s", Op::Reverse, Fault::DatabaseStopped, 10s},
      {"reverse, database stopped, bank 15 s", Op::Reverse, Fault::DatabaseStopped, 15s},
  };
  // The stalled server serves the rows whose database stops, and only them.
  faults::OwnMariaDB sound, stalled;
  ASSERT_TRUE(sound.Start());
  ASSERT_TRUE(stalled.Start());
  std::vector<std::unique_ptr<Case>> cases;
  int n = 0;
  for (const Row& row : rows) {
    auto c = std::make_unique<Case>(row);
    c->account = 8801 + n;
    c->txn = "inflight-" + std::to_string(n);
    faults::OwnMariaDB& server = row.fault == Fault::DatabaseStopped ? stalled : sound;
    const faults::DbAddress db = server.CreateDatabase("faults_repeat_in_flight_" + std::to_string(n));
    const std::string id = std::to_string(c->account);
    ASSERT_TRUE(server.Sql("INSERT INTO accounts (id, external_id) VALUES (" + id + ", ''); INSERT INTO users (id, "
                           "login, basic_account, full_name) VALUES (" + id + ", 'payer" + id + "', " + id +
                           ", 'Payer'); INSERT INTO users_accounts (uid, account_id) VALUES (" + id + ", " + id +
                           ");",
                           db.name));
    // A reverse row books its create at once and holds the reversal.
    c->core = std::make_unique<faults::BookingCore>(
        row.op == Op::Create ? 0 : 1, faults::SystemListJson({{"UzumBankUZ", osmptest::UzumCreate().settings}}));
    c->portal = std::make_unique<faults::Portal>(db, c->core->port());
    cases.push_back(std::move(c));
    ++n;
  }
  {
    std::vector<std::future<bool>> started;
    for (auto& c : cases) started.push_back(std::async(std::launch::async, [&c] { return c->portal->Start(); }));
    for (auto& s : started) ASSERT_TRUE(s.get());
  }
  for (auto& c : cases) {
    if (c->row.op != Op::Reverse) continue;
    SCOPED_TRACE(c->row.name);
    const Answer created = Uzum(*c->portal, "create", Create(c->txn, c->account), 60s);
    ASSERT_TRUE(Says(created, R"("status":"CREATED")")) << created.body;
    const Answer confirmed = Uzum(*c->portal, "confirm", Ask(c->txn), 60s);
    ASSERT_TRUE(Says(confirmed, R"("status":"CONFIRMED")")) << confirmed.body;
  }

  const auto start = Clock::now();
  auto sinceStart = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  // Each bank sends its request, gives up after its time-out and sends the same request again at
  // once.
  std::vector<std::future<void>> banks;
  for (auto& c : cases) {
    banks.push_back(std::async(std::launch::async, [&c, &sinceStart] {
      const std::string op = c->row.op == Op::Create ? "create" : "reverse";
      const std::string body = c->row.op == Op::Create ? Create(c->txn, c->account) : Ask(c->txn);
      const Answer first = Uzum(*c->portal, op, body, c->row.bankTimeout);
      EXPECT_EQ(first.status, 0) << c->row.name << ": the first request was answered in time: " << first.body;
      c->repeat = std::async(std::launch::async, [&c, op, body] { return Uzum(*c->portal, op, body, 100s); });
      c->repeatSentMs = sinceStart();
    }));
  }
  for (auto& c : cases) ASSERT_TRUE(c->core->WaitHolding(60s)) << c->row.name << c->portal->Output();
  {
    // The database stops once every booking of its rows is at the core, which then accepts them.
    faults::Silence silence(stalled);
    const auto stopped = Clock::now();
    for (auto& c : cases)
      if (c->row.fault == Fault::DatabaseStopped) c->core->Release();
    // The slow core answers once the repeat has waited past the 10 s a busy protocol is waited for.
    for (auto& c : cases) {
      if (c->row.fault != Fault::SlowCore) continue;
      ASSERT_TRUE(support::WaitUntil([&] { return c->repeatSentMs >= 0; }, 60s)) << c->row.name;
      const auto at = start + std::chrono::milliseconds(c->repeatSentMs.load()) + 12s;
      std::this_thread::sleep_until(at);
      c->core->Release();
    }
    std::this_thread::sleep_until(stopped + 45s);
  }
  for (auto& b : banks) b.get();

  for (auto& c : cases) {
    SCOPED_TRACE(c->row.name);
    const Answer repeat = c->repeat.get();
    // The transaction's own answer, as a stored order of it gets: created or already there, reversed
    // or already reversed; never the failure.
    if (c->row.op == Op::Create) {
      EXPECT_TRUE((repeat.status == 200 && Says(repeat, R"("status":"CREATED")")) ||
                  (repeat.status == 400 && Says(repeat, R"("errorCode":"10010")")))
          << repeat.status << " " << repeat.body << c->portal->Output();
    } else {
      EXPECT_TRUE((repeat.status == 200 && Says(repeat, R"("status":"REVERSED")")) ||
                  (repeat.status == 400 && Says(repeat, R"("errorCode":"10009")")))
          << repeat.status << " " << repeat.body << c->portal->Output();
    }
    EXPECT_FALSE(Says(repeat, R"("errorCode":"99999")")) << repeat.body;
    // Status agrees once the database answers again.
    const std::string expected = c->row.op == Op::Create ? R"("status":"CREATED")" : R"("status":"REVERSED")";
    Answer status;
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          status = Uzum(*c->portal, "status", Ask(c->txn), 60s);
          if (status.status == 200 && Says(status, expected)) return true;
          std::this_thread::sleep_for(500ms);
          return false;
        },
        60s))
        << status.status << " " << status.body << c->portal->Output();
    // One booking, and for a reverse one reversal.
    EXPECT_EQ(c->core->Booked(c->account), c->row.op == Op::Create ? 1 : 2);
  }
}

}  // namespace
