/*
 * Sends every bank request and redacts what is logged about it. Each do* function logs the
 * redacted URL, and for JSON or XML posts the body. It then canonicalises the header names and
 * hands off to Send, which rejects URLs that cannot be parsed, sends once on a fresh connection
 * with a capped body, and logs the redacted answer. Calls without a certificate share one lazily
 * built client under clientMu. Calls with a certificate build a client of their own from a copy of
 * the same options. Redaction replaces scalar values under charge-data names with "***" in JSON
 * trees, XML token elements and sorted log dumps.
 */
#include "payments/acquirers/requests.h"

#include <boost/json.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "common/common.h"
#include "common/json.h"
#include "common/log.h"
#include "common/redact.h"
#include "web/request_helpers.h"

namespace paymentsystems {

namespace {

std::mutex clientMu;
web::HttpClientOptions clientOptions;
std::shared_ptr<web::HttpClient> sharedClient;

// One pooled client for every call without a certificate of its own.
std::shared_ptr<web::HttpClient> Client() {
  std::lock_guard lock(clientMu);
  if (!sharedClient) sharedClient = std::make_shared<web::HttpClient>(clientOptions);
  return sharedClient;
}

// A copy taken under the lock, so a client built from it never sees a half-written assignment from
// SetClientOptions.
web::HttpClientOptions Options() {
  std::lock_guard lock(clientMu);
  return clientOptions;
}

// Error texts of the client never carry the URL's query; the redacted URL is added for context.
std::string ErrorText(const web::HttpClient::Error& e, const std::string& url) {
  return e.text + " (" + redactURL(url) + ")";
}

// Why the client could not make a request of `url` (parsed as the client parses it); empty when
// it can.
std::string UnusableURL(const std::string& url) {
  // The handle comes from curl_url(), which yields null when it cannot allocate; the unique_ptr
  // frees it on every return.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return "cannot parse";
  // GUESS_SCHEME accepts a URL without a scheme and NON_SUPPORT_SCHEME accepts schemes curl cannot
  // speak, so only a URL of broken syntax is reported here.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  return rc == CURLUE_OK ? "" : curl_url_strerror(rc);
}

// The levels at which a call reports a request that cannot be built (an unparsable URL) and one
// that cannot be sent; they differ between the functions.
struct Levels {
  common::log::Level build;
  common::log::Level send;
};
// Used by doGet and doRequestWithCert; kBuildInfo by the posts and doRequestQuiet; kAllInfo by
// doGetWithHeaders.
constexpr Levels kAllErrors{common::log::Level::Error, common::log::Level::Error};
constexpr Levels kBuildInfo{common::log::Level::Info, common::log::Level::Error};
constexpr Levels kAllInfo{common::log::Level::Info, common::log::Level::Info};

// Steps 3 to 8 of every call.
Body Send(web::HttpClient& client, std::string_view name, std::string_view method, const std::string& url,
          const web::Headers& headers, std::string_view body, Levels levels, bool logAnswer = true,
          int* status = nullptr) {
  // A URL that cannot be parsed fails before anything is sent, and the error quotes only the
  // redacted URL.
  if (std::string why = UnusableURL(url); !why.empty()) {
    std::string err = "parse \"" + redactURL(url) + "\": " + why;
    common::log::Write(levels.build, err);
    return std::unexpected(err);
  }
  // Banks charge on GETs too (card binding payments): no bank call is ever re-sent silently.
  // An answer is held whole: no longer than the longest bank answer that can be read.
  auto res = client.Do(method, url, headers, body,
                       web::CallOptions{.fresh_connection = true, .max_body = kMaxBankAnswerBytes});
  if (!res) {
    std::string err = ErrorText(res.error(), url);
    common::log::Write(levels.send, err);
    return std::unexpected(err);
  }
  // The status is written only on success, so a failed call leaves the caller's value as it was.
  if (status) *status = res->status;
  // logAnswer is false only from doRequestQuiet, or from doRequestWithCert when its caller asks
  // for it.
  if (logAnswer) common::log::Info(name, " response: ", redactAnswer(res->body));
  return std::move(res->body);
}

void SortedJson(std::string& out, const boost::json::value& v);

// Keys are sorted byte-wise, with one member per line and no indentation: {"b":1,"a":2} becomes
// "{\n\"a\": 2,\n\"b\": 1\n}". Secret names are dropped only at the top level, while scalars under
// charge-data names are masked at any depth.
void SortedObject(std::string& out, const boost::json::object& o, bool top) {
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& kv : o) {
    if (top && common::IsSecretName(kv.key())) continue;
    members.push_back(&kv);
  }
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& value = members[i]->value();
    common::json::AppendQuoted(out, members[i]->key());
    out += ": ";
    // Objects and arrays under a charge-data name are printed in full with their own members
    // checked; only strings, numbers and booleans become "***".
    if (common::IsChargeDataName(members[i]->key()) && !value.is_null() && !value.is_object() && !value.is_array())
      out += "\"***\"";
    else
      SortedJson(out, value);
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}";
}

void SortedJson(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: SortedObject(out, v.get_object(), false); return;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        SortedJson(out, a[i]);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += "]";
      return;
    }
    case boost::json::kind::string: common::json::AppendQuoted(out, v.get_string()); return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += common::json::FormatDouble(v.get_double()); return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::null: out += "null"; return;
  }
}

}  // namespace

namespace {

// True when something was hidden.
bool HideTokens(boost::json::value& v) {
  bool hidden = false;
  if (v.is_object()) {
    for (auto& kv : v.get_object()) {
      if (common::IsChargeDataName(kv.key()) && !kv.value().is_null() && !kv.value().is_object() &&
          !kv.value().is_array()) {
        kv.value() = "***";
        hidden = true;
      } else {
        hidden = HideTokens(kv.value()) || hidden;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) hidden = HideTokens(e) || hidden;
  }
  return hidden;
}

// <prefix:Name ...>content< : the content of token elements hidden; one pass over the text.
std::string HideXmlTokens(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t e = lt + 1;
    // The name ends at '>', a space, '/' or '<', and is read for at most 128 characters.
    while (e < body.size() && e - lt <= 128 && body[e] != '>' && body[e] != ' ' && body[e] != '/' && body[e] != '<')
      ++e;
    // When the text ends inside the name, or a new '<' starts first, it is copied as text and
    // scanning resumes from there.
    if (e >= body.size() || body[e] == '<') {
      out.append(body.substr(pos, e - pos));
      pos = e;
      continue;
    }
    std::string_view name = body.substr(lt + 1, e - lt - 1);
    // Only the part after the last colon is matched, so any namespace prefix is ignored.
    if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    const size_t gt = body.find_first_of("<>", e);
    // Closing tags (an empty name, as in "</x>"), self-closing tags, tags broken by '<' and names
    // that are not charge data are copied unchanged.
    if (gt == std::string_view::npos || body[gt] == '<' || body[gt - 1] == '/' || name.empty() ||
        !common::IsChargeDataName(name)) {
      out.append(body.substr(pos, e - pos));
      pos = e;
      continue;
    }
    const size_t end = body.find('<', gt + 1);
    out.append(body.substr(pos, gt + 1 - pos));
    // When no '<' follows, the rest of the body is replaced by "***" and the scan stops.
    if (end == std::string_view::npos) {
      out += "***";
      return out;
    }
    // Empty content stays empty: "<Token></Token>" is copied as it is.
    if (end > gt + 1) out += "***";
    pos = end;
  }
  out.append(body.substr(pos));
  return out;
}

}  // namespace

std::string logXmlBody(std::string_view body) { return common::LogHead(body, HideXmlTokens); }

std::string redactAnswer(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (!ec) {
    // Valid JSON with nothing to hide is returned byte for byte. Once something is hidden it is
    // re-serialised compactly, and anything that is not JSON goes through the XML scan.
    if (!HideTokens(v)) return std::string(body);
    return boost::json::serialize(v);
  }
  return HideXmlTokens(body);
}

std::string redactURL(std::string_view url) { return web::RedactURL(url, common::IsChargeDataName); }

std::string logURI(std::string_view uri) { return common::LoggedURI(uri, common::IsChargeDataName); }

std::string logBody(std::string_view body) {
  auto v = common::json::Parse(body);
  // A body that is unparsable or not an object is logged as the literal text "null".
  if (!v || !v->is_object()) return "null";
  std::string out;
  SortedObject(out, v->get_object(), true);
  return out;
}

// Keeps only the named members that are strings or numbers. A 100-byte string is logged as its
// first 64 bytes followed by "... (100 bytes)". Charge-data values are still masked, but secret
// names are not dropped.
std::string logMembers(std::string_view body, std::initializer_list<std::string_view> names) {
  constexpr size_t kHead = 64;
  auto v = common::json::Parse(body);
  if (!v || !v->is_object()) return "null";
  boost::json::object kept;
  for (std::string_view name : names) {
    const boost::json::value* m = v->get_object().if_contains(name);
    if (!m || !(m->is_string() || m->is_number())) continue;
    if (m->is_string() && m->get_string().size() > kHead) {
      const std::string_view text = m->get_string();
      const std::string head = std::string(text.substr(0, kHead)) + "... (" + std::to_string(text.size()) + " bytes)";
      kept[name] = std::string_view(head);
    } else {
      kept[name] = *m;
    }
  }
  std::string out;
  SortedObject(out, kept, false);
  return out;
}

// Capitalises the first letter and each letter after '-' and lowercases the rest, so
// "content-TYPE" becomes "Content-Type".
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Body doGet(std::string_view name, const std::string& url) {
  common::log::Info("Making ", name, " request: ", redactURL(url));
  return Send(*Client(), name, "GET", url, {}, {}, kAllErrors);
}

Body doGetWithHeaders(std::string_view name, const HeaderList& headers, const std::string& url) {
  common::log::Info("Making ", name, " request: ", redactURL(url));
  web::Headers h;
  for (const auto& [k, v] : headers) h.Set(canonicalHeaderKey(k), v);
  // Unlike doGet, both an unparsable URL and a failed send are logged only at Info.
  return Send(*Client(), name, "GET", url, h, {}, kAllInfo);
}

Body doPost(std::string_view name, const std::string& url, const std::string& body) {
  common::log::Info("Making ", name, " request: ", redactURL(url));
  common::log::Info("Body: ", logBody(body));
  web::Headers h;
  h.Set("Content-Type", "application/json");
  return Send(*Client(), name, "POST", url, h, body, kBuildInfo);
}

Body doPostWithHeaders(std::string_view name, const std::string& url, const HeaderList& headers,
                       const std::string& body) {
  common::log::Info("Making ", name, " request: ", redactURL(url));
  common::log::Info("Body: ", logBody(body));
  web::Headers h;
  for (const auto& [k, v] : headers) h.Set(canonicalHeaderKey(k), v);
  return Send(*Client(), name, "POST", url, h, body, kBuildInfo);
}

// Neither the body nor the answer is logged, only the redacted URL.
Body doRequestQuiet(std::string_view name, std::string_view method, const std::string& url,
                    const HeaderList& headers, const std::string& body) {
  common::log::Info("Making ", name, " request: ", redactURL(url));
  web::Headers h;
  for (const auto& [k, v] : headers) h.Set(canonicalHeaderKey(k), v);
  return Send(*Client(), name, method, url, h, body, kBuildInfo, false);
}

Body doPostXML(std::string_view name, const std::string& url, const std::string& body) {
  common::log::Info("Making ", name, " request: ", redactURL(url));
  common::log::Info("Body: ", logXmlBody(body));
  web::Headers h;
  h.Set("Content-Type", "application/xml");
  return Send(*Client(), name, "POST", url, h, body, kBuildInfo);
}

// The certificate is loaded from disk on every call instead of through cachedClientCert. Only the
// body is returned, and the status is dropped.
Body doPostXMLWithCrt(std::string_view name, const std::string& url, const std::string& body,
                      const std::string& certFile, const std::string& keyFile) {
  common::log::Info("Making ", name, " with cert request: ", redactURL(url));
  common::log::Info("Body: ", logXmlBody(body));
  auto cert = loadClientCert(certFile, keyFile);
  if (!cert) return std::unexpected(cert.error());
  auto answer = doRequestWithCert(name, "POST", url, {{"Content-Type", "application/xml"}}, body, *cert);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

std::expected<ClientCert, std::string> loadClientCert(const std::string& certFile, const std::string& keyFile) {
  auto cert = web::LoadClientCertificate(certFile, keyFile);
  if (!cert) {
    common::log::Error(cert.error());
    return std::unexpected(cert.error());
  }
  return std::move(*cert);
}

// A failed load is not stored, so the next call reads the files again; a success is kept per pair
// of file names for the life of the process.
std::expected<ClientCert, std::string> cachedClientCert(const std::string& certFile, const std::string& keyFile) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, ClientCert> loaded;
  // Held while the files are read, so that two first calls load them once; never across a call
  // to a bank.
  std::lock_guard lock(mu);
  auto key = std::make_pair(certFile, keyFile);
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;
  auto cert = loadClientCert(certFile, keyFile);
  if (cert) loaded.emplace(std::move(key), *cert);
  return cert;
}

std::expected<CertAnswer, std::string> doRequestWithCert(std::string_view name, std::string_view method,
                                                         const std::string& url, const HeaderList& headers,
                                                         const std::string& body, const ClientCert& cert,
                                                         bool logAnswer) {
  // Each call builds a one-off client from the current shared options plus the certificate, and
  // the CA file is read from the acquirer_ca_file environment variable on every call.
  web::HttpClientOptions options = Options();
  options.client_certificate = cert;
  options.ca_file = common::Getenv("acquirer_ca_file");
  web::HttpClient client(options);
  web::Headers h;
  for (const auto& [k, v] : headers) h.Set(canonicalHeaderKey(k), v);
  int status = 0;
  auto answer = Send(client, name, method, url, h, body, kAllErrors, logAnswer, &status);
  if (!answer) return std::unexpected(answer.error());
  return CertAnswer{status, std::move(*answer)};
}

namespace internal {
// Resetting sharedClient makes the next Client() build from these options; callers already holding
// the old client keep it until they drop it.
void SetClientOptions(const web::HttpClientOptions& options) {
  std::lock_guard lock(clientMu);
  clientOptions = options;
  sharedClient.reset();
}
}  // namespace internal

}  // namespace paymentsystems
