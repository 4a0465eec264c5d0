// The customer's report endpoints.
#include "api/http/statistics.h"

#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "caches/reports/reports.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/json.h"
#include "common/log.h"
#include "common/numbers.h"

namespace http {
namespace {

// ParseReportRange and the grouped traffic report both use this, so both refuse missing dates with
// the same text.
constexpr const char* kMissingDates = "Url Param 'start_date' or 'end_date' is missing";

// Garbage reads as 0, an overflow as the nearest 64-bit limit.
int64_t DateParam(const std::string& text) {
  auto v = common::ParseInt64(text);
  if (v) return *v;
  // Only a range error is told apart by its sign; "-99999999999999999999" gives the minimum, and
  // any other parse failure falls to 0.
  if (v.error() == common::NumError::Range)
    return text.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return 0;
}

// Wall-clock seconds since the epoch, the reference point for report ranges.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

void Refuse(web::ResponseWriter& w, const std::string& msg) {
  common::log::Error(msg);
  common::SendBadRequest(w, msg);
}

template <class T>
void WriteList(web::ResponseWriter& w, const std::vector<T>& rows) {
  common::json::Writer jw;
  // The rows are written as one JSON list, each row by the domain's WriteJson for its type.
  jw.List(rows, [](common::json::Writer& j, const T& row) { domain::WriteJson(j, row); }, false);
  w.Header().Set("Content-Type", "application/json");
  w.Write(jw.Finish());
}

// A failed read is answered as an empty list; the data layer has logged its cause.
template <class T>
void WriteResult(web::ResponseWriter& w, const db::Result<std::vector<T>>& rows) {
  WriteList(w, rows ? *rows : std::vector<T>{});
}

// The session customer and the report range, or the refusal already answered.
std::optional<ReportRange> RangeOf(web::ResponseWriter& w, const web::Request& r) {
  // A range is measured from the clock at the moment of the request.
  auto range = ParseReportRange(r, Now());
  if (!range) {
    Refuse(w, range.error());
    return std::nullopt;
  }
  return *range;
}

std::shared_ptr<const domain::User> Customer(web::ResponseWriter& w, const web::Request& r) {
  auto user = SessionUser(r);
  // Nothing is written here; each caller returns on null without answering.
  if (!user) common::log::Error("Report request without a session customer");
  return user;
}

// Reports running per customer (BoundKey).
std::mutex runningMu;
// The number of reports in progress per BoundKey, guarded by runningMu. An entry exists only while
// its count is above zero.
std::unordered_map<std::string, int> running;

}  // namespace

web::Handler LimitReports(web::Handler next) {
  return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
    auto user = SessionUser(r);
    // Without a session customer there is nothing to count, so the request goes through unlimited.
    if (!user) return next(w, r);
    std::string key = BoundKey(*user);
    {
      std::lock_guard lock(runningMu);
      int& n = running[key];
      // The check and the increment share one lock, so two concurrent requests cannot both pass at
      // the limit.
      if (n >= kReportsPerCustomer) {
        common::log::Debug("Too many reports at once, user: ", common::log::Quoted(user->Login));
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(503);
        w.Write("Too many reports at once\n");
        return;
      }
      ++n;
    }
    // A destructor releases the count, so it drops whether next returns or throws.
    struct Done {
      std::string key;
      ~Done() {
        std::lock_guard lock(runningMu);
        // The entry is erased once it reaches zero, so the map holds only customers with reports
        // running.
        if (auto it = running.find(key); it != running.end() && --it->second <= 0) running.erase(it);
      }
    } done{std::move(key)};
    next(w, r);
  };
}

std::expected<ReportRange, std::string> ParseReportRange(const web::Request& r, int64_t now) {
  const int64_t yearAgo = now - kReportYear;
  // A non-empty range wins over start_date and end_date, and only 1, 3, 6 or 12 months are
  // accepted; range=3 gives [now - 3*kReportMonth, now] with the text "3".
  if (std::string range = r.QueryValue("range"); !range.empty()) {
    int64_t months = 0;
    if (range == "1" || range == "3" || range == "6" || range == "12")
      months = std::stoll(range);
    else
      return std::unexpected(std::string("Url Param 'range' has unsupported, value in [1,3,6,12] allowed"));
    return ReportRange{{now - months * kReportMonth, now}, range};
  }

  std::string startText = r.QueryValue("start_date"), endText = r.QueryValue("end_date");
  // Both parameters must be present and at least one must be non-empty. An empty side then reads
  // as 0 through DateParam.
  if (!r.QueryHas("start_date") || !r.QueryHas("end_date") || (startText.empty() && endText.empty()))
    return std::unexpected(std::string(kMissingDates));
  domain::RangeDate d{DateParam(startText), DateParam(endText)};
  // Both ends must fall no earlier than a year before now. Ends that are too late are corrected
  // below, not refused.
  if (d.StartDate < yearAgo) return std::unexpected(std::string("startDate less than year ago. Max report timerange is year"));
  if (d.EndDate < yearAgo) return std::unexpected(std::string("endDate less than year ago. Max report timerange is year"));
  // A start in the future becomes one day before now.
  if (d.StartDate > now) {
    common::log::Error("startDate > now , set startDate = (Current Unixtimestamp - seconds of the day)");
    d.StartDate = now - kReportDay;
  }
  // An end before the start becomes one day after it; with start 1000 and end 500, the end becomes
  // 1000 + kReportDay.
  if (d.EndDate < d.StartDate) {
    common::log::Error("endData < startDate , set EndDate = (Current Unixtimestamp + seconds of the day)");
    d.EndDate = d.StartDate + kReportDay;
  }
  // Every explicit date range carries the text "42", which the report cache receives along with
  // the range.
  return ReportRange{d, "42"};
}

// GET "/statistics": the 100 newest payments and charges.
void GetStatistics(web::ResponseWriter& w, web::Request& r) {
  auto user = Customer(w, r);
  if (!user) return;
  std::vector<domain::Statistics> rows;
  // Once the report cache is loaded, it answers. Until then the database is read, and a failed
  // read leaves the list empty.
  if (reports_cache::isDone.load()) {
    rows = reports_cache::FetchStatsViaUser(*user);
  } else if (auto read = services.db->GetUserStatistics(*user)) {
    rows = std::move(*read);
  }
  // The list is cut to the first 100 rows in the order the source returned them.
  if (rows.size() > 100) rows.resize(100);
  WriteList(w, rows);
}

void GetBlockStatistics(web::ResponseWriter& w, web::Request& r) {
  // The range is checked before the customer, so a bad range is refused even without a session
  // customer.
  auto range = RangeOf(w, r);
  if (!range) return;
  auto user = Customer(w, r);
  if (!user) return;
  if (reports_cache::isDone.load())
    return WriteList(w, reports_cache::FetchBlockViaUser(*user, range->text, range->range));
  // Before the cache is ready, the database gets only the range; the range's text is used only by
  // the cache.
  WriteResult(w, services.db->GetUserBlockStatistics(user->ID, range->range));
}

void GetFullStatistics(web::ResponseWriter& w, web::Request& r) {
  auto range = RangeOf(w, r);
  if (!range) return;
  auto user = Customer(w, r);
  if (!user) return;
  if (reports_cache::isDone.load())
    return WriteList(w, reports_cache::FetchFullStatsViaUser(*user, range->text, range->range));
  WriteResult(w, services.db->GetFullUserStatistics(*user, range->range));
}

void GetSessionsStatistics(web::ResponseWriter& w, web::Request& r) {
  auto range = RangeOf(w, r);
  if (!range) return;
  auto user = Customer(w, r);
  if (!user) return;
  if (reports_cache::isDone.load())
    return WriteList(w, reports_cache::FetchSessionsViaUser(*user, range->text, range->range));
  WriteResult(w, services.db->GetUserSessions(user->ID, user->Accounts, range->range));
}

void GetTrafficStatistics(web::ResponseWriter& w, web::Request& r) {
  auto range = RangeOf(w, r);
  if (!range) return;
  auto user = Customer(w, r);
  if (!user) return;
  // This report has no cache path and reads the database each time.
  WriteResult(w, services.db->GetUserTrafficStat(*user, range->range));
}

// Dates without the year limit or corrections; grouped by address ("ip") or by day ("day").
void GetTrafficStatisticsGrouped(web::ResponseWriter& w, web::Request& r) {
  std::string startText = r.QueryValue("start_date"), endText = r.QueryValue("end_date");
  std::string groupType = r.QueryValue("group_type");
  // Any of the three being empty gives the missing-dates refusal, even when only group_type is
  // absent.
  if (startText.empty() || endText.empty() || groupType.empty()) return Refuse(w, kMissingDates);
  auto user = Customer(w, r);
  if (!user) return;
  // start_date=abc reads as 0, so the range then starts at the epoch.
  domain::RangeDate range{DateParam(startText), DateParam(endText)};
  if (groupType == "ip") return WriteResult(w, services.db->GetUserTrafficStatIpGroup(*user, range));
  if (groupType == "day") return WriteResult(w, services.db->GetUserTrafficStatDayGroup(*user, range));
  // Any other group_type is answered with a JSON null, not a refusal.
  w.Header().Set("Content-Type", "application/json");
  w.Write("null\n");
}

void GetTelephony(web::ResponseWriter& w, web::Request& r) {
  auto range = RangeOf(w, r);
  if (!range) return;
  auto user = Customer(w, r);
  if (!user) return;
  // Telephony also has no cache path; the database is read with the checked range.
  WriteResult(w, services.db->GetTelephonyReports(*user, range->range));
}

}  // namespace http
