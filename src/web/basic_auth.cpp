/*
 * Reads HTTP Basic credentials from a request and checks them against configured ones.
 */
#include "web/basic_auth.h"

#include "common/crypto.h"

namespace web {

std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& r) {
  const std::string header = r.Header().Get("Authorization");
  constexpr std::string_view scheme = "Basic ";
  // The scheme is matched case-insensitively, so "basic " is accepted too, but the space after it
  // must be present.
  if (header.size() < scheme.size() || !EqualsIgnoreCase(std::string_view(header).substr(0, scheme.size()), scheme))
    return std::nullopt;
  auto decoded = common::crypto::Base64Decode(std::string_view(header).substr(scheme.size()));
  if (!decoded) return std::nullopt;
  // Split at the first colon only: "u:p:q" gives user "u" and password "p:q".
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

bool BasicAuthMatches(const Request& r, const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return false;
  auto given = BasicAuth(r);
  if (!given) return false;
  const bool userOK = common::crypto::ConstantTimeEquals(given->first, user);
  const bool passwordOK = common::crypto::ConstantTimeEquals(given->second, password);
  // The bitwise & keeps both comparisons evaluated whichever one fails.
  return userOK & passwordOK;
}

}  // namespace web
