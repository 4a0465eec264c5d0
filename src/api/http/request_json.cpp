/*
 * Reads a request body's first JSON value as an object, matches group-bound settings rows to a
 * customer and lists that customer's groups for queries, and writes the plain OK answer.
 * DecodeObject is what DecodeBody in the header builds on, and GroupListText joins what GroupIDs
 * returns.
 */
#include "api/http/request_json.h"

#include "common/json_first.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>

#include "common/common.h"
#include "web/request_helpers.h"
#include "common/log.h"

namespace http {

std::expected<boost::json::object, std::string> DecodeObject(std::string_view text, std::string_view record) {
  auto decoded = common::json::DecodeFirst(text);
  // A body that is empty or holds only spaces, tabs and line breaks fails with "EOF", as a
  // streaming decoder does at the end of input; any other failure carries the decoder's own
  // message.
  if (!decoded) return std::unexpected(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                                           ? std::string("EOF")
                                           : "json: " + decoded.error().message());
  boost::json::value v = std::move(*decoded);
  // A body of just null gives an object with no fields rather than an error.
  if (v.is_null()) return boost::json::object{};
  if (!v.is_object())
    return std::unexpected("json: cannot unmarshal " + std::string(boost::json::to_string(v.kind())) + " into " +
                           std::string(record));
  return std::move(v.get_object());
}

bool AppliesTo(int64_t groupID, const domain::User& user) {
  return groupID == 0 || std::find(user.Groups.begin(), user.Groups.end(), groupID) != user.Groups.end();
}

std::vector<std::string> GroupIDs(const domain::User& user) {
  std::vector<std::string> out;
  out.reserve(user.Groups.size() + 1);
  for (int64_t g : user.Groups) out.push_back(std::to_string(g));
  // 0 closes the list, matching AppliesTo's rule that group 0 covers everyone; groups {5,7} give
  // "5","7","0".
  out.push_back("0");
  return out;
}

std::string GroupListText(const domain::User& user) {
  std::string out;
  for (const auto& g : GroupIDs(user)) {
    if (!out.empty()) out += ',';
    out += g;
  }
  return out;
}

void WriteOK(web::ResponseWriter& w) {
  WriteJsonValue(w, [](common::json::Writer& j) { j.BeginObject().Key("result").String("OK").EndObject(); });
}

}  // namespace http
