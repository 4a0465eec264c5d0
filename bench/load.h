/*
 * Provides helpers for the benchmark programs: environment lookups with fallbacks, the run's shape
 * and database settings, and two ways to measure a run. RunWrk starts wrk as a child process,
 * collects everything it prints and parses three numbers from that text. RunFloor times each call
 * of a callback on its own threads for a fixed time. Both return Figures, so the caller can divide
 * one run's rate by the other's.
 */
#pragma once
// What the load benchmarks share: a wrk run over loopback and a "floor" run of the same work
// straight from threads, both as requests/s with p50 and p99 latency.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/mysqldb/mysqldb.h"

namespace benchload {

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the fallback is used.
  return v && *v ? v : fallback;
}

// The run's shape from BENCH_CONNS, BENCH_THREADS and BENCH_SECONDS.
struct Shape {
  // These fields are read when a Shape is constructed; std::stoi throws on a value that is not a
  // number.
  int conns = std::stoi(Env("BENCH_CONNS", "64"));
  int threads = std::stoi(Env("BENCH_THREADS", "4"));
  int seconds = std::stoi(Env("BENCH_SECONDS", "10"));
};

// The benchmark database from BENCH_DB_HOST, _PORT, _NAME, _USER and _PASS.
inline mysqldb::DBConfig DatabaseConfig(const char* defaultName) {
  mysqldb::DBConfig config;
  config.Host = Env("BENCH_DB_HOST", "127.0.0.1");
  config.Port = Env("BENCH_DB_PORT", "3306");
  config.Name = Env("BENCH_DB_NAME", defaultName);
  config.Username = Env("BENCH_DB_USER", "portal");
  config.Password = Env("BENCH_DB_PASS", "portal");
  return config;
}

// Any figure stays 0 when its line is missing from wrk's output or RunFloor records no calls.
struct Figures {
  double rps = 0;
  double p50ms = 0;
  double p99ms = 0;
};

// wrk's "--latency" figures: "50%  1.23ms".
inline double Millis(const std::string& value, const std::string& unit) {
  // "850us" gives 0.85 and "1.2s" gives 1200; "ms" and any other unit come back unchanged.
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

inline Figures RunWrk(const std::string& url, const std::string& script, int threads, int conns, int seconds) {
  // 2>&1 sends wrk's error text into the parsed output too, so it is printed when a run fails.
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
      // Each thread gets its own fixed seed: thread 0 uses 1 and thread 1 uses 7920.
      std::mt19937_64 rng(t * 7919 + 1);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = std::chrono::steady_clock::now();
        op(rng, t, n++);
        // Each thread writes only its own vector, and the vectors are read only after join, so no
        // lock is needed.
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
  // Elapsed time includes stopping and joining the threads, so the rate is slightly low.
  f.rps = all.size() / elapsed;
  f.p50ms = all[all.size() / 2];
  // With 1000 samples this is index 990; with 50 samples it is 49.
  f.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace benchload
