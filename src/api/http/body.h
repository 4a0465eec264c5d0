#pragma once
// Reading JSON request bodies the way the login and captive-portal handlers do.
#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "web/http.h"

namespace http {

// Pages posting from another origin send their JSON as the form value "body" only with exactly
// this type.
inline constexpr std::string_view kFormWithCharset = "application/x-www-form-urlencoded; charset=UTF-8";

// The first JSON value of `text`, as a streaming decoder reads a request body: whatever follows
// that value is not looked at. null reads as an empty record; another non-object fails.
std::expected<boost::json::object, std::string> DecodeObject(std::string_view text);

// The JSON text of a request: the form value "body" under kFormWithCharset, else the body.
std::string JsonText(const web::Request& r);

}  // namespace http
