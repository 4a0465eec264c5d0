#pragma once
#include <signal.h>

#include <array>
#include <chrono>
#include <stop_token>
#include <string>

#include "common/drain.h"
#include "common/waitgroup.h"

namespace customerportal {

// Build texts printed by -v and the start-up line; Run overwrites them first thing.
extern std::string BuildVersion;
extern std::string BuildHash;
extern std::string BuildDate;

// How long the stop waits for the drained tasks.
inline constexpr std::chrono::seconds kShutdownTimeout = common::kDrainBound;

// The signals the process takes itself: SIGHUP (log rotation, which must never end the process)
// and the three stop signals. Blocked in every thread and taken by the signal thread alone.
inline constexpr std::array<int, 4> kHandledSignals{SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The life of the process: command line, configuration, logging, start-up of every
// subsystem, then the wait for a stop signal and the drain. Returns after the drain; start-up
// failures end the process inside.
void Run(const std::string& buildVersion, const std::string& buildHash, const std::string& buildDate,
         int argc, char** argv);

// Asks every task to stop through `ctx` and waits up to `timeout` for `wg` to drain; logs
// which of the two came first.
void stopServices(std::stop_source& ctx, common::WaitGroup& wg, std::chrono::milliseconds timeout);

}  // namespace customerportal
