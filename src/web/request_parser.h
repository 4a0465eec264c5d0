#pragma once
// The server's request parser; for src/web only.
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "web/http.h"

namespace web::detail {

// The request parser. Fields go straight into the plain Headers that handlers see, and every
// bound of a head is checked here and reported as a refusal for the connection to answer:
// Beast's own field container throws on a field of 64 KiB, and an exception here would leave
// the I/O thread. The body grows with the bytes that arrive, never with the length announced.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(size_t body_limit);
  ~RequestParser() override;

  // Set when the head broke a bound or its framing is refused: the status that answers it.
  unsigned refusal = 0;
  std::string method, target;
  unsigned version = 11;
  bool head_method = false;
  Headers headers;
  std::string body;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void Refuse(unsigned status, error_code& ec);
  void RefuseFraming(unsigned status, error_code& ec);
  void Append(string_view data, error_code& ec);

  void on_request_impl(boost::beast::http::verb verb, string_view method_text, string_view tgt, int ver,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  size_t declared_ = 0;
  std::optional<std::string> codings_;  // the Transfer-Encoding fields, joined
  bool has_length_ = false;
  bool has_host_ = false;
  size_t trailer_bytes_ = 0;
};

// Request bodies of at least this size, once freed, make the server hand free memory back to
// the system: a burst of large bodies must not leave the process at its peak size.
inline constexpr size_t kTrimAfterBytes = 1u << 20;
// Counts a freed request body of `capacity` bytes.
void NoteFreedBody(size_t capacity);
// True, and the count started again, when the bodies freed since the last true reach
// kTrimAfterBytes.
bool TakeFreedBodies();

}  // namespace web::detail
