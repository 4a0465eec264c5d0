// Account actions: each turns the customer's JSON request into the core's record, with the
// customer id taken from the session (never from the body), checks that every account or
// service link it names is the customer's, and reports the core's verdict. Limits and
// priorities are the core's to judge.
#include "api/http/account_actions.h"

#include <optional>
#include <string>
#include <string_view>

#include "api/http/http.h"
#include "api/http/ownership.h"
#include "api/http/request_json.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/json.h"
#include "common/log.h"
#include "common/money.h"
#include "core/core.h"

namespace http {

namespace {

// Decodes the body with `read` into the core's record, sets its user id from the session, lets
// `owns` refuse what is not the customer's, calls the core and answers {"result":"OK"} or 400
// with the core's message (or `refusal` whatever the core said). An undecodable body is logged
// and answered with nothing.
template <class Data, class Read, class Owns>
void Action(web::ResponseWriter& w, web::Request& r, Read read, Owns owns, core::CoreResult (*call)(const Data&),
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
  if (!owns(w, *session, *data)) return;
  auto res = call(*data);
  if (!res.ok) {
    common::SendBadRequest(w, refusal ? *refusal : std::string_view(res.message));
    return;
  }
  WriteOK(w);
}

using Reader = common::json::ObjectReader;
using Writer = web::ResponseWriter;
using User = domain::User;

// An amount of the request as the core is sent it: in hundredths, rounded once. One no double
// carries to the hundredth is no amount, and the body is not decoded.
void AmountField(Reader& j, std::string_view name, common::money::Hundredths& out) {
  double amount = 0;
  j.Field(name, amount);
  if (!j.ok()) return;
  const auto hundredths = common::money::ExactHundredths(amount);
  if (!hundredths) return j.Fail("json: " + std::string(name) + " is not an amount: " + common::json::FormatDouble(amount));
  out = *hundredths;
}

// The one account most actions name.
template <class Data>
bool OwnAccount(Writer& w, const User& u, const Data& d) {
  return CheckOwnAccounts(w, u, {d.AccountID});
}

// Rounded to hundredths, nothing would move: not an amount the core is asked to move.
bool SomeHundredths(Writer& w, const User& u, common::money::Hundredths amount, std::string_view what) {
  if (amount != common::money::Hundredths(0)) return true;
  common::log::Info(what, " of no hundredth refused, user id: ", u.ID);
  common::SendBadRequest(w, "Amount is too small");
  return false;
}

}  // namespace

void PostMoveFunds(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::MoveFundsData& d) {
    j.Field("account_id_from", d.AccountIDFrom).Field("account_id_to", d.AccountIDTo);
    AmountField(j, "amount", d.Amount);
  }, [](Writer& w, const User& u, const core::MoveFundsData& d) {
    return SomeHundredths(w, u, d.Amount, "Move funds") && CheckOwnAccounts(w, u, {d.AccountIDFrom, d.AccountIDTo});
  }, core::MoveFunds);
}

void PostPromisedPayment(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::PromisedPaymentData& d) {
    j.Field("account_id", d.AccountID);
    AmountField(j, "value", d.Value);
  }, [](Writer& w, const User& u, const core::PromisedPaymentData& d) {
    return SomeHundredths(w, u, d.Value, "Promised payment") && OwnAccount(w, u, d);
  }, core::PromisedPayment);
}

// The core's reason is not shown: the customer learns only that the card or its code is wrong.
void PostCardPayment(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::CardPaymentData& d) {
    j.Field("account_id", d.AccountID).Field("card", d.CardID).Field("secret", d.Secret);
  }, OwnAccount<core::CardPaymentData>, core::CardPayment, "Card number or pin is invalid");
}

void PostTurboMode(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::TurboModeData& d) {
    j.Field("slink_id", d.SlinkID).Field("tms_id", d.TurboModeSettingID);
  }, [](Writer& w, const User& u, const core::TurboModeData& d) {
    return CheckOwnSlink(w, u, std::to_string(d.SlinkID));
  }, core::TurboMode);
}

void PostSuspendAccount(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::SuspendData& d) {
    j.Field("account_id", d.AccountID).Field("start", d.DateStart).Field("end", d.DateEnd);
  }, OwnAccount<core::SuspendData>, core::SuspendAccount);
}

void PostResumeAccount(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::ResumeData& d) { j.Field("account_id", d.AccountID); },
         OwnAccount<core::ResumeData>, core::ResumeAccount);
}

void PostChangeAccountIntStatus(web::ResponseWriter& w, web::Request& r) {
  Action(w, r, [](Reader& j, core::AccountChangeIntData& d) {
    j.Field("account_id", d.AccountID).Field("int_status", d.IntStatus);
  }, OwnAccount<core::AccountChangeIntData>, core::ChangeAccountIntStatus);
}

}  // namespace http
