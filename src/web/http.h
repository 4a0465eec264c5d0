#pragma once
// The plain request and response types that handlers see; no Beast or Asio here.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

class WebSocket;
struct WebSocketOptions;

// Header names compare case-insensitively; values keep their order of arrival.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Pairs one request may carry in its query, and again in a url-encoded body. Far above any
// partner's or form's count; a request beyond it is refused before anything parses it.
inline constexpr size_t kParamLimit = 1000;

// Decodes an application/x-www-form-urlencoded text ("+" is a space) into ordered pairs. A pair
// with a malformed escape or a ";" is left out.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);
// Percent-encodes a query value the way forms do (space as "+").
std::string QueryEscape(std::string_view s);

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target, Headers headers, std::string body,
          std::string remote_addr);

  const std::string& Method() const { return method_; }
  // The request URI as received (path and query).
  const std::string& RequestURI() const { return target_; }
  // The decoded path, without the query.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return raw_query_; }
  const Headers& Header() const { return headers_; }
  Headers& Header() { return headers_; }
  const std::string& Body() const { return body_; }
  // "host:port" of the peer; IPv6 hosts in brackets.
  const std::string& RemoteAddr() const { return remote_addr_; }
  const std::string& Host() const;

  // Query values: the first value of `name`, "" when absent.
  std::string QueryValue(std::string_view name) const;
  bool QueryHas(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Query() const;
  // Form values of a url-encoded body (POST, PUT, PATCH), first value wins, "" when absent.
  std::string PostFormValue(std::string_view name) const;
  // Body form first, then the query.
  std::string FormValue(std::string_view name) const;
  // Whether the query, or a url-encoded body, holds more than kParamLimit pairs; counts
  // separators without decoding anything.
  bool TooManyParams() const;
  // The value of the last cookie called `name`.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Path variables set by the router.
  std::string PathVar(std::string_view name) const;
  void SetPathVar(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

  // Request context: shared read-only values by key (the session's user under "session").
  void SetValue(std::string key, std::shared_ptr<const void> value) { ctx_[std::move(key)] = std::move(value); }
  template <class T>
  std::shared_ptr<const T> Value(const std::string& key) const {
    auto it = ctx_.find(key);
    return it == ctx_.end() ? nullptr : std::static_pointer_cast<const T>(it->second);
  }

  // Subject and verification of a TLS client certificate, when the listener asked for one.
  std::string tls_peer_subject;

 private:
  // A POST, PUT or PATCH whose Content-Type is application/x-www-form-urlencoded.
  bool HasFormBody() const;

  std::string method_, target_, path_, raw_query_;
  Headers headers_;
  std::string body_;
  std::string remote_addr_;
  std::string host_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::map<std::string, std::shared_ptr<const void>, std::less<>> ctx_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_cache_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> form_cache_;
};

class ResponseWriter {
 public:
  // Headers to send; changes after the status is written have no effect on the answer.
  Headers& Header() { return headers_; }
  // The first call wins; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; writes status 200 first when none was written.
  void Write(std::string_view data);

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool Written() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  // The body, moved out: the server's answer takes it over rather than copying it.
  std::string TakeBody() { return std::move(body_); }
  // The headers that go out: those in place when the status was written, plus the
  // default Content-Type for a body without one.
  Headers FinalHeaders() const;

  // Takes the request's connection over for a WebSocket (see web/websocket.h); set by the
  // server where a connection can be taken over. After a take-over the server writes nothing.
  using Hijacker = std::function<std::expected<std::shared_ptr<WebSocket>, std::string>(
      const Request&, const Headers& responseHeader, const WebSocketOptions&)>;
  void SetHijacker(Hijacker h) { hijacker_ = std::move(h); }
  const Hijacker& GetHijacker() const { return hijacker_; }

  // Whom the answer is for (a customer's key, given by the gate that knows the customer): the
  // server bounds the bytes each owner's answers hold while their readers have not taken them.
  // False when the owner holds its bound already; the gate then refuses the request before it
  // runs, so that nothing is done for an answer that would not be sent.
  [[nodiscard]] bool SetOwner(std::string key) {
    owner_ = std::move(key);
    return !owner_check_ || owner_check_(owner_);
  }
  const std::string& Owner() const { return owner_; }
  // Set by the server: whether an owner may be answered now.
  using OwnerCheck = std::function<bool(const std::string& owner)>;
  void SetOwnerCheck(OwnerCheck check) { owner_check_ = std::move(check); }

 private:
  Hijacker hijacker_;
  OwnerCheck owner_check_;
  std::string owner_;
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Names the payment that the request running on this thread is about (its order name and
// transaction id, as the booking lines write them), so that a line telling that the request's
// answer did not reach its client ties to that payment. Nothing on a thread that runs no request.
void NoteRequestPayment(std::string_view orderName, std::string_view transactionID);
// Names a call that moves money (a booking, a reversal, a charge, a customer's action) made by the
// request running on this thread, by `names` as that call's own lines write them, for the same
// line. A request that makes several calls names each; one the request names already (its
// payment) is named once.
void NoteRequestCall(std::string_view names);

}  // namespace web
