// Uzum Bank's JSON protocol: POST to ".../uzumbankuz/<operation>" behind HTTP Basic, with the
// operations check, create, confirm, reverse and status. Times are Unix milliseconds, amounts
// hundredths; every failure is status 400 with the protocol's error record.
#include <boost/json.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_first.h"
#include "common/log.h"
#include "common/money.h"
#include "common/timeutil.h"
#include "core/settings.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"
#include "payments/terminals/readers.h"
#include "payments/terminals/reversal.h"

namespace osmp {

// The protocol's records, as the bank sends and reads them.
namespace models {

struct UzumBankUZParams {
  int64_t Account = 0;
};

struct UzumBankUZCheckRequest {
  int64_t ServiceID = 0;
  int64_t Timestamp = 0;
  UzumBankUZParams Params;
};

struct UzumBankUZCreateRequest {
  int64_t ServiceID = 0;
  int64_t Timestamp = 0;
  std::string TransID;
  UzumBankUZParams Params;
  int64_t Amount = 0;
};

struct UzumBankUZConfirmRequest {
  int64_t ServiceID = 0;
  int64_t Timestamp = 0;
  std::string TransID;
  std::string PaymentSource;
  std::string Tariff;                     // may be null
  std::string ProcessingReferenceNumber;  // may be null
  std::string Phone;
};

// Reverse and status requests have the same members.
struct UzumBankUZTransactionRequest {
  int64_t ServiceID = 0;
  int64_t Timestamp = 0;
  std::string TransID;
};
using UzumBankUZReverseRequest = UzumBankUZTransactionRequest;
using UzumBankUZStatusRequest = UzumBankUZTransactionRequest;

struct UzumBankUZErrorResponse {
  int64_t ServiceID = 0;
  std::string TransID;
  std::string Status;
  int64_t Timestamp = 0;
  int64_t TransTime = 0;
  int64_t ConfirmTime = 0;
  std::optional<int64_t> ReverseTime;
  std::string ErrorCode;
};

}  // namespace models

namespace {

using namespace models;
using common::json::ObjectReader;

constexpr std::string_view kSettingsName = "UzumBankUZ";
constexpr std::string_view kOrderName = "UzumBankUZ";
constexpr std::string_view kTxnPrefix = "UzumBankUZ:";

// Taken for one transaction by create, confirm and reverse from the order lookup until the
// answer is written.
PayLock uzumBankUZMutex;

// Create leaves a booked order waiting for the bank's confirmation in ORDER_STATE_WAIT, the same
// state as an order whose booking had no answer. The extended id tells them apart, so that
// only money the core really took is confirmed or reversed.
constexpr std::string_view kBookedMark = "core_accepted";
// A reversal in flight or without an answer (the marks of reversal.h): the core may or may not
// have taken the money back, so the order takes no further reversal or confirmation until
// someone looks at it.

const std::map<std::string_view, std::string_view> uzumBankUZErrorCodes = {
    {"access_denied", "10001"},
    {"json_parsing_error", "10002"},
    {"invalid_operation", "10003"},
    {"missing_required_parameters", "10005"},
    {"invalid_service_id", "10006"},
    {"payment_attribute_not_found", "10007"},
    {"payment_already_paid", "10008"},
    {"payment_cancelled", "10009"},
    {"transaction_already_exists", "10010"},
    {"invalid_amount", "10011"},
    {"amount_below_minimum", "10012"},
    {"amount_exceeds_maximum", "10013"},
    {"data_verification_error", "99999"},
};

// ---- reading --------------------------------------------------------------------------------

// Reads the members of one request object. A member of the wrong type keeps its zero value and
// the other members are still read, so that a failure answer echoes everything the bank sent
// readably; the first complaint decides that the request failed to decode.
class Members {
 public:
  explicit Members(const boost::json::object& o) : o_(o) {}

  template <class T>
  Members& Field(std::string_view name, T& out) {
    ObjectReader r(o_);
    r.Field(name, out);
    if (!r.ok()) Fail(r.error());
    return *this;
  }
  const boost::json::value* Get(std::string_view name) const { return common::json::Member(o_, name); }
  void Fail(const std::string& msg) {
    if (error_.empty()) error_ = msg;
  }
  const std::string& error() const { return error_; }

 private:
  const boost::json::object& o_;
  std::string error_;
};

void readParams(Members& m, UzumBankUZParams& p) {
  const boost::json::value* v = m.Get("params");
  if (!v || v->is_null()) return;
  if (!v->is_object()) {
    m.Fail("json: cannot unmarshal into field params of type object");
    return;
  }
  Members sub(v->get_object());
  sub.Field("account", p.Account);
  if (!sub.error().empty()) m.Fail(sub.error());
}

void read(Members& m, UzumBankUZCheckRequest& q) {
  m.Field("serviceId", q.ServiceID).Field("timestamp", q.Timestamp);
  readParams(m, q.Params);
}

void read(Members& m, UzumBankUZCreateRequest& q) {
  m.Field("serviceId", q.ServiceID).Field("timestamp", q.Timestamp).Field("transId", q.TransID);
  readParams(m, q.Params);
  m.Field("amount", q.Amount);
}

void read(Members& m, UzumBankUZConfirmRequest& q) {
  m.Field("serviceId", q.ServiceID)
      .Field("timestamp", q.Timestamp)
      .Field("transId", q.TransID)
      .Field("paymentSource", q.PaymentSource)
      .Field("tariff", q.Tariff)
      .Field("processingReferenceNumber", q.ProcessingReferenceNumber)
      .Field("phone", q.Phone);
}

void read(Members& m, UzumBankUZTransactionRequest& q) {
  m.Field("serviceId", q.ServiceID).Field("timestamp", q.Timestamp).Field("transId", q.TransID);
}

// Fills `rec` as far as the body allows; the decoder's complaint, or "" when all of it decoded.
template <class Rec>
std::string decode(const std::string& body, Rec& rec) {
  auto v = common::json::DecodeFirst(body);
  if (!v) return "json: " + v.error().message();
  if (v->is_null()) return "";
  if (!v->is_object()) return "json: cannot unmarshal non-object into the request record";
  Members m(v->get_object());
  read(m, rec);
  return m.error();
}

// ---- writing --------------------------------------------------------------------------------

// `data`: no operation fills it, both values stay empty.
void writeData(common::json::Writer& j) {
  j.Key("data").BeginObject();
  j.Key("account").BeginObject().Key("value").String("").EndObject();
  j.Key("fio").BeginObject().Key("value").String("").EndObject();
  j.EndObject();
}

void uzumBankUZFailed(web::ResponseWriter& w, UzumBankUZErrorResponse e) {
  w.WriteHeader(400);
  e.Status = "FAILED";
  common::json::Writer j;
  j.BeginObject();
  j.Key("serviceId").Int(e.ServiceID);
  j.Key("transId").String(e.TransID);
  j.Key("status").String(e.Status);
  j.Key("timestamp").Int(e.Timestamp);
  j.Key("transTime").Int(e.TransTime);
  j.Key("confirmTime").Int(e.ConfirmTime);
  j.Key("reverseTime");
  if (e.ReverseTime) j.Int(*e.ReverseTime);
  else j.Null();
  j.Key("errorCode").String(e.ErrorCode);
  j.EndObject();
  w.Write(j.Finish());
}

void fail(web::ResponseWriter& w, std::string_view errorName, UzumBankUZErrorResponse e = {}) {
  e.ErrorCode = uzumBankUZErrorCodes.at(errorName);
  uzumBankUZFailed(w, std::move(e));
}

void failDecode(web::ResponseWriter& w, const std::string& err, UzumBankUZErrorResponse e = {}) {
  common::log::Error("uzumBankUZ: Failed to decode UzumBankUZ request: ", err);
  fail(w, "json_parsing_error", std::move(e));
}

// The failure answer of reverse and status echoes the service id only.
UzumBankUZErrorResponse serviceEcho(int64_t serviceID) {
  UzumBankUZErrorResponse e;
  e.ServiceID = serviceID;
  return e;
}

// The answer of a confirm or reverse that went through; `timeKey` holds the time of the answer.
void writeSettled(web::ResponseWriter& w, int64_t serviceID, const std::string& transID, std::string_view status,
                  std::string_view timeKey, int64_t amount) {
  common::json::Writer j;
  j.BeginObject();
  j.Key("serviceId").Int(serviceID);
  j.Key("transId").String(transID);
  j.Key("status").String(status);
  j.Key(timeKey).Int(common::timeutil::UnixMilliNow());
  writeData(j);
  j.Key("amount").Int(amount);
  j.EndObject();
  w.Write(j.Finish());
}

// ---- orders ---------------------------------------------------------------------------------

std::string storedTransactionID(const std::string& transID) { return std::string(kTxnPrefix) + transID; }

enum class Standing {
  Created,         // booked by create, waiting for confirmation
  Confirmed,
  Reversed,
  NotBooked,       // refused by the core, booking outcome unknown, or no known state
  ReverseUnknown,  // a reversal had no answer
};

Standing standing(const domain::PaymentOrder& o) {
  if (reversalUnsettled(o)) return Standing::ReverseUnknown;
  switch (orderState(o)) {
    case domain::ORDER_STATE_OK: return Standing::Confirmed;
    case domain::ORDER_STATE_CANCELED: return Standing::Reversed;
    case domain::ORDER_STATE_WAIT: return o.ExtendedID == kBookedMark ? Standing::Created : Standing::NotBooked;
  }
  return Standing::NotBooked;
}

// Created or confirmed: the core holds the money, so a reverse takes it back.
bool moneyInCore(const domain::PaymentOrder& o) {
  const Standing s = standing(o);
  return s == Standing::Created || s == Standing::Confirmed;
}

std::string_view statusText(Standing s) {
  switch (s) {
    case Standing::Created: return "CREATED";
    case Standing::Confirmed: return "CONFIRMED";
    case Standing::Reversed: return "REVERSED";
    case Standing::NotBooked:
    case Standing::ReverseUnknown: break;
  }
  return "";
}

int64_t millisOf(int64_t nanos) { return nanos / 1000000; }

// `inProcess` (the steps that only answer): set when the order's standing after its booking is
// what this process knows, not yet stored; without it the step acts on the stored row.
db::Result<domain::PaymentOrder> findOrder(const std::string& transID, bool* inProcess = nullptr) {
  // A create answered CREATED whose mark was not stored then: stored now, or answered from what
  // this process knows (also where the database cannot be read), or, for a step that acts on the
  // stored row, no answer of its standing.
  auto order = lookUpTransaction(storedTransactionID(transID), std::string(kOrderName),
                                 inProcess ? LookUp::ToAnswer : LookUp::ToAct, inProcess);
  if (!order) {
    common::log::Error("uzumBankUZ: Failed to find payment order by transactionID: ", common::log::Quoted(transID),
                       "; err:", order.error().what());
  }
  return order;
}

// One transaction's confirm or reverse, under its transaction's lock alone.
struct Step : TransactionStep {
  explicit Step(const std::string& transID)
      : TransactionStep(uzumBankUZMutex, std::string(kOrderName), storedTransactionID(transID)) {}
};

// ---- operations -----------------------------------------------------------------------------

void uzumBankUZCheck(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem&) {
  UzumBankUZCheckRequest req;
  if (std::string err = decode(r.Body(), req); !err.empty()) {
    return failDecode(w, err);
  }
  if (auto user = services.db->FindUserViaAccountID(req.Params.Account); !user) {
    common::log::Error("uzumBankUZ: Failed to find user by account: ", req.Params.Account, "; err:",
                       user.error().what());
    return fail(w, "data_verification_error");
  }
  common::json::Writer j;
  j.BeginObject();
  j.Key("serviceId").Int(req.ServiceID);
  j.Key("timestamp").Int(common::timeutil::UnixMilliNow());
  j.Key("status").String("OK");
  writeData(j);
  j.EndObject();
  w.Write(j.Finish());
}

// The answer of a create that went through.
void writeCreated(web::ResponseWriter& w, const UzumBankUZCreateRequest& req) {
  common::json::Writer j;
  j.BeginObject();
  j.Key("serviceId").Int(req.ServiceID);
  j.Key("transId").String(req.TransID);
  j.Key("status").String("CREATED");
  j.Key("transTime").Int(common::timeutil::UnixMilliNow());
  writeData(j);
  j.Key("amount").Int(req.Amount);
  j.EndObject();
  w.Write(j.Finish());
}

void uzumBankUZCreate(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem& ps) {
  common::log::Info("uzumBankUZ: Create transaction");
  UzumBankUZCreateRequest req;
  if (std::string err = decode(r.Body(), req); !err.empty()) {
    return failDecode(w, err);
  }
  const int64_t accountID = req.Params.Account;

  auto settings = readPaySettings(ps, {.feeRequired = true,
                                       .currencyLog = "uzumBankUZ: Failed to get internal currency ID: ",
                                       .methodLog = "uzumBankUZ: Failed to get payment method ID: ",
                                       .turnOnLog = "uzumBankUZ: Failed to get turn on inet after payment: ",
                                       .feeLog = "uzumBankUZ: Failed to get payment fee: "});
  if (!settings) return fail(w, "data_verification_error");
  if (!isPayableAmount(common::money::FromHundredths(req.Amount))) {
    common::log::Error("uzumBankUZ: Amount is not payable: ", req.Amount,
                       ", transId: ", common::log::Quoted(req.TransID));
    return fail(w, "invalid_amount");
  }
  // Milliseconds are stored as nanoseconds; a time that does not fit is refused, not wrapped.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;
  if (req.Timestamp > kMaxMillis || req.Timestamp < -kMaxMillis) {
    common::log::Error("uzumBankUZ: Timestamp out of range: ", req.Timestamp,
                       ", transId: ", common::log::Quoted(req.TransID));
    return fail(w, "data_verification_error");
  }

  const Booking booking{.orderName = std::string(kOrderName),
                        .transactionID = storedTransactionID(req.TransID),
                        .accountID = accountID,
                        .amount = netAmount(common::money::FromHundredths(req.Amount), settings->feePercent),
                        .settings = *settings,
                        .transactionTime = req.Timestamp * 1000000,
                        .confirmed = false,
                        .partnerAmount = static_cast<uint64_t>(req.Amount),
                        .acceptedMark = std::string(kBookedMark),
                        // A repeat is compared with its stored order: only a new transaction
                        // needs the account, and a repeat of one still running here must not
                        // need the database first.
                        .admit = [accountID] {
                          auto account = services.db->FindAccountViaAccountID(accountID);
                          if (!account) {
                            common::log::Error("uzumBankUZ: Failed to find user by account: ", accountID,
                                               "; err:", account.error().what());
                          }
                          return account.has_value();
                        }};
  // A created order counts as done for the duplicate test; one the core never took does not.
  auto created = [](const domain::PaymentOrder& o) {
    const Standing s = standing(o);
    return s != Standing::NotBooked && s != Standing::ReverseUnknown;
  };
  pay(uzumBankUZMutex, booking, [&](const PayOutcome& out) {
    if (out.newTransaction()) {
      common::log::Info("uzumBankUZ: Payment created with transactionID: ", common::log::Quoted(req.TransID),
                        ", transactionTime: ", req.Timestamp, ", to account: ", accountID,
                        ", amount: ", common::money::FormatFixed2(booking.amount), ", paymentOrderID: ", out.orderID);
    }
    switch (out.answer) {
      // Created also when its mark could not be stored yet: the core holds the money, and a
      // failure would leave it there with nobody charged. Status, confirm and reverse store the
      // mark first (recordAccepted).
      case PayAnswer::Paid: return writeCreated(w, req);
      case PayAnswer::Repeat: {
        UzumBankUZErrorResponse e;
        e.ServiceID = req.ServiceID;
        e.TransID = req.TransID;
        e.TransTime = millisOf(out.earlier.TransactionTime);
        return fail(w, "transaction_already_exists", std::move(e));
      }
      // Never booked now, or a repeat that must not pass for a payment the core took: one with
      // another account or sum is not that transaction, which the bank would go on to confirm.
      // (An amount the fee leaves unpayable: the sum itself was tested before.)
      case PayAnswer::RepeatDiffers:
      case PayAnswer::BadAmount:
      case PayAnswer::InternalError: return fail(w, "data_verification_error");
    }
  }, {.booked = created});
}

void uzumBankUZConfirm(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem&) {
  common::log::Info("uzumBankUZ: Confirm transaction");
  UzumBankUZConfirmRequest req;
  auto echo = [&] {
    UzumBankUZErrorResponse e;
    e.ServiceID = req.ServiceID;
    e.TransID = req.TransID;
    e.ConfirmTime = common::timeutil::UnixMilliNow();
    return e;
  };
  auto failure = [&](std::string_view name) { fail(w, name, echo()); };
  if (std::string err = decode(r.Body(), req); !err.empty()) return failDecode(w, err, echo());

  Step step(req.TransID);
  if (!step) return failure("data_verification_error");
  // An earlier step of the transaction that ended while this one waited: its order as it left it.
  bool inProcess = step.left() && acceptedNotStored(step.left()->ID);
  auto order = step.left() ? db::Result<domain::PaymentOrder>(*step.left()) : findOrder(req.TransID, &inProcess);
  if (!order) return failure("data_verification_error");
  step.leave(*order);
  switch (standing(*order)) {
    case Standing::Confirmed: break;
    case Standing::Created: {
      // The core holds the money, so it is confirmed; the state goes with the mark still owed.
      if (inProcess && recordConfirmed(*order)) {
        order->State = domain::ORDER_STATE_OK;
        break;
      }
      // From the standing read only: a confirm that lands late never undoes a reverse.
      const db::OrderStanding found = db::OrderStanding::Of(*order);
      order->State = domain::ORDER_STATE_OK;
      auto ok = services.db->UpdatePaymentOrderFrom(*order, found);
      if (db::Wrote(ok) != db::OrderWrite::Done) {
        common::log::Error("uzumBankUZ: Confirmed state not saved, transId: ", common::log::Quoted(req.TransID));
        return failure("data_verification_error");
      }
      break;
    }
    case Standing::Reversed:
      common::log::Error("uzumBankUZ: Transaction already reversed, not confirmed: ", common::log::Quoted(req.TransID));
      return failure("payment_cancelled");
    case Standing::NotBooked:
    case Standing::ReverseUnknown:
      common::log::Error("uzumBankUZ: Transaction is not booked, not confirmed: ", common::log::Quoted(req.TransID));
      return failure("data_verification_error");
  }
  step.leave(*order);

  writeSettled(w, req.ServiceID, req.TransID, "CONFIRMED", "confirmTime",
               static_cast<int64_t>(order->PaymentSystemAmount));
}

void uzumBankUZReverse(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem&) {
  common::log::Info("uzumBankUZ: Reverse transaction");
  UzumBankUZReverseRequest req;
  auto failure = [&](std::string_view name) { fail(w, name, serviceEcho(req.ServiceID)); };
  if (std::string err = decode(r.Body(), req); !err.empty()) return failDecode(w, err, serviceEcho(req.ServiceID));

  Step step(req.TransID);
  if (!step) return failure("data_verification_error");
  // A repeat that waited for the reverse before it is answered from how that one left the order.
  auto order = step.leftAsStored() ? db::Result<domain::PaymentOrder>(*step.leftAsStored()) : findOrder(req.TransID);
  if (!order) return failure("data_verification_error");
  const CancelOutcome outcome = cancelOrder(*order, "Canceled payment from UzumBankUZ", req.TransID, moneyInCore);
  // Whatever the reversal came to, the steps waiting for it answer from the order as known.
  step.leave(orderAfterCancel(*order, outcome));
  switch (outcome) {
    case CancelOutcome::Cancelled:  // when its state was not stored, the mark stays: never again
    case CancelOutcome::Withdrawn: break;
    case CancelOutcome::AlreadyCancelled:
      common::log::Error("Transaction already canceled: ", common::log::Quoted(req.TransID));
      return failure("payment_cancelled");
    case CancelOutcome::NotBooked:
    case CancelOutcome::SettleByHand:
      common::log::Error("uzumBankUZ: Transaction booking not known, not reversed: ", common::log::Quoted(req.TransID));
      return failure("data_verification_error");
    case CancelOutcome::CoreRefused:
    case CancelOutcome::CoreUnknown:
      common::log::Error("Error while sending to core cancel payment request");
      return failure("data_verification_error");
    case CancelOutcome::NotStarted: return failure("data_verification_error");
  }
  common::log::Info("Canceled payment from UzumBankUZ with transaction_id: ", common::log::Quoted(req.TransID));

  writeSettled(w, req.ServiceID, req.TransID, "REVERSED", "reverseTime",
               static_cast<int64_t>(order->PaymentSystemAmount));
}

void uzumBankUZStatus(web::ResponseWriter& w, web::Request& r, const core::PaymentSystem&) {
  common::log::Info("uzumBankUZ: Status transaction");
  UzumBankUZStatusRequest req;
  auto failure = [&](std::string_view name) { fail(w, name, serviceEcho(req.ServiceID)); };
  if (std::string err = decode(r.Body(), req); !err.empty()) return failDecode(w, err, serviceEcho(req.ServiceID));
  // A create answered CREATED whose mark is not stored yet reads CREATED, as it was answered:
  // while its write still runs without asking the database that holds it, and from what this
  // process knows where the database fails.
  bool inProcess = false;
  auto order = findOrder(req.TransID, &inProcess);
  if (!order) return failure("data_verification_error");

  common::json::Writer j;
  j.BeginObject();
  j.Key("serviceId").Int(req.ServiceID);
  j.Key("transId").String(req.TransID);
  j.Key("status").String(statusText(standing(*order)));
  j.Key("transTime").Int(millisOf(order->TransactionTime));
  j.Key("confirmTime").Int(0);
  j.Key("reverseTime").Null();
  writeData(j);
  j.Key("amount").Int(0);
  j.EndObject();
  w.Write(j.Finish());
}

// ---- entry ----------------------------------------------------------------------------------

std::string_view lastSegment(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

using Operation = void (*)(web::ResponseWriter&, web::Request&, const core::PaymentSystem&);

constexpr std::pair<std::string_view, Operation> kOperations[] = {
    {"check", uzumBankUZCheck},     {"create", uzumBankUZCreate}, {"confirm", uzumBankUZConfirm},
    {"reverse", uzumBankUZReverse}, {"status", uzumBankUZStatus},
};

}  // namespace

void UzumBankUZPush(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got UzumBankUZ request");
  w.Header().Set("Content-Type", "application/json");
  const core::PaymentSystem ps = core::GetPaymentSystem(kSettingsName, {});
  if (ps.ID == 0) {
    common::log::Error("uzumBankUZ: Settings with group_id: 0 not found");
    return fail(w, "data_verification_error");
  }
  const std::string login = core::Find(ps, "Login");
  const std::string password = core::Find(ps, "Password");
  if (login.empty() || password.empty()) {
    common::log::Error("uzumBankUZ: Login or password not set");
    return fail(w, "data_verification_error");
  }
  if (!basicCredentialsMatch(r, login, password)) {
    common::log::Error("uzumBankUZ: Basic auth failed");
    return fail(w, "access_denied");
  }
  const std::string_view operation = lastSegment(r.Path());
  for (const auto& [name, run] : kOperations) {
    if (name == operation) return run(w, r, ps);
  }
  common::log::Error("uzumBankUZ: Unknown endpoint: ", common::log::Quoted(r.Path()));
  fail(w, "invalid_operation");
}

std::string DecodeUzumRequest(std::string_view operation, const std::string& body) {
  auto with = [&body](auto rec) { return decode(body, rec); };
  if (operation == "check") return with(UzumBankUZCheckRequest{});
  if (operation == "create") return with(UzumBankUZCreateRequest{});
  if (operation == "confirm") return with(UzumBankUZConfirmRequest{});
  if (operation == "reverse" || operation == "status") return with(UzumBankUZTransactionRequest{});
  return "unknown operation";
}

}  // namespace osmp
