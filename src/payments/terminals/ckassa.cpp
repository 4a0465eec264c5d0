// The CKassa payment service's terminal protocol: one POST of a signed XML document whose `act`
// checks a subscriber (1), pays (2), asks for a payment (4) or revokes one (8); every answer is
// one "response" document, signed once the request's signature has been verified.
#include <pugixml.hpp>

#include <cctype>
#include <ctime>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/charset.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/money.h"
#include "common/xml.h"
#include "common/xml_read.h"
#include "core/core.h"
#include "core/settings.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"
#include "payments/terminals/readers.h"
#include "payments/terminals/reversal.h"

namespace osmp {
namespace {

constexpr std::string_view kName = "CKassa";  // settings and order name
constexpr std::string_view kTxnPrefix = "CKassa:";

// Held by pay, status and revoke from the order lookup until the answer is written.
PayLock ckassaPayMutex;

struct cKassaResponse {
  std::string ErrCode, ErrText, Account, ClientName, Balance, RegID, Sign;
};

cKassaResponse response(std::string code, std::string text, std::string regID = "") {
  cKassaResponse a;
  a.ErrCode = std::move(code);
  a.ErrText = std::move(text);
  a.RegID = std::move(regID);
  return a;
}

std::string encode(const cKassaResponse& a) {
  common::xml::Writer x;
  x.Start("response").Start("params");
  x.Element("err_code", a.ErrCode).Element("err_text", a.ErrText);
  const std::pair<std::string_view, const std::string*> optional[] = {
      {"account", &a.Account}, {"client_name", &a.ClientName}, {"balance", &a.Balance}, {"reg_id", &a.RegID}};
  for (const auto& [name, value] : optional)
    if (!value->empty()) x.Element(name, *value);
  x.End();
  if (!a.Sign.empty()) x.Element("sign", a.Sign);
  return x.Finish();
}

// The text between the first "<params>" and the first "</params>" after it.
std::optional<std::string_view> paramsText(std::string_view s) {
  constexpr std::string_view open = "<params>", close = "</params>";
  const size_t from = s.find(open);
  if (from == std::string_view::npos) return std::nullopt;
  const size_t to = s.find(close, from + open.size());
  if (to == std::string_view::npos) return std::nullopt;
  return s.substr(from + open.size(), to - from - open.size());
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string getCkassaSign(std::string_view signedText, std::string_view password) {
  return common::crypto::Md5Hex(std::string(signedText) + std::string(password));
}

std::string signCkassaResponse(const std::string& answerText, std::string_view requestSign,
                               std::string_view password) {
  return getCkassaSign(std::string(paramsText(answerText).value_or("")) + std::string(requestSign), password);
}

// One request as the actions see it.
struct Ctx {
  web::ResponseWriter& w;
  std::string sign;  // as received
  std::string password;
  core::PaymentSystem ps;
  pugi::xml_node params;
};

void unsigned_(web::ResponseWriter& w, std::string code, std::string text) {
  w.Write(encode(response(std::move(code), std::move(text))));
}

void answer(Ctx& c, cKassaResponse a) {
  a.Sign.clear();
  a.Sign = signCkassaResponse(encode(a), c.sign, c.password);
  c.w.Write(encode(a));
}

void answer(Ctx& c, std::string code, std::string text) { answer(c, response(std::move(code), std::move(text))); }

std::string field(const Ctx& c, const char* name) { return c.params.child_value(name); }

// The encoding named by the document's declaration, "" when there is none.
std::string declaredEncoding(std::string_view text) {
  if (!text.starts_with("<?xml")) return "";
  const size_t end = text.find("?>");
  const std::string_view decl = text.substr(0, end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  size_t q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos) return "";
  const size_t qe = decl.find(decl[q], q + 1);
  if (qe == std::string_view::npos) return "";
  return std::string(decl.substr(q + 1, qe - q - 1));
}

// Parses the request text; windows-1251 documents are converted first. The bounds of partner
// XML hold for the text as sent: conversion makes a text at most three times longer (one byte
// becomes at most three) and leaves its markup as it is.
std::expected<void, std::string> parse(std::string_view text, pugi::xml_document& doc) {
  if (std::string why = common::xml::CheckSize(text); !why.empty()) return std::unexpected(why);
  common::xml::ReadBounds bounds = common::xml::kPartnerXmlBounds;
  std::string utf8;
  const std::string enc = declaredEncoding(text);
  if (!enc.empty() && lower(enc) != "utf-8") {
    if (enc != "windows-1251") return std::unexpected("unknown charset: " + enc);
    auto converted = common::charset::Windows1251ToUtf8(text);
    if (!converted) return std::unexpected(converted.error());
    utf8 = std::move(*converted);
    text = utf8;
    bounds.bytes *= 3;
  }
  if (auto loaded = common::xml::Load(doc, text, pugi::parse_default | pugi::parse_ws_pcdata, bounds); !loaded)
    return std::unexpected(loaded.error().text);
  if (!doc.document_element()) return std::unexpected("no root element");
  return {};
}

// Whether the signed text is exactly the one `params` element acted on: one such element, no
// second "<params" anywhere, and nothing before it that could hide or fake its start.
bool signedTextIsActedOn(std::string_view text, const pugi::xml_node& root) {
  int n = 0;
  for (auto p = root.child("params"); p; p = p.next_sibling("params")) ++n;
  if (n != 1) return false;
  const size_t first = text.find("<params");
  if (first == std::string_view::npos || text.find("<params", first + 1) != std::string_view::npos) return false;
  const std::string_view before = text.substr(0, first);
  return before.find("<!--") == std::string_view::npos && before.find("<![CDATA[") == std::string_view::npos;
}

// Decodes the body into `doc` and verifies its signature: the root element once it holds, else
// why not (the log line of an unreadable body).
struct Refused {
  CKassaRefusal kind;
  std::string why;
};
std::expected<pugi::xml_node, Refused> readSigned(std::string_view body, std::string_view password,
                                                  pugi::xml_document& doc) {
  // Decoding makes a body at most three times shorter: one that cannot come within the bound
  // of the text is refused before it is copied.
  if (body.size() / 3 > common::xml::kMaxPartnerXmlBytes + 7)
    return std::unexpected(Refused{CKassaRefusal::Unreadable,
                                   "decode: request body of " + std::to_string(body.size()) +
                                       " bytes, too long for an XML document of at most " +
                                       std::to_string(common::xml::kMaxPartnerXmlBytes)});
  auto decoded = formDecode(body);
  if (!decoded) return std::unexpected(Refused{CKassaRefusal::Unreadable, "decode: invalid URL escape in request body"});
  // Seven leading bytes of the partner's envelope, never looked at.
  if (decoded->size() < 7) return std::unexpected(Refused{CKassaRefusal::Unreadable, "decode: request body too short"});
  const std::string_view text = std::string_view(*decoded).substr(7);
  if (auto ok = parse(text, doc); !ok) return std::unexpected(Refused{CKassaRefusal::Unreadable, "decode: " + ok.error()});
  const pugi::xml_node root = doc.document_element();
  auto signedText = paramsText(text);
  if (!signedText || !signedTextIsActedOn(text, root) ||
      !common::crypto::ConstantTimeEquals(lower(root.child_value("sign")), getCkassaSign(*signedText, password)))
    return std::unexpected(Refused{CKassaRefusal::BadSign, "Sign is not correct"});
  return root;
}

void cKassaCheck(Ctx& c) {
  const std::string account = field(c, "account");
  const UserLookup u = findUserViaAuthType(authorizationType(c.ps), account);
  switch (u.code) {
    case NO_ERROR: break;
    case USER_NOT_FOUND:
      common::log::Error("Account with ID: ", common::log::Quoted(account), ", not found");
      return answer(c, "20", "Account not found");
    case PARAM_NOT_NUMBER:
      common::log::Error("Account ID have invalid format");
      return answer(c, "12", "Account ID have invalid format");
    case AUTH_TYPE_NOT_SUPPORTED: common::log::Error("Auth type not supported"); [[fallthrough]];
    default: return answer(c, "99", "Internal error");
  }
  auto acc = services.db->FindAccountViaAccountID(u.accountID);
  if (!acc) return answer(c, "20", "Account not found");
  common::log::Info("Success CKassa request");
  cKassaResponse a = response("0", "OK");
  a.Account = std::to_string(u.accountID);
  if (u.user) a.ClientName = u.user->Full_name;
  a.Balance = common::money::FormatFixed2(acc->Balance);
  answer(c, std::move(a));
}

void cKassaPay(Ctx& c) {
  const std::string account = field(c, "account"), amountText = field(c, "pay_amount"), payID = field(c, "pay_id");
  auto payAmount = parseInt64(amountText);
  // Zero, negative and absurd amounts are never booked.
  if (!payAmount || !isPayableAmount(common::money::FromHundredths(*payAmount))) {
    common::log::Error("Param 'pay_amount' is inccorect, parse error: ", common::log::Quoted(amountText));
    return answer(c, "29", "Param 'pay_amount' is inccorect");
  }
  // Every empty id would be one and the same transaction.
  if (payID.empty()) {
    common::log::Error("Param 'pay_id' is empty");
    return answer(c, "29", "Param 'pay_id' is inccorect");
  }
  auto settings = readPaySettings(c.ps);
  if (!settings) return answer(c, "99", "Internal error");
  const UserLookup u = findUserViaAuthType(authorizationType(c.ps), account);
  switch (u.code) {
    case NO_ERROR: break;
    case USER_NOT_FOUND:
      common::log::Error("Account with ID: ", common::log::Quoted(account), ", not found");
      return answer(c, "20", "Account not found");
    case PARAM_NOT_NUMBER:
      common::log::Error("Account ID have invalid format");
      return answer(c, "12", "Account ID have invalid format");
    case AUTH_TYPE_NOT_SUPPORTED: common::log::Error("Auth type not supported"); [[fallthrough]];
    default: return answer(c, "99", "Internal error");
  }
  const double paid = common::money::FromHundredths(*payAmount);
  const std::string txn = std::string(kTxnPrefix) + payID;
  const Booking booking{.orderName = std::string(kName),
                        .transactionID = txn,
                        .accountID = u.accountID,
                        .amount = netAmount(paid, settings->feePercent),
                        .gross = paid,
                        .settings = *settings,
                        .adminComment = true};
  pay(ckassaPayMutex, booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(txn), ", to account: ", u.accountID,
                        ", amount: ", common::money::FormatFixed2(booking.amount));
    }
    switch (out.answer) {
      case PayAnswer::Paid: return answer(c, response("0", "Success payment", std::to_string(out.orderID)));
      case PayAnswer::Repeat:
        common::log::Info("Payment with transaction_id: ", common::log::Quoted(txn), ", already exists");
        return answer(c, response("1", "Success payment", std::to_string(out.orderID)));
      case PayAnswer::RepeatDiffers:
        common::log::Error("Payment with transaction_id: ", common::log::Quoted(txn),
                           ", already exists with different amount or account_id");
        return answer(c, "30", "Payment already exists with different pay_amount or account");
      // Not booked now, nor before: never success, never a duplicate.
      case PayAnswer::BadAmount:
      case PayAnswer::InternalError: return answer(c, "99", "Internal error");
    }
  });
}

void cKassaCheckPayment(Ctx& c) {
  const std::string payID = field(c, "pay_id");
  // Its own transaction only: a pay or revoke of it still running is waited for, and answered from.
  TransactionStep step(ckassaPayMutex, std::string(kName), std::string(kTxnPrefix) + payID);
  if (!step) return answer(c, "99", "Internal error");
  // A booking accepted whose state is not stored yet is answered as its pay was, also where the
  // database cannot be read.
  bool inProcess = false;
  auto order = step.left() ? db::Result<domain::PaymentOrder>(*step.left())
                           : lookUpTransaction(std::string(kTxnPrefix) + payID, std::string(kName),
                                               LookUp::ToAnswer, &inProcess);
  if (!order) {
    if (order.error().IsNoRows()) return answer(c, "12", "Payment not found");
    common::log::Error("Payment lookup failed for pay_id: ", common::log::Quoted(payID), ": ", order.error().what());
    return answer(c, "99", "Internal error");
  }
  // Only a payment the core booked is a successful one; one whose reversal has no known end may
  // be taken back already.
  if (orderState(*order) != domain::ORDER_STATE_OK || reversalUnsettled(*order))
    return answer(c, "99", "Internal error");
  answer(c, "0", "Success payment");
}

void cKassaRevokePayment(Ctx& c) {
  const std::string payID = field(c, "pay_id");
  // Its own transaction only: a step of it still running is waited for, and answered from.
  TransactionStep step(ckassaPayMutex, std::string(kName), std::string(kTxnPrefix) + payID);
  if (!step) return answer(c, "99", "Internal error");
  auto order = step.leftAsStored() ? db::Result<domain::PaymentOrder>(*step.leftAsStored())
                                   : lookUpTransaction(std::string(kTxnPrefix) + payID, std::string(kName),
                                                       LookUp::ToAct);
  if (!order) {
    if (order.error().IsNoRows()) {
      common::log::Error("Transaction not exists: ", common::log::Quoted(payID));
      return answer(c, "12", "Payment not found");
    }
    common::log::Error("Payment lookup failed for pay_id: ", common::log::Quoted(payID), ": ", order.error().what());
    return answer(c, "99", "Internal error");
  }
  const CancelOutcome outcome = cancelOrder(*order, "Canceled payment from ckassa", payID);
  // Whatever the cancel came to, the steps waiting for it answer from the order as known.
  step.leave(orderAfterCancel(*order, outcome));
  switch (outcome) {
    case CancelOutcome::Cancelled:
      common::log::Info("CKassa payment with pay_id: ", common::log::Quoted(payID), " canceled");
      return answer(c, "0", "OK");
    case CancelOutcome::Withdrawn:
      return answer(c, "0", "OK");
    case CancelOutcome::AlreadyCancelled:
      common::log::Error("Transaction already canceled: ", common::log::Quoted(payID));
      return answer(c, "0", "Payment has already been reversed");
    case CancelOutcome::NotBooked:
      // The core refused its booking and holds nothing: cancelled here alone, from that state, and
      // marked so that a repeat of the payment is not told it was paid.
      if (withdrawRefused(*order)) {
        domain::PaymentOrder withdrawn = *order;
        withdrawn.State = domain::ORDER_STATE_CANCELED;
        withdrawn.ExtendedID = std::string(kRefusedMark);
        step.leave(std::move(withdrawn));
        common::log::Error(
            "Transaction exists but not sended to core, just set canceled state without make "
            "request to core : ",
            common::log::Quoted(payID));
        return answer(c, "0", "OK");
      }
      common::log::Error("Error while processing cancel payment from ckassa");
      break;
    case CancelOutcome::CoreRefused:
    case CancelOutcome::CoreUnknown: common::log::Error("Error while sending to core cancel payment request"); break;
    case CancelOutcome::SettleByHand:
    case CancelOutcome::NotStarted: break;
  }
  answer(c, "99", "Internal error");
}

}  // namespace

void CKassaPush(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got CKassa request");
  startAnswer(w);
  auto ps = loadSettings(kName);
  if (!ps) return unsigned_(w, "99", "CKassa payments disabled");
  const std::string password = core::Find(*ps, "Password");
  if (password.empty()) {
    common::log::Error("Password does not set");
    return unsigned_(w, "99", "CKassa payments disabled");
  }
  pugi::xml_document doc;
  auto root = readSigned(r.Body(), password, doc);
  if (!root) {
    common::log::Error(root.error().why);
    if (root.error().kind == CKassaRefusal::BadSign) unsigned_(w, "13", "Sign is not correct");
    return;
  }
  Ctx c{w, root->child_value("sign"), password, std::move(*ps), root->child("params")};
  const std::string act = field(c, "act");
  if (act == "1") return cKassaCheck(c);
  if (act == "2") return cKassaPay(c);
  if (act == "4") return cKassaCheckPayment(c);
  if (act == "8") return cKassaRevokePayment(c);
  answer(c, "29", "Param ACT is not valid");
}

std::expected<CKassaRequest, CKassaRefusal> ReadCKassaRequest(std::string_view body, std::string_view password) {
  pugi::xml_document doc;
  auto root = readSigned(body, password, doc);
  if (!root) return std::unexpected(root.error().kind);
  const pugi::xml_node params = root->child("params");
  return CKassaRequest{params.child_value("act"), params.child_value("account"), params.child_value("pay_amount"),
                       params.child_value("pay_id"), root->child_value("sign")};
}

}  // namespace osmp
