// Robokassa: the customer pays on Robokassa's page, reached by an address signed with the first
// shop password; Robokassa's server then sends the result notification, signed with either
// password, which is the only way such an order is booked.
#include "payments/acquirers/robokassa.h"

#include <algorithm>
#include <cctype>

#include "common/crypto.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/notified.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

std::string robokassaHost = "https://auth.robokassa.ru";

namespace {

constexpr std::string_view kOrderName = "robokassa";

// Two decimals with a comma, as the page expects its OutSum: 150 -> "150,00".
std::string PayAmount(double amount) {
  std::string s = common::money::FormatFixed2(amount);
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

std::string ShopItem(const core::PaymentSystem& ps, int64_t accountID) {
  std::string item = core::Find(ps, "Shop item");
  replaceAll(item, "{{AccountID}}", std::to_string(accountID));
  return item;
}

}  // namespace

// The receipt's sum carries two decimals, so that it equals the OutSum that the fiscal service
// compares it with (a whole number would differ for any amount with kopecks).
std::string robokassaReceipt(const core::PaymentSystem& ps, double amount, const std::string& shopItem) {
  return "{ \"sno\": \"" + core::Find(ps, "Receipt taxation") + "\",  \"items\": [ { \"name\": \" " +
         core::Find(ps, "Receipt service name") + "\",  \"quantity\": 1, \t\"sum\": " +
         common::money::FormatFixed2(amount) +
         ",  \"payment_method\": \"full_payment\",  \"payment_object\": \"" + core::Find(ps, "Receipt payment object") +
         "\",  \"nomenclature_code\": \"" + shopItem + "\",  \"tax\": \"" + core::Find(ps, "Receipt tax") + "\" }]}";
}

std::string robokassaPageURL(const core::PaymentSystem& ps, int64_t orderID, double amount, int64_t accountID) {
  std::string login = core::Find(ps, "Login");
  std::string sum = PayAmount(amount);
  std::string id = std::to_string(orderID);
  std::string shopItem = ShopItem(ps, accountID);
  bool withReceipt = core::Find(ps, "Receipt enabled") == "yes";
  std::string receipt = withReceipt ? robokassaReceipt(ps, amount, shopItem) : "";

  std::string signing = login + ":" + sum + ":" + id + ":";
  if (withReceipt) signing += receipt + ":";
  signing += core::Find(ps, "Password init payment");
  std::string signature = common::crypto::Md5Hex(signing);

  std::string url = robokassaHost + "/Merchant/Index.aspx?MerchantLogin=" + web::QueryEscape(login) +
                    "&OutSum=" + sum + "&InvId=" + id + "&Description=payment";
  if (withReceipt) url += "&Receipt=" + web::QueryEscape(receipt);
  url += "&SignatureValue=" + web::QueryEscape(signature);
  if (!shopItem.empty()) url += "&Shp_item=" + shopItem;
  if (core::Find(ps, "Test mode(yes,no)") == "yes") url += "&IsTest=1";
  return url;
}

void Robokassa(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, "Robokassa", kOrderName);
  if (!s) return;
  std::string url = robokassaPageURL(s->ps, s->order.ID, s->req.Amount, s->req.Account);
  // The address carries the signature, not a password: it may be logged.
  common::log::Info("Maked robokassa payment URL: ", url);
  answerAcquire(w, {.Amount = s->req.Amount, .OrderID = std::to_string(s->order.ID), .FormURL = url, .FormData = ""});
}

extern const Acquirer kRobokassa{.makeName = "Robokassa", .make = Robokassa};

}  // namespace paymentsystems

namespace callbacks {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Robokassa writes OutSum with a point ("150.000000"); the page address used a comma.
std::optional<int64_t> OutSumHundredths(std::string text) {
  std::replace(text.begin(), text.end(), ',', '.');
  auto v = paymentsystems::ParseDecimal(text);
  if (!v) return std::nullopt;
  return common::money::ToHundredthsRounded(*v);
}

}  // namespace

void Robokassa(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  std::string outSum = r.QueryValue("OutSum");
  if (outSum.empty()) {
    common::log::Info("Url Param 'OutSum' is missing");
    return;
  }
  std::string invID = r.QueryValue("InvId");
  if (invID.empty()) {
    common::log::Info("Url Param 'InvId' is missing");
    return;
  }
  std::string signature = r.QueryValue("SignatureValue");
  if (signature.empty()) {
    common::log::Error("Url Param 'SignatureValue' is missing");
    return;
  }

  auto& db = *paymentsystems::services.db;
  auto found = db.SelectPaymentOrderWithPSType(invID, "robokassa");
  if (!found) {
    common::log::Error("Payment order not found: ", common::log::Quoted(invID));
    return;
  }
  // Busy or stopping (logged): the empty answer is not "OK", so Robokassa repeats the notification.
  (void)paymentsystems::CheckPaymentMutex.WithLock(found->ID, [&] {
    // Read again under the lock: of two notifications for one order, the second sees the first's state.
    auto order = db.SelectPaymentOrderWithPSType(invID, "robokassa");
    if (!order) {
      common::log::Error("Payment order not found: ", common::log::Quoted(invID));
      return;
    }
    // Without its settings the notification cannot be verified, so it may change nothing: the
    // order waits for a notification that can be.
    auto ps = paymentsystems::settingsViaID(order->PaymentSystemType);
    if (!ps) return;
    if (order->IsClosed().first) {
      common::log::Error("Payment order in Error or OK state");
      return;
    }

    std::string given = Upper(signature);
    std::string base = outSum + ":" + invID + ":";
    bool genuine = false;
    for (std::string_view label : {"Password init payment", "Password check payment"}) {
      std::string password = core::Find(*ps, label);
      if (password.empty()) continue;  // an unset password would sign with a known key
      if (common::crypto::ConstantTimeEquals(given, Upper(common::crypto::Md5Hex(base + password)))) genuine = true;
    }
    if (!genuine) {
      common::log::Error("Payment order failed, signature invalid");
      return;
    }
    // The signature covers OutSum: a genuine notification of another sum does not pay this order.
    auto paid = OutSumHundredths(outSum);
    if (!paid || *paid != common::money::ToHundredthsRounded(order->Amount)) {
      common::log::Error("Payment order ", order->ID, " refused, amount differs: ", common::log::Quoted(outSum));
      return;
    }

    if (!paymentsystems::bookNotified(*ps, *order)) return;
    w.WriteHeader(200);
    w.Write("OK" + invID);
  });
}

}  // namespace callbacks
