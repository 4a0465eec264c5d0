// BSPB card gateway: CreateOrder and GetOrderStatus documents under the root TKKPG, posted to
// "/Exec" over HTTPS with the merchant's client certificate. The stored transaction id is the
// gateway's "OrderID,SessionID"; the status query needs both back.
#include "payments/acquirers/bspb.h"

#include <pugixml.hpp>

#include "common/common.h"
#include "common/log.h"
#include "common/money.h"
#include "common/xml.h"
#include "core/settings.h"
#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/answers.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// Not const, so the hosts can be replaced at run time. Both carry port 5443, and Endpoint appends
// "/Exec".
std::string bspbProductionHost = "https://pg.bspb.ru:5443";
std::string bspbTestHost = "https://pgtest.bspb.ru:5443";

namespace {

constexpr std::string_view kName = "BSPB";

std::string Endpoint(const core::PaymentSystem& ps) {
  return (IsProduction(ps) ? bspbProductionHost : bspbTestHost) + "/Exec";
}

// The fields of one gateway reply, all as text. A missing element gives "", because a missing
// pugixml node yields an empty text.
struct Answer {
  std::string status;
  std::string orderID;
  std::string sessionID;
  std::string url;
  std::string orderStatus;
};

// Only the root name is checked. Missing Response or Order elements leave empty fields, so the
// callers judge by emptiness.
std::expected<Answer, std::string> ParseAnswer(const std::string& body) {
  pugi::xml_document doc;
  auto root = xmlRoot(doc, body, "TKKPG");
  if (!root) return std::unexpected(root.error());
  pugi::xml_node response = root->child("Response");
  pugi::xml_node order = response.child("Order");
  return Answer{response.child("Status").text().get(), order.child("OrderID").text().get(),
                order.child("SessionID").text().get(), order.child("URL").text().get(),
                order.child("OrderStatus").text().get()};
}

// Each request authenticates with the client certificate and key files named in the settings.
Body Post(const core::PaymentSystem& ps, const std::string& document) {
  return doPostXMLWithCrt(kName, Endpoint(ps), document, core::Find(ps, "Certificate file path"),
                          core::Find(ps, "Certificate private key file path"));
}

}  // namespace

// The same callback URL, built from the portal API URL and our order id, goes as the approve,
// cancel and decline URL. The amount is in hundredths with half-even rounding.
std::string bspbCreateOrder(const core::PaymentSystem& ps, int64_t orderID, double amount) {
  const std::string back =
      common::GetWebCustomerPortalAPIURL() + "/callbacks/bspb?OrderId=" + std::to_string(orderID);
  common::xml::Writer x;
  x.Start("TKKPG").Start("Request");
  x.Element("Operation", "CreateOrder");
  x.Element("Language", core::Find(ps, "Language"));
  x.Start("Order");
  x.Element("Merchant", core::Find(ps, "Merchant code"));
  x.Element("OrderType", "Purchase");
  x.Element("Amount", std::to_string(common::money::ToHundredthsHalfEven(amount)));
  x.Element("Currency", core::Find(ps, "Currency for BSPB"));
  x.Element("Description", core::Find(ps, "Payment description"));
  x.Element("ApproveURL", back);
  x.Element("CancelURL", back);
  x.Element("DeclineURL", back);
  return x.Finish();
}

// SessionID sits under Request, outside Order, while OrderID goes inside Order.
std::string bspbGetOrderStatus(const core::PaymentSystem& ps, const std::string& orderID,
                               const std::string& sessionID) {
  common::xml::Writer x;
  x.Start("TKKPG").Start("Request");
  x.Element("Operation", "GetOrderStatus");
  x.Element("Language", core::Find(ps, "Language"));
  x.Element("SessionID", sessionID);
  x.Start("Order");
  x.Element("Merchant", core::Find(ps, "Merchant code"));
  x.Element("OrderID", orderID);
  return x.Finish();
}

void BSPB(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, "BSPB", "BSPB");
  if (!s) return;
  auto answer = Post(s->ps, bspbCreateOrder(s->ps, s->order.ID, s->req.Amount));
  if (!answer) {
    common::log::Error("BSPB request failed");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto a = ParseAnswer(*answer);
  if (!a) {
    common::log::Error(a.error());
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // Only Status "00" means the order was created. Any other value marks the order refused.
  if (a->status != "00") {
    common::log::Error("BSPB request failed");
    // The gateway refused to create the order: it can never be paid.
    markRefused(s->order);
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // Without both parts the order could never be asked about again.
  if (a->orderID.empty() || a->sessionID.empty() || a->orderID.find(',') != std::string::npos) {
    common::log::Error("BSPB answer without a usable OrderID and SessionID");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  if (!storeTransactionID(s->order, a->orderID + "," + a->sessionID)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // The form URL is the gateway's URL with both ids appended unescaped. URL "U", order "123" and
  // session "ABC" give "U?ORDERID=123&SESSIONID=ABC".
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, std::to_string(s->order.ID),
                                           a->url + "?ORDERID=" + a->orderID + "&SESSIONID=" + a->sessionID, ""});
}

int64_t BSPBCheckPay(domain::PaymentOrder order) {
  // Settings that cannot be found are no word of the gateway: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;

  // "123,ABC" splits into "123" and "ABC", and "123,ABC,Z" reads the session up to the second
  // comma as "ABC". "123" alone has an empty session and waits.
  const std::string txid = order.TransactionID.valid ? order.TransactionID.value : "";
  const size_t comma = txid.find(',');
  const std::string orderID = txid.substr(0, comma);
  const std::string sessionID =
      comma == std::string::npos ? "" : txid.substr(comma + 1, txid.find(',', comma + 1) - comma - 1);
  if (orderID.empty() || sessionID.empty()) {
    // An order whose creation never reached the gateway: nothing to ask about yet.
    common::log::Info("BSPB payment order ", order.ID, " has no gateway order, not checked");
    return domain::ORDER_STATE_WAIT;
  }

  auto answer = Post(*ps, bspbGetOrderStatus(*ps, orderID, sessionID));
  if (!answer) {
    common::log::Error("BSPB request failed");
    return domain::ORDER_STATE_WAIT;
  }
  auto a = ParseAnswer(*answer);
  if (!a) {
    common::log::Error(a.error());
    return domain::ORDER_STATE_WAIT;
  }
  // A Status other than "00" is the gateway failing to answer, not a word on the payment.
  if (a->status != "00") {
    common::log::Error("BSPB status request failed with Status: ", a->status);
    return domain::ORDER_STATE_WAIT;
  }
  // APPROVED credits the order, and CANCELED, DECLINED, REFUNDED and ERROR end it as an error. Any
  // other status keeps it waiting.
  if (a->orderStatus == "APPROVED") return creditOrder(*ps, order);
  if (a->orderStatus == "CANCELED" || a->orderStatus == "DECLINED" || a->orderStatus == "REFUNDED" ||
      a->orderStatus == "ERROR")
    return domain::ORDER_STATE_ERROR;
  return domain::ORDER_STATE_WAIT;
}

// The makeName and checkName are both "BSPB", and no recurrent function is set.
extern const Acquirer kBSPB{.makeName = "BSPB", .checkName = "BSPB", .make = BSPB, .check = BSPBCheckPay};

}  // namespace paymentsystems
