#include "web/request_parser.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "web/server.h"

namespace web::detail {

namespace bhttp = boost::beast::http;

namespace {

// Bytes of request bodies freed since the server last handed memory back.
std::atomic<size_t> g_freed_body_bytes{0};

boost::beast::string_view TrimBlanks(boost::beast::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Any failure to store is the request's refusal, never an exception out of the parse.
template <class F>
void Guard(boost::beast::error_code& ec, F f) {
  try {
    f();
  } catch (const std::exception&) {
    ec = bhttp::error::bad_alloc;
  }
}

}  // namespace

void NoteFreedBody(size_t capacity) {
  if (capacity >= kTrimAfterBytes / 8) g_freed_body_bytes += capacity;
}

bool TakeFreedBodies() {
  if (g_freed_body_bytes.load() < kTrimAfterBytes) return false;
  g_freed_body_bytes = 0;
  return true;
}

RequestParser::RequestParser(size_t body_limit) {
  header_limit(kHeadLimit);
  this->body_limit(body_limit);
}

RequestParser::~RequestParser() { NoteFreedBody(body.capacity()); }

void RequestParser::Refuse(unsigned status, error_code& ec) {
  refusal = status;
  ec = bhttp::error::header_limit;
}

// A framing the server will not read (or a chunked body's line or trailers over their
// bound): answered with `status`, and the connection closed.
void RequestParser::RefuseFraming(unsigned status, error_code& ec) {
  refusal = status;
  ec = bhttp::error::bad_transfer_encoding;
}

// A body of announced length gets its room in one piece once its first bytes are here (no
// trail of outgrown buffers); a chunked one grows as it comes.
void RequestParser::Append(string_view data, error_code& ec) {
  Guard(ec, [&] {
    if (body.empty() && declared_ > body.capacity()) body.reserve(declared_);
    body.append(data.data(), data.size());
  });
}

void RequestParser::on_request_impl(bhttp::verb verb, string_view method_text, string_view tgt, int ver,
                                    error_code& ec) {
  head_method = verb == bhttp::verb::head;
  Guard(ec, [&] { method.assign(method_text.data(), method_text.size()); });
  if (tgt.size() > kURILimit) return Refuse(414, ec);
  Guard(ec, [&] { target.assign(tgt.data(), tgt.size()); });
  version = static_cast<unsigned>(ver);
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code& ec) {
  // Trailer fields are bounded and dropped: a field sent after the body must not pass for
  // one of the head.
  if (is_header_done()) {
    trailer_bytes_ += name.size() + value.size() + 4;
    if (trailer_bytes_ > kTrailerLimit) RefuseFraming(400, ec);
    return;
  }
  if (name.size() > kFieldLimit || value.size() > kFieldLimit) return Refuse(431, ec);
  value = TrimBlanks(value);
  // Two Host fields leave the request's authority to whoever reads it: a proxy that takes one
  // and this server the other would disagree on what was asked.
  if (f == bhttp::field::host && std::exchange(has_host_, true)) {
    refusal = 400;
    ec = bhttp::error::bad_field;
    return;
  }
  if (f == bhttp::field::content_length) has_length_ = true;
  if (f == bhttp::field::transfer_encoding) {
    // Several fields make one list.
    Guard(ec, [&] {
      if (codings_) codings_->append(",");
      else codings_.emplace();
      codings_->append(value.data(), value.size());
    });
  }
  Guard(ec, [&] { headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size())); });
}

// A body is read only as chunked, the one transfer coding the server decodes, and only where
// no one could read its end elsewhere: a request whose codings do not end in chunked, that
// also gives a length, or that comes as HTTP/1.0 (which has no transfer codings) is refused
// (400), as is one with a coding the server does not decode (501). Taken as bodiless, or by
// its length, its body would be read as the next request.
void RequestParser::on_header_impl(error_code& ec) {
  // An HTTP/1.1 request names its authority (RFC 9112 section 3.2); HTTP/1.0 needs not.
  if (version >= 11 && !has_host_) {
    refusal = 400;
    ec = bhttp::error::bad_field;
    return;
  }
  if (!codings_) return;
  if (version < 11 || has_length_) return RefuseFraming(400, ec);
  std::vector<std::string_view> list;
  for (std::string_view rest = *codings_;;) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) list.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (list.empty() || !EqualsIgnoreCase(list.back(), "chunked") || !chunked()) return RefuseFraming(400, ec);
  for (size_t i = 0; i + 1 < list.size(); ++i)
    if (EqualsIgnoreCase(list[i], "chunked")) return RefuseFraming(400, ec);  // chunked twice
  if (list.size() > 1) RefuseFraming(501, ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // An announced length reserves nothing by itself: see Append.
  if (length) declared_ = static_cast<size_t>(std::min<std::uint64_t>(*length, SIZE_MAX));
}

size_t RequestParser::on_body_impl(string_view data, error_code& ec) {
  Append(data, ec);
  return data.size();
}

// A line that came whole in one read is held to the bound here; one still coming is held to
// it by the connection.
void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) {
  if (extensions.size() >= kChunkLineLimit) return RefuseFraming(400, ec);
  // The last chunk's line and the section's closing line end count with the trailers.
  if (size == 0) trailer_bytes_ = extensions.size() + 5;
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  Append(data, ec);
  return data.size();
}

}  // namespace web::detail
