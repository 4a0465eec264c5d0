#pragma once
// What the customer's JSON handlers share: reading a request body the way a streaming decoder
// does, the customer-group rules of the settings tables and the common answers.
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "domain/user.h"
#include "web/http.h"

namespace http {

// The first JSON value of `text` as an object; whatever follows that value is not looked at.
// null reads as an empty object. The decoder's error text otherwise ("EOF" for an empty body);
// `record` names what was expected in that text.
std::expected<boost::json::object, std::string> DecodeObject(std::string_view text,
                                                             std::string_view record = "a record");

// Decodes a body into a record: `read(reader, record)` names its fields on a strict reader.
template <class T, class F>
std::expected<T, std::string> DecodeBody(std::string_view text, F read) {
  auto obj = DecodeObject(text);
  if (!obj) return std::unexpected(obj.error());
  T out{};
  common::json::ObjectReader reader(*obj, /*strict=*/true);
  read(reader, out);
  if (!reader.ok()) return std::unexpected(reader.error());
  return out;
}

// A group-bound settings row applies to the customer: group 0 (everyone) or one of theirs.
bool AppliesTo(int64_t groupID, const domain::User& user);
// The customer's groups in their order followed by 0, in decimal; a new list.
std::vector<std::string> GroupIDs(const domain::User& user);
// The same joined with "," ("5,7,0"; "0" for a customer in no group).
std::string GroupListText(const domain::User& user);

// {"result":"OK"}
void WriteOK(web::ResponseWriter& w);

// Writes one JSON value made by `write(writer)`.
template <class F>
void WriteJsonValue(web::ResponseWriter& w, F write) {
  common::json::Writer jw;
  write(jw);
  w.Write(jw.Finish());
}

}  // namespace http
