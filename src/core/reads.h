#pragma once
// Data that only the billing core has, and the support-chat notice.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/contract.h"
#include "core/core.h"

namespace core {

// Query arguments.
struct InvoiceDocs {
  int64_t UserID = 0;
  int64_t DocType = 0;
  int64_t StartDate = 0;
  int64_t EndDate = 0;
};

struct DownloadDoc {
  int64_t UserID = 0;
  int64_t InvoiceID = 0;
  int64_t DocType = 0;
  int64_t FileType = 0;
};

struct DownloadContract {
  int64_t ContractID = 0;
  std::string IsConv;
};

struct CoreNotifyTechSupport {
  int64_t ClientID = 0;
};

struct DataFromCore {
  double RequiredPayment = 0;
};

// Answer records; the customer API passes the last four on with the same members and order.
struct InvDocsResponse {
  int64_t UserID = 0;
  int64_t AltID = 0;
  int64_t AccID = 0;
  int32_t ExpDate = 0;
  int64_t ExtNum = 0;
  std::string FullName;
  int64_t ID = 0;
  int32_t InvoiceDate = 0;
  bool IsODTmailed = false;
  bool IsPayed = false;
  bool IsPDFMailed = false;
  bool IsPrinted = false;
  std::string KPP;
  bool IsODTCreated = false;
  bool ODTmodified = false;
  int64_t ODTstatus = 0;
  int64_t PaymentTrsID = 0;
  bool PDFcreated = false;
  bool PDFmodified = false;
  int64_t PDFstatus = 0;
  std::string Tax;
  float TotalSum = 0;
  float TotalSumWithTax = 0;
  float TotalTax = 0;
};

struct SwitchTariffData {
  int64_t TariffID = 0;
  double MinBalance = 0;
  int64_t UseMinBalance = 0;
  double FreeBalance = 0;
  int64_t UseFreeBalance = 0;
  int64_t ServiceID = 0;
  std::string ServiceName;  // member "tariff_name"
};

struct SwitchTariffSetting {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t Priority = 0;
  int64_t IsEnabled = 0;
  bool InstantChange = false;
  int64_t InstantChangeCount = 0;
  // As the core sent it: absent or null stays null, [] stays [].
  std::optional<std::vector<SwitchTariffData>> Data;
};

struct VoluntarySuspensionSettings {
  int64_t ID = 0;
  int64_t GroupID = 0;
  int64_t Priority = 0;
  int64_t IsEnabled = 0;
  int64_t MinDuration = 0;
  int64_t MaxDuration = 0;
  int64_t IntervalDuration = 0;
  int64_t BlockType = 0;
  int64_t SelfUnlock = 0;
  double MinBalance = 0;
  double FreeBalance = 0;
  int64_t UseMinBalance = 0;
  int64_t UseFreeBalance = 0;
  int64_t ServiceID = 0;
  int64_t BlockID = 0;
  int64_t BlockStart = 0;
  int64_t BlockEnd = 0;
  bool IsBlocked = false;
  bool CanUnblock = false;
  bool CanBnblock = false;  // member "can_block"
  double ServiceCost = 0;
};

// The refusal read by GetVoluntarySuspensionSettings.
struct CoreError {
  std::string Error;
};

void WriteJson(common::json::Writer& w, const InvDocsResponse& d);
void WriteJson(common::json::Writer& w, const SwitchTariffData& d);
void WriteJson(common::json::Writer& w, const SwitchTariffSetting& s);
void WriteJson(common::json::Writer& w, const VoluntarySuspensionSettings& s);

// (true, the "card_prefix" text) or (false, the core's "error" text / kCoreNotAvailable).
CoreResult GetCardPrefix();

struct ContractsResult {
  std::optional<std::vector<domain::Contract>> contracts;  // nothing when the core sent null
  bool ok = false;
};
// `userID` is put into the query as given (callers pass it in decimal).
ContractsResult GetContracts(std::string_view userID);

// 0 on any failure.
double GetRequiredPaymentForAccount(int64_t accountID);

CoreResult NotifyCoreTechSupportChat(int64_t userID);

// An empty list on failure; nothing when the core sent null.
std::optional<std::vector<InvDocsResponse>> GetInvoiceDocs(const InvoiceDocs& args);

// The file exactly as the core sent it; empty on failure.
std::string GetRowDataDoc(const DownloadDoc& args);
std::string GetRawDataContract(const DownloadContract& args);

struct SlinkShaping {
  std::string data;
  std::string message;  // empty on success
  bool ok = false;
};
SlinkShaping GetSlinkShaping(int64_t slinkID);

// Nothing on failure (written as null by the customer API).
std::optional<std::vector<SwitchTariffSetting>> GetSwitchTariffSettings();

// The error "voluntary suspension settings not loaded" on any failure.
std::expected<VoluntarySuspensionSettings, std::string> GetVoluntarySuspensionSettings(int64_t accountID,
                                                                                       int64_t userID);

}  // namespace core
