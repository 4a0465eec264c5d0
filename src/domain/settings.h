#pragma once
// The portal's group-bound settings rows; a group_id of 0 applies to every customer.
#include <cstdint>
#include <string>
#include <vector>

namespace common::json {
class Writer;
}

namespace domain {

struct MoveFundsSettings {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t Priority = 0;
};

struct PromisedPaymentsSettings {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t Priority = 0;
  int64_t IsEnabled = 0;
  int64_t MaxValue = 0;
  int64_t MaxDuration = 0;
  int64_t IntervalDuration = 0;
  int64_t MinBalance = 0;
  int64_t UseMinBalance = 0;
  int64_t FreeBalance = 0;
  int64_t UseFreeBalance = 0;
  int64_t ServiceID = 0;
  int64_t Flags = 0;
  double Cost = 0;
};

// A service, or a whole tariff's services, that a customer may connect alone.
struct IndependentConnectServices {
  int64_t ID = 0;
  std::string Name;
  int64_t ServiceID = 0;
  int64_t TariffID = 0;
  int64_t AccountingPeriodID = 0;
  int64_t GroupID = 0;
  int64_t MultipleLinking = 0;
  int64_t IsBonusEnabled = 0;
  int64_t IsCanBeDisabled = 0;
  std::string Cost;  // the summed cost as the database printed it
};

struct CaptivePortalClientTariff {
  int64_t ID = 0;  // written as "cp_utariff_data_id"
  std::string Name;
  int64_t TariffID = 0;
  int64_t AccountingPeriodID = 0;
  int64_t GroupID = 0;
  double Cost = 0;
};

struct RentsoftSetting {
  int64_t ID = 0;
  int64_t AccountingPeriodID = 0;
  int64_t GroupID = 0;
  int64_t IsPostPaid = 0;
  int64_t IsJuridical = 0;
  int64_t TimeShift = 0;
  int64_t EndDate = 0;         // end of the current accounting period, Unix seconds
  int64_t PeriodStartDay = 0;  // day of the month of EndDate, local time
  std::vector<int64_t> Tariffs;
  int64_t IsEnabled = 0;
};

struct ChatSettings {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t IsEnabled = 0;
};

struct EditProfileSettings {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t IsEnabled = 0;
  int64_t AvailableFields = 0;  // bits: 1 password, 2 full name, 4 e-mail, 8 mobile telephone
};

// Report switches merged over a customer's groups.
struct AllowedReportsResp {
  int64_t ID = 0;
  bool GlobalEnabled = false;
  bool IsEnaled = false;
  int32_t AvailableReportsFlags = 0;
};

// Document switches merged over a customer's groups.
struct AllowedDocsResp {
  int64_t ID = 0;
  bool IsEnabled = false;
  int32_t AvailableDocsFlags = 0;
  bool IsUserInfoEnabled = false;
};

struct ActivatingCardSettings {
  int64_t ID = 0;
  int64_t GroupID = 0;
  bool IsEnabled = false;
};

void WriteJson(common::json::Writer& w, const MoveFundsSettings& s);
void WriteJson(common::json::Writer& w, const PromisedPaymentsSettings& s);
void WriteJson(common::json::Writer& w, const IndependentConnectServices& s);
void WriteJson(common::json::Writer& w, const CaptivePortalClientTariff& t);
void WriteJson(common::json::Writer& w, const ChatSettings& s);
void WriteJson(common::json::Writer& w, const EditProfileSettings& s);
void WriteJson(common::json::Writer& w, const AllowedReportsResp& r);
void WriteJson(common::json::Writer& w, const AllowedDocsResp& r);
void WriteJson(common::json::Writer& w, const ActivatingCardSettings& s);

}  // namespace domain
