// A step on one Uzum transaction (a confirm, a reverse, a repeated create, a status) takes only
// that transaction: it is never held up nor refused by another transaction's step, whether that
// one sits at a slow core or at a stalled database, and a step behind a failed reverse of its
// own payment answers from what that reverse found. Never FAILED for a payment the core holds or
// took back; one booking and at most one reversal each. Against the built portal.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "terminals/booking_rows.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A billing core that books and reverses at once, except for the accounts told to be held: their
// bookings (or their reversals) wait until released, at most 60 s. It counts both per account.
class StepCore {
 public:
  StepCore() {
    web::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.workers = 64;
    opts.io_threads = 2;
    opts.handler = [this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); };
    server_ = std::make_unique<web::Server>(std::move(opts));
    EXPECT_TRUE(server_->Start());
  }
  ~StepCore() {
    {
      std::lock_guard lock(mu_);
      for (auto& [account, h] : holds_) h.released = true;
    }
    cv_.notify_all();
    server_.reset();
  }

  uint16_t port() const { return server_->Port(); }
  // The next booking (reversal: the next reversal) of `account` waits until Release.
  void Hold(int64_t account, bool reversal) {
    std::lock_guard lock(mu_);
    holds_[account] = {.reversal = reversal};
  }
  bool WaitHeld(int64_t account) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return holds_[account].holding; });
  }
  bool Holding(int64_t account) {
    std::lock_guard lock(mu_);
    return holds_[account].holding;
  }
  void Release(int64_t account) {
    {
      std::lock_guard lock(mu_);
      holds_[account].released = true;
    }
    cv_.notify_all();
  }
  int Bookings(int64_t account) {
    std::lock_guard lock(mu_);
    return bookings_[account];
  }
  int Reversals(int64_t account) {
    std::lock_guard lock(mu_);
    return reversals_[account];
  }

 private:
  struct Held {
    bool reversal = false;
    bool holding = false, released = false;
  };

  void Serve(web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/settings/payment_systems") {
      w.Write(faults::SystemListJson({{"UzumBankUZ", osmptest::UzumCreate().settings}}));
      return;
    }
    if (r.Path() != "/api/tariffing/payments") {
      w.Write("{}");
      return;
    }
    const auto v = boost::json::parse(r.Body()).as_object();
    const int64_t account = v.at("account_id").to_number<int64_t>();
    const bool reversal = v.at("payment_incurrency").to_number<double>() < 0;
    std::unique_lock lock(mu_);
    if (auto it = holds_.find(account); it != holds_.end() && it->second.reversal == reversal && !it->second.released) {
      it->second.holding = true;
      cv_.notify_all();
      cv_.wait_for(lock, 60s, [&] { return holds_[account].released; });
      holds_[account].holding = false;
    }
    ++(reversal ? reversals_ : bookings_)[account];
    lock.unlock();
    w.Write("{}");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Held> holds_;
  std::map<int64_t, int> bookings_, reversals_;
  std::unique_ptr<web::Server> server_;
};

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

Answer Uzum(const faults::Portal& portal, const std::string& op, const std::string& body) {
  web::Headers h;
  h.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
  h.Set("Content-Type", "application/json");
  web::HttpClientOptions o;
  o.total_timeout = 100s;
  web::HttpClient client(o);
  auto res = client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/uzumbankuz/" + op, h, body,
                       {.fresh_connection = true});
  if (!res) return {};
  return {res->status, res->body};
}

std::string TxnOf(int64_t account) { return "step-" + std::to_string(account); }
std::string CreateBody(int64_t account) {
  return R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + TxnOf(account) + R"(","params":{"account":)" +
         std::to_string(account) + R"(},"amount":10000})";
}
std::string AskBody(int64_t account) {
  return R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + TxnOf(account) + R"("})";
}

bool Says(const Answer& a, const std::string& part) { return a.body.find(part) != std::string::npos; }

enum class Step { Confirm, Reverse, RepeatedCreate, Status };
constexpr Step kSteps[] = {Step::Confirm, Step::Reverse, Step::RepeatedCreate, Step::Status};

const char* Name(Step s) {
  switch (s) {
    case Step::Confirm: return "confirm";
    case Step::Reverse: return "reverse";
    case Step::RepeatedCreate: return "repeated create";
    case Step::Status: return "status";
  }
  return "";
}

Answer Send(const faults::Portal& portal, Step s, int64_t account) {
  switch (s) {
    case Step::Confirm: return Uzum(portal, "confirm", AskBody(account));
    case Step::Reverse: return Uzum(portal, "reverse", AskBody(account));
    case Step::RepeatedCreate: return Uzum(portal, "create", CreateBody(account));
    case Step::Status: break;
  }
  return Uzum(portal, "status", AskBody(account));
}

// The step's own answer for a payment the core holds: never FAILED but for the repeat's
// "already exists".
bool Right(Step s, const Answer& a) {
  switch (s) {
    case Step::Confirm: return a.status == 200 && Says(a, R"("status":"CONFIRMED")");
    case Step::Reverse: return a.status == 200 && Says(a, R"("status":"REVERSED")");
    case Step::RepeatedCreate: return a.status == 400 && Says(a, R"("errorCode":"10010")");
    case Step::Status: break;
  }
  return a.status == 200 && Says(a, R"("status":"CREATED")");
}

// The status once everything settled.
const char* Settled(Step s) {
  switch (s) {
    case Step::Confirm: return R"("status":"CONFIRMED")";
    case Step::Reverse: return R"("status":"REVERSED")";
    default: break;
  }
  return R"("status":"CREATED")";
}

enum class Condition {
  OthersCreateAtSlowCore,   // another transaction's create held at the core
  OthersReverseAtSlowCore,  // another transaction's reversal held at the core
  StallWithOthersConfirm,   // the payment's own create accepted, its state write held by a stopped
                            // database, while another payment's confirm waits on that database
  FailedReverseInStall,     // the same, and a reverse of the payment that failed on that database
};

const char* Name(Condition c) {
  switch (c) {
    case Condition::OthersCreateAtSlowCore: return "another transaction's create at a slow core";
    case Condition::OthersReverseAtSlowCore: return "another transaction's reverse at a slow core";
    case Condition::StallWithOthersConfirm: return "a database stall with another payment's confirm";
    case Condition::FailedReverseInStall: return "a failed reverse of the same payment during a stall";
  }
  return "";
}

struct Cell {
  Step step;
  Condition condition;
  int64_t account = 0;  // the payment's, and its transaction's
  int64_t other = 0;    // the other transaction's (slow-core cells)
  std::future<Answer> created, blocker, firstReverse, answer;
  bool blockerHeldAtAnswer = false;
  std::string trace() const { return std::string(Name(step)) + " x " + Name(condition); }
};

TEST(TransactionSteps, AStepOnOneTransactionNeverWaitsForAnother) {
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_transaction_steps");
  std::string people;
  for (int64_t id = 9300; id < 9350; ++id) {
    const std::string n = std::to_string(id);
    people += "INSERT INTO accounts (id, external_id) VALUES (" + n + ", ''); INSERT INTO users (id, login, "
              "basic_account, full_name) VALUES (" + n + ", 'payer" + n + "', " + n + ", 'Payer'); INSERT INTO "
              "users_accounts (uid, account_id) VALUES (" + n + ", " + n + ");";
  }
  ASSERT_TRUE(mariadb.Sql(people, db.name));
  StepCore core;
  faults::Portal portal(db, core.port());
  ASSERT_TRUE(portal.Start());

  std::vector<std::unique_ptr<Cell>> slow, stalled;
  int64_t next = 9300;
  for (Condition c : {Condition::OthersCreateAtSlowCore, Condition::OthersReverseAtSlowCore,
                      Condition::StallWithOthersConfirm, Condition::FailedReverseInStall}) {
    for (Step s : kSteps) {
      auto cell = std::make_unique<Cell>();
      cell->step = s;
      cell->condition = c;
      cell->account = next++;
      const bool slowCore = c == Condition::OthersCreateAtSlowCore || c == Condition::OthersReverseAtSlowCore;
      if (slowCore) cell->other = next++;
      (slowCore ? slow : stalled).push_back(std::move(cell));
    }
  }
  const int64_t confirmer = next++;  // the other payment confirmed during the stall

  // The slow-core cells, together: each payment is created, its other transaction held at the
  // core (a create, or a created payment's reversal), and then the payment's step is sent.
  for (auto& c : slow) {
    SCOPED_TRACE(c->trace());
    ASSERT_TRUE(Right(Step::Status, Uzum(portal, "create", CreateBody(c->account))));
    if (c->condition == Condition::OthersReverseAtSlowCore)
      ASSERT_TRUE(Right(Step::Status, Uzum(portal, "create", CreateBody(c->other))));
    core.Hold(c->other, c->condition == Condition::OthersReverseAtSlowCore);
  }
  for (auto& c : slow) {
    const std::string op = c->condition == Condition::OthersCreateAtSlowCore ? "create" : "reverse";
    const std::string body = op == "create" ? CreateBody(c->other) : AskBody(c->other);
    c->blocker = std::async(std::launch::async, [&portal, op, body] { return Uzum(portal, op, body); });
  }
  for (auto& c : slow) ASSERT_TRUE(core.WaitHeld(c->other)) << c->trace() << portal.Output();
  for (auto& c : slow) {
    c->answer = std::async(std::launch::async, [&portal, &core, cell = c.get()] {
      Answer a = Send(portal, cell->step, cell->account);
      cell->blockerHeldAtAnswer = core.Holding(cell->other);
      return a;
    });
  }
  for (auto& c : slow) {
    SCOPED_TRACE(c->trace());
    const Answer a = c->answer.get();
    EXPECT_TRUE(Right(c->step, a)) << a.status << " " << a.body;
    EXPECT_TRUE(c->blockerHeldAtAnswer) << "answered only once the other transaction's step ended";
  }
  for (auto& c : slow) core.Release(c->other);
  for (auto& c : slow) {
    SCOPED_TRACE(c->trace());
    const Answer a = c->blocker.get();
    EXPECT_TRUE(Right(c->condition == Condition::OthersCreateAtSlowCore ? Step::Status : Step::Reverse, a))
        << a.status << " " << a.body;
  }

  // The stall cells, together, on one stop of the database. The creates of the last condition are
  // accepted as it stops: their state writes give up 20 s later, the accepted state kept in the
  // process, and the reverse queued behind each then fails on the stopped database, with the
  // payment's step queued behind it (a second reverse comes once the first failed: queued, it
  // would take the order from an earlier failure than the others). Then the creates of the other
  // condition are accepted, and their steps and another payment's confirm sent while those
  // creates' writes wait; the database answers again a few seconds later, well within every
  // request's bounds.
  ASSERT_TRUE(Right(Step::Status, Uzum(portal, "create", CreateBody(confirmer))));
  for (auto& c : stalled) {
    core.Hold(c->account, false);
    c->created = std::async(std::launch::async, [&portal, a = c->account] { return Uzum(portal, "create", CreateBody(a)); });
  }
  for (auto& c : stalled) ASSERT_TRUE(core.WaitHeld(c->account)) << c->trace() << portal.Output();
  auto of = [&](Condition condition) {
    std::vector<Cell*> cells;
    for (auto& c : stalled)
      if (c->condition == condition) cells.push_back(c.get());
    return cells;
  };
  auto send = [&](Cell* cell) {
    cell->answer = std::async(std::launch::async, [&portal, cell] { return Send(portal, cell->step, cell->account); });
  };
  std::future<Answer> othersConfirm;
  {
    faults::Silence silence(mariadb);
    const auto stopped = Clock::now();
    for (Cell* c : of(Condition::FailedReverseInStall)) core.Release(c->account);
    for (Cell* c : of(Condition::FailedReverseInStall))
      c->firstReverse = std::async(std::launch::async, [&portal, a = c->account] { return Uzum(portal, "reverse", AskBody(a)); });
    // Once its create has answered (its write given up), the reverse queued behind it holds the
    // transaction.
    for (Cell* c : of(Condition::FailedReverseInStall)) {
      ASSERT_EQ(c->created.wait_until(stopped + 60s), std::future_status::ready) << c->trace();
      if (c->step != Step::Reverse) send(c);
    }
    for (Cell* c : of(Condition::FailedReverseInStall))
      ASSERT_EQ(c->firstReverse.wait_until(stopped + 120s), std::future_status::ready) << c->trace();
    for (Cell* c : of(Condition::FailedReverseInStall))
      if (c->step == Step::Reverse) send(c);
    const auto failed = Clock::now();
    for (Cell* c : of(Condition::StallWithOthersConfirm)) core.Release(c->account);
    std::this_thread::sleep_until(failed + 2s);
    for (Cell* c : of(Condition::StallWithOthersConfirm)) send(c);
    othersConfirm = std::async(std::launch::async, [&portal, confirmer] {
      return Uzum(portal, "confirm", AskBody(confirmer));
    });
    std::this_thread::sleep_until(failed + 4s);
  }
  for (auto& c : stalled) {
    SCOPED_TRACE(c->trace());
    const Answer created = c->created.get();
    EXPECT_TRUE(Right(Step::Status, created)) << created.status << " " << created.body;
    if (c->condition == Condition::FailedReverseInStall) {
      const Answer first = c->firstReverse.get();
      EXPECT_TRUE(Says(first, R"("errorCode":"99999")")) << "the reverse did not fail: " << first.body;
    }
    const Answer a = c->answer.get();
    EXPECT_TRUE(Right(c->step, a)) << a.status << " " << a.body;
  }
  const Answer confirmed = othersConfirm.get();
  EXPECT_TRUE(Right(Step::Confirm, confirmed)) << confirmed.status << " " << confirmed.body;

  // Once the database answers: each status as the bank was told, one booking each, a reversal
  // only where a reverse went through.
  for (const auto* cells : {&slow, &stalled}) {
    for (const auto& c : *cells) {
      SCOPED_TRACE(c->trace());
      const Answer status = Uzum(portal, "status", AskBody(c->account));
      EXPECT_TRUE(Says(status, Settled(c->step))) << status.body;
      EXPECT_EQ(core.Bookings(c->account), 1);
      EXPECT_EQ(core.Reversals(c->account), c->step == Step::Reverse ? 1 : 0);
      if (c->other) {
        EXPECT_EQ(core.Bookings(c->other), 1);
        EXPECT_EQ(core.Reversals(c->other), c->condition == Condition::OthersReverseAtSlowCore ? 1 : 0);
      }
    }
  }
  EXPECT_EQ(core.Bookings(confirmer), 1);
  EXPECT_EQ(core.Reversals(confirmer), 0);
  if (HasFailure()) ADD_FAILURE() << portal.Output();
}

}  // namespace
