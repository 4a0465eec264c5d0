#pragma once
// The one helper for every outgoing HTTP(S) call.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "web/client_certificate.h"
#include "web/http.h"

namespace web {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(60);
  // PEM files of a TLS client certificate and its key; empty: none.
  std::string cert_file;
  std::string key_file;
  std::string key_password;
  // A client certificate already loaded and checked; takes the place of the three files above.
  std::shared_ptr<const ClientCertificate> client_certificate;
  // PEM file of the authorities that vouch for servers' certificates, in place of the system's;
  // empty: the system's.
  std::string ca_file;
  // Off by default: a redirect turns a POST into a GET to another address (or, for 307/308,
  // sends the body there a second time), so a call that moves money must see the 3xx itself.
  // Calls on a fresh connection never follow one, whatever this says.
  bool follow_redirects = false;
  // Off: libcurl takes a proxy from the process's environment (http_proxy, https_proxy,
  // all_proxy and their upper-case forms), an operator's usual way out to banks and gateways.
  // On: the call goes to the address it names and through nothing else, whatever the environment.
  bool direct = false;
};

// What a single call may ask beyond the client's options.
struct CallOptions {
  // A new connection, closed after the answer. libcurl silently sends a request again when a
  // reused connection dies before any answer byte; a call that moves money must leave at most
  // once, so it never rides a reused connection. Such a call never follows a redirect either,
  // and the calling request's deadline never cuts it once it has started (see Do).
  bool fresh_connection = false;
  // Bytes of the answer's body read at most; a longer body fails the call (as an answer that
  // cannot be read) before more of it is held. 0: no bound beyond the total time-out.
  size_t max_body = 0;
  // Called once the connection is made (TCP, and TLS where the scheme asks for it), just before
  // the request is written, with the body as it will leave: it may rewrite bytes of it in place
  // (never its length), and refuse the call (false), which then ends NotSent with nothing
  // written. Whatever failure ends a call whose hook never ran, nothing of it was sent.
  std::function<bool(std::string& body)> before_sending = nullptr;
};

class HttpClient {
 public:
  struct Response {
    int status = 0;
    Headers headers;
    std::string body;
  };
  struct Error {
    // Whether the request may have reached the server.
    enum class Kind {
      // It certainly did not: the connection was never made (refused, a name that does not
      // resolve, a connect time-out, a failed TLS handshake) or the URL cannot be used, and not
      // a byte of the request was written.
      NotSent,
      // It may have: no answer within the time-out, a dropped connection, an unreadable answer.
      MaybeSent,
    };
    std::string text;  // never holds the URL's query
    bool timeout = false;
    Kind kind = Kind::MaybeSent;
  };

  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends exactly the given headers; beyond them only what HTTP itself needs (Host,
  // Content-Length). Safe to call from many threads; connections are reused.
  // The calling thread's request deadline (common::RequestDeadline) bounds the call: none starts
  // once it has passed (a NotSent time-out, nothing connected), and any other than a
  // fresh-connection call is cut at it. A fresh-connection call is left its own time-outs once
  // started: cut after its request went out, a charge or a booking would have an unknown outcome.
  std::expected<Response, Error> Do(std::string_view method, const std::string& url,
                                    const Headers& headers = {}, std::string_view body = {},
                                    CallOptions call = {});
  std::expected<Response, Error> Get(const std::string& url, const Headers& headers = {}) {
    return Do("GET", url, headers);
  }
  std::expected<Response, Error> Post(const std::string& url, const Headers& headers, std::string_view body) {
    return Do("POST", url, headers, body);
  }

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// `url` for log lines and error texts, whatever its form: no user or password before the host,
// no fragment, and nothing from the first path segment that holds "=", "&" or ";" on (a query
// written without its "?"). The query is dropped; with `isSecret`, it is kept with the value of
// every parameter that `isSecret` names replaced by "***".
std::string RedactURL(std::string_view url, bool (*isSecret)(std::string_view name) = nullptr);

}  // namespace web
