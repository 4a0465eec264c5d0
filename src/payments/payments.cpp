#include "payments/payments.h"

#include <cstdlib>

#include "common/common.h"
#include "common/log.h"
#include "core/settings.h"
#include "payments/acquirers/alfabank.h"
#include "payments/acquirers/paypal.h"
#include "payments/acquirers/tinkoff.h"
#include "payments/acquirers/webmoney.h"
#include "payments/acquirers/yookassa.h"
#include "web/request_helpers.h"

namespace payments {

Services services;
std::map<std::string, paymentsystems::MakeFunc> mapMakeFunc;
std::map<std::string, paymentsystems::CheckFunc> mapCheckFunc;
std::map<std::string, paymentsystems::RecurrentFunc> mapRecurrentPayments;

namespace internal {

// Every acquirer's name is a key; an acquirer whose client is not built carries no function yet.
void BuildRegistries() {
  using namespace paymentsystems;
  mapRecurrentPayments = {
      {"Tinkoff", TinkoffRecurrent},
      {"Sberbank", SberbankRecurrent},
  };
  mapCheckFunc = {
      {"sberbank", SberbankCheckPay},
      {"yandex", YandexCheckPay},
      {"paypal", PayPalCheckPay},
      {"Tinkoff", TinkoffCheckPay},
      {"alfabank", AlfabankCheckPay},
      {"webmoney", WebmoneyCheckPay},
      {"RFI", nullptr},
      {"YooKassaV3", YooKassaV3CheckPay},
      {"PSCB Acquiring", nullptr},
      {"PSBank", nullptr},
      {"BSPB", nullptr},
      {"PayKeeper", nullptr},
      {"Dahabshiil", nullptr},
      {"BankOfMaldives", nullptr},
      {"SberQrSBP", nullptr},
      {"Paystack", nullptr},
  };
  mapMakeFunc = {
      {"Sberbank", Sberbank},
      {"Yandex", Yandex},
      {"PayPal", PayPal},
      {"Robokassa", nullptr},
      {"Tinkoff", Tinkoff},
      {"Alfabank", Alfabank},
      {"Webmoney", Webmoney},
      {"RFI", nullptr},
      {"YooKassaV3", YooKassaV3},
      {"PSCB Acquiring", nullptr},
      {"PSBank", nullptr},
      {"BSPB", nullptr},
      {"CKassa Acquiring", nullptr},
      {"ChronoPay", nullptr},
      {"PayKeeper", nullptr},
      {"Dahabshiil", nullptr},
      {"Gazprombank", nullptr},
      {"IntellectMoney", nullptr},
      {"BankOfMaldives", nullptr},
      {"SberQrSBP", nullptr},
      {"Paystack", nullptr},
  };
}

}  // namespace internal

void Init(std::shared_ptr<db::IDB> db) {
  services.db = std::move(db);
  internal::BuildRegistries();

  auto delay = paymentsystems::Atoi(common::Getenv("payment_orders_checker_delay"));
  if (!delay) {
    common::log::Error("Error in init payments module: ", delay.error());
    return;
  }
  if (*delay == 0) {
    common::log::Debug("Payment orders checker turned off");
    return;
  }
  if (*delay < 0) {
    // Passes without a pause would hold the order lock and poll the acquirers without rest.
    common::log::Error("Error in init payments module: payment_orders_checker_delay is negative: ", *delay);
    return;
  }
  common::log::Debug("Payment orders checker started");
  internal::StartCheckers(std::chrono::minutes(1));
}

void MakePayment(web::ResponseWriter& w, web::Request& r, const domain::AcquireRequest& req,
                 const domain::User& user, const std::string& body) {
  core::PaymentSystem ps = core::GetPaymentSystem(req.PaymentSystemID, user.Groups);
  auto it = mapMakeFunc.find(req.PaymentSystemID);
  if (core::Find(ps, "Enabled") == "yes" && it != mapMakeFunc.end() && it->second) {
    it->second(w, r, body);
    return;
  }
  common::log::Error("Payment system not enabled or found: ", req.PaymentSystemID);
  common::SendBadRequest(w, "Payment system not enabled or found");
}

}  // namespace payments
