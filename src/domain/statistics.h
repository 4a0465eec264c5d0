#pragma once
// Report rows; every date is Unix seconds.
#include <cstddef>
#include <cstdint>
#include <string>

namespace common::json {
class Writer;
}

namespace domain {

// The most rows one customer's report lists (IP traffic by address, payments and charges,
// calls, and what the report cache hands out), whatever the history holds, so that a report's
// memory has a bound. The sums (traffic per class, charges per service link) need none.
inline constexpr std::size_t kReportRows = 10000;

// The period of a report.
struct RangeDate {
  int64_t StartDate = 0;
  int64_t EndDate = 0;
};

// One payment or charge line.
struct Statistics {
  int64_t AccountID = 0;
  std::string EventName;
  int64_t Date = 0;
  std::string PaymentInCurrency;  // signed amount with two decimals, "+" when not negative
};

struct BlockStatistics {
  int64_t AccountID = 0;
  int64_t BlockType = 0;
  int64_t StartDate = 0;
  int64_t ExpireDate = 0;
};

// One access session.
struct SessionStatistics {
  int64_t ID = 0;
  int64_t AccountID = 0;
  uint32_t LastUpdateDate = 0;
  std::string UserName;
  int64_t AcctInputBytes = 0;   // the part below 2^32
  int64_t AcctOutputBytes = 0;  // the part below 2^32
  uint64_t AcctSessionTime = 0;
  int64_t AcctInputGigawords = 0;
  int64_t AcctOutputGigawords = 0;
  std::string InOutGbytes;
  float TotalCost = 0;
  int32_t RecvDate = 0;
  int32_t FramedIP = 0;
  std::string CallingStationID;
  std::string CalledStationID;
};

// IP traffic of one class.
struct TrafficStat {
  std::string TclassName;
  int32_t DiscountDate = 0;
  int64_t AccID = 0;
  int64_t Bytes = 0;
  float BaseCost = 0;
  float Charge = 0;
  float ChargeWithTax = 0;
  int64_t Tclass = 0;
};

// IP-traffic charges of one account and service link.
struct TrafficStatGrouped {
  int64_t SlinkID = 0;
  int32_t DiscountDateDay = 0;
  std::string TclassName;
  int32_t DiscountDate = 0;
  int64_t AccID = 0;
  int64_t Bytes = 0;
  float BaseCost = 0;
  float Charge = 0;
  float ChargeWithTax = 0;
  int64_t Tclass = 0;
};

// IP traffic of one address.
struct TrafficReportIPGrouped {
  int64_t SlinkID = 0;
  int32_t IPint = 0;
  std::string IPaddress;
  std::string TclassName;
  int32_t DiscountDate = 0;
  int64_t AccID = 0;
  int64_t Bytes = 0;
  float BaseCost = 0;
  float Charge = 0;
  float ChargeWithTax = 0;
  int64_t Tclass = 0;
};

// One telephone call.
struct TelephonyStat {
  int32_t StartDate = 0;
  int32_t SessionTime = 0;
  std::string CalledID;
  std::string CallingID;
  std::string UserName;
  int32_t Status = 0;
  float Cost = 0;
  std::string DisconnectCause;
  int32_t ZoneID = 0;
  int32_t DirID = 0;
};

void WriteJson(common::json::Writer& w, const Statistics& s);
void WriteJson(common::json::Writer& w, const BlockStatistics& s);
void WriteJson(common::json::Writer& w, const SessionStatistics& s);
void WriteJson(common::json::Writer& w, const TrafficStat& s);
void WriteJson(common::json::Writer& w, const TrafficStatGrouped& s);
void WriteJson(common::json::Writer& w, const TrafficReportIPGrouped& s);
void WriteJson(common::json::Writer& w, const TelephonyStat& s);

}  // namespace domain
