// Dahabshiil mobile wallet: the make function issues an invoice to the customer's stored mobile
// number and hands over the wallet's payment page; the check asks for the invoice's status.
// Every request body is signed by a hash of the body and the secret, carried in the query.
#include "payments/acquirers/dahabshiil.h"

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

std::string dahabshiilHost = "https://edahab.net";

namespace {

constexpr std::string_view kName = "Dahabshiil";
constexpr std::string_view kOrderName = "Dahabshiil";

// Held for every status check, inside the order's lock.
std::mutex dahabshiilMutex;

std::string Signed(const core::PaymentSystem& ps, std::string_view operation, const std::string& body) {
  return dahabshiilHost + (IsProduction(ps) ? "/api/api/" : "/sandbox/api/") + std::string(operation) +
         "?hash=" + dahabshiilHash(body, core::Find(ps, "Secret key"));
}

// The body and answer of one signed call; the error when nothing came back.
Body Call(const core::PaymentSystem& ps, std::string_view operation, const std::string& body) {
  auto answer = doPost(kName, Signed(ps, operation, body), body);
  if (!answer) common::log::Error("Dahabshiil request failed");
  return answer;
}

// The members of the invoice reply and of the status reply (a member of another type makes the
// answer unreadable).
struct Reply {
  int64_t requestID = 0;
  int statusCode = 0;
  std::string description;
  int64_t invoiceID = 0;
  std::string invoiceStatus;
};

std::expected<Reply, std::string> ReadReply(const std::string& body, bool status) {
  auto o = parseObject(body);
  if (!o) return std::unexpected(o.error());
  Reply reply;
  common::json::ObjectReader reader(*o);
  reader.Field("StatusCode", reply.statusCode).Field("StatusDescription", reply.description);
  if (status) reader.Field("InvoiceStatus", reply.invoiceStatus);
  else reader.Field("RequestId", reply.requestID).Field("InvoiceId", reply.invoiceID);
  if (!reader.ok()) return std::unexpected(reader.error());
  return reply;
}

}  // namespace

std::string dahabshiilHash(std::string_view body, std::string_view secret) {
  std::string text(body);
  text += secret;
  return common::crypto::Sha256Hex(text);
}

std::string dahabshiilInvoiceText(const core::PaymentSystem& ps, std::string_view phone, double amount) {
  // Laid out by hand as the wallet expects it; the values go in as JSON strings, so a quote in a
  // setting or a stored telephone cannot break the text or add members to what is signed.
  return R"({ "APIKey" : )" + jsonQuoted(core::Find(ps, "API Key")) + R"(, "EdahabNumber" : )" + jsonQuoted(phone) +
         R"(, "Amount" : )" + common::money::FormatFixed2(amount) + R"(, "AgentCode" : )" +
         jsonQuoted(core::Find(ps, "Agent code")) + R"(, "ReturnUrl" : )" + jsonQuoted(core::Find(ps, "Return URL")) +
         " }";
}

void Dahabshiil(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginRequest(w, r, body, kName);
  if (!s) return;
  // The wallet billed is the one stored for the customer, never one named in the request.
  auto customer = services.db->FindUserViaID(s->user->ID);
  if (!customer) {
    common::log::Error("Customer ", s->user->ID, " not read: ", customer.error().message);
    return common::SendBadRequest(w, "Payment failed");
  }
  if (!storeMakeOrder(w, *s, kOrderName)) return;

  auto answer = Call(s->ps, "IssueInvoice", dahabshiilInvoiceText(s->ps, customer->MobileTelephone, s->req.Amount));
  if (!answer) return common::SendBadRequest(w, "Payment failed");
  auto reply = ReadReply(*answer, false);
  if (!reply) {
    common::log::Error("Dahabshiil answer cannot be read: ", reply.error());
    return common::SendBadRequest(w, "Payment failed");
  }
  if (reply->statusCode != 0) {
    common::log::Error("Payment failed, status code is not 0");
    return common::SendBadRequest(w, "Payment failed");
  }
  if (reply->invoiceID <= 0) {
    // Without an invoice the order could never be checked, nor the customer pay.
    common::log::Error("Dahabshiil answer carries no invoice id");
    return common::SendBadRequest(w, "Payment failed");
  }
  const std::string invoice = std::to_string(reply->invoiceID);
  if (!storeTransactionID(s->order, invoice)) return common::SendBadRequest(w, "Payment failed");
  answerAcquire(w, {.Amount = s->req.Amount, .OrderID = std::to_string(s->order.ID),
                    .FormURL = dahabshiilHost + "/api/Payment?invoiceId=" + invoice, .FormData = ""});
}

int64_t DahabshiilCheckPay(domain::PaymentOrder order) {
  std::lock_guard lock(dahabshiilMutex);
  // Settings that cannot be found are no word of Dahabshiil: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;

  common::json::Writer q;
  q.BeginObject();
  q.Key("apiKey").String(core::Find(*ps, "API Key"));
  q.Key("invoiceId").String(order.TransactionID.valid ? order.TransactionID.value : "");
  q.EndObject();
  const std::string query = q.Text();

  auto answer = Call(*ps, "CheckInvoiceStatus", query);
  if (!answer) return domain::ORDER_STATE_WAIT;
  auto reply = ReadReply(*answer, true);
  if (!reply) {
    // A proxy's error page or any other unreadable answer says nothing about the payment.
    common::log::Error("Dahabshiil answer cannot be read: ", reply.error());
    return domain::ORDER_STATE_WAIT;
  }
  if (reply->statusCode != 0) {
    // The wallet refused the question (credentials, hash, a busy service), not the payment.
    common::log::Error("Status code is not 0: ", reply->statusCode, ", ", common::log::Quoted(reply->description));
    return domain::ORDER_STATE_WAIT;
  }
  if (reply->invoiceStatus == "Paid") return creditOrder(*ps, order);
  // The bank names no status that refuses for good: anything else waits for the checker's window.
  return domain::ORDER_STATE_WAIT;
}

extern const Acquirer kDahabshiil{
    .makeName = "Dahabshiil", .checkName = kOrderName, .make = Dahabshiil, .check = DahabshiilCheckPay};

}  // namespace paymentsystems
