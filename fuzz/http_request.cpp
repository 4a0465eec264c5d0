// The server's request head and body framing, on the real web::Server over loopback: the
// fuzzed bytes are one connection's input, then the client's end of stream. The server always
// ends the connection (no hang); its output is a clean sequence of HTTP responses; a request it
// passes to a handler is, in order, exactly the next request an independent parse of the same
// bytes finds (method, target, body), never one made of another request's bytes; a body over
// the limit, or one whose end another reader could place elsewhere, is never handed on, nor a
// head with two Host fields, nor an HTTP/1.1 head without one.
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "check.h"
#include "loopback.h"
#include "common/crypto.h"
#include "web/router.h"
#include "web/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kBodyLimit = 256;

std::string Echo(std::string_view method, std::string_view target, std::string_view body) {
  return std::string(method) + " " + std::string(target) + " " + std::to_string(body.size()) + " " +
         common::crypto::Md5Hex(body);
}

struct Portal {
  web::Router router;
  std::unique_ptr<web::Server> server;
  Portal() {
    auto echo = [](web::ResponseWriter& w, web::Request& r) {
      (void)r.FormValue("account");
      (void)r.Cookie("session");
      w.Write(Echo(r.Method(), r.RequestURI(), r.Body()));
    };
    web::Router& api = router.Group("/customer_api");
    api.Handle("/login", echo, {"POST"});
    api.Handle("/payments/{name}/pay", echo, {"GET", "POST"});
    api.HandlePrefix("/files/", echo);
    router.Handle("/osmp/{name}", echo);
    web::ServerOptions o;
    o.host = "127.0.0.1";
    o.handler = router.AsHandler();
    o.workers = 2;
    o.io_threads = 1;
    o.body_limit = kBodyLimit;
    server = std::make_unique<web::Server>(std::move(o));
    FUZZ_CHECK(server->Start().has_value());
  }
};

// True for a head whose body's end is not certain (transfer codings that do not end in a single
// chunked, or that come with a length or in HTTP/1.0): the server must refuse it.
bool UncertainFraming(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& m = parser.get();
  std::vector<std::string> codings;
  bool any = false;
  for (const auto& f : m) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view v = f.value();
    for (;;) {
      const size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!any) return false;
  return m.version() < 11 || m.count(bhttp::field::content_length) > 0 || codings.size() != 1 ||
         !beast::iequals(codings.back(), "chunked");
}

// The requests an independent parser finds in `in`, in order, until the bytes end or one
// does not parse.
struct Sent {
  bool head = false;
  std::string echo;
};
std::vector<Sent> Requests(std::string_view in) {
  std::vector<Sent> out;
  while (!in.empty()) {
    // A few empty lines before a request line are skipped.
    for (size_t k = 0; k < web::kEmptyLinesBeforeRequest && in.starts_with("\r\n"); ++k) in.remove_prefix(2);
    if (in.empty()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(web::kHeadLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(false);  // the head alone first: its Host fields, not the trailer's, are counted
    beast::error_code ec;
    size_t used = 0;
    size_t hosts = 0;
    try {
      while (used < in.size() && !parser.is_done()) {
        const bool head = parser.is_header_done();
        const size_t n = parser.put(asio::buffer(in.data() + used, in.size() - used), ec);
        used += n;
        if (!head && parser.is_header_done()) {
          hosts = parser.get().count(bhttp::field::host);
          parser.eager(true);
        }
        if (ec == bhttp::error::need_more) ec = {};
        if (ec || (n == 0 && head == parser.is_header_done())) break;
      }
    } catch (const std::length_error&) {
      break;  // Beast's fields take no field of 64 KiB; the server refuses such a head itself
    }
    // RFC 9112 section 3.2: one Host field, and in HTTP/1.1 one at least.
    const bool hostless = hosts == 0 && parser.is_header_done() && parser.get().version() >= 11;
    if (parser.is_header_done() && (UncertainFraming(parser) || hosts > 1 || hostless)) break;
    if (!parser.is_done() && !ec && parser.is_header_done()) parser.put_eof(ec);  // body up to the end
    if (ec || !parser.is_done()) break;
    auto& m = parser.get();
    out.push_back({m.method() == bhttp::verb::head,
                   Echo(std::string_view(m.method_string()), std::string_view(m.target()), m.body())});
    if (!m.keep_alive()) break;
    in.remove_prefix(used);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Portal* portal = new Portal;  // serves for the whole run
  asio::io_context io;
  tcp::socket client = fuzz::Connect(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), portal->server->Port()));
  const bool sent = fuzz::WriteAll(client, fuzz::Bytes(data, size));
  boost::system::error_code ec;
  client.shutdown(tcp::socket::shutdown_send, ec);
  std::string got;
  for (;;) {
    char buf[4096];
    const size_t n = client.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec == asio::error::interrupted) continue;
    if (ec) break;
  }
  // A refusal may close the connection with unread input in it: the peer then sees a reset
  // and what was answered before it may be lost.
  if (!sent || ec != asio::error::eof) return 0;

  const std::vector<Sent> expected = Requests(fuzz::Bytes(data, size));
  std::string_view rest = got;
  size_t final_answers = 0;
  bool refused = false;
  while (!rest.empty()) {
    FUZZ_CHECK(!refused);  // nothing follows a refusal
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    auto parse = [&](bool head) {
      parser.emplace();
      parser->header_limit(web::kHeadLimit);  // a redirect's Location repeats a target of up to 16 KiB
      parser->eager(true);
      parser->skip(head);  // the answer to HEAD has a length but no body
      beast::error_code pec;
      const size_t used = parser->put(asio::buffer(rest.data(), rest.size()), pec);
      return !pec && parser->is_done() ? used : 0;
    };
    const bool known = final_answers < expected.size();
    size_t used = parse(known && expected[final_answers].head);
    // A request the independent parse could not read is refused; when its request line named
    // HEAD the refusal has no body, and nothing may follow it.
    if (!known && used != rest.size()) used = parse(true);
    FUZZ_CHECK(used > 0);
    rest.remove_prefix(used);
    const auto& res = parser->get();
    const unsigned status = res.result_int();
    if (status == 100) continue;
    const size_t k = final_answers++;
    switch (status) {
      case 200:
        FUZZ_CHECK(k < expected.size() && (expected[k].head || res.body() == expected[k].echo));
        break;
      case 301:
      case 404:
      case 405:
        FUZZ_CHECK(k < expected.size());
        break;
      case 400:
      case 413:
      case 414:
      case 431:
      case 501:
        refused = true;
        break;
      default:
        FUZZ_CHECK(false);
    }
  }
  return 0;
}
