// Account actions: each turns the customer's JSON request into the core's record, with the
// customer id taken from the session (never from the body), and reports the core's verdict.
// Limits, ownership and priorities are the core's to judge.
#include "api/http/account_actions.h"

#include <optional>
#include <string_view>

#include "api/http/http.h"
#include "api/http/request_json.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/json.h"
#include "common/log.h"
#include "core/core.h"

namespace http {

namespace {

// Decodes the body with `read` into the core's record, sets its user id from the session,
// calls the core and answers {"result":"OK"} or 400 with the core's message (or `refusal`
// whatever the core said). An undecodable body is logged and answered with nothing.
template <class Data, class Read>
void Action(web::ResponseWriter& w, web::Request& r, Read read, core::CoreResult (*call)(const Data&),
            std::optional<std::string_view> refusal = std::nullopt) {
  w.Header().Set("Content-Type", "application/json");
  auto session = SessionUser(r);
  if (!session) return;
  auto data = DecodeBody<Data>(r.Body(), read);
  if (!data) {
    common::log::Info(data.error());
    return;
  }
  data->UserID = session->ID;
  auto res = call(*data);
  if (!res.ok) {
    common::SendBadRequest(w, refusal ? *refusal : std::string_view(res.message));
    return;
  }
  WriteOK(w);
}

using Reader = common::json::ObjectReader;

}  // namespace

void PostMoveFunds(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::MoveFundsData& d) {
    j.Field("account_id_from", d.AccountIDFrom).Field("account_id_to", d.AccountIDTo).Field("amount", d.Amount);
  }, core::MoveFunds);
}

void PostPromisedPayment(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::PromisedPaymentData& d) {
    j.Field("account_id", d.AccountID).Field("value", d.Value);
  }, core::PromisedPayment);
}

// The core's reason is not shown: the customer learns only that the card or its code is wrong.
void PostCardPayment(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::CardPaymentData& d) {
    j.Field("account_id", d.AccountID).Field("card", d.CardID).Field("secret", d.Secret);
  }, core::CardPayment, "Card number or pin is invalid");
}

void PostTurboMode(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::TurboModeData& d) {
    j.Field("slink_id", d.SlinkID).Field("tms_id", d.TurboModeSettingID);
  }, core::TurboMode);
}

void PostSuspendAccount(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::SuspendData& d) {
    j.Field("account_id", d.AccountID).Field("start", d.DateStart).Field("end", d.DateEnd);
  }, core::SuspendAccount);
}

void PostResumeAccount(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::ResumeData& d) { j.Field("account_id", d.AccountID); }, core::ResumeAccount);
}

void PostChangeAccountIntStatus(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::AccountChangeIntData& d) {
    j.Field("account_id", d.AccountID).Field("int_status", d.IntStatus);
  }, core::ChangeAccountIntStatus);
}

}  // namespace http
