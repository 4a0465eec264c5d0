/*
 * Implements the helpers shared by the terminal protocols: the process-wide database handle set by
 * Init, query and form-body parameter reading, credential checks, number and amount parsing, fee
 * arithmetic, the reserved order-name test and the subscriber lookup by authorisation type.
 * splitPieces, findParamInStringWithLog and piecesForLog all work on the same vector of raw
 * name=value pieces. findUserViaAuthType reads services.db, so Init must have run before any
 * lookup.
 */
#include "payments/terminals/common.h"

#include <cctype>
#include <cmath>

#include "common/crypto.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/money.h"
#include "common/numbers.h"
#include "payments/acquirers/acquirer.h"
#include "web/http.h"

namespace osmp {

// Read through services.db by findUserViaAuthType and the protocols; it is null until Init assigns
// it.
Services services;

void Init(std::shared_ptr<db::IDB> db) {
  // The handle is checked before the move, so services.db is assigned only a handle that passed
  // RequireHandle.
  common::RequireHandle(db, "osmp", "database");
  services.db = std::move(db);
}

std::expected<std::string, std::string> getUrlParamWithError(const web::Request& r, std::string_view name) {
  std::string value = r.QueryValue(name);
  // An empty value is treated like an absent parameter; for example, ?number= gives the missing
  // error.
  if (value.empty()) {
    std::string msg = "Url Param '" + std::string(name) + "' is missing";
    common::log::Info(msg);
    return std::unexpected(std::move(msg));
  }
  return value;
}

std::expected<std::string, std::string> findParamInStringWithLog(const std::vector<std::string>& pieces,
                                                                 std::string_view name) {
  // plen is the name's length plus the '=' that must follow it.
  const size_t plen = name.size() + 1;
  for (const auto& piece : pieces) {
    // The size test keeps piece[name.size()] in range. The '=' test rejects longer names, so name
    // amount skips amounts=5.
    if (piece.size() < plen || piece[name.size()] != '=') continue;
    // Only the name part ignores case. The rest after '=' is returned still encoded and possibly
    // empty; for example, AMOUNT=10%2E5 gives 10%2E5 for name amount.
    if (web::EqualsIgnoreCase(std::string_view(piece).substr(0, name.size()), name)) return piece.substr(plen);
  }
  common::log::Error("Not found '", name, "' in request body");
  return std::unexpected("the '" + std::string(name) + "' parameter was not found");
}

std::optional<std::string> formDecode(std::string_view s) {
  // Returns -1 for a non-hex character; both letter cases of a to f are accepted.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two characters after '%'. For example, %4 at the end fails (i + 2 = 2 is
      // not below size 2), while %20 decodes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // hi * 16 + lo forms the byte. For example, %2B gives 43, a literal '+', which the rule
      // below does not turn into a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two hex digits; the loop's ++i then moves past the escape.
      i += 2;
      continue;
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::string> splitPieces(std::string_view s) {
  std::vector<std::string> out;
  // An empty text gives no pieces, but any other text gives at least one, empty pieces included.
  // a&&b gives a, empty, b; a& gives a and empty.
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t amp = s.find('&', start);
    // With no further '&', npos as the length takes the rest of the text.
    out.emplace_back(s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) return out;
    start = amp + 1;
  }
}

std::string piecesForLog(const std::vector<std::string>& pieces, std::string_view hidden) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '&';
    const auto& p = pieces[i];
    const size_t eq = p.find('=');
    // A piece's name is what precedes its first '='. A piece without '=' is copied whole even if
    // it equals hidden. For example, password=x and id=1 with hidden PASSWORD give password=&id=1.
    if (eq != std::string::npos && web::EqualsIgnoreCase(std::string_view(p).substr(0, eq), hidden)) {
      // Keeps the name and '=', so the log still shows the parameter was sent.
      out.append(p, 0, eq + 1);
    } else {
      out += p;
    }
  }
  return out;
}

Credentials credentialsMode(std::string_view login, std::string_view password) {
  // Only when both are empty is the request left unchecked.
  if (login.empty() && password.empty()) {
    common::log::Warning("Login or Password not setted, it will not check");
    return Credentials::Open;
  }
  if (login.empty() || password.empty()) {
    // Half a credential pair is a mistake in the settings, not a wish to admit everyone.
    common::log::Error("Login or Password not setted, request refused");
    return Credentials::Refused;
  }
  return Credentials::Asked;
}

bool credentialsMatch(std::string_view gotLogin, std::string_view gotPassword, std::string_view login,
                      std::string_view password) {
  // Both comparisons always run, and & instead of && avoids short-circuiting. A wrong login then
  // costs the same time as a wrong password.
  const bool userOK = common::crypto::ConstantTimeEquals(gotLogin, login);
  const bool passwordOK = common::crypto::ConstantTimeEquals(gotPassword, password);
  return userOK & passwordOK;
}

// Any failure of common::ParseInt64 becomes nullopt, dropping whatever error detail it carried.
std::optional<int64_t> parseInt64(std::string_view s) {
  auto v = common::ParseInt64(s);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<double> parseFloat64(std::string_view s) {
  auto v = common::ParseDecimal(s);
  if (!v) return std::nullopt;
  return *v;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Each char is cast to unsigned char before tolower, since a negative char value is undefined
    // input for tolower.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The fixed order names the terminal protocols store under.
constexpr std::string_view kTerminalOrderNames[] = {
    "qiwi_push",   "QIWIV2",        "MKBv2.1",      "FSG",         "ExpressPay", "SberbankV2",
    "SberbankV1B", "SberbankV3",    "SberbankV4",   "RNCB",        "Cyberplat",  "commerzbank_tajikistan_push",
    "KaspiBank",   "UzumBankUZ",    "Payme",        "ClickUZ",     "CapitalBankUZ", "Uzpaynet",
    "KassiraNet",  "Unikassa",      "PSCB",         "PSCB EC",     "Eleksnet v3.5", "yookassaold",
    "CKassa",
};

}  // namespace

// Compared without regard to case, as the database compares names.
bool isReservedOrderName(std::string_view name) {
  // Fixed protocol names are tried first, then each acquirer's make and check names. For example,
  // COMMERZBANK_TAJIKISTAN_PUSH is reserved.
  for (auto n : kTerminalOrderNames) {
    if (equalsIgnoringCase(n, name)) return true;
  }
  for (const auto* a : paymentsystems::Acquirers()) {
    if (equalsIgnoringCase(a->makeName, name) || equalsIgnoringCase(a->checkName, name)) return true;
  }
  return false;
}

std::optional<double> payableAmount(double amount) { return common::money::PayableAmount(amount); }

bool isPayableAmount(double amount) { return payableAmount(amount).has_value(); }

// Any text parseFloat64 rejects becomes a 0 percent fee. A parsed value is returned without range
// checks.
double paymentFee(std::string_view feeSetting) {
  auto fee = parseFloat64(feeSetting);
  if (!fee) {
    common::log::Info("Payment fee not setted");
    return 0;
  }
  return *fee;
}

double netAmount(double gross, double feePercent) { return common::money::LessFee(gross, feePercent); }

// The type is matched exactly. Account ID parses the text and loads the user by that account.
// Login loads by login and credits the user's BasicAccount. External ID finds the account first,
// then its user. The code is NO_ERROR only when a user is returned.
UserLookup findUserViaAuthType(std::string_view authType, const std::string& userText) {
  // Separates an empty result (USER_NOT_FOUND) from any other database error (LOOKUP_FAILED),
  // logging each.
  auto notFound = [&](const db::Error& e) {
    if (!e.IsNoRows()) {
      common::log::Error("User lookup failed: ", common::log::Quoted(userText), ": ", e.what());
      return UserLookup{std::nullopt, 0, LOOKUP_FAILED};
    }
    common::log::Error("User not found: ", common::log::Quoted(userText));
    return UserLookup{std::nullopt, 0, USER_NOT_FOUND};
  };
  const auto& db = services.db;
  if (authType == "Account ID") {
    auto id = parseInt64(userText);
    // Non-numeric text never reaches the database; for example, 12a gives PARAM_NOT_NUMBER.
    if (!id) {
      common::log::Error("Param is not number: ", common::log::Quoted(userText));
      return {std::nullopt, 0, PARAM_NOT_NUMBER};
    }
    auto user = db->FindUserViaAccountID(*id);
    if (!user) return notFound(user.error());
    return {std::move(*user), *id, NO_ERROR};
  }
  if (authType == "Login") {
    auto user = db->FindUserViaLogin(userText);
    if (!user) return notFound(user.error());
    // Read before the move below, which empties user into the result.
    int64_t account = user->BasicAccount;
    return {std::move(*user), account, NO_ERROR};
  }
  if (authType == "External ID") {
    auto account = db->FindUserAccountViaExternalID(userText);
    if (!account) return notFound(account.error());
    // Two reads; a no-rows failure at either step reports USER_NOT_FOUND.
    auto user = db->FindUserViaAccountID(account->ID);
    if (!user) return notFound(user.error());
    return {std::move(*user), account->ID, NO_ERROR};
  }
  common::log::Error("Auth type not supported: '", authType, "'");
  return {std::nullopt, 0, AUTH_TYPE_NOT_SUPPORTED};
}

bool basicCredentialsMatch(const web::Request& r, std::string_view login, std::string_view password) {
  const std::string header = r.Header().Get("Authorization");
  constexpr std::string_view scheme = "Basic ";
  // The scheme word ignores case, but exactly one space must follow it before the token.
  if (header.size() < scheme.size() || !web::EqualsIgnoreCase(std::string_view(header).substr(0, scheme.size()), scheme))
    return false;
  auto decoded = common::crypto::Base64Decode(std::string_view(header).substr(scheme.size()));
  if (!decoded) return false;
  // Splits at the first colon, so a password may contain colons but a login cannot. A decoded text
  // with no colon fails.
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  const bool userOK = common::crypto::ConstantTimeEquals(std::string_view(*decoded).substr(0, colon), login);
  const bool passwordOK = common::crypto::ConstantTimeEquals(std::string_view(*decoded).substr(colon + 1), password);
  return userOK & passwordOK;
}

}  // namespace osmp
