/*
 * Shared helpers for the acquirer clients. They decode bank answers as one JSON object or as an
 * XML document with a required root, and read loosely typed JSON members as text. They also build
 * Basic credentials, escaped path segments, quoted JSON strings and form bodies sorted by field
 * name. Each function works only on its arguments.
 */
#include "payments/acquirers/answers.h"

#include "web/escape.h"

#include <algorithm>
#include <cctype>

#include "common/crypto.h"
#include "common/json.h"
#include "common/xml_read.h"
#include "web/http.h"

namespace paymentsystems {

std::expected<pugi::xml_node, std::string> xmlRoot(pugi::xml_document& doc, const std::string& body,
                                                   std::string_view root) {
  // The caller's `doc` owns the parsed tree, so the returned node is valid only while `doc` lives.
  // The encoding is detected from the body.
  auto loaded = common::xml::Load(doc, body, pugi::parse_default, common::xml::kAnswerXmlBounds, pugi::encoding_auto);
  if (!loaded) {
    const auto& e = loaded.error();
    // Only syntax errors get the "XML syntax error: " prefix. A body beyond the bounds reports the
    // loader's text alone.
    return std::unexpected(e.syntax ? "XML syntax error: " + e.text : e.text);
  }
  pugi::xml_node node = doc.document_element();
  if (std::string_view(node.name()) != root)
    return std::unexpected("expected element type <" + std::string(root) + "> but have <" + node.name() + ">");
  return node;
}

std::expected<boost::json::object, std::string> parseObject(std::string_view body) {
  auto v = common::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected("json: answer is not an object");
  return std::move(v->get_object());
}

std::string memberText(const boost::json::object& o, std::string_view name) {
  const auto* v = common::json::Member(o, name);
  // Arrays and objects give "", the same as an absent member. A numeric errorCode of 0 becomes
  // "0", matching the text form.
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) return common::json::FormatDouble(v->get_double());
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  return "";
}

std::string basicAuth(std::string_view user, std::string_view password) {
  std::string creds(user);
  creds += ':';
  creds += password;
  return "Basic " + common::crypto::Base64Encode(creds);
}

std::string pathEscape(std::string_view segment) { return web::PathSegmentEscape(segment); }

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position, so the string is returned unchanged.
  if (from.empty()) return;
  // The search resumes after the inserted text. Replacing "a" with "aa" in "a" gives "aa" once
  // instead of looping.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string jsonQuoted(std::string_view s) {
  std::string out;
  common::json::AppendQuoted(out, s);
  return out;
}

std::string sortedForm(std::vector<std::pair<std::string, std::string>> fields) {
  // Names are compared as std::string byte by byte. The stable sort keeps repeated names in the
  // order they were given.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += web::QueryEscape(k) + "=" + web::QueryEscape(v);
  }
  return out;
}

}  // namespace paymentsystems
