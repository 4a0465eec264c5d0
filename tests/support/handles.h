#pragma once
// Handles for tests whose paths never use them, so that a package's Init (which refuses a
// missing handle) can run: a database no statement reaches, the SMS sender that only logs and a
// payment service over that database.
#include <memory>

#include "db/idb.h"
#include "payments/payment_service.h"
#include "sms/sms_service.h"

namespace testsupport {

struct Handles {
  std::shared_ptr<sms::ISmsService> sms;
  std::shared_ptr<db::IDB> db;
  std::shared_ptr<payments::IPaymentService> ps;
};

Handles UnusedHandles();

}  // namespace testsupport
