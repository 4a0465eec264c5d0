// The pending-order checker, the recurrent-payment checker and the immediate check. Each decision
// on an order holds that order's CheckPaymentMutex lock, from reading the order again until its
// new state is stored; no lock spans a whole pass.
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/drain.h"
#include "common/log.h"
#include "core/booking_line.h"
#include "core/settings.h"
#include "payments/payments.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace payments {

namespace {

using paymentsystems::CheckPaymentMutex;

struct Tasks {
  std::mutex mu;
  std::vector<std::jthread> threads;
};

// Never destroyed: at process exit the tasks end with the process instead of holding it up.
Tasks& tasks() {
  static Tasks* t = new Tasks;
  return *t;
}

// Sleeps `d`, or until a stop is requested.
void Sleep(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// `n` steps of `unit`, capped so that a huge setting cannot overflow the clock.
std::chrono::milliseconds Steps(int64_t n, std::chrono::milliseconds unit) {
  constexpr int64_t kMaxMs = int64_t{366} * 24 * 3600 * 1000;
  double ms = static_cast<double>(n) * static_cast<double>(unit.count());
  return std::chrono::milliseconds(static_cast<int64_t>(std::clamp(ms, 0.0, static_cast<double>(kMaxMs))));
}

std::optional<int64_t> EnvWhole(const char* key, std::string& error) {
  auto n = paymentsystems::Atoi(common::Getenv(key));
  if (!n) {
    error = n.error() + " (key " + key + ")";
    return std::nullopt;
  }
  return *n;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Now less `hours`, saturated so that no setting overflows.
int64_t CreatedAfter(int64_t hours) {
  constexpr int64_t kMaxHours = std::numeric_limits<int64_t>::max() / 3600 / 4;
  return Now() - std::clamp(hours, -kMaxHours, kMaxHours) * 3600;
}

// Stores a state other than waiting; an unchanged waiting order is not touched, and a booked one
// was stored by the credit step itself.
void StoreState(domain::PaymentOrder& order, int64_t state) {
  if (state == domain::ORDER_STATE_WAIT || state == domain::ORDER_STATE_OK) return;
  const db::OrderStanding found = db::OrderStanding::Of(order);
  order.State = state;
  auto res = services.db->UpdatePaymentOrderFrom(order, found);
  const db::OrderWrite wrote = db::Wrote(res);
  if (wrote == db::OrderWrite::Done) return;
  if (wrote == db::OrderWrite::Moved) {
    // Moved since it was read: whoever moved it settled it, and it is left as they set it.
    core::BookingLine("Payment order ")
        .Num(order.ID)
        .Say(" state ")
        .Num(state)
        .Say(" not stored: its order was settled meanwhile, it stays as that settlement left it, nothing more to do")
        .LogInfo();
    return;
  }
  if (wrote == db::OrderWrite::Unknown) {
    core::BookingLine("Payment order ")
        .Num(order.ID)
        .Say(" state ")
        .Num(state)
        .Say(", whether stored is unknown: ")
        .WriteUnknown(res.error().message, res.error().notEnded)
        .LogError();
    return;
  }
  // A booked order whose state is lost keeps the mark of its booking: it is not booked again.
  core::BookingLine("Payment order ")
      .Num(order.ID)
      .Say(" state ")
      .Num(state)
      .Say(" not stored, settle it by hand, err: ")
      .Quoted(res.error().message)
      .LogError();
}

// The order as stored now, when it still waits for its outcome; another path may have settled it
// since it was selected. Run under the order's lock.
std::optional<domain::PaymentOrder> StillWaiting(int64_t id) {
  auto order = services.db->SelectPaymentOrder(std::to_string(id));
  if (!order) {
    common::log::Error("Payment order not read again, id: ", id, ", err: ", order.error().message);
    return std::nullopt;
  }
  const int64_t state = order->State.valid ? order->State.value : domain::ORDER_STATE_ERROR;
  if (state != domain::ORDER_STATE_WAIT) return std::nullopt;
  // Its booking went out once with no known outcome: settled by hand only.
  if (paymentsystems::bookingPending(*order)) return std::nullopt;
  return std::move(*order);
}

void LogOutcome(int64_t state, int64_t id) {
  if (state == domain::ORDER_STATE_OK) common::log::Info("Payment order success: ", id);
  else if (state == domain::ORDER_STATE_WAIT) common::log::Info("Payment order wait: ", id);
  else if (state == domain::ORDER_STATE_ERROR) common::log::Info("Payment order error: ", id);
}

void checker(std::stop_token stop, std::chrono::milliseconds unit) {
  std::string error;
  auto delay = EnvWhole("payment_orders_checker_delay", error);
  auto createdMax = delay ? EnvWhole("payment_orders_checker_created_max", error) : std::nullopt;
  if (!delay || !createdMax) {
    common::log::Error("Error in checker payments module: ", error);
    return;
  }
  while (!stop.stop_requested()) {
    // A failed selection is retried after a minute.
    bool selected = internal::checkerPass(*createdMax);
    Sleep(stop, selected ? Steps(*delay, unit) : unit);
  }
}

void recurrentPaymentsChecker(std::stop_token stop, std::chrono::milliseconds unit) {
  std::string error;
  auto delay = EnvWhole("payment_orders_checker_delay", error);
  if (!delay) {
    common::log::Error("Error in checker payments module: ", error);
    return;
  }
  // The age window of the orders that still wait for their outcome; without one every waiting
  // order counts.
  std::string ignored;
  std::optional<int64_t> createdMax = EnvWhole("payment_orders_checker_created_max", ignored);
  while (!stop.stop_requested()) {
    internal::recurrentPass(createdMax);
    Sleep(stop, Steps(*delay, unit));
  }
}

// Until the payment-system list has been loaded once, no order's settings can be found and no
// binding can be charged: a pass then waits for the next one instead of judging orders by an
// empty list.
bool SettingsLoaded() {
  if (core::PaymentSystemsLoaded()) return true;
  common::log::Info("Payment settings not loaded yet, payment orders not checked");
  return false;
}

void Redirect(web::ResponseWriter& w) {
  w.Header().Set("Location", paymentsystems::settings.portalURL);
  w.WriteHeader(303);
}

}  // namespace

namespace internal {

bool checkerPass(int64_t createdMaxHours) {
  if (!SettingsLoaded()) return false;
  // A negative age limit puts the bound in the future: nothing is selected.
  const int64_t after = CreatedAfter(createdMaxHours);
  auto orders = services.db->SelectPaymentOrders(domain::ORDER_STATE_WAIT, after);
  if (!orders) {
    common::log::Debug("Nothing to check or error: ", orders.error().message);
    return false;
  }
  for (const domain::PaymentOrder& selected : *orders) {
    auto it = mapCheckFunc.find(selected.PaymentSystemName);
    if (it == mapCheckFunc.end() || !it->second) continue;
    const bool decided = CheckPaymentMutex.WithLock(selected.ID, [&] {
      auto order = StillWaiting(selected.ID);
      if (!order) return;
      common::log::Info("Checking payment order: ", order->ID);
      int64_t state = it->second(*order);
      StoreState(*order, state);
      LogOutcome(state, order->ID);
    });
    // A busy order is left to the next pass; a stop ends this one.
    if (!decided && common::bookingDrain().Closed()) return true;
  }
  return true;
}

// A charge makes a new order, which no other path knows before the charge function stores it;
// like a make function, it takes no order lock.
bool recurrentPass(std::optional<int64_t> createdMaxHours) {
  if (!SettingsLoaded()) return false;
  auto due = services.db->SelectAllCustomersRecurrentPayments(Now());
  if (!due) {
    common::log::Debug("Nothing to check or error: ", due.error().message);
    return false;
  }
  if (due->empty()) return true;

  // An account whose earlier payment through the same payment system has no outcome yet is not
  // charged again: its balance does not show that payment until it is booked. Orders of other
  // systems (a terminal's, another bank's) do not hold the charge up.
  const int64_t after = createdMaxHours ? CreatedAfter(*createdMaxHours) : 0;
  auto waiting = services.db->SelectPaymentOrders(domain::ORDER_STATE_WAIT, after);
  if (!waiting) {
    common::log::Error("Recurrent payments postponed, waiting orders cannot be read: ", waiting.error().message);
    return false;
  }
  std::set<std::pair<int64_t, int64_t>> busy;  // account, payment_system_type
  for (const auto& o : *waiting) busy.insert({o.PersonalAccountID, o.PaymentSystemType});

  for (const domain::CustomerRecurrentPayment& rp : *due) {
    // A charge would end in a booking: none starts once the stop began.
    if (common::bookingDrain().Closed()) break;
    auto it = mapRecurrentPayments.find(rp.PaymentSystemName);
    if (it == mapRecurrentPayments.end() || !it->second) continue;
    if (busy.contains({rp.AccountID, rp.PaymentSystemType})) {
      common::log::Info("Recurrent payment postponed, a payment of account ", rp.AccountID, " is still waiting");
      continue;
    }
    common::log::Info("Processing recurrent payment for account: ", rp.AccountID,
                      ", payment system: ", rp.PaymentSystemName);
    bool ok = it->second(rp);
    common::log::Info(ok ? "Success recurrent payment" : "Failed recurrent payment");
    busy.insert({rp.AccountID, rp.PaymentSystemType});
  }
  return true;
}

void StartCheckers(std::chrono::milliseconds unit) {
  Tasks& t = tasks();
  std::lock_guard lock(t.mu);
  t.threads.emplace_back([unit](std::stop_token stop) { checker(stop, unit); });
  t.threads.emplace_back([unit](std::stop_token stop) { recurrentPaymentsChecker(stop, unit); });
}

}  // namespace internal

void StopCheckers() {
  std::vector<std::jthread> threads;
  {
    Tasks& t = tasks();
    std::lock_guard lock(t.mu);
    threads.swap(t.threads);
  }
  for (auto& th : threads) th.request_stop();
  threads.clear();  // joins
}

void CheckPaymentImmediately(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  w.Header().Set("Content-Type", "application/json");

  std::string orderId = r.QueryValue("orderId");
  if (orderId.empty()) {
    common::log::Error("callbacks/checkpayment : Url Param 'orderId' is missing");
    return;
  }
  auto found = services.db->SelectPaymentOrderTransactionID(orderId, "sberbank");
  if (!found) {
    common::log::Info(found.error().message);
    Redirect(w);
    return;
  }
  // A return waits a bounded time for a check of the same order in progress; busy or stopping,
  // the customer is sent on all the same.
  (void)CheckPaymentMutex.WithLock(found->ID, [&] {
    // Only a waiting order is asked about; a closed one is never booked again.
    auto order = StillWaiting(found->ID);
    const int64_t state = domain::ORDER_STATE_WAIT;
    if (!order) {
      common::log::Info("OrderId: ", common::log::Quoted(orderId), ", in Error or OK state, nothing to check.");
      return;
    }
    auto it = mapCheckFunc.find(order->PaymentSystemName);
    if (it != mapCheckFunc.end() && it->second) {
      common::log::Info("Checking payment order: ", order->ID);
      int64_t newState = it->second(*order);
      if (newState != state) StoreState(*order, newState);
      LogOutcome(newState, order->ID);
    }
  });
  Redirect(w);
}

}  // namespace payments
