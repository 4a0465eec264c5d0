#include "payments/terminals/common.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/internal.h"
#include "web/http.h"

namespace osmp {

Services services;

const int STATUS_OK = 0;
const int STATUS_NOT_FOUND = 1;
const int STATUS_ALREADY_DONE = 3;
const int STATUS_UNKNOWN_ERROR = 5;

std::mutex ckassaPayMutex;
std::mutex yooKassaOldPayMutex;
std::mutex eleksnetPayMutex;
std::mutex kassiraNetPayMutex;
std::mutex unikassaPayMutex;
std::mutex pscbPayMutex;
std::mutex pscbECPayMutex;
std::mutex qiwiPayMutex;
std::mutex qiwiV2PayMutex;
std::mutex universalQiwiPayMutex;
std::mutex mkbv21PayMutex;
std::mutex fsgPayMutex;
std::mutex expressPayMutex;
std::mutex sberbankV2Mutex;
std::mutex sberbankV1bMutex;
std::mutex sberbankV3Mutex;
std::mutex sberbankV4Mutex;
std::mutex rncbPayMutex;
std::mutex cyberplatPayMutex;
std::mutex KaspiBankMutex;
std::mutex paymePayMutex;
std::mutex clickUZPayMutex;
std::mutex capitalBankUZPayMutex;
std::mutex uzpaynetPayMutex;
std::mutex universalUzpaynetPayMutex;
std::mutex uzumBankUZMutex;

std::expected<std::string, std::string> getUrlParamWithError(const web::Request& r, std::string_view name) {
  std::string value = r.QueryValue(name);
  if (value.empty()) {
    std::string msg = "Url Param '" + std::string(name) + "' is missing";
    common::log::Info(msg);
    return std::unexpected(std::move(msg));
  }
  return value;
}

std::expected<std::string, std::string> findParamInStringWithLog(const std::vector<std::string>& pieces,
                                                                 std::string_view name) {
  const size_t plen = name.size() + 1;
  for (const auto& piece : pieces) {
    if (piece.size() < plen || piece[name.size()] != '=') continue;
    if (web::EqualsIgnoreCase(std::string_view(piece).substr(0, name.size()), name)) return piece.substr(plen);
  }
  common::log::Error("Not found '", name, "' in request body");
  return std::unexpected("the '" + std::string(name) + "' parameter was not found");
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::optional<double> parseFloat64(std::string_view s) {
  // Syntax first: strtod alone would take blanks, hex, "nan" and "inf".
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (std::isinf(v)) return std::nullopt;  // beyond the double range; underflow reads as ~0
  return v;
}

bool isPayableAmount(double amount) { return std::isfinite(amount) && amount > 0; }

double paymentFee(std::string_view feeSetting) {
  auto fee = parseFloat64(feeSetting);
  if (!fee) {
    common::log::Info("Payment fee not setted");
    return 0;
  }
  return *fee;
}

double netAmount(double gross, double feePercent) { return gross - (feePercent / 100) * gross; }

UserLookup findUserViaAuthType(std::string_view authType, const std::string& userText) {
  auto notFound = [&](const db::Error& e) {
    if (!e.IsNoRows()) {
      common::log::Error("User lookup failed: '", userText, "': ", e.what());
      return UserLookup{std::nullopt, 0, LOOKUP_FAILED};
    }
    common::log::Error("User not found: '", userText, "'");
    return UserLookup{std::nullopt, 0, USER_NOT_FOUND};
  };
  const auto& db = services.db;
  if (authType == "Account ID") {
    auto id = parseInt64(userText);
    if (!id) {
      common::log::Error("Param is not number: '", userText, "'");
      return {std::nullopt, 0, PARAM_NOT_NUMBER};
    }
    auto user = db->FindUserViaAccountID(*id);
    if (!user) return notFound(user.error());
    return {std::move(*user), *id, NO_ERROR};
  }
  if (authType == "Login") {
    auto user = db->FindUserViaLogin(userText);
    if (!user) return notFound(user.error());
    int64_t account = user->BasicAccount;
    return {std::move(*user), account, NO_ERROR};
  }
  if (authType == "External ID") {
    auto account = db->FindUserAccountViaExternalID(userText);
    if (!account) return notFound(account.error());
    auto user = db->FindUserViaAccountID(account->ID);
    if (!user) return notFound(user.error());
    return {std::move(*user), account->ID, NO_ERROR};
  }
  common::log::Error("Auth type not supported: '", authType, "'");
  return {std::nullopt, 0, AUTH_TYPE_NOT_SUPPORTED};
}

CoreOutcome sendPaymentToCore(const core::CorePayment& p) {
  switch (core::BookPayment(p)) {
    case core::BookingOutcome::Accepted: return CoreOutcome::Accepted;
    case core::BookingOutcome::Refused: return CoreOutcome::Refused;
    case core::BookingOutcome::Unknown: break;
  }
  return CoreOutcome::Unknown;
}

namespace {

struct BookingArgs {
  const std::string& orderName;
  int64_t accountID;
  double amount;
  int64_t currencyID;
  const std::string& transactionID;
  int64_t transactionTime;
  int64_t turnOnInet;
  int64_t paymentMethodID;
  bool adminComment;         // the booking carries the comment twice
  bool confirmed;            // false: an accepted booking waits for the protocol's confirmation
  uint64_t partnerAmount;    // stored only by the non-confirmed variant
};

BookingResult book(const BookingArgs& a) {
  if (!isPayableAmount(a.amount)) {
    common::log::Error("Payment amount not correct: ", common::money::FormatFixed2(a.amount),
                       ", payment txid:", a.transactionID);
    return {-1, BookingStatus::BadAmount};
  }
  domain::PaymentOrder order;
  order.PaymentSystemName = a.orderName;
  order.PersonalAccountID = a.accountID;
  order.Amount = a.amount;
  order.IsoCurrencyCode = a.currencyID;
  order.TransactionID = a.transactionID;
  order.TransactionTime = a.transactionTime;
  order.State = domain::ORDER_STATE_WAIT;
  order.PaymentSystemAmount = a.partnerAmount;

  // The insert carries the transaction id, so the duplicate test finds the order from here on.
  order.ID = a.confirmed ? services.db->InsertPaymentOrders(order) : services.db->InsertPaymentOrdersV2(order);
  if (order.ID < 0) {
    // Booking without a stored order would leave nothing for the duplicate test: a repeat
    // would be booked a second time.
    common::log::Error("Payment order not stored, nothing sent to core, payment txid:", a.transactionID);
    return {-1, BookingStatus::NotStored};
  }
  // Written again at once, as every terminal order is: the insert sets no modification time.
  // A failure here is logged by the database layer and changes nothing else.
  (void)services.db->UpdatePaymentOrders(order);

  core::CorePayment p;
  p.AccountID = a.accountID;
  p.PaymentIncurrency = a.amount;
  p.CurrencyID = a.currencyID;
  p.ActualDate = static_cast<int32_t>(std::time(nullptr));
  p.BurnTime = 0;
  p.Method = a.paymentMethodID;
  p.Comment = "Payment from " + a.orderName;
  if (a.adminComment) p.AdminComment = p.Comment;
  p.TurnOnInet = a.turnOnInet;

  switch (sendPaymentToCore(p)) {
    case CoreOutcome::Accepted:
      if (a.confirmed) {
        order.State = domain::ORDER_STATE_OK;
        if (!services.db->UpdatePaymentOrders(order)) {
          common::log::Error("Payment booked in core but order state not saved, order id: ", order.ID);
        }
      }
      return {order.ID, BookingStatus::Booked};
    case CoreOutcome::Refused:
      if (a.confirmed) {
        common::log::Error("Payment created but not sent to core, try after delay");
      } else {
        common::log::Error("Payment created but not sent to core, try after delay", "payment txid:",
                           a.transactionID);
      }
      order.State = domain::ORDER_STATE_ERROR;
      if (!services.db->UpdatePaymentOrders(order)) {
        common::log::Error("Refused payment order state not saved, order id: ", order.ID);
      }
      return {order.ID, BookingStatus::Refused};
    case CoreOutcome::Unknown:
      break;
  }
  if (a.confirmed) {
    common::log::Error("Payment created but not sent to core, try after delay");
  } else {
    common::log::Error("Payment created but not sent to core, try after delay", "payment txid:", a.transactionID);
  }
  return {order.ID, BookingStatus::Unknown};
}

}  // namespace

BookingResult createPaymentOrderAndSendToCore(const std::string& orderName, int64_t accountID, double amount,
                                              int64_t currencyID, const std::string& transactionID,
                                              int64_t turnOnInet, int64_t paymentMethodID) {
  return book({orderName, accountID, amount, currencyID, transactionID, 0, turnOnInet, paymentMethodID, true, true,
               0});
}

BookingResult createPaymentOrderWithTimeAndSendToCore(const std::string& orderName, int64_t accountID, double amount,
                                                      int64_t currencyID, const std::string& transactionID,
                                                      int64_t transactionTime, int64_t turnOnInet,
                                                      int64_t paymentMethodID) {
  return book({orderName, accountID, amount, currencyID, transactionID, transactionTime, turnOnInet,
               paymentMethodID, false, true, 0});
}

BookingResult createNonConfirmedPaymentOrderWithTimeAndSendToCore(const std::string& orderName, int64_t accountID,
                                                                  double amount, int64_t currencyID,
                                                                  const std::string& transactionID,
                                                                  int64_t transactionTime, int64_t turnOnInet,
                                                                  int64_t paymentMethodID,
                                                                  uint64_t paymentSystemAmount) {
  return book({orderName, accountID, amount, currencyID, transactionID, transactionTime, turnOnInet,
               paymentMethodID, false, false, paymentSystemAmount});
}

RepeatCheck findEarlierOrder(const std::string& transactionID, const std::string& orderName) {
  auto order = services.db->SelectPaymentOrderTransactionID(transactionID, orderName);
  if (!order) {
    if (order.error().IsNoRows()) return {RepeatKind::New, {}};
    common::log::Error("Duplicate test failed for transaction_id: ", transactionID, ": ", order.error().what());
    return {RepeatKind::Failed, {}};
  }
  const int64_t state = order->State.valid ? order->State.value : domain::ORDER_STATE_ERROR;
  if (state == domain::ORDER_STATE_OK || state == domain::ORDER_STATE_CANCELED) {
    return {RepeatKind::Done, std::move(*order)};
  }
  common::log::Error("Payment with transaction_id: ", transactionID, " exists but is not booked, order id: ",
                     order->ID);
  return {RepeatKind::NotBooked, std::move(*order)};
}

}  // namespace osmp
