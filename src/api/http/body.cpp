#include "api/http/body.h"

#include <boost/json/stream_parser.hpp>

namespace http {

std::expected<boost::json::object, std::string> DecodeObject(std::string_view text) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opt);
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return std::unexpected(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                                     ? std::string("EOF")
                                     : "json: " + ec.message());
  boost::json::value v = p.release();
  if (v.is_null()) return boost::json::object{};
  if (!v.is_object())
    return std::unexpected("json: cannot unmarshal " + std::string(boost::json::to_string(v.kind())) +
                           " into a login record");
  return std::move(v.get_object());
}

std::string JsonText(const web::Request& r) {
  return r.Header().Get("Content-Type") == kFormWithCharset ? r.FormValue("body") : r.Body();
}

}  // namespace http
