// Sberbank QR payments over the fast payment system. Every call presents the client certificate
// of the settings and carries an OAuth2 token fetched just before it with the client-credentials
// grant; the token request and the call share one request id (RqUID). The order keeps its status
// query in its extended id: that and the settings are all a check needs.
#include "payments/acquirers/sberqr.h"

#include <ctime>
#include <mutex>

#include "common/common.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// This host is prefixed to "/qr/order.create" or "/qr/order.status" in each token request's scope;
// the API calls themselves go to the "Api url" setting.
std::string sberQrScopeHost = "https://api.sberbank.ru";

namespace {

// kName labels the requests, is the name storeMakeOrder receives, and is also the checkName;
// kTransactionPrefix starts every transaction id stored here.
constexpr std::string_view kName = "SberQrSBP";
constexpr std::string_view kTransactionPrefix = "SberQrSBP:";
constexpr std::string_view kRqUIDAlphabet = "AaBbCcDdEeFf0123456789";
constexpr size_t kRqUIDLength = 32;
constexpr std::string_view kSbpMemberID = "100000000111";

// One token serves one call: the rqUID sent with the token request is sent again in the API call's
// header.
struct Token {
  std::string accessToken;
  std::string rqUID;
};

// The certificate of the settings, loaded on first use and kept.
std::expected<ClientCert, std::string> Certificate(const core::PaymentSystem& ps) {
  // A load failure is logged here, so callers only turn it into their own answer.
  auto cert = cachedClientCert(core::Find(ps, "Client certificate path"), core::Find(ps, "Private key path"));
  if (!cert) common::log::Error("Certinficate is not loaded", cert.error());
  return cert;
}

// A reply that is not 200 must at least be the bank's error record to count as an answer.
std::expected<void, std::string> ReadFailResponse(const std::string& body, std::string* moreInformation) {
  // The fields are only checked to be readable: httpCode and httpMessage are read and dropped, and
  // moreInformation goes to the caller.
  auto o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  std::string code, message;
  common::json::ObjectReader r(*o);
  r.Field("moreInformation", *moreInformation).Field("httpCode", code).Field("httpMessage", message);
  if (!r.ok()) return std::unexpected(r.error());
  return {};
}

std::expected<Token, std::string> GetToken(const core::PaymentSystem& ps, const ClientCert& cert,
                                           std::string_view scopePath) {
  const std::string url = core::Find(ps, "Oauth api url");
  common::log::Debug("Sber qr SBP token request: ", redactURL(url));
  // A new request id is drawn for every token; without a random source no token is requested at
  // all.
  auto rqUID = sberQrRqUID();
  if (!rqUID) {
    common::log::Error("Get token request failed: no random request id");
    return std::unexpected("get token request failed");
  }
  // The scope is a full address, such as the scope host followed by "/qr/order.status" for a
  // check, and it is form-escaped.
  const std::string form = "grant_type=client_credentials&scope=" +
                           web::QueryEscape(sberQrScopeHost + std::string(scopePath));
  // Quiet: the answer carries the access token.
  auto answer = doRequestWithCert(
      kName, "POST", url,
      {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
       {"RqUID", *rqUID},
       {"Authorization", basicAuth(core::Find(ps, "Clinet ID"), core::Find(ps, "Clinet Secret"))}},
      form, cert, false);
  if (!answer) {
    common::log::Error("Get token request failed: ", answer.error());
    return std::unexpected("get token request failed");
  }
  // A non-200 answer fails the token either way; reading the error record only decides which error
  // is logged and returned.
  if (answer->status != 200) {
    std::string info;
    if (auto fail = ReadFailResponse(answer->body, &info); !fail) {
      common::log::Error("Decode request data failed: ", fail.error());
      return std::unexpected("decode request data failed");
    }
    return std::unexpected("Undefined resp from sber provider");
  }
  auto o = parseObject(answer->body);
  // The token carries the request id that was just sent, so that CallApi repeats it.
  Token t{.rqUID = *rqUID};
  int64_t expiresIn = 0;
  std::string scope, sessionState, tokenType;
  std::string err = o ? "" : o.error();
  if (o) {
    common::json::ObjectReader r(*o);
    r.Field("access_token", t.accessToken)
        .Field("expires_in", expiresIn)
        .Field("scope", scope)
        .Field("session_state", sessionState)
        .Field("token_type", tokenType);
    // All five members must be readable, and expires_in must lie between 0 and 0xFFFFFFFF, even
    // though the token is used only for the one call that follows.
    if (!r.ok()) err = r.error();
    else if (expiresIn < 0 || expiresIn > 0xFFFFFFFFll) err = "json: expires_in out of range";
  }
  if (!err.empty()) {
    common::log::Error("Decode request data failed: ", err);
    return std::unexpected("decode request data failed");
  }
  return t;
}

// A call of the QR order API after its token; the answer, or nothing after its log line.
std::expected<CertAnswer, std::string> CallApi(const core::PaymentSystem& ps, const ClientCert& cert,
                                               const Token& token, std::string_view path, const std::string& body) {
  // The path is appended to the "Api url" setting, as "/creation" or "/status".
  const std::string url = core::Find(ps, "Api url") + std::string(path);
  common::log::Info("Making sber qr sbp request: ", redactURL(url));
  // The answer is returned whatever its HTTP status; callers look at the status themselves.
  return doRequestWithCert(kName, "POST", url,
                           {{"Content-Type", "application/json"},
                            {"Accept", "*/*"},
                            {"Authorization", "Bearer " + token.accessToken},
                            {"RqUID", token.rqUID}},
                           body, cert);
}

// The request time in UTC with a "Z" suffix. It is used both as rq_tm and as the order's creation
// date, and the buffer easily holds its 20 characters.
std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// This is the one list of the five members and their keys, so the stored form, the sent form and
// sberQrParseStatus use the same names in the same order.
void AddStatusMembers(const SberQrStatus& s, auto&& member) {
  member("rq_uid", s.rqUID);
  member("rq_tm", s.rqTm);
  member("order_id", s.orderID);
  member("tid", s.tid);
  member("partner_order_number", s.partnerOrderNumber);
}

}  // namespace

std::optional<std::string> sberQrRqUID() {
  // 242 is the largest multiple of the alphabet's 22 characters below 256: bytes at or above it
  // are dropped, so that every character is equally likely.
  constexpr unsigned kLimit = 256 / kRqUIDAlphabet.size() * kRqUIDAlphabet.size();
  std::string out;
  while (out.size() < kRqUIDLength) {
    // Each round draws 32 bytes. Since 14 of every 256 byte values are dropped, a round usually
    // fills the id, and a short round simply draws again.
    auto bytes = common::crypto::RandomBytes(kRqUIDLength);
    if (!bytes) return std::nullopt;
    for (unsigned char b : *bytes) {
      // Bytes beyond the 32nd character of a round are skipped, not kept for the next round.
      if (b >= kLimit || out.size() == kRqUIDLength) continue;
      out.push_back(kRqUIDAlphabet[b % kRqUIDAlphabet.size()]);
    }
  }
  return out;
}

// Built by hand so that each member sits on its own line after one space, with members separated
// by "," and a newline; AppendQuoted escapes both keys and values.
std::string sberQrStatusIndented(const SberQrStatus& s) {
  std::string out = "{";
  const char* sep = "\n";
  AddStatusMembers(s, [&](std::string_view key, const std::string& value) {
    out += sep;
    out += " ";
    common::json::AppendQuoted(out, key);
    out += ": ";
    common::json::AppendQuoted(out, value);
    sep = ",\n";
  });
  return out + "\n}";
}

// The same members written without whitespace by the JSON writer; this is the status call's body.
std::string sberQrStatusCompact(const SberQrStatus& s) {
  common::json::Writer jw;
  jw.BeginObject();
  AddStatusMembers(s, [&](std::string_view key, const std::string& value) { jw.Key(key).String(value); });
  jw.EndObject();
  return jw.Text();
}

// Accepts both the indented and the compact form, since whitespace does not matter to the parser;
// all five members must be readable.
std::expected<SberQrStatus, std::string> sberQrParseStatus(std::string_view text) {
  auto o = parseObject(text);
  if (!o) return std::unexpected(o.error());
  SberQrStatus s;
  common::json::ObjectReader r(*o);
  r.Field("rq_uid", s.rqUID)
      .Field("rq_tm", s.rqTm)
      .Field("order_id", s.orderID)
      .Field("tid", s.tid)
      .Field("partner_order_number", s.partnerOrderNumber);
  if (!r.ok()) return std::unexpected(r.error());
  return s;
}

std::string sberQrCreation(const core::PaymentSystem& ps, const std::string& rqUID, const std::string& rqTm,
                           int64_t memberID, int64_t orderID, double amount) {
  // Both position_sum and order_sum carry this value in hundredths (10.5 becomes 1050), so the
  // single position always equals the order sum.
  const int64_t sum = common::money::ToHundredthsHalfEven(amount);
  common::json::Writer jw;
  jw.BeginObject();
  jw.Key("rq_uid").String(rqUID);
  jw.Key("rq_tm").String(rqTm);
  // member_id is sent as a string although it arrives as a number; the make step passes the user's
  // ID.
  jw.Key("member_id").String(std::to_string(memberID));
  // order_number joins the prefix setting and our order id, so "ABC" and 42 give "ABC42".
  jw.Key("order_number").String(core::Find(ps, "Order number prefix") + std::to_string(orderID));
  jw.Key("order_create_date").String(rqTm);
  jw.Key("order_params_type").BeginArray().BeginObject();
  jw.Key("position_name").String(core::Find(ps, "Position name"));
  jw.Key("position_count").Int(1);
  jw.Key("position_sum").Int(sum);
  jw.Key("position_description").String(core::Find(ps, "Position description"));
  jw.EndObject().EndArray();
  jw.Key("id_qr").String(core::Find(ps, "Terminal ID"));
  jw.Key("order_sum").Int(sum);
  jw.Key("currency").String(core::Find(ps, "ISO 4217 currency ID"));
  jw.Key("description").String(core::Find(ps, "Payment description"));
  jw.Key("sbp_member_id").String(kSbpMemberID);
  jw.EndObject();
  return jw.Text();
}

void SberQrSBP(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginRequest(w, r, body, "SberQrSBP");
  if (!s) return;
  auto cert = Certificate(s->ps);
  if (!cert) return common::SendBadRequest(w, "Payment failed");
  // The token is fetched before the order is stored, so a certificate or token failure ends the
  // request before storeMakeOrder runs.
  auto token = GetToken(s->ps, *cert, "/qr/order.create");
  if (!token) {
    common::log::Error("getSberApiToken", token.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  // storeMakeOrder gives s->order its ID, which the creation body needs for order_number.
  if (!storeMakeOrder(w, *s, kName)) return;

  const std::string rqTm = UtcNow();
  // The token's rqUID is sent again as the body's rq_uid, and rqTm as both rq_tm and
  // order_create_date.
  auto answer = CallApi(s->ps, *cert, *token, "/creation",
                        sberQrCreation(s->ps, token->rqUID, rqTm, s->user->ID, s->order.ID, s->req.Amount));
  if (!answer) {
    common::log::Error("Sber Qr creation failed ;", answer.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  if (answer->status != 200) {
    std::string info;
    if (auto fail = ReadFailResponse(answer->body, &info); !fail) {
      common::log::Error("Detailed info response:", info, " ; Err:", fail.error());
      return common::SendBadRequest(w, "Payment failed");
    }
  }
  auto o = parseObject(answer->body);
  std::string orderState, errorCode, orderID, formURL, ignored;
  std::string err = o ? "" : o.error();
  if (o) {
    common::json::ObjectReader rd(*o);
    rd.Field("rq_tm", ignored)
        .Field("order_number", ignored)
        .Field("order_form_url", formURL)
        .Field("error_code", errorCode)
        .Field("rq_uid", ignored)
        .Field("order_id", orderID)
        .Field("order_state", orderState);
    if (!rd.ok()) err = rd.error();
  }
  if (!err.empty()) {
    common::log::Error(err);
    return common::SendBadRequest(w, "Payment failed");
  }
  if (orderState != "CREATED" && errorCode != "000000") {
    common::log::Error("SberQrSBP request failed");
    return common::SendBadRequest(w, "Payment failed");
  }
  if (orderID.empty()) {
    // Without the bank's order id the order could never be asked about.
    common::log::Error("SberQrSBP answer without order_id");
    return common::SendBadRequest(w, "Payment failed");
  }
  // The stored query keeps this creation's rqUID and time, the bank's order id, the terminal id
  // and our order id as partner_order_number; it is set on the order before storeTransactionID
  // receives it.
  s->order.ExtendedID = sberQrStatusIndented(
      {token->rqUID, rqTm, orderID, core::Find(s->ps, "Terminal ID"), std::to_string(s->order.ID)});
  // The transaction id is kTransactionPrefix followed by the bank's order id.
  if (!storeTransactionID(s->order, std::string(kTransactionPrefix) + orderID))
    return common::SendBadRequest(w, "Payment failed");
  // Our own order id, not the bank's, is returned as the payment id, together with the bank's
  // order_form_url as the page.
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, std::to_string(s->order.ID), formURL, ""});
}

int64_t SberQrSBPCheckPay(domain::PaymentOrder order) {
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;

  // A booking of unknown outcome puts its mark before the stored query; the query stays readable
  // (and the credit step refuses to book such an order again).
  std::string_view stored = order.ExtendedID;
  if (bookingPending(order)) stored.remove_prefix(kBookingPendingMark.size());
  auto status = sberQrParseStatus(stored);
  if (!status) {
    // Only a creation the bank accepted stores a query: without one there is nothing to ask.
    common::log::Error("SberQrSBP payment order ", order.ID, " has no status query: ", status.error());
    return domain::ORDER_STATE_ERROR;
  }
  auto cert = Certificate(*ps);
  if (!cert) return domain::ORDER_STATE_WAIT;
  // A fresh token with the status scope carries a new rqUID in the header, while the body still
  // carries the rq_uid stored at creation.
  auto token = GetToken(*ps, *cert, "/qr/order.status");
  if (!token) {
    common::log::Error("getSberApiToken", token.error());
    return domain::ORDER_STATE_WAIT;
  }
  auto answer = CallApi(*ps, *cert, *token, "/status", sberQrStatusCompact(*status));
  if (!answer) {
    common::log::Error("Sber Qr status failed ;", answer.error());
    return domain::ORDER_STATE_WAIT;
  }
  auto o = parseObject(answer->body);
  std::string state;
  std::string err = o ? "" : o.error();
  if (o) {
    common::json::ObjectReader rd(*o);
    rd.Field("order_state", state);
    if (!rd.ok()) err = rd.error();
  }
  if (!err.empty()) {
    common::log::Error(err);
    return domain::ORDER_STATE_WAIT;
  }
  // PAID and CONFIRMED both book the order and DECLINED closes it; any other state, including an
  // empty one, keeps it waiting.
  if (state == "PAID" || state == "CONFIRMED") return creditOrder(*ps, order);
  if (state == "DECLINED") return domain::ORDER_STATE_ERROR;
  return domain::ORDER_STATE_WAIT;
}

// No recurrent function is given, so this record leaves recurrent at its default.
extern const Acquirer kSberQrSBP{
    .makeName = "SberQrSBP", .checkName = kName, .make = SberQrSBP, .check = SberQrSBPCheckPay};

}  // namespace paymentsystems
