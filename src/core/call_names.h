#pragma once
// What the core keeps of a booking or reversal (account, amount, method, date), held by its order
// before the call can leave, so that the operator finds each call in the core by its order alone,
// whatever became of the process or its log.
#include <cstdint>
#include <expected>
#include <string>

namespace core {

struct CallName {
  int64_t orderID = 0;
  bool reversal = false;       // a reversal's name is held apart from its order's booking
  int64_t accountID = 0;
  int64_t hundredths = 0;      // the amount as sent, to the cent: a booking's above 0, a reversal's below
  int64_t method = 0;
  int64_t earliest = 0;        // the first date it may carry (Unix seconds): the second it is named in
};

// Where the names are held. No two calls of the portal share one: a call equal to one named
// already for its second takes the next free second.
class CallNames {
 public:
  virtual ~CallNames() = default;
  // The date the call carries, held by its order once this returns; an error when the order does
  // not hold it, and then the call must not be sent.
  virtual std::expected<int64_t, std::string> NameCall(const CallName& call) = 0;
};

}  // namespace core
