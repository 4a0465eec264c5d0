#pragma once
// Small pieces several acquirer clients share: reading their JSON and XML answers and Basic
// credentials.
#include <boost/json/object.hpp>
#include <pugixml.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paymentsystems {

// The body as one JSON object; the reason when it is not one.
std::expected<boost::json::object, std::string> parseObject(std::string_view body);

// The body loaded into `doc` and its root element, which must be named `root`; the reason when
// the body is not XML, is beyond the bounds of a bank's answer (common::xml::kAnswerXmlBounds),
// or its root is another element.
std::expected<pugi::xml_node, std::string> xmlRoot(pugi::xml_document& doc, const std::string& body,
                                                   std::string_view root);

// A member that banks send as a text or a number ("errorCode": "0" or 0), as text; empty when
// absent or null.
std::string memberText(const boost::json::object& o, std::string_view name);

// "Basic " and the base64 of "user:password".
std::string basicAuth(std::string_view user, std::string_view password);

// One path segment with every byte outside the unreserved set percent-encoded.
std::string pathEscape(std::string_view segment);

// Every `from` in `s` replaced by `to`, left to right, replacements not scanned again.
void replaceAll(std::string& s, std::string_view from, std::string_view to);

// `s` as a JSON string, quotes included, for JSON texts that banks want laid out by hand: a
// quote or backslash in a setting or a stored value cannot end the string or add members.
std::string jsonQuoted(std::string_view s);

// A form body with the fields in ascending byte order of their names (stable for equal names),
// names and values percent-encoded, spaces as "+".
std::string sortedForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace paymentsystems
