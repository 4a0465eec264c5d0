#pragma once
// Online payments: dispatch of a customer's payment to the acquirer client of its name, the
// registries that tie names to acquirer functions, the order checkers and the immediate check.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/idb.h"
#include "domain/user.h"
#include "payments/acquirers/models.h"
#include "payments/acquirers/paymentsystems.h"
#include "web/http.h"

namespace payments {

// The database handle, set by Init; read-only afterwards.
struct Services {
  std::shared_ptr<db::IDB> db;
};
extern Services services;

// Stores the handle, builds the registries and, unless payment_orders_checker_delay is 0 or not
// a whole number, starts the pending-order and recurrent-payment checkers. Called once at
// start-up, before the API server serves.
void Init(std::shared_ptr<db::IDB> db);

// Hands the customer's payment to the make function registered under its payment-system name
// when that system is enabled for the customer's groups; 400 "Payment system not enabled or
// found" otherwise. The make function answers.
void MakePayment(web::ResponseWriter& w, web::Request& r, const domain::AcquireRequest& req,
                 const domain::User& user, const std::string& body);

// GET "/customer_api/callbacks/checkpayment?orderId=...": settles one Sberbank order at once and
// sends the customer back to the portal.
void CheckPaymentImmediately(web::ResponseWriter& w, web::Request& r);

// Asks the checkers to stop and waits for them; they wake at once from their sleep.
void StopCheckers();

// Registries, built by Init and only read afterwards. A make-registry entry without a function
// names an acquirer that is not built: it is answered like an unknown one.
extern std::map<std::string, paymentsystems::MakeFunc> mapMakeFunc;
extern std::map<std::string, paymentsystems::CheckFunc> mapCheckFunc;
extern std::map<std::string, paymentsystems::RecurrentFunc> mapRecurrentPayments;

namespace internal {
// Fills the three registries.
void BuildRegistries();
// One pass of each checker. `createdMaxHours` bounds the age of the orders checked and of the
// waiting orders that hold back a new charge (a negative age selects nothing; for the charges,
// none given: no bound). False when the selection failed, or when the payment-system list has
// not been loaded yet (nothing is done then).
bool checkerPass(int64_t createdMaxHours);
bool recurrentPass(std::optional<int64_t> createdMaxHours);
// Starts both checkers with `unit` as the length of one period step (a minute in production);
// each reads its settings from the environment as it starts.
void StartCheckers(std::chrono::milliseconds unit);
}  // namespace internal

}  // namespace payments
