#pragma once
// Acquirer clients and the conventions they share: the function shapes the registries hold, the
// one lock of online order states, the make-function steps, the credit step that books a paid
// order in the core and the amount policy of recurrent charges.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/payment_system.h"
#include "db/idb.h"
#include "domain/payments.h"
#include "domain/user.h"
#include "payments/acquirers/models.h"
#include "web/http.h"

namespace paymentsystems {

// The database handle, set by Init before the API server serves; read-only afterwards.
struct Services {
  std::shared_ptr<db::IDB> db;
};
extern Services services;

// Configuration the acquirers, their callbacks and the checkers read, taken from the
// environment by Init.
struct Settings {
  std::string portalURL;  // web_customer_portal_url, where a returning customer is sent
};
extern Settings settings;

// Stores the handle and reads the settings; a null handle ends the process. Called once at
// start-up (tests: per fixture, again after changing a setting).
void Init(std::shared_ptr<db::IDB> db);

// One lock per online order, held for every decision on its state: by the checkers, the
// immediate check and the acquirers' callbacks, from reading the order (again, under the lock)
// until its new state is stored. Per order, so that a bank that is slow to answer about one
// order (up to the 60 s time-out) holds up no other order. Not re-entrant. Make functions
// never take it. A held lock also holds a place in the booking drain, so a stop lets the
// decision in flight finish; once the stop has begun no lock is given.
class OrderLocks {
 public:
  // The only way to take an order's lock: runs `decide` holding it, after waiting at most
  // requestWaitBound for whoever holds it now. False, with `decide` not run (logged), when the
  // order stayed busy beyond the bound or the process is stopping: nothing about the order
  // may then be decided, stored or booked, and the caller answers its partner accordingly.
  template <class F>
  [[nodiscard]] bool WithLock(int64_t orderID, F&& decide) {
    Hold hold(*this, orderID);
    if (!hold.held) return false;
    std::forward<F>(decide)();
    return true;
  }

  // How long a caller waits for an order's lock (10 s; tests shorten it).
  static inline std::chrono::milliseconds requestWaitBound{10000};

 private:
  struct Hold {
    Hold(OrderLocks& locks, int64_t orderID);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    OrderLocks& locks;
    int64_t orderID;
    bool held = false;
  };

  std::mutex mu_;
  std::condition_variable released_;
  std::set<int64_t> held_;
};
extern OrderLocks CheckPaymentMutex;

// Starts a payment: answers the request itself (an AcquireResponse, or 400 with "error").
using MakeFunc = std::function<void(web::ResponseWriter&, web::Request&, const std::string& body)>;
// The order's new state as the acquirer reports it; the caller stores it.
using CheckFunc = std::function<int64_t(domain::PaymentOrder)>;
// Charges a stored card binding once; true when the acquirer accepted the charge.
using RecurrentFunc = std::function<bool(domain::CustomerRecurrentPayment)>;

// ---- Settings readers (a missing label reads as empty)

// Go-style whole number: optional sign and decimal digits, nothing else. The error is the
// parser's text ("strconv.Atoi: parsing \"x\": invalid syntax" or "... value out of range").
std::expected<int64_t, std::string> Atoi(std::string_view s);
std::optional<int64_t> ParseWhole(std::string_view s);
// A finite decimal number ("2.5", "-1", "1e2"); NaN and infinities do not count.
std::optional<double> ParseDecimal(std::string_view s);
// The setting as a whole number, 0 when missing or not a number.
int64_t SettingInt(const core::PaymentSystem& ps, std::string_view label);
// "Test mode(yes,no)" exactly "no" selects the production endpoints.
bool IsProduction(const core::PaymentSystem& ps);

// ---- The make-function steps

// What the first steps of a make function hand to the acquirer's own part.
struct MakeStart {
  std::shared_ptr<const domain::User> user;
  core::PaymentSystem ps;
  domain::AcquireRequest req;
  domain::PaymentOrder order;  // stored, in state 2, ID set
};

// Sets the JSON content type, takes the session customer, finds the settings named
// `settingsName` for the customer's groups, decodes the body and stores the order named
// `orderName` in state 2. On any failure it has answered 400 "Payment failed" and returns
// nothing.
std::optional<MakeStart> beginMake(web::ResponseWriter& w, web::Request& r, const std::string& body,
                                   std::string_view settingsName, std::string_view orderName);
// The same in two parts, for acquirers that must ask something before an order may exist:
// the first steps without the order (the content type given), then the order itself.
std::optional<MakeStart> beginRequest(web::ResponseWriter& w, web::Request& r, const std::string& body,
                                      std::string_view settingsName,
                                      std::string_view contentType = "application/json");
bool storeMakeOrder(web::ResponseWriter& w, MakeStart& s, std::string_view orderName);

// The order of a recurrent charge: the record's account, the chosen amount, the settings id and
// currency, state 2, kRecurrentChargeMark. Nothing when it cannot be stored.
std::optional<domain::PaymentOrder> storeRecurrentOrder(const core::PaymentSystem& ps,
                                                        const domain::CustomerRecurrentPayment& rp, double amount,
                                                        std::string_view orderName);

// Writes the acquirer's payment id into the stored order. False (logged) when the write failed:
// the order could then never be found again, so the payment must not go on.
bool storeTransactionID(domain::PaymentOrder& order, const std::string& transactionID);

// Closes an order that the acquirer refused outright.
void markRefused(domain::PaymentOrder& order);

// Marks in an order's extended id.
// The owner of the order's account asked for a card binding with this payment: only such an
// order may replace the account's stored binding.
inline constexpr std::string_view kBindingRequestedMark = "recurrent";
// The order's booking went to the core and its outcome is not recorded (an answer that never
// came, a 5xx, a stop, or a state that could not be stored): never booked again automatically.
// The original extended id follows the mark.
inline constexpr std::string_view kBookingPendingMark = "booking_pending:";
// The order of a recurrent charge, made by the portal on a stored card binding (written with the
// order itself). Orders of earlier versions carry no such mark.
inline constexpr std::string_view kRecurrentChargeMark = "recurrent_charge";
bool bindingRequested(const domain::PaymentOrder& order);
bool recurrentCharge(const domain::PaymentOrder& order);
bool bookingPending(const domain::PaymentOrder& order);

// Whether this payment asks for a card binding of an account its customer holds now, as the
// database says, not the list read at login (logged when the account is somebody else's or the
// list cannot be read).
bool ownerAsksBinding(const domain::User& user, const domain::AcquireRequest& req);

// Stores the customer's request for automatic top-ups (replacing the account's binding). Called
// only where ownerAsksBinding said yes, once, for the same payment whose order it marked: a
// binding replaces the account's previous one, so a customer paying for somebody else's account
// must not replace theirs.
void storeRecurrentRecord(const domain::User& user, const domain::AcquireRequest& req, const core::PaymentSystem& ps);

// Status 200 with one AcquireResponse.
void answerAcquire(web::ResponseWriter& w, const domain::AcquireResponse& resp);

// ---- Check and charge conventions

// A check function as the registry holds it: an order whose settings are not found keeps
// waiting (it may have been paid; the settings may come back with the next load) and its bank is
// not asked. The one place of that rule for every bank and every caller of the registry.
CheckFunc waitWithoutSettings(CheckFunc check);

// The settings of an order or record by its payment_system_type; logged when gone.
std::optional<core::PaymentSystem> settingsViaID(int64_t paymentSystemType);

// The credit step: books the paid order in the core for the amount of its kind (bookedLessFee)
// with the method of its kind (bookingMethod). ORDER_STATE_OK when the core booked it: the order
// as given is then stored in that state already (which clears the booking mark), or, should that
// write fail within the stop's bound from the acceptance, logged for settlement; the caller
// stores no state of its own for it. ORDER_STATE_WAIT otherwise: after a refusal, or a booking
// that never reached the core, the order is booked again on a later check, while an order whose
// booking outcome is unknown keeps kBookingPendingMark and is never booked again. A fee outside
// 0 <= fee < 100 books nothing.
int64_t creditOrder(const core::PaymentSystem& ps, const domain::PaymentOrder& order);

// Whether an order is booked less its payment system's "Payment fees(Percent)". Decided once, by
// what the order is, so that every path that may book it (its recurrent step, the checker, the
// customer's return, the bank's notification) books one amount: a recurrent charge as the bank
// charged the card; the payments the banks notify (Robokassa, ChronoPay, IntellectMoney,
// Gazprombank) and BankOfMaldives' in full; every other customer's card payment less the fee.
bool bookedLessFee(const domain::PaymentOrder& order);
// The method an order is booked with: a recurrent charge's "Recurrent payment method ID" where
// its payment system sets one, otherwise (and for every other order) "Payment method ID".
int64_t bookingMethod(const core::PaymentSystem& ps, const domain::PaymentOrder& order);

// The amount policy of recurrent charges ("Amount of payment", "Top up to balance"), rounded once
// to hundredths (PayableAmount); nothing (after its log line) when no charge is to be made.
std::optional<double> recurrentAmount(const core::PaymentSystem& ps, const domain::CustomerRecurrentPayment& rp);

}  // namespace paymentsystems
