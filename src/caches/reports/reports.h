#pragma once
// The report cache: a year of payments and charges, blocks and sessions of every account, kept
// in memory so that the statistics endpoints need not query the billing and archive databases
// on every request. Off unless `use_report_cache` is exactly "true"; then filled once at start
// and refreshed every `report_cache_updater_timeout` minutes. While it is off, filling or being
// pruned, isDone is false and the endpoints read the database.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "db/idb.h"
#include "domain/statistics.h"
#include "domain/user.h"

namespace reports_cache {

// The cached year: 12 report months of 2,629,800 seconds.
inline constexpr int64_t kCachedPeriod = 31557600;
inline constexpr int64_t kDefaultUpdaterMinutes = 60;
// The range text that selects every cached row, whatever the range says.
inline constexpr std::string_view kWholeYear = "12";

struct Services {
  std::shared_ptr<db::IDB> db;
};
extern Services services;

// Ready flag: the endpoints may answer from the cache.
extern std::atomic<bool> isDone;

// Keeps the database handle, empties the cache and, when enabled, starts the task that fills
// it and then refreshes it until `stop` (or the next Init) ends it.
void Init(std::shared_ptr<db::IDB> db, std::stop_token stop = {});

// Rows of the customer's accounts, in account order, sorted newest first (stable). A range text
// other than "12" keeps the rows dated strictly inside the range.
std::vector<domain::Statistics> FetchStatsViaUser(const domain::User& user);
std::vector<domain::Statistics> FetchFullStatsViaUser(const domain::User& user, const std::string& rangeText,
                                                      const domain::RangeDate& range);
std::vector<domain::BlockStatistics> FetchBlockViaUser(const domain::User& user, const std::string& rangeText,
                                                       const domain::RangeDate& range);
// By last update, newest first.
std::vector<domain::SessionStatistics> FetchSessionsViaUser(const domain::User& user, const std::string& rangeText,
                                                            const domain::RangeDate& range);

namespace internal {
// The refresh period in minutes from `report_cache_updater_timeout`.
int64_t UpdaterMinutes();
// The first fill as if the clock read `now`: the year before it.
void InitialFill(int64_t now);
// One refresh as if the clock read `now`: drops what is older than a year, then reads each
// report from where its last successful read ended.
void Refresh(int64_t now);
// Whether the fill task runs; Stop ends it and waits for it.
bool Running();
void Stop();
}  // namespace internal

}  // namespace reports_cache
