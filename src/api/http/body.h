#pragma once
// Reading JSON request bodies the way the login and captive-portal handlers do.
#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "api/http/request_json.h"
#include "web/http.h"

namespace http {

// Pages posting from another origin send their JSON as the form value "body" only with exactly
// this type.
inline constexpr std::string_view kFormWithCharset = "application/x-www-form-urlencoded; charset=UTF-8";

// The JSON text of a request: the form value "body" under kFormWithCharset, else the body.
std::string JsonText(const web::Request& r);

}  // namespace http
