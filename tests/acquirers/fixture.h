#pragma once
// Acquirer tests: every bank's hosts point at the one stand-in bank (test hosts at its root,
// production hosts under "/production"), each bank has its settings with its own id, and the
// customer 10 (accounts 42, 43) has a telephone and an e-mail.
#include <string>

#include "payments/acquirers/alfabank.h"
#include "payments/acquirers/paypal.h"
#include "payments/acquirers/returns.h"
#include "payments/acquirers/tinkoff.h"
#include "payments/acquirers/webmoney.h"
#include "payments/acquirers/yookassa.h"
#include "payments/fixture.h"

namespace acqtest {

using namespace paytest;

// Settings ids of the banks.
inline constexpr int64_t kAlfaID = 11, kTinkoffID = 12, kPayPalID = 13, kYandexID = 14, kYooID = 15, kWmID = 16;

inline Params Common() {
  return {{"Internal currency ID", "643"}, {"Payment fees(Percent)", "3"}, {"Payment method ID", "12"},
          {"Turn on inet after payment(1,0)", "1"}, {"Return URL", "https://portal.example/"}};
}
// What a bank that books on its notifications needs to book, without a fee.
inline Params BookingParams() {
  return {{"Internal currency ID", "643"}, {"Payment method ID", "12"}, {"Turn on inet after payment(1,0)", "1"}};
}
inline Params AlfaParams() {
  return With(Common(), {{"Username", "alfa-user"}, {"Password", "alfa pass&1"}, {"Order number prefix", "ab-"},
                         {"Page view", "DESKTOP"}, {"Currency code for alfabank", "643"}, {"Language", "ru"},
                         {"Payment description", "Internet & TV"}});
}
inline Params TinkoffParams() {
  return With(Common(), {{"Terminal key", "TestTerminal"}, {"Password", "pw-1"}, {"Order number prefix", "tk-"},
                         {"Payment description", "Internet"}, {"Language", "ru"}});
}
inline Params PayPalParams() {
  return With(Common(), {{"Client ID", "client-1"}, {"Secret", "secret-1"}, {"Currency for PayPal", "USD"}});
}
inline Params V3Params() {
  return With(Common(), {{"Shop Key", "shop-1"}, {"API Key", "api-key-1"}, {"Currency for Yandex", "RUB"},
                         {"Currency for YooKassa", "RUB"}, {"Receipt description", "Internet"},
                         {"Receipt vat code", "1"}, {"Receipt quantity", "1.00"},
                         {"Receipt payment subject", "service"}});
}
inline Params WmParams() {
  return With(Common(), {{"WMID", "WM123"}, {"Purse", "Z111"}, {"Secret key", "sec"},
                         {"Payment description", "Internet"}});
}

class AcqTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    using namespace paymentsystems;
    const std::string test = bank_.url(), prod = bank_.url() + "/production";
    alfabankTestHost = test;
    alfabankProductionHost = prod;
    tinkoffTestHost = test;
    tinkoffProductionHost = prod;
    payPalTestHost = test;
    payPalProductionHost = prod;
    yandexHost = test;
    yooKassaV3Host = test;
    webmoneyHost = test;
    webmoneyPageHost = "https://pay.wm.example";
    internal::ResetPayPalTokens();
    Systems();
    AddCustomer(10, {42, 43});
    tdb().Exec("UPDATE users SET email = 'c10@example.com', mobile_telephone = '+7 (912) 345-67-89' WHERE id = 10");
  }

  // The settings of every bank, with `more` replacing values of the named one.
  void Systems(const std::string& name = "", const Params& more = {}) {
    auto p = [&](const std::string& n, Params base) { return n == name ? With(base, more) : base; };
    SetSystems({System("Sberbank", SberParams()), System("Alfabank", p("Alfabank", AlfaParams()), kAlfaID),
                System("Tinkoff", p("Tinkoff", TinkoffParams()), kTinkoffID),
                System("PayPal", p("PayPal", PayPalParams()), kPayPalID),
                System("Yandex", p("Yandex", V3Params()), kYandexID),
                System("YooKassaV3", p("YooKassaV3", V3Params()), kYooID),
                System("Webmoney", p("Webmoney", WmParams()), kWmID)});
  }

  // The customer's payment through the dispatch, as the payment endpoint hands it over.
  web::ResponseWriter Pay(const std::string& system, double amount, int64_t account = 42, bool recurrent = false) {
    std::string body = PayBody(account, amount, system, recurrent);
    auto user = std::make_shared<domain::User>(*Customer(10, {42, 43}));
    user->Login = "user10";
    user->Email = "c10@example.com";
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, user);
    web::ResponseWriter w;
    auto req = domain::ParseAcquireRequest(body);
    payments::MakePayment(w, r, *req, *user, body);
    return w;
  }

  // The next order gets this id.
  void NextOrderID(int64_t id) { tdb().Exec("ALTER TABLE payment_orders AUTO_INCREMENT = " + std::to_string(id)); }

  domain::PaymentOrder Order(int64_t id) { return *lookup_->SelectPaymentOrder(std::to_string(id)); }

  size_t Bookings() {
    size_t n = 0;
    for (const auto& rec : core_.requests()) n += rec.path == "/api/tariffing/payments";
    return n;
  }

  testsupport::ScopedEnv apiURL_{"web_customer_portal_api_url", "https://api.portal.example/customer_api/"};
  testsupport::ScopedEnv portalURL_{"web_customer_portal_url", "https://portal.example/"};
};

}  // namespace acqtest
