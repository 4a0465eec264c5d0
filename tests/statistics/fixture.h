/*
 * Test fixture for the statistics endpoints and the report cache, built on ReportTest and its test
 * database. SetUp records the wall-clock time in now_, points http::services.db at the test
 * database, runs reports_cache::Init with use_report_cache unset so the cache stays off, and adds
 * payment method 1 named Cash. Tests that want cached rows call InitialFill or Refresh themselves,
 * or set the variable and call Init again. TearDown calls reports_cache::internal::Stop after
 * every test. Call runs one handler on a GET request that carries the user under
 * http::kSessionKey, and Eventually polls a condition for up to 30 seconds.
 */
#pragma once
// The statistics endpoints and the report cache over the test database.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "api/http/http.h"
#include "api/http/statistics.h"
#include "caches/reports/reports.h"
#include "support/reports.h"

namespace stattest {

class StatTest : public testsupport::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // If the base SetUp failed fatally, the rest of the setup is skipped.
    if (HasFatalFailure()) return;
    now_ = static_cast<int64_t>(std::time(nullptr));
    http::services.db = tdb_->DB();
    // The variable is unset only while Init runs, so each test starts with the cache off.
    testsupport::ScopedEnv off("use_report_cache", std::nullopt);
    reports_cache::Init(tdb_->DB());
    tdb().Exec("INSERT INTO payment_methods (id, name) VALUES (1, 'Cash')");
  }
  // Stop runs after every test, whether or not the cache was started.
  void TearDown() override { reports_cache::internal::Stop(); }

  using Handler = void (*)(web::ResponseWriter&, web::Request&);
  web::ResponseWriter Call(Handler h, const std::string& query, std::shared_ptr<const domain::User> user) {
    // The path ends in a placeholder. The handlers read the query string and the user stored under
    // kSessionKey.
    web::Request r("GET", "/customer_api/auth/x" + (query.empty() ? "" : "?" + query), {}, "", "127.0.0.1:40000");
    r.SetValue(http::kSessionKey, user);
    web::ResponseWriter w;
    h(w, r);
    return w;
  }

  // Waits (generously) until `done` holds.
  static bool Eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  int64_t now_ = 0;
};

}  // namespace stattest
