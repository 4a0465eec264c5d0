#pragma once
// The one ownership check of the customer's own routes: every account id, service link and
// tariff link a request names is tested against the database as it is now, not against the
// account list read at login, so an account moved to another customer since then is no longer
// this session's. On a refusal the check logs, answers 400 and the caller asks the core nothing.
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "domain/user.h"
#include "web/http.h"

namespace http {

// Each account is linked to the customer and not deleted. Refused: 400 {"error":"Account does
// not belong to customer"}; an account list that cannot be read: 400 {"error":"Internal error"}.
bool CheckOwnAccounts(web::ResponseWriter& w, const domain::User& user, std::initializer_list<int64_t> accountIDs);

// The service link (as the request wrote it) is a live link of the customer on one of the
// customer's live accounts. Refused: 400 with "User has not slink " and the link.
bool CheckOwnSlink(web::ResponseWriter& w, const domain::User& user, std::string_view slink);

// The account is the customer's and, when a tariff link is named (not 0), that link is one of
// the account's. Refused as an account that is not the customer's.
bool CheckOwnTariffLink(web::ResponseWriter& w, const domain::User& user, int64_t accountID, int64_t tariffLinkID);

}  // namespace http
