// Bank of Maldives: a transaction per order, created with the order and later read back; the
// newest entry of its state history decides the order.
#include "payments/acquirers/bankofmaldives.h"

#include <array>
#include <cctype>

#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// Not const, so the hosts can be replaced at run time. Host picks one by IsProduction, and paths
// are appended directly.
std::string bankOfMaldivesProductionHost = "https://api.merchants.bankofmaldives.com.mv";
std::string bankOfMaldivesTestHost = "https://api.uat.merchants.bankofmaldives.com.mv";

namespace {

constexpr std::string_view kName = "BankOfMaldives";

std::string Host(const core::PaymentSystem& ps) {
  return IsProduction(ps) ? bankOfMaldivesProductionHost : bankOfMaldivesTestHost;
}

HeaderList Headers(const core::PaymentSystem& ps) {
  // The "API Key" setting is sent as the whole Authorization value, with no scheme prefix added.
  return {{"Content-Type", "application/json"}, {"Authorization", core::Find(ps, "API Key")}};
}

// "2006-01-02T15:04:05.000Z" exactly, checked field by field. Being fixed-width, two valid
// texts compare in time as they compare as text.
bool ValidTime(std::string_view t) {
  // After the shape check, the month must be 1 to 12 and the day must fit the month. Day 29 of
  // month 02 is accepted only in a leap year, so a year divisible by 100 but not by 400 refuses
  // it.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (t.size() != kShape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != kShape[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  // Hours must be below 24, and minutes and seconds below 60. The millisecond digits are only
  // checked to be digits.
  return num(11, 2) < 24 && num(14, 2) < 60 && num(17, 2) < 60;
}

struct Entry {
  std::string state, updatedDate;
};

}  // namespace

std::string bankOfMaldivesCreateBody(int64_t orderID, int64_t accountID, double amount) {
  common::json::Writer jw;
  jw.BeginObject();
  jw.Key("localId").String(std::to_string(orderID));
  jw.Key("customerReference").String(std::to_string(accountID));
  jw.Key("amount").Int(common::money::ToHundredthsRounded(amount));
  jw.Key("currency").String("MVR");
  jw.Key("appVersion").String("vendingSoftware1.0");
  jw.Key("apiVersion").String("2.0");
  jw.EndObject();
  std::string out = jw.Finish();
  // A trailing newline from the writer is dropped, so the body is exactly the object.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void BankOfMaldives(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, "BankOfMaldives", kName);
  if (!s) return;
  auto answer = doPostWithHeaders(kName, Host(s->ps) + "/public/transactions", Headers(s->ps),
                                  bankOfMaldivesCreateBody(s->order.ID, s->req.Account, s->req.Amount));
  if (!answer) {
    common::log::Error("BankOfMaldives request failed");
    return common::SendBadRequest(w, "Payment failed");
  }
  auto v = common::json::Parse(*answer);
  std::string shortUrl, id;
  if (v && v->is_object()) {
    common::json::ObjectReader reader(v->get_object());
    reader.Field("shortUrl", shortUrl).Field("id", id);
    if (!reader.ok()) {
      common::log::Error(reader.error());
      return common::SendBadRequest(w, "Payment failed");
    }
  } else {
    common::log::Error("BankOfMaldives answer cannot be read: ", v ? "not an object" : v.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  // Only the id is required. An empty shortUrl is still passed on as the form URL.
  if (id.empty()) {
    // Without the bank's id the order could never be checked.
    common::log::Error("BankOfMaldives answer carries no transaction id");
    return common::SendBadRequest(w, "Payment failed");
  }
  if (!storeTransactionID(s->order, id)) return common::SendBadRequest(w, "Payment failed");
  answerAcquire(w, {.Amount = s->req.Amount, .OrderID = std::to_string(s->order.ID), .FormURL = shortUrl,
                    .FormData = ""});
}

int64_t BankOfMaldivesCheckPay(domain::PaymentOrder order) {
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;
  // An order without a stored transaction id asks with an empty id.
  std::string txid = order.TransactionID.valid ? order.TransactionID.value : "";
  auto answer = doGetWithHeaders(kName, Headers(*ps), Host(*ps) + "/public/transactions/" + web::QueryEscape(txid));
  if (!answer) {
    common::log::Error("BankOfMaldives request failed");
    return domain::ORDER_STATE_WAIT;
  }
  auto v = common::json::Parse(*answer);
  if (!v || !v->is_object()) {
    common::log::Error("BankOfMaldives answer cannot be read: ", v ? "not an object" : v.error());
    return domain::ORDER_STATE_WAIT;
  }
  std::vector<Entry> history;
  // An absent or null history means no entries, and the order waits. A history that is not a list,
  // or any entry that is not a readable object, rejects the whole answer.
  if (const auto* h = common::json::Member(v->get_object(), "history"); h && !h->is_null()) {
    if (!h->is_array()) {
      common::log::Error("BankOfMaldives answer cannot be read: history is not a list");
      return domain::ORDER_STATE_WAIT;
    }
    for (const auto& e : h->get_array()) {
      if (!e.is_object()) {
        common::log::Error("BankOfMaldives answer cannot be read: history entry is not an object");
        return domain::ORDER_STATE_WAIT;
      }
      Entry entry;
      common::json::ObjectReader reader(e.get_object());
      reader.Field("state", entry.state).Field("updatedDate", entry.updatedDate);
      if (!reader.ok()) {
        common::log::Error(reader.error());
        return domain::ORDER_STATE_WAIT;
      }
      history.push_back(std::move(entry));
    }
  }
  if (history.empty()) return domain::ORDER_STATE_WAIT;

  // Finds the entry with the newest updatedDate, checking both timestamps of every comparison
  // first. Ties keep the earlier entry because the test is strictly ">". For example,
  // "…T10:00:00.000Z" CREATED and "…T10:05:00.000Z" CONFIRMED on the same day select CONFIRMED.
  const Entry* last = &history.front();
  for (const Entry& e : history) {
    for (const std::string* t : {&last->updatedDate, &e.updatedDate}) {
      if (!ValidTime(*t)) {
        // The bank's answer is unreadable, not a refusal: the order keeps waiting.
        common::log::Error("Failed parse time: ", *t);
        return domain::ORDER_STATE_WAIT;
      }
    }
    if (e.updatedDate > last->updatedDate) last = &e;
  }

  // CONFIRMED credits the order, and CANCELLED, REFUND_REQUESTED and REFUNDED end it as an error.
  // Any other state, including unknown ones, keeps it waiting.
  if (last->state == "CONFIRMED") return creditOrder(*ps, order);
  if (last->state == "CANCELLED" || last->state == "REFUND_REQUESTED" || last->state == "REFUNDED")
    return domain::ORDER_STATE_ERROR;
  return domain::ORDER_STATE_WAIT;
}

// The checkName equals the makeName, and no recurrent function is set.
extern const Acquirer kBankOfMaldives{.makeName = "BankOfMaldives",
                                      .checkName = kName,
                                      .make = BankOfMaldives,
                                      .check = BankOfMaldivesCheckPay};

}  // namespace paymentsystems
