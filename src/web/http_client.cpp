#include "web/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/deadline.h"
#include "common/redact.h"

namespace web {

namespace {

constexpr size_t kMaxIdleHandles = 16;

std::once_flag curl_init_once;

struct BodySink {
  std::string* body;
  size_t limit;  // 0: none
  bool over = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->limit != 0 && size * n > sink->limit - sink->body->size()) {
    sink->over = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, size * n);
  return size * n;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Each status line starts a new header block: only the last answer (after redirects and
// interim 1xx answers) is kept.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<HttpClient::Response*>(user);
  std::string_view line = TrimLine(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    res->headers = {};
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    res->headers.Add(std::string(TrimLine(line.substr(0, colon))), std::string(TrimLine(line.substr(colon + 1))));
  }
  return size * n;
}

// Failures of the phase before the request is written: connecting, resolving, the TLS
// handshake, or a URL that cannot be used. A time-out is one only while the connection is not
// yet made.
bool BeforeSending(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    default:
      return false;
  }
}

// Whether the failed call `rc` on `h` certainly sent nothing. Besides the kind of failure, the
// handle must have written no byte of the request and, for a time-out, not finished connecting
// (TCP, and TLS where the scheme asks for it): anything less certain may have been sent.
HttpClient::Error::Kind KindOf(CURL* h, CURLcode rc) {
  using Kind = HttpClient::Error::Kind;
  if (!BeforeSending(rc)) return Kind::MaybeSent;
  long written = 0;
  if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &written) != CURLE_OK || written != 0) return Kind::MaybeSent;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0, handshaken = 0;
    const char* scheme = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
    const bool tls = scheme != nullptr && (std::string_view(scheme) == "https" || std::string_view(scheme) == "HTTPS");
    if (connected > 0 && (!tls || handshaken > 0)) return Kind::MaybeSent;
  }
  return Kind::NotSent;
}

// The caller's hook of the moment before the request is written, and whether it came.
struct SendHook {
  const std::function<bool(std::string&)>* hook;
  std::string* body;
  bool ran = false;
  bool refused = false;
};

int OnConnected(void* user, char*, char*, int, int) {
  auto* s = static_cast<SendHook*>(user);
  s->ran = true;
  try {
    if ((*s->hook)(*s->body)) return CURL_PREREQFUNC_OK;
  } catch (...) {  // nothing may cross curl's C frames: refused, as nothing was written yet
  }
  s->refused = true;
  return CURL_PREREQFUNC_ABORT;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string RedactURL(std::string_view url, bool (*isSecret)(std::string_view name)) {
  const size_t end = url.find_first_of("?#");
  const std::string_view base = url.substr(0, end);
  const size_t scheme = base.find("://");
  const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t pathStart = std::min(base.find('/', hostStart), base.size());
  std::string_view host = base.substr(hostStart, pathStart - hostStart);
  // A user and password before the host stay out.
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  const std::string_view path = base.substr(pathStart);
  std::string out(base.substr(0, hostStart));
  out.append(host);
  // A query written without its "?" (a gateway address configured without one, to which the
  // parameters are appended) goes with the path segment it begins in, and all after it.
  if (const size_t pairs = path.find_first_of("=&;"); pairs != std::string_view::npos) {
    out.append(path.substr(0, path.rfind('/', pairs) + 1));
    return out;
  }
  out.append(path);
  if (isSecret != nullptr && end != std::string_view::npos && url[end] == '?')
    out += common::RedactQuery(url.substr(end, url.find('#', end) - end), isSecret);
  return out;
}

// Idle easy handles; each keeps its own live connections, so reusing a handle reuses them.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    curl_easy_reset(h);  // keeps the connection cache
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

std::expected<HttpClient::Response, HttpClient::Error> HttpClient::Do(std::string_view method, const std::string& url,
                                                                      const Headers& headers, std::string_view body,
                                                                      CallOptions call) {
  std::string safe_url = RedactURL(url);
  // What is left of the calling request's deadline. A request taken up after it makes no call at
  // all; curl reads a bound of 0 as none, so less than a millisecond left is none left.
  auto total = options_.total_timeout;
  if (const auto deadline = common::RequestDeadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() < 1)
      return std::unexpected(Error{std::string(method) + " \"" + safe_url +
                                       "\": not sent, the request's deadline has passed",
                                   true, Error::Kind::NotSent});
    if (!call.fresh_connection) total = std::min(total, left);
  }
  CURL* h = pool_->Take();
  if (h == nullptr)
    return std::unexpected(
        Error{std::string(method) + " " + safe_url + ": cannot create a curl handle", false, Error::Kind::NotSent});
  std::unique_ptr<CURL, std::function<void(CURL*)>> handle(h, [this](CURL* c) { pool_->Give(c); });

  Response res;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The time-outs cover the name lookup too: without this, a call whose lookup is still running
  // at its time-out waits for the resolver's own (10 s and more) before it returns. The lookup
  // thread is left to end by itself.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.direct) {
    // An empty proxy stops libcurl reading the environment's.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (call.fresh_connection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!options_.cert_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, options_.cert_file.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!options_.key_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLKEY, options_.key_file.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!options_.key_password.empty()) curl_easy_setopt(h, CURLOPT_KEYPASSWD, options_.key_password.c_str());
  if (const auto& cc = options_.client_certificate) {
    // From memory: the files were read and checked once, when the certificate was loaded.
    curl_blob cert{const_cast<char*>(cc->certificatePem.data()), cc->certificatePem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(cc->keyPem.data()), cc->keyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    if (!cc->keyPassword.empty()) curl_easy_setopt(h, CURLOPT_KEYPASSWD, cc->keyPassword.c_str());
  }
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (options_.follow_redirects && !call.fresh_connection) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  BodySink sink{&res.body, call.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A declared length beyond the bound fails before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(call.max_body));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &res);

  // POST, PUT and PATCH always carry a body, if only "Content-Length: 0".
  bool send_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // With a hook, the body is ours until the call ends, read by curl only once the hook has run.
  std::string hooked_body;
  SendHook hook{&call.before_sending, &hooked_body};
  if (call.before_sending) {
    hooked_body.assign(body);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &hook);
  }
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !send_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    if (send_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (call.before_sending)
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, hooked_body.data());
      else
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
    }
  }

  // The caller's headers as given; an empty name-with-colon entry stops curl adding its own.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers.All())
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  for (const char* own : {"Accept", "Content-Type", "Expect"})
    if (!headers.Has(own)) list = curl_slist_append(list, (std::string(own) + ":").c_str());
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
      detail = "answer body longer than " + std::to_string(call.max_body) + " bytes";
    // curl's messages name hosts, not queries; make sure no query slips through anyway.
    if (size_t q = url.find('?'); q != std::string::npos) {
      std::string query = url.substr(q);
      for (size_t at; (at = detail.find(query)) != std::string::npos;) detail.erase(at, query.size());
      if (query.size() > 1)
        for (size_t at; (at = detail.find(query.substr(1))) != std::string::npos;) detail.erase(at, query.size() - 1);
    }
    if (hook.refused) detail = "not sent, refused just before the request was written";
    const bool unsent = (call.before_sending && !hook.ran) || hook.refused;
    return std::unexpected(Error{std::string(method) + " \"" + safe_url + "\": " + detail,
                                 rc == CURLE_OPERATION_TIMEDOUT, unsent ? Error::Kind::NotSent : KindOf(h, rc)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  return res;
}

}  // namespace web
