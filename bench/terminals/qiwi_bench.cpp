// Load run of the QIWI terminal route: wrk drives check (random accounts) and pay (unique
// transaction ids) over loopback against the portal's server, a stand-in core answers every
// booking 200 at once; then a small driver runs the statements of one check and of one pay
// straight over the same pool with the same concurrency (the database floor).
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

#include "common/log.h"
#include "core/internal.h"
#include "core/list_queue.h"
#include "terminals/lookup_db.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "web/router.h"
#include "web/server.h"

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Figures {
  double rps = 0;
  double p50ms = 0;
  double p99ms = 0;
};

// wrk's "--latency" figures: "50%  1.23ms".
double Millis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Figures RunWrk(const std::string& url, const std::string& script, int threads, int conns, int seconds) {
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(seconds) + "s -s " + script + " '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) f.p50ms = Millis(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) f.p99ms = Millis(m[1], m[2]);
  if (out.find("Non-2xx") != std::string::npos || f.rps == 0) std::fprintf(stderr, "%s\n", out.c_str());
  return f;
}

// `threads` workers repeat `op` for `seconds`; each call's time is kept.
template <class Op>
Figures RunFloor(int threads, int seconds, Op op) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::thread> ts;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(t * 7919 + 1);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = std::chrono::steady_clock::now();
        op(rng, t, n++);
        lat[t].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  f.rps = all.size() / elapsed;
  f.p50ms = all[all.size() / 2];
  f.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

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
  const int conns = std::stoi(Env("BENCH_CONNS", "64"));
  const int threads = std::stoi(Env("BENCH_THREADS", "4"));
  const int seconds = std::stoi(Env("BENCH_SECONDS", "10"));

  mysqldb::DBConfig config;
  config.Host = Env("BENCH_DB_HOST", "127.0.0.1");
  config.Port = Env("BENCH_DB_PORT", "3306");
  config.Name = Env("BENCH_DB_NAME", "osmp_bench");
  config.Username = Env("BENCH_DB_USER", "portal");
  config.Password = Env("BENCH_DB_PASS", "portal");
  auto pool = mysqldb::createConn(config);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().c_str());
    return 1;
  }
  auto db = std::make_shared<osmptest::LookupDB>(config, *pool);
  osmp::services.db = db;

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
    (void)db->UpdatePaymentOrders(o);
  });
  Print("pay", payRoute, payFloor);
  std::printf("(pay requests of one protocol are serialised by its lock, including the core call; "
              "the floor runs them in parallel)\n");

  server.Close();
  coreServer.Close();
  return 0;
}
