// The customer API as the portal serves it, for load runs: the real routing table, request
// log and session gate (which reads the session's customer from the database on every
// request), with a small stand-in behind one gated route. Prints its port and a live session
// id of customer 1, then serves until stdin closes.
//   api_bench_server LOG_FILE
// The database from BENCH_DB_HOST, _PORT, _NAME (default api_bench), _USER and _PASS; it must
// hold the row of customer 1 (bench/run.sh starts one). BENCH_WORKERS and BENCH_IO_THREADS
// override the server's defaults (as api::Init uses them).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "load.h"

#include "api/api.h"
#include "api/http/http.h"
#include "common/log.h"
#include "db/mysqldb/mysqldb.h"
#include "payments/payment_service.h"
#include "sms/smsmock/smsmock.h"
#include "web/router.h"
#include "web/server.h"

int main(int argc, char** argv) {
  if (argc < 2 || !common::log::InitFile(argv[1])) {
    std::fprintf(stderr, "usage: %s LOG_FILE\n", argv[0]);
    return 2;
  }
  const mysqldb::DBConfig config = benchload::DatabaseConfig("api_bench");
  auto pool = mysqldb::createConn(config);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().c_str());
    return 1;
  }
  auto db = std::make_shared<mysqldb::MySqlDB>(config, *pool);
  http::Init(smsmock::New(), db, std::make_shared<payments::PaymentService>(db));

  auto table = api::routingTable();
  for (auto& route : table) {
    if (route.group == api::RouteGroup::protectedRoute && route.path == "/profile" && route.methods == std::vector<std::string>{"GET"}) {
      route.handler = [](web::ResponseWriter& w, web::Request& r) {
        w.Header().Set("Content-Type", "application/json");
        w.Write("{\"login\":\"" + http::SessionUser(r)->Login + "\"}\n");
      };
    }
  }
  web::Router router;
  api::mountRoutes(router, table);

  web::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  opts.handler = router.AsHandler();
  opts.on_state = http::updateConnection;
  if (const char* v = std::getenv("BENCH_WORKERS")) opts.workers = std::stoul(v);
  if (const char* v = std::getenv("BENCH_IO_THREADS")) opts.io_threads = std::stoul(v);
  web::Server server(std::move(opts));
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }

  auto user = std::make_shared<domain::User>();
  user->ID = 1;
  user->Login = "bench";
  web::ResponseWriter w;
  std::string sid = http::createSession(w, user);

  std::cout << "PORT " << server.Port() << "\nSID " << sid << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Close();
  return 0;
}
