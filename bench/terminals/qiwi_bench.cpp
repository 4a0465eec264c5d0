// Load run of the QIWI terminal route: wrk drives check (random accounts) and pay (unique
// transaction ids) over loopback against the portal's server, a stand-in core answers every
// booking 200 at once; then a small driver runs the statements of one check and of one pay
// straight over the same pool with the same concurrency (the database floor). A last run pays
// against a core that answers each booking after 50 ms.
//   qiwi_bench   (driven by bench/terminals/run.sh, which prepares the database)
// Environment: BENCH_DB_HOST, BENCH_DB_PORT, BENCH_DB_NAME, BENCH_DB_USER, BENCH_DB_PASS,
// BENCH_CUSTOMERS (accounts 1..N exist), BENCH_CONNS, BENCH_THREADS, BENCH_SECONDS, BENCH_LOG;
// BENCH_WORKERS and BENCH_IO_THREADS override the server's defaults.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "common/log.h"
#include "core/internal.h"
#include "core/list_queue.h"
#include "terminals/lookup_db.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using benchload::Figures;
using benchload::RunFloor;
using benchload::RunWrk;
using benchload::Env;


void Print(const char* name, const Figures& route, const Figures& floor) {
  std::printf("%-6s route  %10.0f req/s   p50 %7.2f ms   p99 %7.2f ms\n", name, route.rps, route.p50ms, route.p99ms);
  std::printf("%-6s floor  %10.0f ops/s   p50 %7.2f ms   p99 %7.2f ms\n", name, floor.rps, floor.p50ms, floor.p99ms);
  std::printf("%-6s ratio  %.2f of the database floor\n", name, floor.rps > 0 ? route.rps / floor.rps : 0);
}

}  // namespace

int main() {
  const std::string logFile = Env("BENCH_LOG", "/tmp/osmp_bench.log");
  if (!common::log::InitFile(logFile)) return 2;
  const int customers = std::stoi(Env("BENCH_CUSTOMERS", "5000"));
  const auto [conns, threads, seconds] = benchload::Shape{};
  const mysqldb::DBConfig config = benchload::DatabaseConfig("osmp_bench");
  auto pool = mysqldb::createConn(config);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().c_str());
    return 1;
  }
  auto db = std::make_shared<osmptest::LookupDB>(config, *pool);
  osmp::Init(db);

  // The core: every booking accepted at once.
  web::ServerOptions coreOpts;
  coreOpts.host = "127.0.0.1";
  coreOpts.port = "0";
  coreOpts.handler = [](web::ResponseWriter& w, web::Request&) { w.WriteHeader(200); };
  web::Server coreServer(std::move(coreOpts));
  if (auto s = coreServer.Start(); !s) return 1;
  core::internal::SetCoreRestApi("http://127.0.0.1:" + std::to_string(coreServer.Port()) + "/api");

  core::PaymentSystem qiwi;
  qiwi.ID = 7;
  qiwi.Name = "QIWI";
  qiwi.Data = {{1, 7, "yes", "Enabled", ""},
               {2, 7, "Account ID", "Authorization type", ""},
               {3, 7, "643", "Internal currency ID", ""},
               {4, 7, "12", "Payment method ID", ""},
               {5, 7, "1", "Turn on inet after payment(1,0)", ""},
               {6, 7, "3", "Payment fees(Percent)", ""}};
  core::internal::SetPaymentSystems(std::make_shared<const core::PaymentSystemList>(core::PaymentSystemList{qiwi}));

  web::Router router;
  router.Group("/customer_api").Group("/callbacks").Group("/osmp").Handle("/qiwi", osmp::QiwiPush, {"GET"});
  web::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  opts.handler = router.AsHandler();
  if (const char* v = std::getenv("BENCH_WORKERS")) opts.workers = std::stoul(v);
  if (const char* v = std::getenv("BENCH_IO_THREADS")) opts.io_threads = std::stoul(v);
  web::Server server(std::move(opts));
  if (auto s = server.Start(); !s) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());

  const std::string checkLua = "/tmp/osmp_bench_check.lua", payLua = "/tmp/osmp_bench_pay.lua";
  std::ofstream(checkLua) << "math.randomseed(os.time())\n"
                             "request = function()\n"
                             "  return wrk.format('GET', '/customer_api/callbacks/osmp/qiwi?command=check&txn_id=1&sum=10&account=' .. math.random(1, "
                          << customers << "))\nend\n";
  std::ofstream(payLua) << "local n = 0\nlocal id = 0\nlocal threads = 0\n"
                           "function setup(thread) threads = threads + 1; thread:set('id', threads) end\n"
                           "function init(args) id = wrk.thread:get('id') end\n"
                           "request = function()\n"
                           "  n = n + 1\n"
                           "  return wrk.format('GET', '/customer_api/callbacks/osmp/qiwi?command=pay&sum=100&txn_id=b' .. os.time() .. '-' .. id .. '-' .. n .. '&account=' .. math.random(1, "
                        << customers << "))\nend\n";

  std::printf("customers %d, wrk -t%d -c%d -d%ds, floor with %d threads over the same pool\n", customers, threads,
              conns, seconds, conns);
  // The server and the answer frame alone: an unknown command touches no database.
  Figures frame = RunWrk(url + "/customer_api/callbacks/osmp/qiwi?command=none", "/dev/null", threads, conns, seconds);
  std::printf("frame  route  %10.0f req/s   p50 %7.2f ms   p99 %7.2f ms   (no database: the server's ceiling)\n",
              frame.rps, frame.p50ms, frame.p99ms);
  Figures checkRoute = RunWrk(url, checkLua, threads, conns, seconds);
  Figures checkFloor = RunFloor(conns, seconds, [&](std::mt19937_64& rng, int, uint64_t) {
    db->FindUserViaAccountID(int64_t(rng() % customers) + 1);
  });
  Print("check", checkRoute, checkFloor);

  Figures payRoute = RunWrk(url, payLua, threads, conns, seconds);
  const auto stamp = std::to_string(std::time(nullptr));
  Figures payFloor = RunFloor(conns, seconds, [&](std::mt19937_64& rng, int t, uint64_t n) {
    const int64_t account = int64_t(rng() % customers) + 1;
    const std::string txn = "f" + stamp + "-" + std::to_string(t) + "-" + std::to_string(n);
    db->FindUserViaAccountID(account);
    (void)db->SelectPaymentOrderTransactionID(txn, "qiwi_push");
    domain::PaymentOrder o;
    o.PaymentSystemName = "qiwi_push";
    o.PersonalAccountID = account;
    o.Amount = 97;
    o.IsoCurrencyCode = 643;
    o.TransactionID = txn;
    o.State = domain::ORDER_STATE_WAIT;
    o.ID = db->InsertPaymentOrders(o);
    (void)db->UpdatePaymentOrders(o);  // the booking step writes the new row again at once
    o.State = domain::ORDER_STATE_OK;
    (void)db->UpdatePaymentOrderFrom(o, {domain::ORDER_STATE_WAIT, ""});
  });
  Print("pay", payRoute, payFloor);

  // A core that takes 50 ms over every booking: distinct transactions must not queue behind
  // each other, so the ceiling is the connections over the core's time.
  constexpr auto kCoreDelay = std::chrono::milliseconds(50);
  web::ServerOptions slowOpts;
  slowOpts.host = "127.0.0.1";
  slowOpts.port = "0";
  slowOpts.workers = 2 * static_cast<size_t>(conns);
  slowOpts.handler = [kCoreDelay](web::ResponseWriter& w, web::Request&) {
    std::this_thread::sleep_for(kCoreDelay);
    w.WriteHeader(200);
  };
  web::Server slowCore(std::move(slowOpts));
  if (auto s = slowCore.Start(); !s) return 1;
  core::internal::SetCoreRestApi("http://127.0.0.1:" + std::to_string(slowCore.Port()) + "/api");
  Figures slowPay = RunWrk(url, payLua, threads, conns, seconds);
  const double ceiling = conns * 1000.0 / kCoreDelay.count();
  std::printf("pay, core answering after %lld ms  %10.0f req/s   p50 %7.2f ms   p99 %7.2f ms   (%.2f of %.0f, "
              "%d connections over the core's time)\n",
              static_cast<long long>(kCoreDelay.count()), slowPay.rps, slowPay.p50ms, slowPay.p99ms,
              slowPay.rps / ceiling, ceiling, conns);
  slowCore.Close();

  server.Close();
  coreServer.Close();
  return 0;
}
