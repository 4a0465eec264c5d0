/*
 * Decodes the first JSON value of a text with a stream parser, returning it or the parser's error.
 */
#include "common/json_first.h"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

namespace common::json {

std::expected<boost::json::value, boost::system::error_code> DecodeFirst(std::string_view text) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 stays open until finish ends it.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return std::unexpected(ec);
  return p.release();
}

}  // namespace common::json
