#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "common/common.h"
#include "common/drain.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/money.h"
#include "common/numbers.h"
#include "common/strconv.h"
#include "core/core.h"
#include "core/reads.h"
#include "core/settings.h"
#include "payments/acquirers/paymentsystems.h"
#include "web/request_helpers.h"

namespace domain {

std::expected<AcquireRequest, std::string> ParseAcquireRequest(std::string_view body) {
  auto v = common::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected("json: cannot unmarshal non-object into AcquireRequest");
  AcquireRequest req;
  common::json::ObjectReader r(v->get_object());
  r.Field("amount", req.Amount)
      .Field("account", req.Account)
      .Field("payment_system", req.PaymentSystemID)
      .Field("is_recurrent", req.IsRecurrent);
  if (!r.ok()) return std::unexpected(r.error());
  // Every step after this one (the stored order, the bank's minor units, the answer) uses the
  // amount rounded once to hundredths. One that may not be paid is left as sent: the payment
  // route refuses it before any bank is asked.
  if (auto payable = common::money::PayableAmount(req.Amount)) req.Amount = *payable;
  return req;
}

void WriteJson(common::json::Writer& w, const AcquireResponse& r) {
  w.BeginObject();
  w.Key("amount").Double(r.Amount);
  w.Key("orderId").String(r.OrderID);
  w.Key("formUrl").String(r.FormURL);
  w.Key("formData").String(r.FormData);
  w.EndObject();
}

}  // namespace domain

namespace paymentsystems {

Services services;
Settings settings;
OrderLocks CheckPaymentMutex;

void Init(std::shared_ptr<db::IDB> db) {
  common::RequireHandle(db, "paymentsystems", "database");
  services.db = std::move(db);
  settings = Settings{.portalURL = common::Getenv("web_customer_portal_url")};
}

OrderLocks::Hold::Hold(OrderLocks& l, int64_t id) : locks(l), orderID(id) {
  // A stop in progress is not waited out behind a busy order.
  if (common::bookingDrain().Closed()) {
    common::log::Info("Stopping, payment order ", orderID, " not touched");
    return;
  }
  std::unique_lock lock(locks.mu_);
  if (!locks.released_.wait_for(lock, requestWaitBound, [&] { return !locks.held_.contains(orderID); })) {
    common::log::Error("Payment order ", orderID, " is busy, gave up waiting for it");
    return;
  }
  // The lock holds no place in the stop's drain: a bank asked for the order's state books nothing,
  // and a booking takes its own place (creditOrder).
  if (common::bookingDrain().Closed()) {
    common::log::Info("Stopping, payment order ", orderID, " not touched");
    return;
  }
  locks.held_.insert(orderID);
  held = true;
}

OrderLocks::Hold::~Hold() {
  if (!held) return;
  {
    std::lock_guard lock(locks.mu_);
    locks.held_.erase(orderID);
  }
  locks.released_.notify_all();
}

namespace {
constexpr double kDefaultBalanceLimit = 100;
constexpr std::string_view kFeeLabel = "Payment fees(Percent)";

std::string Num(double v) { return common::strconv::FormatFloat(v, 'g'); }
}  // namespace

std::expected<int64_t, std::string> Atoi(std::string_view s) {
  auto v = common::ParseInt64(s);
  if (!v) return std::unexpected(common::GoSyntaxText("Atoi", s, v.error()));
  return *v;
}

std::optional<int64_t> ParseWhole(std::string_view s) {
  auto v = Atoi(s);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<double> ParseDecimal(std::string_view s) {
  auto v = common::ParseDecimal(s);
  if (!v) return std::nullopt;
  return *v;
}

int64_t SettingInt(const core::PaymentSystem& ps, std::string_view label) {
  return ParseWhole(core::Find(ps, label)).value_or(0);
}

bool IsProduction(const core::PaymentSystem& ps) { return core::Find(ps, "Test mode(yes,no)") == "no"; }

std::optional<MakeStart> beginRequest(web::ResponseWriter& w, web::Request& r, const std::string& body,
                                      std::string_view settingsName, std::string_view contentType) {
  w.Header().Set("Content-Type", std::string(contentType));
  MakeStart s;
  s.user = r.Value<domain::User>("session");
  if (!s.user) {
    common::log::Error("Payment request without a session customer");
    common::SendBadRequest(w, "Payment failed");
    return std::nullopt;
  }
  s.ps = core::GetPaymentSystem(settingsName, s.user->Groups);
  auto req = domain::ParseAcquireRequest(body);
  if (!req) {
    common::log::Error(req.error());
    common::SendBadRequest(w, "Payment failed");
    return std::nullopt;
  }
  s.req = std::move(*req);
  return s;
}

bool storeMakeOrder(web::ResponseWriter& w, MakeStart& s, std::string_view orderName) {
  domain::PaymentOrder& o = s.order;
  o.PaymentSystemType = s.ps.ID;
  o.PaymentSystemName = std::string(orderName);
  o.PersonalAccountID = s.req.Account;
  o.Amount = s.req.Amount;
  o.IsoCurrencyCode = SettingInt(s.ps, "Internal currency ID");
  o.State = domain::ORDER_STATE_WAIT;
  int64_t id = services.db->InsertPaymentOrders(o);
  if (id <= 0) {
    // Without a stored order a payment could never be booked: stop before the acquirer.
    common::log::Error("Payment order not stored for account: ", o.PersonalAccountID);
    common::SendBadRequest(w, "Payment failed");
    return false;
  }
  o.ID = id;
  return true;
}

std::optional<MakeStart> beginMake(web::ResponseWriter& w, web::Request& r, const std::string& body,
                                   std::string_view settingsName, std::string_view orderName) {
  auto s = beginRequest(w, r, body, settingsName);
  if (!s || !storeMakeOrder(w, *s, orderName)) return std::nullopt;
  return s;
}

std::optional<domain::PaymentOrder> storeRecurrentOrder(const core::PaymentSystem& ps,
                                                        const domain::CustomerRecurrentPayment& rp, double amount,
                                                        std::string_view orderName) {
  domain::PaymentOrder o;
  o.PaymentSystemType = ps.ID;
  o.PaymentSystemName = std::string(orderName);
  o.PersonalAccountID = rp.AccountID;
  o.Amount = amount;
  o.IsoCurrencyCode = SettingInt(ps, "Internal currency ID");
  o.State = domain::ORDER_STATE_WAIT;
  // What the order is travels with it from its first write: every path that books it reads it.
  o.ExtendedID = std::string(kRecurrentChargeMark);
  int64_t id = services.db->InsertPaymentOrders(o);
  if (id <= 0) {
    common::log::Error("Payment order not stored for account: ", rp.AccountID);
    return std::nullopt;
  }
  o.ID = id;
  return o;
}

bool storeTransactionID(domain::PaymentOrder& order, const std::string& transactionID) {
  // The make step's first write after its insert, which stores no mark but a recurrent charge's
  // (the step may have set one since, for this write to store): from that standing only, so that
  // landing late it never undoes the order's booking.
  const db::OrderStanding inserted{db::OrderStanding::Of(order).state,
                                   recurrentCharge(order) ? std::string(kRecurrentChargeMark) : ""};
  order.TransactionID = transactionID;
  auto res = services.db->UpdatePaymentOrderFrom(order, inserted);
  if (db::Wrote(res) != db::OrderWrite::Done) {
    common::log::Error("Payment order ", order.ID, " not updated: ", res.error().message);
    return false;
  }
  return true;
}

void markRefused(domain::PaymentOrder& order) {
  const db::OrderStanding found = db::OrderStanding::Of(order);
  order.State = domain::ORDER_STATE_ERROR;
  auto res = services.db->UpdatePaymentOrderFrom(order, found);
  if (db::Wrote(res) != db::OrderWrite::Done)
    common::log::Error("Payment order ", order.ID, " not updated: ", res.error().message);
}

bool ownerAsksBinding(const domain::User& user, const domain::AcquireRequest& req) {
  if (!req.IsRecurrent) return false;
  // The session's list is the login's: an account moved or deleted since then is not the
  // customer's any more, and one opened since is. The database says which are now.
  auto accounts = services.db->FindLiveUserAccounts(user.ID);
  if (!accounts) {
    // Not knowing is not owning: the payment goes on without a binding.
    common::log::Error("Recurrent payment not stored: accounts of customer ", user.ID,
                       " cannot be read: ", accounts.error().message);
    return false;
  }
  bool own = std::any_of(accounts->begin(), accounts->end(),
                         [&](const domain::Account& a) { return a.ID == req.Account; });
  if (!own) {
    common::log::Error("Recurrent payment not stored: account ", req.Account, " is not an account of customer ",
                       user.ID);
  }
  return own;
}

bool bindingRequested(const domain::PaymentOrder& order) { return order.ExtendedID == kBindingRequestedMark; }

bool bookingPending(const domain::PaymentOrder& order) {
  return std::string_view(order.ExtendedID).starts_with(kBookingPendingMark);
}

bool recurrentCharge(const domain::PaymentOrder& order) {
  std::string_view mark = order.ExtendedID;
  if (mark.starts_with(kBookingPendingMark)) mark.remove_prefix(kBookingPendingMark.size());
  return mark == kRecurrentChargeMark;
}

bool bookedLessFee(const domain::PaymentOrder& order) {
  // The bank charged the card what the order names, for the account's own top-up.
  if (recurrentCharge(order)) return false;
  // Their payments are booked as the bank reports them paid, whole.
  static constexpr std::string_view kInFull[] = {"robokassa", "ChronoPay", "IntellectMoney", "Gazprombank",
                                                 "BankOfMaldives"};
  return std::find(std::begin(kInFull), std::end(kInFull), order.PaymentSystemName) == std::end(kInFull);
}

int64_t bookingMethod(const core::PaymentSystem& ps, const domain::PaymentOrder& order) {
  if (recurrentCharge(order)) {
    if (std::string m = core::Find(ps, "Recurrent payment method ID"); !m.empty()) return ParseWhole(m).value_or(0);
    common::log::Warning("Param Recurrent payment method ID not setted, will use default payment method ID");
  }
  return SettingInt(ps, "Payment method ID");
}

void storeRecurrentRecord(const domain::User& user, const domain::AcquireRequest& req, const core::PaymentSystem& ps) {
  double limit = kDefaultBalanceLimit;
  std::string text = core::Find(ps, "Balance limit for recurring payment");
  if (!text.empty()) {
    if (auto v = ParseDecimal(text)) {
      limit = *v;
    } else {
      common::log::Error("Format of field 'Balance limit for recurring payment' incorrect: ", text);
    }
  }

  domain::CustomerRecurrentPayment rp;
  rp.CustomerID = user.ID;
  rp.AccountID = req.Account;
  rp.Amount = req.Amount;
  rp.ChargePolicy = domain::RECURRENT_POLICY_BALANCE;
  rp.ChargeDay = 1;
  rp.NextChargeDate = 1;
  rp.ChargeMinBalance = limit;
  rp.PaymentSystemType = ps.ID;
  rp.PaymentSystemName = ps.Name;
  services.db->InsertCustomerRecurrentPayments(rp);
}

void answerAcquire(web::ResponseWriter& w, const domain::AcquireResponse& resp) {
  common::json::Writer jw;
  WriteJson(jw, resp);
  w.WriteHeader(200);
  w.Write(jw.Finish());
}

std::optional<core::PaymentSystem> settingsViaID(int64_t paymentSystemType) {
  auto ps = core::GetPaymentSystemViaID(paymentSystemType);
  if (!ps) {
    common::log::Error(ps.error());
    return std::nullopt;
  }
  return std::move(*ps);
}

CheckFunc waitWithoutSettings(CheckFunc check) {
  if (!check) return check;
  return [check = std::move(check)](domain::PaymentOrder order) -> int64_t {
    if (!settingsViaID(order.PaymentSystemType)) {
      common::log::Error("Payment order ", order.ID, " not checked without its payment system settings, it keeps waiting");
      return domain::ORDER_STATE_WAIT;
    }
    return check(std::move(order));
  };
}

namespace {

// Stores the order the core has just booked in state 1 with the order as read, which clears the
// booking mark. Booked whatever happens to the row, and nobody repeats it: every wait of the
// write ends within the stop's bound from the acceptance, and one that fails is logged for
// settlement with the order's names.
void storeAccepted(domain::PaymentOrder booked, core::OrderBooking& named) {
  const auto until = std::chrono::steady_clock::now() + common::kDrainBound;
  // As marked for this booking: from there only, so that a try that lands late changes nothing.
  const db::OrderStanding found{db::OrderStanding::Of(booked).state, std::string(kBookingPendingMark) + booked.ExtendedID};
  booked.State = domain::ORDER_STATE_OK;
  static_assert(kBookingPendingMark == "booking_pending:", "the settle words name the mark");
  const core::BookingLine settle("set state = 1 and extended_id to the text after booking_pending:");
  named.Accepted(settle);
  if (auto stored = services.db->StoreAcceptedPaymentOrder(booked, found, until); !stored) {
    core::BookingLine("Payment order ")
        .Num(booked.ID)
        .Say(" booked but not updated, ")
        .Names(named)
        .Say(": ")
        .AcceptedNotStored(core::BookingLine().Quoted(stored.error().message), settle)
        .LogError();
  }
}

}  // namespace

int64_t creditOrder(const core::PaymentSystem& ps, const domain::PaymentOrder& order) {
  if (bookingPending(order)) {
    // Sent to the core once with no known outcome: only a person may book or close it.
    core::BookingLine("Payment order ").Num(order.ID).Say(" has a booking of unknown outcome, not booked again").LogError();
    return domain::ORDER_STATE_WAIT;
  }
  double fee = 0;
  if (bookedLessFee(order)) {
    const std::string text = core::Find(ps, kFeeLabel);
    if (auto f = ParseDecimal(text)) {
      fee = *f;
    } else {
      common::log::Info("Payment fee not setted");
    }
    if (!common::money::FeeInRange(fee)) {
      common::log::Error("Payment order ", order.ID, " not booked: '", kFeeLabel, "' out of range: ", text);
      return domain::ORDER_STATE_WAIT;
    }
  }
  // The fee taken off, then rounded once: the one value the call carries and its order names.
  const auto amount = common::money::LessFeeHundredths(order.Amount, fee);
  if (!amount) {
    common::log::Error("Payment order ", order.ID, " has no bookable amount");
    return domain::ORDER_STATE_WAIT;
  }
  core::CorePayment p;
  p.AccountID = order.PersonalAccountID;
  p.PaymentIncurrency = *amount;
  p.CurrencyID = order.IsoCurrencyCode;
  p.BurnTime = 0;
  p.Method = bookingMethod(ps, order);
  p.PaymentToInvoice = 0;
  p.TurnOnInet = SettingInt(ps, "Turn on inet after payment(1,0)");

  // Marked before the core is asked: if the answer, or the state write after it, is lost,
  // the mark keeps every later check from booking the order a second time. The call is named
  // only while the order holds this very mark.
  const std::string mark = std::string(kBookingPendingMark) + order.ExtendedID;
  // In flight from before its mark until its state is stored: a stop waits for it, and names the
  // order if it cuts it. Once the stop began nothing is marked or sent, and a later check books it.
  core::OrderBooking named(*services.db, order.ID, order.PaymentSystemName, order.TransactionID.value,
                           {db::OrderStanding::Of(order).state, mark});
  if (!named) {
    common::log::Info("Stopping, payment order ", order.ID, " not booked; nothing sent to core");
    return domain::ORDER_STATE_WAIT;
  }
  // Compare and set: an order some other path has marked or settled meanwhile is left alone.
  if (auto ok = services.db->SwapPaymentOrderExtendedID(order.ID, order.ExtendedID, mark);
      db::Wrote(ok) != db::OrderWrite::Done) {
    core::BookingLine line("Payment order ");
    line.Num(order.ID).Say(" not booked, ");
    if (db::Wrote(ok) == db::OrderWrite::Unknown)
      line.Say("whether its booking mark was stored is unknown: ")
          .WriteUnknown(ok.error().message, ok.error().notEnded);
    else
      line.Say("booking mark not stored: ").Quoted(ok.error().message);
    line.LogError();
    return domain::ORDER_STATE_WAIT;
  }
  const core::BookingLine lead =
      core::BookingLine("Payment order ").Num(order.ID).Say(" not booked in core, amount: ").AsSent(p.PaymentIncurrency);
  // Nothing was booked: the order may be booked again on a later check, and no longer names a
  // booking the core may hold. An order no longer marked was settled meanwhile and is left as it is.
  auto putBack = [&](core::BookingOutcome) -> core::PutBack {
    auto ok = services.db->SwapPaymentOrderExtendedIDUnbooked(order.ID, mark, order.ExtendedID);
    core::BookingLine line("Payment order ");
    line.Num(order.ID).Say(" not booked in core, ");
    core::OrderLeft left = core::OrderLeft::WriteFailed;
    switch (db::Wrote(ok)) {
      case db::OrderWrite::Done: return {};
      case db::OrderWrite::Moved: return {core::OrderLeft::SettledMeanwhile, {}};
      case db::OrderWrite::NotDone:
        line.Say("booking mark not cleared").Call(named).Say(": ").Quoted(ok.error().message);
        break;
      case db::OrderWrite::Unknown:
        left = core::OrderLeft::WriteUnknown;
        line.Say("whether its booking mark was cleared is unknown")
            .Call(named)
            .Say(": ")
            .WriteUnknown(ok.error().message, ok.error().notEnded);
        break;
    }
    return {left, line};
  };
  switch (core::BookPayment(p, named, lead, putBack)) {
    case core::BookingOutcome::Accepted:
      storeAccepted(order, named);
      return domain::ORDER_STATE_OK;
    case core::BookingOutcome::NotSent:
    case core::BookingOutcome::Refused: return domain::ORDER_STATE_WAIT;
    case core::BookingOutcome::Unknown:
      break;
  }
  // Never booked again: the mark stays.
  return domain::ORDER_STATE_WAIT;
}

std::optional<double> recurrentAmount(const core::PaymentSystem& ps, const domain::CustomerRecurrentPayment& rp) {
  int64_t policy = 1;
  if (auto p = ParseWhole(core::Find(ps, "Amount of payment"))) {
    policy = *p;
  } else {
    common::log::Error("Bad value in 'Amount of payment' field");
  }

  double amount = 0;
  switch (policy) {
    case 1:
      common::log::Info("Payment amount was setted to the last subscriber payment");
      amount = rp.Amount;
      break;
    case 2:
      common::log::Info("Payment amount was setted to the required payment");
      amount = core::GetRequiredPaymentForAccount(rp.AccountID);
      break;
    case 3: {
      common::log::Info("Payment amount was setted to the specific balance");
      auto account = services.db->FindAccountViaAccountID(rp.AccountID);
      if (!account) {
        common::log::Error("Not found account with id: ", rp.AccountID);
        return std::nullopt;
      }
      std::string text = core::Find(ps, "Top up to balance");
      auto target = ParseDecimal(text);
      if (!target) {
        common::log::Error("Field 'Top up to balance' is not a number: ", text);
        return std::nullopt;
      }
      double funds = account->Balance + account->Credit;
      if (funds > *target) {
        common::log::Error("Account balance + credit more then 'top up to balance' param: ", Num(*target));
        return std::nullopt;
      }
      amount = *target - funds;
      break;
    }
    default:
      common::log::Info("Inccorect type in 'Amount of payment' field: ", policy);
      common::log::Info("Payment amount was setted to the last subscriber payment");
      amount = rp.Amount;
      break;
  }
  // Rounded here, once: the bank charges, the order stores and the core books this amount.
  const auto payable = common::money::PayableAmount(amount);
  if (!payable) {
    if (std::isfinite(amount) && amount > 0)
      common::log::Error("Payment amount not chargeable: ", Num(amount));  // below a cent, or above kMaxPayAmount
    else
      common::log::Error("Payment amount less then 0: ", Num(amount));
    return std::nullopt;
  }
  return *payable;
}

}  // namespace paymentsystems
