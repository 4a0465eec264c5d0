#pragma once
// HTTP Basic authentication of a request.
#include <optional>
#include <string>
#include <utility>

#include "web/http.h"

namespace web {

// User name and password of the request's "Authorization: Basic ..." header; nothing when the
// header is absent, of another scheme, not Base64, or without a ":".
std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& r);

// True when the request carries Basic credentials equal to `user` and `password`, both
// configured (an empty one admits nobody) and both compared in constant time.
bool BasicAuthMatches(const Request& r, const std::string& user, const std::string& password);

}  // namespace web
