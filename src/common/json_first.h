#pragma once
// The first JSON value of a request body, as a streaming decoder reads it.
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <string_view>

namespace common::json {

// The first JSON value of `text`: whatever follows that value is not looked at. Invalid UTF-8
// inside strings is taken as it is. The error is the parser's; callers word it.
std::expected<boost::json::value, boost::system::error_code> DecodeFirst(std::string_view text);

}  // namespace common::json
