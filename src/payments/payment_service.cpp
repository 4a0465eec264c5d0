#include "payments/payment_service.h"

#include "common/log.h"

namespace payments {

db::Result<std::vector<domain::CustomerRecurrentPayment>> PaymentService::GetUserRecurrentPayments(
    int64_t customerId) {
  return dbPayments->SelectCustomerRecurrentPayments(customerId);
}

std::expected<void, std::string> PaymentService::DeleteRecurrentPayments(db::Deadline deadline, int64_t customerId) {
  auto fail = [](std::string msg) -> std::expected<void, std::string> {
    common::log::Error(msg);
    return std::unexpected(std::move(msg));
  };
  auto user = dbPayments->FindUserViaID(customerId);
  if (!user) {
    return fail("Error while fetching user with id: " + std::to_string(customerId) + ", err: " + user.error().message);
  }
  // The customer lookup reads a failed account list as "no accounts"; here that would report
  // bindings removed that are still charged, so the list is read on its own.
  auto accounts = dbPayments->FindUserAccountsViaID(customerId);
  if (!accounts) {
    return fail("Error while fetching accounts of user with id: " + std::to_string(customerId) +
                ", err: " + accounts.error().message);
  }
  for (const domain::Account& a : *accounts) {
    auto res = dbPayments->RemoveCustomerRecurrentPayments(deadline, a.ID);
    if (!res) return fail("Error while RemoveCustomerRecurrentPayments: " + res.error().message);
  }
  return {};
}

}  // namespace payments
