#pragma once
// A billing core stood in for on loopback, and the log lines a call wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "core/core.h"
#include "core/internal.h"
#include "support/standin.h"

namespace coretest {

struct LogLine {
  std::string level;
  std::string msg;
};

// Sends the process log to a file of its own while alive.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/core_tests_log_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    common::log::InitFile(path_);
  }
  ~LogCapture() {
    common::log::InitConsole();
    std::remove(path_.c_str());
  }

  std::vector<LogLine> Lines() const { return Read(path_); }

  static std::vector<LogLine> Read(const std::string& path) {
    std::vector<LogLine> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto v = common::json::Parse(line);
      if (!v || !v->is_object()) continue;
      LogLine l;
      common::json::ObjectReader(v->get_object(), false).Field("level", l.level).Field("msg", l.msg);
      out.push_back(std::move(l));
    }
    return out;
  }

  // How many lines of `level` have exactly `msg`.
  int Count(const std::string& level, const std::string& msg) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.level == level && l.msg == msg;
    return n;
  }
  int CountLevel(const std::string& level) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.level == level;
    return n;
  }
  bool Contains(std::string_view text) const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(text) != std::string::npos;
  }

 private:
  std::string path_;
};

inline constexpr const char* kToken = "s3cr3t-t0ken";

// Stands in for the orders' table where a test's bookings have their calls named: each call is
// given the first date it asks for, or refused when told to. That no two calls share a name is
// the table's unique keys' to keep, tested against the real database.
class Names : public core::CallNames {
 public:
  // `later`: how many seconds after the first it may carry each call is dated (an equal call
  // named in that second already).
  explicit Names(int64_t later = 0) : later_(later) {}
  std::expected<int64_t, core::NameRefusal> NameCall(const core::CallName& call) override {
    std::lock_guard lock(mu_);
    if (refuse_) return std::unexpected(core::NameRefusal{refuseText_, moved_});
    named_.push_back(call);
    return call.earliest + later_;
  }
  // Refuses every call from now on; `moved`: as its order no longer stands as its step left it.
  void Refuse(bool moved = false) {
    std::lock_guard lock(mu_);
    refuse_ = true;
    moved_ = moved;
    refuseText_ = moved ? "payment order 9 no longer stands as its step left it" : "the database refused it";
  }
  std::vector<core::CallName> Named() {
    std::lock_guard lock(mu_);
    return named_;
  }

 private:
  const int64_t later_;
  std::mutex mu_;
  bool refuse_ = false, moved_ = false;
  std::string refuseText_;
  std::vector<core::CallName> named_;
};

// The standing a test's order is left in for its call: a terminal take.
inline const core::OrderStanding kTakenOrder{2, ""};

// Every booking and reversal is for a stored order that names it.
inline Names& TestNames() {
  static Names* names = new Names;
  return *names;
}
inline core::BookingOutcome BookOrder(const core::CorePayment& p, int64_t orderID = 1,
                                      core::MoneyKind kind = core::MoneyKind::Booking) {
  const core::OrderBooking order(TestNames(), orderID, "QIWI", "t-" + std::to_string(orderID), kTakenOrder, kind);
  return core::BookPayment(p, order);
}
inline bool SendOrder(const core::CorePayment& p, int64_t orderID = 1,
                      core::MoneyKind kind = core::MoneyKind::Booking) {
  const core::OrderBooking order(TestNames(), orderID, "QIWI", "t-" + std::to_string(orderID), kTakenOrder, kind);
  return core::SendPayment(p, order);
}

// The core client pointed at a stand-in, with a token and short time-outs.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::internal::SetCoreRestApi(core_.url() + "/api");
    core::internal::SetCoreToken(kToken);
  }
  void TearDown() override {
    core::internal::SetCoreToken("");
    core::internal::SetClientOptions({});
  }

  // The base address of a core that nobody listens for.
  static void PointAtNothing() { core::internal::SetCoreRestApi("http://127.0.0.1:1/api"); }

  support::StandIn core_;
  LogCapture log_;
};

}  // namespace coretest
