// Load run of the payments-and-charges report of one customer (GET ".../auth/full_statistics?
// range=12": live tables and two archives): wrk over loopback with the report cache off (every
// request reads the database) and on (every request reads memory), next to the report query run
// straight from threads over the same pool (the database floor).
//   statistics_bench   (driven by bench/statistics/run.sh, which prepares the database)
// Environment: BENCH_DB_HOST, BENCH_DB_PORT, BENCH_DB_NAME, BENCH_DB_USER, BENCH_DB_PASS,
// BENCH_CONNS, BENCH_THREADS, BENCH_SECONDS, BENCH_LOG.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "api/http/http.h"
#include "api/http/statistics.h"
#include "bench/load.h"
#include "caches/reports/reports.h"
#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "web/router.h"
#include "web/server.h"

namespace {


void Print(const char* name, const benchload::Figures& f, const benchload::Figures& floor) {
  std::printf("%-10s %10.0f req/s   p50 %8.2f ms   p99 %8.2f ms   %.2f of the floor\n", name, f.rps, f.p50ms,
              f.p99ms, floor.rps > 0 ? f.rps / floor.rps : 0);
}

}  // namespace

int main() {
  if (!common::log::InitFile(benchload::Env("BENCH_LOG", "/tmp/statistics_bench.log"))) return 2;
  const auto [conns, threads, seconds] = benchload::Shape{};
  const mysqldb::DBConfig config = benchload::DatabaseConfig("stats_bench");
  auto pool = mysqldb::createConn(config);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().c_str());
    return 1;
  }
  auto db = std::make_shared<mysqldb::MySqlDB>(config, *pool);
  http::services.db = db;
  reports_cache::Init(db);  // off: use_report_cache is not set here

  auto user = std::make_shared<domain::User>();
  user->ID = 1;
  user->Accounts.emplace_back().ID = 1;

  // The session gate's work is measured elsewhere: here the customer is put in place directly.
  web::Router router;
  auto& auth = router.Group("/customer_api").Group("/auth");
  auth.Use([user](web::Handler next) {
    return [next, user](web::ResponseWriter& w, web::Request& r) {
      r.SetValue(http::kSessionKey, user);
      next(w, r);
    };
  });
  auth.Handle("/full_statistics", http::GetFullStatistics, {"GET"});
  web::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  opts.handler = router.AsHandler();
  web::Server server(std::move(opts));
  if (auto s = server.Start(); !s) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) +
                          "/customer_api/auth/full_statistics?range=12";

  const auto now = static_cast<int64_t>(std::time(nullptr));
  auto rows = db->GetFullUserStatistics(*user, {now - reports_cache::kCachedPeriod, now});
  std::printf("rows in the report: %zu; wrk -t%d -c%d -d%ds; floor with %d threads over the same pool\n",
              rows ? rows->size() : 0, threads, conns, seconds, conns);

  auto floor = benchload::RunFloor(conns, seconds, [&](std::mt19937_64&, int, uint64_t) {
    const auto t = static_cast<int64_t>(std::time(nullptr));
    (void)db->GetFullUserStatistics(*user, {t - reports_cache::kCachedPeriod, t});
  });
  auto off = benchload::RunWrk(url, "/dev/null", threads, conns, seconds);
  reports_cache::internal::InitialFill(static_cast<int64_t>(std::time(nullptr)));
  auto on = benchload::RunWrk(url, "/dev/null", threads, conns, seconds);

  Print("floor", floor, floor);
  Print("cache off", off, floor);
  Print("cache on", on, floor);
  server.Close();
  return 0;
}
