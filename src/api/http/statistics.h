#pragma once
// The customer's reports (group "/auth"): payments and charges, blocks, sessions, IP traffic
// and telephony, from the report cache when it is ready, else from the database.
#include <cstdint>
#include <expected>
#include <string>

#include "api/http/http.h"
#include "domain/statistics.h"

namespace http {

// One report month and one day, in seconds.
inline constexpr int64_t kReportMonth = 2629800;
inline constexpr int64_t kReportDay = 86400;
inline constexpr int64_t kReportYear = 12 * kReportMonth;

// The period of a report and the range text the report cache takes with it: the `range` value,
// or "42" for explicit dates.
struct ReportRange {
  domain::RangeDate range;
  std::string text;
};

// The report range rules, with `now` as the current Unix time: `range` (1, 3, 6 or 12 months
// back from now) wins over `start_date`/`end_date`, which may reach back a year at most; a
// start in the future and an end before the start are corrected (logged). The refusal text
// otherwise.
std::expected<ReportRange, std::string> ParseReportRange(const web::Request& r, int64_t now);

// How many reports one customer (BoundKey) may have running at once, over all of its sessions.
inline constexpr int kReportsPerCustomer = 4;
// Wraps a report route (inside the session gate): a customer who already has
// kReportsPerCustomer reports running is answered 503 "Too many reports at once" at once, as a
// busy server answers, and the report does not run.
web::Handler LimitReports(web::Handler next);

void GetStatistics(web::ResponseWriter& w, web::Request& r);
void GetBlockStatistics(web::ResponseWriter& w, web::Request& r);
void GetFullStatistics(web::ResponseWriter& w, web::Request& r);
void GetSessionsStatistics(web::ResponseWriter& w, web::Request& r);
void GetTrafficStatistics(web::ResponseWriter& w, web::Request& r);
void GetTrafficStatisticsGrouped(web::ResponseWriter& w, web::Request& r);
void GetTelephony(web::ResponseWriter& w, web::Request& r);

}  // namespace http
