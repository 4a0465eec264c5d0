#pragma once
// What the core keeps of a booking or reversal (account, amount, method, date), held by its order
// before the call can leave, so that the operator finds each call in the core by its order alone,
// whatever became of the process or its log.
#include <cstdint>
#include <expected>
#include <string>

namespace core {

// Where an order stands: its state (-1 for none stored) and its extended id (an unset one reads as
// empty).
struct OrderStanding {
  int64_t state = -1;
  std::string mark;
};

struct CallName {
  int64_t orderID = 0;
  bool reversal = false;       // a reversal's name is held apart from its order's booking
  int64_t accountID = 0;
  int64_t hundredths = 0;      // the amount as sent, to the cent: a booking's above 0, a reversal's below
  int64_t method = 0;
  int64_t earliest = 0;        // the first date it may carry (Unix seconds): the second it is named in
  // The order as its step left it for this call (taken, marked for booking or for reversal). An
  // order no longer so was settled meanwhile, and its call is not named.
  OrderStanding standing;
};

// Why a call was not named. `moved`: its order no longer stands as its step left it; whoever moved
// it owns it now, and the step leaves it as it is.
struct NameRefusal {
  std::string text;
  bool moved = false;
};

// Where the names are held. No two calls of the portal share one: a call equal to one named
// already for its second takes the next free second.
class CallNames {
 public:
  virtual ~CallNames() = default;
  // The date the call carries, held by its order once this returns; an error when the order does
  // not hold it, and then the call must not be sent.
  virtual std::expected<int64_t, NameRefusal> NameCall(const CallName& call) = 0;
};

}  // namespace core
