// The merchant SOAP web service (SOAP 1.1, document/literal, described by docs/merchant.wsdl).
// Five members speak the same protocol on their own routes, each with its own settings,
// credentials, order name, transaction-id prefix and lock.
#include <fmt/format.h>
#include <pugixml.hpp>

#include <array>
#include <cmath>
#include <ctime>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/log.h"
#include "common/redact.h"
#include "common/money.h"
#include "common/timeutil.h"
#include "common/xml.h"
#include "common/xml_read.h"
#include "core/settings.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"
#include "payments/terminals/readers.h"
#include "payments/terminals/reversal.h"
#include "payments/terminals/universal_orders.h"
#include "web/request_helpers.h"

namespace osmp {

namespace {

// Namespace of the service's result elements; docs/merchant.wsdl declares the same.
constexpr std::string_view kMerchantNamespace = "http://uws.provider.com/";
constexpr std::string_view kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// One lock per member (the universal endpoint has one for all its route values).
PayLock paymePayMutex;
PayLock clickUZPayMutex;
PayLock capitalBankUZPayMutex;
PayLock uzpaynetPayMutex;
PayLock universalUzpaynetPayMutex;

using CredentialCheck = std::expected<void, std::string> (*)(const core::PaymentSystem&, std::string_view,
                                                             std::string_view);

// What tells the five members apart.
struct Member {
  std::string_view arrival;       // logged on every request
  std::string_view settingsName;  // credentials and every setting
  std::string_view orderName;     // stored orders; empty: the route value (universal endpoint)
  std::string_view txnPrefix;     // put before the partner's transactionId when stored
  PayLock* lock;                  // held from the duplicate test until the answer is written
  CredentialCheck check;
  // Named by the comment of a cancellation's negative booking and by the error line of an order
  // that cannot be cancelled; empty: the order name.
  std::string_view cancelName = {};
  std::string_view cancelErrorName = {};
};

// The universal endpoint: its order name is the route value, shared with universal QIWI.
bool universal(const Member& m) { return m.orderName.empty(); }

// Whether an order found under the member's order name is the member's own.
bool ownOrder(const Member& m, const domain::PaymentOrder& o) {
  return !universal(m) || ownUniversalOrder(UniversalEndpoint::Uzpaynet, o);
}

// ---- credentials ----------------------------------------------------------------------------

// Both settings are required: a member with only one of them refuses every request.
std::expected<void, std::string> checkUserPassword(const core::PaymentSystem& ps, std::string_view username,
                                                   std::string_view password) {
  const std::string ourLogin = core::Find(ps, "Login");
  if (ourLogin.empty()) return std::unexpected("Login in settings is empty");
  const std::string ourPassword = core::Find(ps, "Password");
  if (ourPassword.empty()) return std::unexpected("Password in settings is empty");
  // Both compared every time, so the answer time does not tell which one was wrong.
  const bool loginOK = common::crypto::ConstantTimeEquals(username, ourLogin);
  const bool passwordOK = common::crypto::ConstantTimeEquals(password, ourPassword);
  if (!(loginOK & passwordOK)) return std::unexpected("Login or password is inccorect");
  return {};
}

std::expected<void, std::string> checkPaymeUserPassword(const core::PaymentSystem& ps, std::string_view username,
                                                        std::string_view password) {
  return checkUserPassword(ps, username, password);
}
std::expected<void, std::string> checkClickUZUserPassword(const core::PaymentSystem& ps, std::string_view username,
                                                          std::string_view password) {
  return checkUserPassword(ps, username, password);
}
std::expected<void, std::string> checkcapitalBankUZUserPassword(const core::PaymentSystem& ps,
                                                                std::string_view username,
                                                                std::string_view password) {
  return checkUserPassword(ps, username, password);
}
std::expected<void, std::string> checkUzpaynetUserPassword(const core::PaymentSystem& ps, std::string_view username,
                                                           std::string_view password) {
  return checkUserPassword(ps, username, password);
}

const Member kPayme{"Got Payme request", "Payme", "Payme", "Payme:", &paymePayMutex, checkPaymeUserPassword};
const Member kClickUZ{"Got ClickUZ request", "ClickUZ", "ClickUZ", "ClickUZ:", &clickUZPayMutex,
                      checkClickUZUserPassword};
const Member kCapitalBankUZ{"Got CapitalBankUZ request", "CapitalBankUZ", "CapitalBankUZ", "CapitalBankUZ:",
                            &capitalBankUZPayMutex, checkcapitalBankUZUserPassword};
const Member kUzpaynet{"Got uznet request", "Uzpaynet", "Uzpaynet", "Uzpaynet:", &uzpaynetPayMutex,
                       checkUzpaynetUserPassword, "uzpaynet", "uzpaynet"};
const Member kUniversalUzpaynet{"Got universal uzpaynet request", "Universal uzpaynet", "", "",
                                &universalUzpaynetPayMutex, checkUzpaynetUserPassword, "", "uzpaynet"};

// ---- reading requests -----------------------------------------------------------------------

// Elements are matched by local name: partners use every prefix and namespace there is.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node firstElement(const pugi::xml_node& parent) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

// All character data of an element, CDATA included, as sent.
std::string text(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// The body with the content of every password element replaced, for the log. Linear in the
// body: every name is read at most kMaxName bytes far and the next '>' is found once per run.
std::string maskPassword(std::string_view body) {
  constexpr size_t kMaxName = 128;
  const auto localOf = [](std::string_view name) {
    if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name;
  };
  size_t nextGt = 0;
  bool gtKnown = false;
  const auto gtFrom = [&](size_t from) {
    if (!gtKnown || nextGt < from) {
      nextGt = body.find('>', from);
      gtKnown = true;
    }
    return nextGt;
  };
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t nameEnd = lt + 1;
    while (nameEnd < body.size() && nameEnd - lt <= kMaxName && body[nameEnd] != '>' && body[nameEnd] != '/' &&
           body[nameEnd] != ' ' && body[nameEnd] != '\t' && body[nameEnd] != '\r' && body[nameEnd] != '\n')
      ++nameEnd;
    const std::string_view name = localOf(body.substr(lt + 1, nameEnd - lt - 1));
    const size_t gt = gtFrom(lt);
    if (gt == std::string_view::npos) break;
    if (name != "password" || body[gt - 1] == '/') {
      out.append(body.substr(pos, gt + 1 - pos));
      pos = gt + 1;
      continue;
    }
    // The content runs to the next end tag of a password element; one inside a CDATA section
    // or a comment is text of the password, not its end.
    size_t close = gt + 1;
    const auto skipTo = [&](size_t from, std::string_view end) {
      const size_t at = body.find(end, from);
      return at == std::string_view::npos ? at : at + end.size();
    };
    while ((close = body.find('<', close)) != std::string_view::npos) {
      const std::string_view at = body.substr(close);
      if (at.starts_with("<![CDATA[")) {
        close = skipTo(close + 9, "]]>");
        if (close == std::string_view::npos) break;
        continue;
      }
      if (at.starts_with("<!--")) {
        close = skipTo(close + 4, "-->");
        if (close == std::string_view::npos) break;
        continue;
      }
      if (at.starts_with("</")) {
        const size_t n = close + 2;
        size_t e = n;
        while (e < body.size() && e - n <= kMaxName && body[e] != '>' && body[e] != ' ') ++e;
        if (localOf(body.substr(n, e - n)) == "password") break;
      }
      ++close;
    }
    out.append(body.substr(pos, gt + 1 - pos));
    out += "*****";
    if (close == std::string_view::npos) return out;
    pos = close;
  }
  out.append(body.substr(pos));
  return out;
}

// The entry's view: the arguments element inside the SOAP Body and the credentials.
struct Arguments {
  pugi::xml_node node;
  std::string name;  // local name: selects the operation
  std::string username;
  std::string password;
};

// The parser's complaint, or "" when `doc` holds the request. A body beyond the bounds of
// partner XML is refused unread, as a malformed one is.
std::string readArguments(std::string_view body, pugi::xml_document& doc, Arguments& out) {
  auto loaded = common::xml::Load(doc, body, pugi::parse_default | pugi::parse_ws_pcdata);
  if (!loaded) {
    const auto& e = loaded.error();
    return e.syntax ? fmt::format("XML syntax error at offset {}: {}", e.offset, e.text) : e.text;
  }
  out.node = firstElement(child(doc.document_element(), "Body"));
  out.name = out.node ? std::string(localName(out.node)) : std::string();
  out.username = text(child(out.node, "username"));
  out.password = text(child(out.node, "password"));
  return "";
}

// What of a body is logged: its head, masked; a hostile body costs nothing more. The text scan
// cannot see every way XML hides an element (a processing instruction, say), so when the body
// reads, every copy of the password it reads to is masked as well.
std::string loggedBody(std::string_view body) {
  std::string out = common::LogHead(body, maskPassword);
  pugi::xml_document doc;
  Arguments args;
  if (!readArguments(body, doc, args).empty() || args.password.empty()) return out;
  return common::MaskEvery(std::move(out), args.password, "*****");
}

void logUnreadable(const std::string& body, std::string_view err) {
  common::log::Error("Error while unmarshal xml request");
  common::log::Error("Data: ", common::log::Quoted(loggedBody(body)));
  common::log::Error(err);
}

// `amount`: tiyin (hundredths) in any decimal form the number reader takes ("50000", "50000.00",
// "5e4"), surrounding blanks allowed, an empty element is 0. The value must be a whole number of
// tiyin: a fraction would book a part of a tiyin, and more tiyin than a double carries exactly
// would book a neighbouring amount.
std::expected<int64_t, std::string> readAmount(const pugi::xml_node& args) {
  std::string s = text(child(args, "amount"));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  std::string_view trimmed = std::string_view(s).substr(b, e - b);
  if (trimmed.empty()) return 0;
  auto v = parseFloat64(trimmed);
  if (!v) return std::unexpected("amount: not a number " + common::log::Quoted(s));
  constexpr double kMaxTiyin = static_cast<double>(common::money::kMaxExactMinorUnits);
  if (*v > kMaxTiyin || *v < -kMaxTiyin)
    return std::unexpected("amount: more tiyin than can be carried exactly " + common::log::Quoted(s));
  if (std::trunc(*v) != *v) return std::unexpected("amount: not a whole number of tiyin " + common::log::Quoted(s));
  return static_cast<int64_t>(*v);
}

// The value of the first `parameters` pair whose key is exactly `key`.
std::string paramValue(const pugi::xml_node& args, std::string_view key) {
  for (pugi::xml_node c = args.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || localName(c) != "parameters") continue;
    if (text(child(c, "paramKey")) == key) return text(child(c, "paramValue"));
  }
  return "";
}

// RFC 3339 in nanoseconds since the epoch. Instants that 64-bit nanoseconds cannot hold (before
// 1678, after 2261) are refused rather than wrapped.
std::optional<int64_t> transactionTimeNanos(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    year = year * 10 + (s[i] - '0');
  }
  if (year < 1678 || year > 2261) return std::nullopt;
  return common::timeutil::ParseRfc3339Nanos(s);
}

// ---- answers --------------------------------------------------------------------------------

// An instant in UTC with whole seconds and the zone as Z.
std::string utcText(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utcNow() { return utcText(std::time(nullptr)); }

// Header and declaration, written before the request is looked at, so that every answer of an
// operation starts with them.
void startOperationAnswer(web::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/xml; charset=utf-8");
  w.Write(kXmlHead);
}

// The result record of an operation: the three common fields, then the operation's own
// elements in order (a GetInformation pair is written by its own answer).
struct Result {
  std::string errorMsg;
  std::string status;
  std::string timeStamp;
  std::vector<std::pair<std::string_view, std::string>> fields;

  void set(std::string_view st, std::string_view msg) {
    status = st;
    errorMsg = msg;
  }
};

// The common envelope around the result element `element`; `rest` writes what follows
// timeStamp.
template <class Rest>
void writeResult(web::ResponseWriter& w, std::string_view element, const Result& a, Rest rest) {
  common::xml::Writer x;
  x.Start("soapenv:Envelope", {{"xmlns:soapenv", kSoapEnvelopeNamespace}});
  x.Start("soapenv:Body");
  x.Start(element, {{"xmlns:ns2", kMerchantNamespace}});
  x.Element("errorMsg", a.errorMsg);
  x.Element("status", a.status);
  x.Element("timeStamp", a.timeStamp);
  for (const auto& [name, value] : a.fields) x.Element(name, value);
  rest(x);
  w.Write(x.Finish());
}

void writeResult(web::ResponseWriter& w, std::string_view element, const Result& a) {
  writeResult(w, element, a, [](common::xml::Writer&) {});
}

// ---- PerformTransaction ---------------------------------------------------------------------

void merchantPerfomTransaction(const Member& m, web::ResponseWriter& w, const std::string& body,
                               const Arguments& args, const core::PaymentSystem& ps, const std::string& orderName) {
  startOperationAnswer(w);
  common::log::Info("Perfom transaction");
  Result res;
  res.timeStamp = utcNow();
  auto answer = [&](std::string_view status, std::string_view msg, std::string orderID = "") {
    res.set(status, msg);
    res.fields = {{"providerTrnId", std::move(orderID)}};
    writeResult(w, "ns2:PerformTransactionResult", res);
  };
  auto internalError = [&] { answer("102", "Internal error"); };

  auto tiyin = readAmount(args.node);
  if (!tiyin) {
    logUnreadable(body, tiyin.error());
    answer("603", "Request is inccorrect");
    return;
  }
  const double amount = common::money::FromHundredths(*tiyin);
  auto notPayable = [&] {
    common::log::Error("Amount is not a payable sum: ", common::log::Quoted(text(child(args.node, "amount"))));
    answer("603", "Request is inccorrect");
  };
  // Zero, negative and absurd sums are never booked.
  if (!isPayableAmount(amount)) return notPayable();
  const std::string transactionID = text(child(args.node, "transactionId"));
  const std::string transactionTime = text(child(args.node, "transactionTime"));

  const std::string authType = authorizationType(ps);
  const std::string account = paramValue(args.node, "clientid");
  if (account.empty()) {
    common::log::Error("Not found 'clientid' in request body");
    answer("411", "Param clientid not found");
    return;
  }

  auto accountID = findSubscriber(authType, account);
  // Where the database failed the lookup of an account given by its number, a repeat is still
  // answered from its stored order, or from what this process knows of it: only a new
  // transaction needs the lookup, made again before it is stored.
  bool lookUpAgain = false;
  if (!accountID && accountID.error().failure == Failure::Internal && authType == "Account ID") {
    if (const auto number = parseInt64(account)) {
      accountID = *number;
      lookUpAgain = true;
    }
  }
  if (!accountID) {
    switch (accountID.error().failure) {
      case Failure::UserNotFound: {
        // The attempt is kept as an order of its own, without transaction, for the partner's reference.
        domain::PaymentOrder attempt;
        attempt.PaymentSystemName = orderName;
        attempt.State = domain::ORDER_STATE_ERROR;
        const int64_t id = services.db->InsertPaymentOrders(attempt);
        // The subscriber is absent whether or not the attempt could be kept: the partner gets
        // that final answer, with the id the insert reported.
        if (id < 0)
          common::log::Error("Order of an absent subscriber not stored, account: ", common::log::Quoted(account));
        answer("302", "User not found", std::to_string(id));
        return;
      }
      case Failure::BadAccountNumber: answer("401", "Param ID is inccorrect"); return;
      default: internalError(); return;  // type not supported, or the database failed
    }
  }

  auto settings = requirePaySettings(ps);
  if (!settings) return internalError();
  if (universal(m) && universalQiwiIdForm(orderName, transactionID)) {
    common::log::Error("Transaction id has the form of universal qiwi's ids, refused: ",
                       common::log::Quoted(transactionID));
    answer("603", "Request is inccorrect");
    return;
  }

  auto nanos = transactionTimeNanos(transactionTime);
  if (!nanos) {
    common::log::Error("Error while parsing date: ", common::log::Quoted(transactionTime));
    answer("414", "Inccorrect date format");
    return;
  }
  const Booking booking{.orderName = orderName,
                        .transactionID = std::string(m.txnPrefix) + transactionID,
                        .accountID = *accountID,
                        .amount = netAmount(amount, settings->feePercent),
                        .gross = amount,
                        .settings = *settings,
                        .transactionTime = *nanos,
                        .admit = lookUpAgain ? std::function<bool()>([authType, account] {
                          return findSubscriber(authType, account).has_value();
                        })
                                             : std::function<bool()>()};
  pay(*m.lock, booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(transactionID),
                        ", transactionTime: ", common::log::Quoted(transactionTime), ", to account: ", *accountID,
                        ", amount: ", common::money::FormatFixed2(out.amount));
    }
    switch (out.answer) {
      case PayAnswer::Paid: return answer("0", "Success", std::to_string(out.orderID));
      case PayAnswer::Repeat:
        common::log::Warning("Transaction already exists: ", common::log::Quoted(transactionID));
        return answer("201", "Transaction already exists", std::to_string(out.orderID));
      case PayAnswer::BadAmount: return notPayable();
      // 201 reads as the transaction done: a repeat with another account or sum is refused.
      case PayAnswer::RepeatDiffers:
      case PayAnswer::InternalError: return internalError();
    }
  }, {.own = universal(m) ? universalUzpaynetOwn : nullptr});
}

// ---- CheckTransaction -----------------------------------------------------------------------

// The order of the partner's transaction id under this member; a failed lookup is logged and
// is not "no such order".
// `inProcess` (the steps that only answer): set when the order's state after its booking is what
// this process knows, not yet stored.
db::Result<domain::PaymentOrder> findTransaction(const Member& m, const std::string& transactionID,
                                                 const std::string& orderName, bool* inProcess = nullptr) {
  // A booking accepted whose state was not stored then: stored now, answered from what this
  // process knows (also where the database cannot be read), or, for a step that acts on the
  // stored row, not told at all.
  auto order = lookUpTransaction(std::string(m.txnPrefix) + transactionID, orderName,
                                 inProcess ? LookUp::ToAnswer : LookUp::ToAct, inProcess);
  if (!order && !order.error().IsNoRows()) {
    common::log::Error("Payment order lookup failed, transaction_id: ", common::log::Quoted(transactionID), ": ",
                       order.error().what());
  }
  if (order && !ownOrder(m, *order)) return std::unexpected(db::NoRows());
  return order;
}

void merchantCheckTransaction(const Member& m, web::ResponseWriter& w, const std::string&, const Arguments& args,
                              const core::PaymentSystem&, const std::string& orderName) {
  common::log::Info("Check transaction");
  startOperationAnswer(w);
  Result res;
  std::string orderID, state, stateErrorStatus, stateErrorMsg;
  const std::string transactionID = text(child(args.node, "transactionId"));
  bool inProcess = false;
  auto order = findTransaction(m, transactionID, orderName, &inProcess);
  if (!order && order.error().IsNoRows()) {
    common::log::Error("Payment order with transaction_id not found: ", common::log::Quoted(transactionID));
    common::log::Error(order.error().what());
    res.set("303", "Transaction not found");
  } else if (!order) {
    res.set("102", "Internal error");
  } else {
    res.set("0", "Success");
    res.timeStamp = utcText(order->Created);
    orderID = std::to_string(order->ID);
    state = "1";
    stateErrorStatus = "0";
    if (orderState(*order) == domain::ORDER_STATE_CANCELED) {
      state = "2";
      stateErrorMsg = "Canceled";
    } else if (reversalUnsettled(*order)) {
      // The core may or may not have taken the money back: not final either way.
      stateErrorStatus = "102";
      stateErrorMsg = "Cancellation is not completed";
    } else if (orderState(*order) == domain::ORDER_STATE_OK) {
      stateErrorMsg = "Success";
    } else {
      // Refused by the core, or its booking never confirmed: the money did not arrive (yet).
      stateErrorStatus = "102";
      stateErrorMsg = "Payment is not completed";
    }
  }
  res.fields = {{"providerTrnId", orderID},
                {"transactionState", state},
                {"transactionStateErrorStatus", stateErrorStatus},
                {"transactionStateErrorMsg", stateErrorMsg}};
  writeResult(w, "ns2:CheckTransactionResult", res);
}

// ---- CancelTransaction ----------------------------------------------------------------------

void merchantCancelTransaction(const Member& m, web::ResponseWriter& w, const std::string&, const Arguments& args,
                               const core::PaymentSystem&, const std::string& orderName) {
  startOperationAnswer(w);
  common::log::Info("Cancel transaction");
  Result res;
  res.timeStamp = utcNow();
  std::string cancelled;
  auto answer = [&](std::string_view status, std::string_view msg) {
    res.set(status, msg);
    res.fields = {{"transactionState", cancelled}};
    writeResult(w, "ns2:CancelTransactionResult", res);
  };
  auto internalError = [&] { answer("102", "Internal error"); };
  const std::string transactionID = text(child(args.node, "transactionId"));

  // Its own transaction only: a step of it still running is waited for, and answered from.
  TransactionStep step(*m.lock, orderName, std::string(m.txnPrefix) + transactionID);
  if (!step) return internalError();
  auto order = step.leftAsStored() && ownOrder(m, *step.leftAsStored())
                   ? db::Result<domain::PaymentOrder>(*step.leftAsStored())
                   : findTransaction(m, transactionID, orderName);
  if (!order) {
    if (!order.error().IsNoRows()) return internalError();
    common::log::Error("Transaction not exists: ", common::log::Quoted(transactionID));
    return answer("303", "Transaction not exists");
  }
  const std::string comment =
      "Canceled payment from " + (m.cancelName.empty() ? orderName : std::string(m.cancelName));
  const CancelOutcome outcome = cancelOrder(*order, comment, transactionID);
  // Whatever the cancel came to, the steps waiting for it answer from the order as known.
  step.leave(orderAfterCancel(*order, outcome));
  switch (outcome) {
    case CancelOutcome::Cancelled:
      common::log::Info(comment, " with transaction_id: ", common::log::Quoted(transactionID));
      res.timeStamp = utcNow();
      cancelled = "2";
      return answer("0", "Success");
    case CancelOutcome::Withdrawn:
      cancelled = "2";
      return answer("0", "Ok");
    case CancelOutcome::AlreadyCancelled:
      common::log::Error("Transaction already canceled: ", common::log::Quoted(transactionID));
      cancelled = "2";
      return answer("202", "Transaction already canceled");
    case CancelOutcome::NotBooked:
      common::log::Error("Error while processing cancel payment from ",
                         m.cancelErrorName.empty() ? std::string_view(orderName) : m.cancelErrorName);
      return internalError();
    case CancelOutcome::CoreRefused:
    case CancelOutcome::CoreUnknown:
      common::log::Error("Error while sending to core cancel payment request");
      return internalError();
    case CancelOutcome::SettleByHand:
    case CancelOutcome::NotStarted:
      return internalError();
  }
}

// ---- GetStatement ---------------------------------------------------------------------------

void writeStatement(web::ResponseWriter& w, const Result& a,
                    const std::vector<std::array<std::string, 3>>& statements) {
  common::xml::Writer x;
  x.Start("SOAP-ENV:Envelope", {{"xmlns:SOAP-ENV", kSoapEnvelopeNamespace}, {"xmlns:ns1", kMerchantNamespace}});
  x.Start("SOAP-ENV:Body");
  x.Start("ns1:GetStatementResult");
  x.Element("errorMsg", a.errorMsg);
  x.Element("status", a.status);
  x.Element("timeStamp", a.timeStamp);
  for (const auto& st : statements) {
    x.Start("statements");
    x.Element("amount", st[0]);
    x.Element("transactionId", st[1]);
    x.Element("transactionTime", st[2]);
    x.End();
  }
  w.Write(x.Finish());
}

// Whole seconds of an instant in nanoseconds, the fraction dropped toward the past.
int64_t floorSeconds(int64_t nanos) {
  int64_t s = nanos / 1000000000;
  if (nanos % 1000000000 < 0) --s;
  return s;
}

void merchantGetStatement(const Member& m, web::ResponseWriter& w, const std::string&, const Arguments& args,
                          const core::PaymentSystem&, const std::string& orderName) {
  common::log::Info("Get statement");
  startOperationAnswer(w);
  Result res;
  std::vector<std::array<std::string, 3>> statements;
  auto answer = [&](std::string_view status, std::string_view msg) {
    res.set(status, msg);
    writeStatement(w, res, statements);
  };
  int64_t bounds[2] = {0, 0};
  const char* names[2] = {"dateFrom", "dateTo"};
  for (int i = 0; i < 2; ++i) {
    const std::string date = text(child(args.node, names[i]));
    auto nanos = transactionTimeNanos(date);
    if (!nanos) {
      common::log::Error("Error while parsing date: ", common::log::Quoted(date));
      return answer("414", "Inccorrect date format");
    }
    bounds[i] = *nanos;
  }
  auto orders = services.db->SelectPaymentOrdersViaTransactionTime(bounds[0], bounds[1], orderName);
  if (!orders) {
    common::log::Error("Payment orders not read between timeFrom: ", bounds[0], ", timeTo: ", bounds[1], ": ",
                       orders.error().what());
    return answer("102", "Internal error");
  }
  res.timeStamp = utcNow();
  for (auto& o : *orders) {
    // A booking accepted whose state was not stored then is listed as it was answered: paid. One
    // that can be told neither way fails the statement, as it fails its CheckTransaction.
    bool inProcess = false;
    if (!recordAccepted(o, &inProcess)) {
      statements.clear();
      return answer("102", "Internal error");
    }
    // Only money the core holds is a payment of the statement.
    if (orderState(o) != domain::ORDER_STATE_OK || !ownOrder(m, o)) continue;
    std::string_view id = o.TransactionID.value;
    if (!m.txnPrefix.empty() && id.starts_with(m.txnPrefix)) id.remove_prefix(m.txnPrefix.size());
    statements.push_back({std::to_string(common::money::ToHundredthsRounded(o.Amount)), std::string(id),
                          utcText(floorSeconds(o.TransactionTime))});
  }
  common::log::Info("Found and sent ", orders->size(), " payment orders");
  answer("0", "Ok");
}

// ---- GetInformation -------------------------------------------------------------------------

void merchantGetInformation(const Member&, web::ResponseWriter& w, const std::string&, const Arguments& args,
                            const core::PaymentSystem& ps, const std::string&) {
  common::log::Info("Get information");
  startOperationAnswer(w);
  Result res;
  res.timeStamp = utcNow();
  std::string balance;
  auto answer = [&](std::string_view status, std::string_view msg) {
    res.set(status, msg);
    writeResult(w, "ns2:GetInformationResult", res, [&](common::xml::Writer& x) {
      x.Start("parameters");
      x.Element("paramKey", balance.empty() ? "" : "balance");
      x.Element("paramValue", balance);
      x.End();
    });
  };
  const std::string authType = authorizationType(ps);
  const std::string clientID = paramValue(args.node, "clientid");
  if (clientID.empty()) {
    common::log::Error("Not found 'clientid' in request body");
    return answer("411", "Param clientid not found");
  }
  auto accountID = findSubscriber(authType, clientID);
  if (!accountID) {
    switch (accountID.error().failure) {
      case Failure::UserNotFound: return answer("302", "User not found");
      case Failure::BadAccountNumber: return answer("401", "Param ID is inccorrect");
      default: return answer("102", "Internal error");  // type not supported, or the database failed
    }
  }
  auto account = services.db->FindAccountViaAccountID(*accountID);
  if (!account) {
    if (!account.error().IsNoRows()) {
      common::log::Error("Account read failed, id: ", *accountID, ": ", account.error().what());
      return answer("102", "Internal error");
    }
    common::log::Error("Account with ID: ", *accountID, ", not found");
    return answer("302", "User not found");
  }
  common::log::Info("Found user and sent info");
  balance = std::to_string(common::money::ToHundredthsRounded(account->Balance));
  answer("0", "Success");
}

// ---- entry ----------------------------------------------------------------------------------

using Operation = void (*)(const Member&, web::ResponseWriter&, const std::string&, const Arguments&,
                           const core::PaymentSystem&, const std::string&);

struct OperationRoute {
  std::string_view argumentsName;
  Operation run;  // nullptr: not served yet, answered as an unknown operation
};

constexpr OperationRoute kOperations[] = {
    {"PerformTransactionArguments", merchantPerfomTransaction},
    {"CheckTransactionArguments", merchantCheckTransaction},
    {"CancelTransactionArguments", merchantCancelTransaction},
    {"GetStatementArguments", merchantGetStatement},
    {"GetInformationArguments", merchantGetInformation},
};

// Every way out before the operation leaves the answer empty (status 200, no body).
void merchantPush(const Member& m, web::ResponseWriter& w, web::Request& r) {
  common::log::Info(m.arrival);
  std::string orderName(m.orderName);
  if (orderName.empty()) {
    orderName = r.PathVar("PaymentSystemName");
    common::log::Info("Payment system: ", common::log::Quoted(orderName));
    if (isReservedOrderName(orderName)) {
      common::log::Error("Payment system name is another protocol's order name, refused: ",
                         common::log::Quoted(orderName));
      return;
    }
  }
  const std::string& body = r.Body();
  pugi::xml_document doc;
  Arguments args;
  if (std::string err = readArguments(body, doc, args); !err.empty()) {
    logUnreadable(body, err);
    return;
  }
  const core::PaymentSystem ps = core::GetPaymentSystem(m.settingsName, {});
  if (ps.Name.empty()) {
    common::log::Error("Payment system settings disabled or not created");
    return;
  }
  if (auto ok = m.check(ps, args.username, args.password); !ok) {
    common::log::Error("Check login and password failed");
    common::log::Error(ok.error());
    return;
  }
  for (const auto& op : kOperations) {
    if (op.argumentsName != args.name) continue;
    if (!op.run) break;
    op.run(m, w, body, args, ps, orderName);
    return;
  }
  common::log::Error("Got invalid request type, data: ", common::log::Quoted(loggedBody(body)));
}

}  // namespace

void PaymePush(web::ResponseWriter& w, web::Request& r) { merchantPush(kPayme, w, r); }
void ClickUZPush(web::ResponseWriter& w, web::Request& r) { merchantPush(kClickUZ, w, r); }
void CapitalBankUZPush(web::ResponseWriter& w, web::Request& r) { merchantPush(kCapitalBankUZ, w, r); }
void UzpaynetPush(web::ResponseWriter& w, web::Request& r) { merchantPush(kUzpaynet, w, r); }
void UniversalUzpaynetPush(web::ResponseWriter& w, web::Request& r) { merchantPush(kUniversalUzpaynet, w, r); }

std::expected<MerchantRequestHead, std::string> ReadMerchantRequest(const std::string& body) {
  pugi::xml_document doc;
  Arguments args;
  if (std::string err = readArguments(body, doc, args); !err.empty()) return std::unexpected(err);
  return MerchantRequestHead{args.name, args.username, args.password};
}

std::string MerchantLoggedBody(std::string_view body) { return loggedBody(body); }

}  // namespace osmp
