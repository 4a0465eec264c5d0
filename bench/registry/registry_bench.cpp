// The index of numbered logins behind the captive registrations, over the tables run.sh fills:
// the time of a load (the one at start, and each rebuild), the bytes it holds and the process's
// resident memory before and after, and the time of a lookup as a registration makes it (the
// read of rows added since, then the digits), for a link's, a customer's login, a customer's
// mobile and a free number.
//   registry_bench   (driven by bench/registry/run.sh, which prepares the database)
// Environment: BENCH_DB_HOST, BENCH_DB_PORT, BENCH_DB_NAME, BENCH_DB_USER, BENCH_DB_PASS,
// BENCH_LINKS, BENCH_CUSTOMERS, BENCH_LOG.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/load.h"
#include "caches/captive/number_logins.h"
#include "common/log.h"
#include "db/mysqldb/mysqldb.h"

namespace {

using Clock = std::chrono::steady_clock;

long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Microseconds a lookup of `phone(i)` takes, over `n` lookups.
template <typename Phone>
double LookupMicros(int n, Phone phone) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!captive::FindNumberHolders(phone(i))) return -1;
  return Millis(Clock::now() - start) * 1000 / n;
}

std::string Digits(int i) {
  std::string s = std::to_string(i);
  return std::string(7 - std::min<size_t>(7, s.size()), '0') + s;
}

}  // namespace

int main() {
  if (!common::log::InitFile(benchload::Env("BENCH_LOG", "/tmp/registry_bench.log"))) return 2;
  const int links = std::stoi(benchload::Env("BENCH_LINKS", "1000000"));
  const int customers = std::stoi(benchload::Env("BENCH_CUSTOMERS", std::to_string(links / 10).c_str()));
  const mysqldb::DBConfig config = benchload::DatabaseConfig("registry_bench");
  auto pool = mysqldb::createConn(config);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().c_str());
    return 1;
  }
  auto db = std::make_shared<mysqldb::MySqlDB>(config, *pool);

  const long before = ResidentKiB();
  auto start = Clock::now();
  captive::StartNumberLogins(db);
  const double load = Millis(Clock::now() - start);
  const long after = ResidentKiB();
  start = Clock::now();
  const bool rebuilt = captive::internal::RebuildNumberLogins();
  const double rebuild = Millis(Clock::now() - start);

  std::printf("%d links, %d customers with mobile numbers: load %.0f ms, rebuild %.0f ms%s\n", links, customers,
              load, rebuild, rebuilt ? "" : " (failed)");
  // Each customer holds two numbers: its login and its mobile.
  std::printf("index %.1f MiB (%.1f bytes a number); resident %.1f -> %.1f MiB\n",
              captive::internal::NumberLoginsBytes() / 1048576.0,
              double(captive::internal::NumberLoginsBytes()) / (links + 2.0 * customers), before / 1024.0,
              after / 1024.0);
  constexpr int kLookups = 20'000;
  std::printf("lookup, with its read of rows added since: link %.1f us, customer %.1f us, mobile %.1f us, "
              "free %.1f us\n",
              LookupMicros(kLookups, [&](int i) { return "7 901 " + Digits(1 + i * 7919 % links); }),
              LookupMicros(kLookups, [&](int i) { return "+8 902 " + Digits(1 + i * 7919 % customers); }),
              LookupMicros(kLookups, [&](int i) { return "7904" + Digits(1 + i * 7919 % customers); }),
              LookupMicros(kLookups, [&](int i) { return "7903" + Digits(i); }));
  return 0;
}
