#pragma once
// A customer's partner subscription (the portal's customer_subscriptions table).
#include <cstdint>
#include <string>

namespace domain {

struct Subscription {
  int64_t ID = 0;
  int64_t CustomerID = 0;
  int64_t Date = 0;
  int64_t LastPayDate = 0;
  double Amount = 0;
  std::string ServiceName;
  std::string ServiceCustomerID;
  std::string ServiceKey;
  int64_t ServiceType = 0;
};

}  // namespace domain
