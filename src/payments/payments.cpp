/*
 * Holds the database handle and the three registries that map payment-system names to acquirer
 * functions, and wires start-up. Init stores the handle, rebuilds the registries from the acquirer
 * list, then starts the checkers only for a positive whole delay. MakePayment reads the make
 * registry together with the customer's payment-system settings.
 */
#include "payments/payments.h"

#include <cstdlib>

#include "common/common.h"
#include "common/handles.h"
#include "common/log.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "web/request_helpers.h"

namespace payments {

Services services;
std::map<std::string, paymentsystems::MakeFunc> mapMakeFunc;
std::map<std::string, paymentsystems::CheckFunc> mapCheckFunc;
std::map<std::string, paymentsystems::RecurrentFunc> mapRecurrentPayments;

namespace internal {

// Every acquirer's names are keys; an acquirer whose client is not built carries no function yet.
void BuildRegistries() {
  // Cleared first so a repeat build keeps no stale entry; as map emplace never overwrites, two
  // acquirers sharing a name leave the first one's function.
  mapMakeFunc.clear();
  mapCheckFunc.clear();
  mapRecurrentPayments.clear();
  for (const paymentsystems::Acquirer* a : paymentsystems::Acquirers()) {
    mapMakeFunc.emplace(a->makeName, a->make);
    if (!a->checkName.empty()) mapCheckFunc.emplace(a->checkName, paymentsystems::waitWithoutSettings(a->check));
    if (a->recurrent) mapRecurrentPayments.emplace(a->makeName, a->recurrent);
  }
}

}  // namespace internal

void Init(std::shared_ptr<db::IDB> db) {
  common::RequireHandle(db, "payments", "database");
  services.db = std::move(db);
  internal::BuildRegistries();

  // A value that is not a whole number leaves the handle and registries in place, so payments can
  // still be made, but starts no checker.
  auto delay = paymentsystems::Atoi(common::Getenv("payment_orders_checker_delay"));
  if (!delay) {
    common::log::Error("Error in init payments module: ", delay.error(), " (key payment_orders_checker_delay)");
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
  // With a one-minute unit the delay counts minutes: a delay of 5 spaces the passes five minutes
  // apart.
  internal::StartCheckers(std::chrono::minutes(1));
}

void MakePayment(web::ResponseWriter& w, web::Request& r, const domain::AcquireRequest& req,
                 const domain::User& user, const std::string& body) {
  core::PaymentSystem ps = core::GetPaymentSystem(req.PaymentSystemID, user.Groups);
  auto it = mapMakeFunc.find(req.PaymentSystemID);
  // An entry with an empty function is refused like an unknown name, with 400.
  if (core::Find(ps, "Enabled") == "yes" && it != mapMakeFunc.end() && it->second) {
    it->second(w, r, body);
    return;
  }
  common::log::Error("Payment system not enabled or found: ", common::log::Quoted(req.PaymentSystemID));
  common::SendBadRequest(w, "Payment system not enabled or found");
}

}  // namespace payments
