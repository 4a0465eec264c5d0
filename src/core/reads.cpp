/*
 * Fetches data that only the billing core holds, mostly by GET through internal::Call, and writes
 * its records back out as JSON. The ReadJson overloads map an answer's members onto a record's
 * fields, and ReadElements, ReadList and ReadRecord apply them leniently to list and record
 * answers. Each public read logs its own failure and turns it into the empty, zero or error value
 * its header promises. WriteJson emits the same member names the reads use, in the struct's field
 * order.
 */
#include "core/reads.h"

#include "common/log.h"
#include "core/internal.h"

namespace core {
namespace {

// Used both as a log line and, by GetSlinkShaping, as the message handed back.
constexpr std::string_view kNot200 = "Response status code from core isnt 200";
// Logged with the cause appended, but returned alone, so callers see one fixed text for every
// failure.
constexpr std::string_view kSuspensionNotLoaded = "voluntary suspension settings not loaded";

using common::json::ObjectReader;

void ReadJson(ObjectReader& r, InvDocsResponse& d) {
  r.Field("uid", d.UserID)
      .Field("alt_id", d.AltID)
      .Field("account_id", d.AccID)
      .Field("expire_date", d.ExpDate)
      .Field("ext_num", d.ExtNum)
      .Field("full_name", d.FullName)
      .Field("id", d.ID)
      .Field("invoice_date", d.InvoiceDate)
      .Field("is_odt_mailed", d.IsODTmailed)
      .Field("is_payed", d.IsPayed)
      .Field("is_pdf_mailed", d.IsPDFMailed)
      .Field("is_printed", d.IsPrinted)
      .Field("kpp", d.KPP)
      .Field("odt_created", d.IsODTCreated)
      .Field("odt_modified", d.ODTmodified)
      .Field("odt_status", d.ODTstatus)
      .Field("payment_transaction_id", d.PaymentTrsID)
      .Field("pdf_created", d.PDFcreated)
      .Field("pdf_modified", d.PDFmodified)
      .Field("pdf_status", d.PDFstatus)
      .Field("tax", d.Tax)
      .Field("total_sum", d.TotalSum)
      .Field("total_sum_with_tax", d.TotalSumWithTax)
      .Field("total_tax", d.TotalTax);
}

void ReadJson(ObjectReader& r, SwitchTariffData& d) {
  r.Field("tariff_id", d.TariffID)
      .Field("min_balance", d.MinBalance)
      .Field("use_min_balance", d.UseMinBalance)
      .Field("free_balance", d.FreeBalance)
      .Field("use_free_balance", d.UseFreeBalance)
      .Field("service_id", d.ServiceID)
      .Field("tariff_name", d.ServiceName);
}

// Declared ahead because the SwitchTariffSetting reader below needs it, while its definition calls
// the ReadJson overloads.
template <class T>
std::vector<T> ReadElements(const boost::json::array& a);

void ReadJson(ObjectReader& r, SwitchTariffSetting& s) {
  r.Field("id", s.ID)
      .Field("group_id", s.GroupID)
      .Field("priority", s.Priority)
      .Field("is_enabled", s.IsEnabled)
      .Field("instant_change", s.InstantChange)
      .Field("instant_change_count", s.InstantChangeCount);
  // Only an array is read. Absent, null or any other type leaves Data as nullopt, and [] gives an
  // empty vector.
  if (const auto* data = r.Get("data"); data && data->is_array())
    s.Data = ReadElements<SwitchTariffData>(data->get_array());
}

void ReadJson(ObjectReader& r, VoluntarySuspensionSettings& s) {
  r.Field("id", s.ID)
      .Field("group_id", s.GroupID)
      .Field("priority", s.Priority)
      .Field("is_enabled", s.IsEnabled)
      .Field("min_duration", s.MinDuration)
      .Field("max_duration", s.MaxDuration)
      .Field("interval_duration", s.IntervalDuration)
      .Field("block_type", s.BlockType)
      .Field("self_unlock", s.SelfUnlock)
      .Field("min_balance", s.MinBalance)
      .Field("free_balance", s.FreeBalance)
      .Field("use_min_balance", s.UseMinBalance)
      .Field("use_free_balance", s.UseFreeBalance)
      .Field("service_id", s.ServiceID)
      .Field("block_id", s.BlockID)
      .Field("block_start", s.BlockStart)
      .Field("block_end", s.BlockEnd)
      .Field("is_blocked", s.IsBlocked)
      .Field("can_unblock", s.CanUnblock)
      .Field("can_block", s.CanBnblock)
      .Field("service_cost", s.ServiceCost);
}

void ReadJson(ObjectReader& r, DataFromCore& d) { r.Field("required_payment", d.RequiredPayment); }
void ReadJson(ObjectReader& r, CoreError& e) { r.Field("error", e.Error); }

// Lenient, as the core's answers are read: a member of the wrong type is skipped, an element
// that is not an object gives a zero record.
template <class T>
std::vector<T> ReadElements(const boost::json::array& a) {
  std::vector<T> out;
  out.reserve(a.size());
  for (const auto& e : a) {
    // Value-initialized, so a non-object element is still pushed as a zero record and element
    // positions match the core's array.
    T item{};
    if (e.is_object()) {
      ObjectReader r(e.get_object(), /*strict=*/false);
      ReadJson(r, item);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// A list answer: null gives no list, anything but an array keeps `start`.
template <class T>
std::optional<std::vector<T>> ReadList(std::string_view body, std::optional<std::vector<T>> start) {
  // The caller's `start` decides the fallback. GetContracts passes an empty vector, so a 200 body
  // of "{}" reads as an empty list. GetSwitchTariffSettings passes nullopt, so the same body reads
  // as nothing. Only JSON null always gives nothing.
  auto parsed = common::json::Parse(body);
  if (!parsed) return start;
  if (parsed->is_null()) return std::nullopt;
  if (!parsed->is_array()) return start;
  return ReadElements<T>(parsed->get_array());
}

// A record answer: what could be read, a zero record at worst.
template <class T>
T ReadRecord(std::string_view body) {
  // A body that fails to parse or is not an object leaves the zero record, so a 200 answer of "[]"
  // gives RequiredPayment 0.
  T item{};
  if (auto parsed = common::json::Parse(body); parsed && parsed->is_object()) {
    ObjectReader r(parsed->get_object(), /*strict=*/false);
    ReadJson(r, item);
  }
  return item;
}

// The refusal text of a read whose answer is logged twice when it is not an error object.
std::string LogRefusal(std::string_view body) {
  // When the body is not an error object, the decode reason is logged and the then empty text is
  // logged after it.
  std::string decode_error;
  std::string text = internal::ErrorText(body, decode_error);
  if (!decode_error.empty()) common::log::Error(decode_error);
  common::log::Error(text);
  return text;
}

// A file from the core, whole; empty bytes on any failure.
std::string ReadBytes(const std::string& path) {
  // Every failure ends in empty bytes, so callers cannot tell a failed download from an empty
  // file.
  auto res = internal::Call("GET", path);
  if (!res) {
    common::log::Error(res.error().text);
    return {};
  }
  if (res->status != 200) {
    common::log::Error(kNot200);
    return {};
  }
  return std::move(res->body);
}

}  // namespace

void WriteJson(common::json::Writer& w, const InvDocsResponse& d) {
  w.BeginObject();
  w.Key("uid").Int(d.UserID);
  w.Key("alt_id").Int(d.AltID);
  w.Key("account_id").Int(d.AccID);
  w.Key("expire_date").Int(d.ExpDate);
  w.Key("ext_num").Int(d.ExtNum);
  w.Key("full_name").String(d.FullName);
  w.Key("id").Int(d.ID);
  w.Key("invoice_date").Int(d.InvoiceDate);
  w.Key("is_odt_mailed").Bool(d.IsODTmailed);
  w.Key("is_payed").Bool(d.IsPayed);
  w.Key("is_pdf_mailed").Bool(d.IsPDFMailed);
  w.Key("is_printed").Bool(d.IsPrinted);
  w.Key("kpp").String(d.KPP);
  w.Key("odt_created").Bool(d.IsODTCreated);
  w.Key("odt_modified").Bool(d.ODTmodified);
  w.Key("odt_status").Int(d.ODTstatus);
  w.Key("payment_transaction_id").Int(d.PaymentTrsID);
  w.Key("pdf_created").Bool(d.PDFcreated);
  w.Key("pdf_modified").Bool(d.PDFmodified);
  w.Key("pdf_status").Int(d.PDFstatus);
  w.Key("tax").String(d.Tax);
  w.Key("total_sum").Float(d.TotalSum);
  w.Key("total_sum_with_tax").Float(d.TotalSumWithTax);
  w.Key("total_tax").Float(d.TotalTax);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const SwitchTariffData& d) {
  w.BeginObject();
  w.Key("tariff_id").Int(d.TariffID);
  w.Key("min_balance").Double(d.MinBalance);
  w.Key("use_min_balance").Int(d.UseMinBalance);
  w.Key("free_balance").Double(d.FreeBalance);
  w.Key("use_free_balance").Int(d.UseFreeBalance);
  w.Key("service_id").Int(d.ServiceID);
  w.Key("tariff_name").String(d.ServiceName);
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const SwitchTariffSetting& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("group_id").Int(s.GroupID);
  w.Key("priority").Int(s.Priority);
  // is_enabled is written as a number because IsEnabled is an integer, while instant_change is
  // written as a bool.
  w.Key("is_enabled").Int(s.IsEnabled);
  w.Key("instant_change").Bool(s.InstantChange);
  w.Key("instant_change_count").Int(s.InstantChangeCount);
  // A Data of nullopt is written as null, so an answer whose "data" was absent or null goes out as
  // null.
  w.Key("data");
  if (s.Data)
    w.List(*s.Data, [](common::json::Writer& w, const SwitchTariffData& d) { WriteJson(w, d); }, false);
  else
    w.Null();
  w.EndObject();
}

void WriteJson(common::json::Writer& w, const VoluntarySuspensionSettings& s) {
  w.BeginObject();
  w.Key("id").Int(s.ID);
  w.Key("group_id").Int(s.GroupID);
  w.Key("priority").Int(s.Priority);
  w.Key("is_enabled").Int(s.IsEnabled);
  w.Key("min_duration").Int(s.MinDuration);
  w.Key("max_duration").Int(s.MaxDuration);
  w.Key("interval_duration").Int(s.IntervalDuration);
  w.Key("block_type").Int(s.BlockType);
  w.Key("self_unlock").Int(s.SelfUnlock);
  w.Key("min_balance").Double(s.MinBalance);
  w.Key("free_balance").Double(s.FreeBalance);
  w.Key("use_min_balance").Int(s.UseMinBalance);
  w.Key("use_free_balance").Int(s.UseFreeBalance);
  w.Key("service_id").Int(s.ServiceID);
  w.Key("block_id").Int(s.BlockID);
  w.Key("block_start").Int(s.BlockStart);
  w.Key("block_end").Int(s.BlockEnd);
  // The flags are written as JSON bools and the other switches as numbers, following the field
  // types.
  w.Key("is_blocked").Bool(s.IsBlocked);
  w.Key("can_unblock").Bool(s.CanUnblock);
  w.Key("can_block").Bool(s.CanBnblock);
  w.Key("service_cost").Double(s.ServiceCost);
  w.EndObject();
}

// A transport failure gives kCoreNotAvailable, and any other status gives the core's refusal text.
// A 200 body that is not an object, or has no text "card_prefix", still gives ok with an empty
// prefix.
CoreResult GetCardPrefix() {
  auto res = internal::Call("GET", "/settings/card_prefix");
  if (!res) {
    common::log::Error(res.error().text);
    return {false, std::string(kCoreNotAvailable)};
  }
  if (res->status == 200) {
    std::string prefix;
    if (auto parsed = common::json::Parse(res->body); parsed && parsed->is_object())
      ObjectReader(parsed->get_object(), /*strict=*/false).Field("card_prefix", prefix);
    return {true, std::move(prefix)};
  }
  return {false, LogRefusal(res->body)};
}

ContractsResult GetContracts(std::string_view userID) {
  auto res = internal::Call("GET", "/users/contracts?user_id=" + std::string(userID));
  if (!res) {
    common::log::Error(res.error().text);
    return {std::vector<domain::Contract>{}, false};
  }
  // On 200 the result is ok even when the body cannot be read, in which case it carries an empty
  // list. A non-200 answer and a transport failure both give an empty list with ok false.
  if (res->status == 200) return {ReadList<domain::Contract>(res->body, std::vector<domain::Contract>{}), true};
  LogRefusal(res->body);
  return {std::vector<domain::Contract>{}, false};
}

// A readable 200 answer without "required_payment" also gives 0, so 0 alone does not mark a
// failure.
double GetRequiredPaymentForAccount(int64_t accountID) {
  auto res = internal::Call("GET", "/customer/required_payment?account_id=" + std::to_string(accountID));
  if (!res) {
    common::log::Error(res.error().text);
    return 0;
  }
  if (res->status != 200) {
    common::log::Error(kNot200);
    return 0;
  }
  return ReadRecord<DataFromCore>(res->body).RequiredPayment;
}

CoreResult NotifyCoreTechSupportChat(int64_t userID) {
  CoreNotifyTechSupport notice{userID};
  common::json::Writer w;
  // The body is {"user_id":<userID>}. Frame gives (true, "OK") on 200, else the core's "error"
  // text.
  w.BeginObject().Key("user_id").Int(notice.ClientID).EndObject();
  return internal::Frame("PUT", "/dashboard/tech_support_chat", w.Text());
}

std::optional<std::vector<InvDocsResponse>> GetInvoiceDocs(const InvoiceDocs& a) {
  // limit, download, account_id and group_id are always sent as 0. Only the user, the document
  // type and the start–end range vary.
  auto res = internal::Call("GET", "/reports/invoices_doc_list?limit=0&download=0&account_id=0&group_id=0&user_id=" +
                                       std::to_string(a.UserID) + "&type=" + std::to_string(a.DocType) +
                                       "&start=" + std::to_string(a.StartDate) + "&end=" + std::to_string(a.EndDate));
  // Failures give an empty list, not nullopt, so nothing means only that the core answered null.
  if (!res) {
    common::log::Error(res.error().text);
    return std::vector<InvDocsResponse>{};
  }
  if (res->status != 200) {
    common::log::Error(kNot200);
    return std::vector<InvDocsResponse>{};
  }
  return ReadList<InvDocsResponse>(res->body, std::vector<InvDocsResponse>{});
}

std::string GetRowDataDoc(const DownloadDoc& a) {
  // The invoice id is sent as "base_id".
  return ReadBytes("/users/documents?user_id=" + std::to_string(a.UserID) + "&doc_type=" +
                   std::to_string(a.DocType) + "&file_type=" + std::to_string(a.FileType) +
                   "&base_id=" + std::to_string(a.InvoiceID));
}

std::string GetRawDataContract(const DownloadContract& a) {
  // IsConv is free text and is percent-encoded. The contract id is written in decimal.
  return ReadBytes("/users/contracts/download?is_conv=" + internal::QueryComponent(a.IsConv) +
                   "&contract_id=" + std::to_string(a.ContractID));
}

SlinkShaping GetSlinkShaping(int64_t slinkID) {
  auto res = internal::Call("GET", "/users/servicelinks/slink_shaping?slink_id=" + std::to_string(slinkID));
  if (!res) {
    common::log::Error(res.error().text);
    return {{}, std::string(kCoreNotAvailable), false};
  }
  if (res->status != 200) {
    common::log::Error(kNot200);
    return {{}, std::string(kNot200), false};
  }
  // The 200 body is passed on unparsed, with an empty message. Failures carry kCoreNotAvailable
  // for transport and kNot200 for a status.
  return {std::move(res->body), {}, true};
}

std::optional<std::vector<SwitchTariffSetting>> GetSwitchTariffSettings() {
  auto res = internal::Call("GET", "/settings/switch_tariffs_full");
  if (!res) {
    common::log::Error("Switch tariff settings not loaded, error: ", res.error().text);
    return std::nullopt;
  }
  if (res->status != 200) {
    common::log::Error("Switch tariff settings not loaded");
    return std::nullopt;
  }
  // With nullopt as the fallback, a 200 body that fails to parse, is not an array or is null gives
  // nothing, the same as a failed call.
  return ReadList<SwitchTariffSetting>(res->body, std::nullopt);
}

std::expected<VoluntarySuspensionSettings, std::string> GetVoluntarySuspensionSettings(int64_t accountID,
                                                                                       int64_t userID) {
  auto res = internal::Call("GET", "/customer/voluntary_blocking?account_id=" + std::to_string(accountID) +
                                       "&user_id=" + std::to_string(userID));
  if (!res) {
    common::log::Error(kSuspensionNotLoaded, ", error: ", res.error().text);
    return std::unexpected(std::string(kSuspensionNotLoaded));
  }
  if (res->status != 200) {
    // The refusal's "error" member goes only to the log. A body without one logs an empty cause.
    common::log::Error(kSuspensionNotLoaded, ", error: ", ReadRecord<CoreError>(res->body).Error);
    return std::unexpected(std::string(kSuspensionNotLoaded));
  }
  // A 200 body that cannot be read still succeeds, with an all-zero settings record.
  return ReadRecord<VoluntarySuspensionSettings>(res->body);
}

}  // namespace core
