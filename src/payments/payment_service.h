#pragma once
// The payment service as the customer API sees it.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "db/errors.h"
#include "db/idb.h"
#include "domain/payments.h"

namespace payments {

class IPaymentService {
 public:
  virtual ~IPaymentService() = default;
  // The customer's stored recurrent payments, as the database returns them (empty when none).
  virtual db::Result<std::vector<domain::CustomerRecurrentPayment>> GetUserRecurrentPayments(int64_t customerId) = 0;
  // Clears the recurrent payments of every account of the customer; the error text otherwise.
  virtual std::expected<void, std::string> DeleteRecurrentPayments(db::Deadline deadline, int64_t customerId) = 0;
};

// Works only through the view it is given; a null view is refused by the Init that receives the
// service.
class PaymentService : public IPaymentService {
 public:
  explicit PaymentService(std::shared_ptr<db::IDBPayments> dbPayments) : dbPayments(std::move(dbPayments)) {}

  db::Result<std::vector<domain::CustomerRecurrentPayment>> GetUserRecurrentPayments(int64_t customerId) override;
  // Fails when the customer or their account list cannot be read, or at the first removal that
  // fails (accounts done before it stay cleared).
  std::expected<void, std::string> DeleteRecurrentPayments(db::Deadline deadline, int64_t customerId) override;

 private:
  std::shared_ptr<db::IDBPayments> dbPayments;
};

}  // namespace payments
