#pragma once
// Small pieces several acquirer clients share: reading their JSON answers and Basic credentials.
#include <boost/json/object.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace paymentsystems {

// The body as one JSON object; the reason when it is not one.
std::expected<boost::json::object, std::string> parseObject(std::string_view body);

// A member that banks send as a text or a number ("errorCode": "0" or 0), as text; empty when
// absent or null.
std::string memberText(const boost::json::object& o, std::string_view name);

// "Basic " and the base64 of "user:password".
std::string basicAuth(std::string_view user, std::string_view password);

// One path segment with every byte outside the unreserved set percent-encoded.
std::string pathEscape(std::string_view segment);

}  // namespace paymentsystems
