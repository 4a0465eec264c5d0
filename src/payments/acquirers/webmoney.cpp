// WebMoney merchant XML interface. Both documents are signed with SHA-256 over the merchant's
// identifiers, the order id and the secret key; the interface has no test host.
#include "payments/acquirers/webmoney.h"

#include "payments/acquirers/acquirer.h"
#include "payments/acquirers/answers.h"

#include <pugixml.hpp>

#include "common/crypto.h"
#include "common/log.h"
#include "common/money.h"
#include "common/xml.h"
#include "core/settings.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "web/request_helpers.h"

namespace paymentsystems {

// The XML interface posts go to webmoneyHost, while the payment page handed to the customer is
// built on webmoneyPageHost.
std::string webmoneyHost = "https://merchant.webmoney.ru";
std::string webmoneyPageHost = "https://merchant.webmoney.ru";

namespace {

constexpr std::string_view kName = "Webmoney";
// Sent as validityperiodinhours and also part of the signed text, so both places always carry the
// same value.
constexpr std::string_view kValidityHours = "1";

// A retval of 0 is the only value either caller treats as success; transtoken is used only after a
// registration.
struct Answer {
  int64_t retval = 0;
  std::string transtoken;
};

// Fails if the root is not merchant.response or if retval is not a whole number; a missing
// transtoken comes back as an empty string.
std::expected<Answer, std::string> ParseAnswer(const std::string& body) {
  pugi::xml_document doc;
  auto root = xmlRoot(doc, body, "merchant.response");
  if (!root) return std::unexpected(root.error());
  Answer a;
  std::string retval = root->child("retval").text().get();
  auto v = ParseWhole(retval);
  if (!v) return std::unexpected("retval is not a number: " + retval);
  a.retval = *v;
  a.transtoken = root->child("transtoken").text().get();
  return a;
}

}  // namespace

// The signature hashes wmid, purse, order id, validity hours and secret key joined with no
// separator: for order 42 it is wmid+purse+"42"+"1"+key.
std::string webmoneyRegistration(const core::PaymentSystem& ps, int64_t orderID, double amount) {
  const std::string wmid = core::Find(ps, "WMID");
  const std::string purse = core::Find(ps, "Purse");
  const std::string id = std::to_string(orderID);
  // The Return URL is concatenated directly with the route, so it must end in a slash for the path
  // to be well formed.
  const std::string back = core::Find(ps, "Return URL") + "customer_api/callbacks/webmoney?OrderId=" + id;
  common::xml::Writer x;
  x.Start("merchant.request");
  x.Start("signtags");
  x.Element("wmid", wmid);
  x.Element("validityperiodinhours", kValidityHours);
  x.Element("sha256", common::crypto::Sha256Hex(wmid + purse + id + std::string(kValidityHours) +
                                                core::Find(ps, "Secret key")));
  x.Element("lang", "");
  x.End();
  x.Start("paymenttags");
  x.Element("LMI_PAYMENT_AMOUNT", common::money::FormatFixed2(amount));
  x.Element("LMI_PAYMENT_NO", id);
  x.Element("LMI_PAYEE_PURSE", purse);
  x.Element("LMI_PAYMENT_DESC", core::Find(ps, "Payment description"));
  // The result, success and fail addresses are the same, so one callback route handles all three
  // and finds the order by its OrderId.
  x.Element("LMI_RESULT_URL", back);
  x.Element("LMI_SUCCESS_URL", back);
  x.Element("LMI_FAIL_URL", back);
  x.Element("LMI_SUCCESS_METHOD", "0");
  x.Element("LMI_FAIL_METHOD", "0");
  x.Element("LMI_HIDE_DISABLED", "0");
  x.Element("LMI_SIM_MODE", "0");
  return x.Finish();
}

// Unlike the registration, this signature leaves out the validity hours: wmid+purse+id+key.
std::string webmoneyStatusQuery(const core::PaymentSystem& ps, int64_t orderID) {
  const std::string wmid = core::Find(ps, "WMID");
  const std::string purse = core::Find(ps, "Purse");
  const std::string id = std::to_string(orderID);
  common::xml::Writer x;
  x.Start("merchant.request");
  x.Element("wmid", wmid);
  x.Element("lmi_payee_purse", purse);
  x.Element("lmi_payment_no", id);
  x.Element("sha256", common::crypto::Sha256Hex(wmid + purse + id + core::Find(ps, "Secret key")));
  return x.Finish();
}

// If beginMake fails, this returns without writing anything more to the response.
void Webmoney(web::ResponseWriter& w, web::Request& r, const std::string& body) {
  auto s = beginMake(w, r, body, "Webmoney", "webmoney");
  if (!s) return;
  // The registration is signed with the order's own id, so the order already exists before
  // WebMoney is asked.
  auto answer = doPostXML(kName, webmoneyHost + "/conf/xml/XMLTransSave.asp",
                          webmoneyRegistration(s->ps, s->order.ID, s->req.Amount));
  if (!answer) {
    common::log::Error("Webmoney request failed");
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  auto a = ParseAnswer(*answer);
  if (!a) {
    common::log::Error(a.error());
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // A zero retval with no token is a failure, but the order is left open because only a nonzero
  // retval marks it refused.
  if (a->retval != 0 || a->transtoken.empty()) {
    common::log::Error("Webmoney request failed");
    // A refused registration can never be paid.
    if (a->retval != 0) markRefused(s->order);
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  // The token must be stored before the page address is answered; if storing fails, the customer
  // gets no page.
  if (!storeTransactionID(s->order, a->transtoken)) {
    common::SendBadRequest(w, "Payment failed");
    return;
  }
  answerAcquire(w, domain::AcquireResponse{s->req.Amount, std::to_string(s->order.ID),
                                           webmoneyPageHost + "/lmi/payment.asp?gid=" + a->transtoken, ""});
}

// Every failure path returns WAIT, and only retval 0 reaches creditOrder, whose state is returned
// unchanged.
int64_t WebmoneyCheckPay(domain::PaymentOrder order) {
  // Settings that cannot be found are no word of WebMoney: the order keeps waiting.
  auto ps = settingsViaID(order.PaymentSystemType);
  if (!ps) return domain::ORDER_STATE_WAIT;
  auto answer = doPostXML(kName, webmoneyHost + "/conf/xml/XMLTransGet.asp", webmoneyStatusQuery(*ps, order.ID));
  if (!answer) {
    common::log::Error("Webmoney request failed");
    return domain::ORDER_STATE_WAIT;
  }
  auto a = ParseAnswer(*answer);
  if (!a) {
    common::log::Error(a.error());
    return domain::ORDER_STATE_WAIT;
  }
  // Every answer but "paid" leaves the order waiting: WebMoney has no refusal of its own here.
  if (a->retval != 0) return domain::ORDER_STATE_WAIT;
  return creditOrder(*ps, order);
}

// makeName matches the settings name given to beginMake, and checkName matches its order name.
extern const Acquirer kWebmoney{.makeName = "Webmoney",
                                 .checkName = "webmoney",
                                 .make = Webmoney,
                                 .check = WebmoneyCheckPay};

}  // namespace paymentsystems
