/*
 * Relays one SMS through smsc for a caller that presents the shared token. It checks the feature
 * flag, then the token, then the five required query fields, in that order. Each failure is logged
 * and answered as a bad request. The SMS is then sent with the caller's own smsc credentials, and
 * the answer is "OK".
 */
#include "api/http/sms.h"

#include <array>
#include <string_view>

#include "api/http/settings.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/crypto.h"
#include "common/log.h"
#include "sms/smsc/smsc.h"

namespace http {

namespace {

// Logs the message and sends the same text back as the bad-request answer.
void Refuse(web::ResponseWriter& w, std::string_view msg) {
  common::log::Error(msg);
  common::SendBadRequest(w, msg);
}

}  // namespace

void SendSMSC(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got send sms (smsc) request");
  if (!settings.smscRelayEnabled) {
    common::log::Error("Send sms (smsc) not enabled");
    common::SendBadRequest(w, "Not enabled");
    return;
  }
  if (!r.QueryHas("token")) return Refuse(w, "Not found token in request");
  // An unset token admits nobody.
  const std::string& expected = settings.smscRelayToken;
  // A constant-time comparison keeps the answer's timing from depending on how much of the token
  // matches.
  if (expected.empty() || !common::crypto::ConstantTimeEquals(r.QueryValue("token"), expected))
    return Refuse(w, "Token is invalid");
  // The names are checked in this order, and the first missing one is the one reported; with both
  // sender and to absent, the answer is "Not found sender in request".
  for (std::string_view name : std::array<std::string_view, 5>{"login", "password", "sender", "to", "msg"})
    if (!r.QueryHas(name)) return Refuse(w, "Not found " + std::string(name) + " in request");

  const std::string sender = r.QueryValue("sender");
  const std::string to = r.QueryValue("to");
  // The caller's login and password and the text (which may carry a password) stay out of the log.
  common::log::Info("Sender: ", common::log::Quoted(sender), ", To: ", common::log::Quoted(to));
  // A gateway is built per request, because the login and password come from this caller's query.
  auto gateway = smsc::New({.URL = settings.smscServiceURL,
                            .Login = r.QueryValue("login"),
                            .Password = r.QueryValue("password"),
                            .SenderName = sender});
  auto sent = gateway->SendSms(to, r.QueryValue("msg"));
  if (!sent) {
    // The gateway's error detail goes only to the log; the caller gets a fixed text.
    common::log::Error("Send sms (smsc) error: ", sent.error());
    common::SendBadRequest(w, "Send sms failed");
    return;
  }
  common::log::Info("SMS (smsc) sended");
  w.Write("OK");
}

}  // namespace http
