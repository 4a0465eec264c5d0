/*
 * Checks that the accounts, service links and tariff links a request names belong to the customer,
 * reading the database at each call. Each check returns true when every named item is the
 * customer's; otherwise it logs, answers 400 and returns false, and the caller must stop without
 * answering again. CheckOwnTariffLink runs CheckOwnAccounts first and only then looks at the
 * account's tariff links.
 */
#include "api/http/ownership.h"

#include <algorithm>
#include <string>

#include "api/http/http.h"
#include "common/common.h"
#include "common/log.h"
#include "web/request_helpers.h"

namespace http {

namespace {

constexpr std::string_view kNotOwnAccount = "Account does not belong to customer";

void RefuseAccount(web::ResponseWriter& w, const domain::User& user, int64_t accountID) {
  common::log::Error("Account does not belong to customer, account_id: ", accountID, ", user_id: ", user.ID);
  common::SendBadRequest(w, kNotOwnAccount);
}

}  // namespace

bool CheckOwnAccounts(web::ResponseWriter& w, const domain::User& user, std::initializer_list<int64_t> accountIDs) {
  // An account deleted in the billing but still linked is simply not the customer's.
  auto accounts = services.db->FindLiveUserAccounts(user.ID);
  if (!accounts) {
    // Not knowing is not "yours": nothing goes to the core.
    common::log::Error("Accounts of user ", user.ID, " cannot be read: ", accounts.error().message);
    common::SendBadRequest(w, "Internal error");
    return false;
  }
  // With no ids this returns true once the account list reads; the first foreign id stops the
  // loop, so only that one is logged.
  for (int64_t id : accountIDs) {
    bool own = std::any_of(accounts->begin(), accounts->end(), [id](const domain::Account& a) { return a.ID == id; });
    if (!own) {
      RefuseAccount(w, user, id);
      return false;
    }
  }
  return true;
}

bool CheckOwnSlink(web::ResponseWriter& w, const domain::User& user, std::string_view slink) {
  const std::string text(slink);
  if (services.db->HasUserSlink(user.ID, text)) return true;
  common::log::Error("User has not slink ", text, ", user_id: ", user.ID);
  common::SendBadRequest(w, "User has not slink " + text);
  return false;
}

bool CheckOwnTariffLink(web::ResponseWriter& w, const domain::User& user, int64_t accountID, int64_t tariffLinkID) {
  if (!CheckOwnAccounts(w, user, {accountID})) return false;
  // A tariff link id of 0 means none was named, so ownership of the account is enough.
  if (tariffLinkID == 0) return true;
  auto links = services.db->FindUserTarrifsViaAccID(accountID);
  // A tariff list that cannot be read is refused like a foreign link, with the read error added to
  // the log line.
  if (links && std::any_of(links->begin(), links->end(),
                           [tariffLinkID](const domain::Tariffv2& t) { return t.TariffLinkID == tariffLinkID; }))
    return true;
  common::log::Error("Tariff link does not belong to the account, tariff_link_id: ", tariffLinkID,
                     ", account_id: ", accountID, ", user_id: ", user.ID,
                     links ? std::string() : ", " + links.error().message);
  // The client gets the same message as for a foreign account, whichever of the two failed.
  common::SendBadRequest(w, kNotOwnAccount);
  return false;
}

}  // namespace http
