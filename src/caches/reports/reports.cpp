#include "caches/reports/reports.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/common.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/numbers.h"

namespace reports_cache {

Services services;
std::atomic<bool> isDone{false};

namespace {

struct ReportsStats {
  std::vector<domain::Statistics> FullStat;
  std::vector<domain::BlockStatistics> BlockStat;
  std::vector<domain::SessionStatistics> SessionStat;
  std::unordered_map<int64_t, size_t> sessionAt;  // session id -> its place in SessionStat
};

enum Report { kFull, kBlock, kSessions, kReports };

struct ReportsCache {
  // Every entry, every list and the watermarks: fills and drops hold it alone, readers share it.
  std::shared_mutex mu;
  std::unordered_map<int64_t, ReportsStats> cache;
  // Per report, the end of the last period read successfully: the next read starts there, so
  // a failed read is repeated by the next refresh.
  int64_t filledTo[kReports] = {0, 0, 0};
};

ReportsCache reportsCacheAll;

struct Task {
  std::mutex mu;
  std::optional<std::jthread> thread;
  std::optional<std::stop_callback<std::function<void()>>> link;
};
Task task;

ReportsStats& makeEmptyCache(int64_t account) { return reportsCacheAll.cache[account]; }

// Rows dated from `from` up to but not including `to`: the report queries take the bounds
// strictly, so consecutive fills neither miss nor repeat a row dated at their common instant.
domain::RangeDate HalfOpen(int64_t from, int64_t to) { return {from - 1, to}; }

void AppendSession(ReportsStats& e, domain::SessionStatistics s) {
  // A session updated since it was cached replaces its earlier state.
  if (auto it = e.sessionAt.find(s.ID); it != e.sessionAt.end()) {
    e.SessionStat[it->second] = std::move(s);
    return;
  }
  e.sessionAt[s.ID] = e.SessionStat.size();
  e.SessionStat.push_back(std::move(s));
}

// Reads each report from its watermark to `to`; the caller holds mu.
void fillCache(int64_t to) {
  isDone = false;
  auto& c = reportsCacheAll;
  auto period = [&](Report r) { return HalfOpen(std::max(c.filledTo[r], to - kCachedPeriod + 1), to); };

  if (auto rows = services.db->GetFullUserStatisticsAll(period(kFull)); !rows) {
    common::log::Error("Fail while getted full user stat, err:", rows.error().message);
  } else {
    for (auto& row : *rows) makeEmptyCache(row.AccountID).FullStat.push_back(std::move(row));
    c.filledTo[kFull] = to;
  }
  if (auto rows = services.db->GetUserBlockStatisticsAll(period(kBlock)); !rows) {
    common::log::Error("Fail while getted block user stat, err:", rows.error().message);
  } else {
    for (auto& row : *rows) makeEmptyCache(row.AccountID).BlockStat.push_back(row);
    c.filledTo[kBlock] = to;
  }
  if (auto rows = services.db->GetUserSessionsAll(period(kSessions)); !rows) {
    common::log::Error("Fail while getted  user sessions stat, err:", rows.error().message);
  } else {
    for (auto& row : *rows) AppendSession(makeEmptyCache(row.AccountID), std::move(row));
    c.filledTo[kSessions] = to;
  }
  isDone = true;
}

template <class T, class F>
void KeepNewer(std::vector<T>& rows, int64_t oldest, F date) {
  std::erase_if(rows, [&](const T& r) { return static_cast<int64_t>(date(r)) <= oldest; });
}

void removeOldCacheRecords(int64_t now) {
  common::log::Info("Start of report cache garbage collector");
  std::lock_guard lock(reportsCacheAll.mu);
  isDone = false;
  const int64_t oldest = now - kCachedPeriod;
  for (auto& [account, e] : reportsCacheAll.cache) {
    KeepNewer(e.FullStat, oldest, [](const domain::Statistics& s) { return s.Date; });
    KeepNewer(e.BlockStat, oldest, [](const domain::BlockStatistics& s) { return s.StartDate; });
    KeepNewer(e.SessionStat, oldest, [](const domain::SessionStatistics& s) { return s.LastUpdateDate; });
    e.sessionAt.clear();
    for (size_t i = 0; i < e.SessionStat.size(); ++i) e.sessionAt[e.SessionStat[i].ID] = i;
  }
  common::log::Info("Done of report cache garbage collector");
  isDone = true;
}

void updaterCache(std::stop_token stop) {
  const auto period = std::chrono::minutes(internal::UpdaterMinutes());
  std::mutex sleepMu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(sleepMu);
      if (wake.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested()) return;
    }
    internal::Refresh(static_cast<int64_t>(std::time(nullptr)));
    common::log::Info("Update report cache is done");
  }
}

void initCache(std::stop_token stop) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  common::log::Info("Was started cache filling, while it in progress requests will be send in DB directly");
  internal::InitialFill(now);
  common::log::Info("Report cache filling is done");
  updaterCache(stop);
}

// Copies the wanted rows of the customer's accounts (chosen by `date`), sorted stably, newest
// first by `order`; at most the newest kReportRows of them, so that an answer's memory does not
// grow with the customer's history (only a pointer per wanted row is held while sorting).
template <class T, class List, class Date, class Order>
std::vector<T> Fetch(const domain::User& user, List list, Date date, Order order, const std::string* rangeText,
                     const domain::RangeDate* range) {
  std::vector<T> out;
  std::shared_lock lock(reportsCacheAll.mu);
  std::vector<const T*> wanted;
  for (const auto& account : user.Accounts) {
    auto it = reportsCacheAll.cache.find(account.ID);
    if (it == reportsCacheAll.cache.end()) continue;
    for (const T& row : it->second.*list) {
      auto d = static_cast<int64_t>(date(row));
      if (rangeText && *rangeText != kWholeYear && !(d > range->StartDate && d < range->EndDate)) continue;
      wanted.push_back(&row);
    }
  }
  std::stable_sort(wanted.begin(), wanted.end(), [&](const T* a, const T* b) {
    return static_cast<int64_t>(order(*a)) > static_cast<int64_t>(order(*b));
  });
  if (wanted.size() > domain::kReportRows) wanted.resize(domain::kReportRows);
  out.reserve(wanted.size());
  for (const T* row : wanted) out.push_back(*row);
  return out;
}

auto StatDate = [](const domain::Statistics& s) { return s.Date; };
auto BlockDate = [](const domain::BlockStatistics& s) { return s.StartDate; };
auto SessionDate = [](const domain::SessionStatistics& s) { return s.LastUpdateDate; };
// Cached sessions carry no receive date (the all-accounts read leaves it 0), so this order keeps
// them in the customer's account order and, within an account, in the order they were cached.
auto SessionOrder = [](const domain::SessionStatistics& s) { return s.RecvDate; };

}  // namespace

void Init(std::shared_ptr<db::IDB> db, std::stop_token stop) {
  internal::Stop();
  common::RequireHandle(db, "reports_cache", "database");
  services.db = std::move(db);
  isDone = false;
  {
    std::lock_guard lock(reportsCacheAll.mu);
    reportsCacheAll.cache.clear();
    std::fill(std::begin(reportsCacheAll.filledTo), std::end(reportsCacheAll.filledTo), 0);
  }
  if (common::Getenv("use_report_cache") != "true") return;
  std::lock_guard lock(task.mu);
  task.thread.emplace(initCache);
  if (stop.stop_possible())
    task.link.emplace(stop, std::function<void()>([t = &*task.thread] { t->request_stop(); }));
}

std::vector<domain::Statistics> FetchStatsViaUser(const domain::User& user) {
  return Fetch<domain::Statistics>(user, &ReportsStats::FullStat, StatDate, StatDate, nullptr, nullptr);
}

std::vector<domain::Statistics> FetchFullStatsViaUser(const domain::User& user, const std::string& rangeText,
                                                      const domain::RangeDate& range) {
  return Fetch<domain::Statistics>(user, &ReportsStats::FullStat, StatDate, StatDate, &rangeText, &range);
}

std::vector<domain::BlockStatistics> FetchBlockViaUser(const domain::User& user, const std::string& rangeText,
                                                       const domain::RangeDate& range) {
  return Fetch<domain::BlockStatistics>(user, &ReportsStats::BlockStat, BlockDate, BlockDate, &rangeText, &range);
}

std::vector<domain::SessionStatistics> FetchSessionsViaUser(const domain::User& user, const std::string& rangeText,
                                                            const domain::RangeDate& range) {
  return Fetch<domain::SessionStatistics>(user, &ReportsStats::SessionStat, SessionDate, SessionOrder, &rangeText,
                                                  &range);
}

namespace internal {

int64_t UpdaterMinutes() {
  auto v = common::ParseInt64(common::Getenv("report_cache_updater_timeout"));
  return v && *v > 0 ? *v : kDefaultUpdaterMinutes;
}

void InitialFill(int64_t now) {
  std::lock_guard lock(reportsCacheAll.mu);
  std::fill(std::begin(reportsCacheAll.filledTo), std::end(reportsCacheAll.filledTo), now - kCachedPeriod);
  fillCache(now);
}

void Refresh(int64_t now) {
  removeOldCacheRecords(now);
  std::lock_guard lock(reportsCacheAll.mu);
  fillCache(now);
}

bool Running() {
  std::lock_guard lock(task.mu);
  return task.thread.has_value();
}

void Stop() {
  std::lock_guard lock(task.mu);
  task.link.reset();
  task.thread.reset();  // requests the stop and joins
}

}  // namespace internal

}  // namespace reports_cache
