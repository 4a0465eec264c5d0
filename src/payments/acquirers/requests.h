#pragma once
// The outgoing requests of the acquirer clients. Each logs what it sends (credentials left out),
// sends it with the time-outs of every outgoing call, and hands back the whole answer's body
// whatever its HTTP status: the caller decodes it and decides. An error only when the request
// could not be built or sent, or its answer not read.
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/xml_read.h"
#include "web/client_certificate.h"
#include "web/http_client.h"

namespace paymentsystems {

// The longest answer body of a bank call that is read; a longer one is an answer that cannot be
// read, and its order keeps waiting. As long as the longest XML answer that can be parsed.
inline constexpr size_t kMaxBankAnswerBytes = common::xml::kMaxAnswerXmlBytes;

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Body = std::expected<std::string, std::string>;

Body doGet(std::string_view name, const std::string& url);
Body doGetWithHeaders(std::string_view name, const HeaderList& headers, const std::string& url);
// Content-Type application/json.
Body doPost(std::string_view name, const std::string& url, const std::string& body);
// Exactly the listed headers (a later pair of the same name replaces an earlier one).
Body doPostWithHeaders(std::string_view name, const std::string& url, const HeaderList& headers,
                       const std::string& body);
// A call whose body and answer carry credentials (a token request): exactly the listed headers,
// and neither the body nor the answer reaches the log.
Body doRequestQuiet(std::string_view name, std::string_view method, const std::string& url,
                    const HeaderList& headers, const std::string& body);
// Content-Type application/xml.
Body doPostXML(std::string_view name, const std::string& url, const std::string& body);
// As doPostXML, presenting the TLS client certificate of the two PEM files.
Body doPostXMLWithCrt(std::string_view name, const std::string& url, const std::string& body,
                      const std::string& certFile, const std::string& keyFile);

// ---- Mutual TLS: every bank that wants a client certificate goes through these.

using ClientCert = std::shared_ptr<const web::ClientCertificate>;

// The certificate and key of the two PEM files, read and checked now; the error (logged) names
// what is wrong before anything is sent.
std::expected<ClientCert, std::string> loadClientCert(const std::string& certFile, const std::string& keyFile);
// As loadClientCert, kept for the life of the process per pair of paths; a failed load is not
// kept, so the next call tries again.
std::expected<ClientCert, std::string> cachedClientCert(const std::string& certFile, const std::string& keyFile);

struct CertAnswer {
  int status = 0;
  std::string body;
};
// Sends exactly the listed headers presenting `cert`, with the server's certificate verified
// against the system's authorities or those of `acquirer_ca_file`. Logs the error of a failed
// call, and the answer (credentials hidden) unless `logAnswer` is false; the caller logs what
// it sends.
std::expected<CertAnswer, std::string> doRequestWithCert(std::string_view name, std::string_view method,
                                                         const std::string& url, const HeaderList& headers,
                                                         const std::string& body, const ClientCert& cert,
                                                         bool logAnswer = true);

// `url` with the values of credential and charge-data query parameters (bindingId, ...) hidden,
// for log lines; otherwise as web::RedactURL gives it.
std::string redactURL(std::string_view url);
// The "Body: " form of a JSON body: members sorted by name, one per line, credentials left out,
// charge tokens and card data (common::IsChargeDataName) masked; "null" for a body that is not
// a JSON object.
std::string logBody(std::string_view body);

// The "Body: " form of an XML body: its head (common::LogHead), with the content of credential,
// charge-token and card-data elements (common::IsChargeDataName) replaced by "***".
std::string logXmlBody(std::string_view body);

// A notification's request URI for its "Accepted" line: cut to a bounded head, with credentials,
// charge tokens and card data (common::IsChargeDataName) masked.
std::string logURI(std::string_view uri);
// The "Body: " form of only the named top-level members of a JSON body that hold a text or a
// number, a long text cut to its head (with its length): what may be logged of a body whose
// sender is not yet verified.
std::string logMembers(std::string_view body, std::initializer_list<std::string_view> names);
// A bank's answer as it is logged: the values of charge tokens, card data and credentials
// (common::IsChargeDataName) replaced by "***", in JSON members at any depth and in XML
// elements; the rest as received.
std::string redactAnswer(std::string_view body);
// "Content-Type", "X-Api-Key": first letter and every letter after a hyphen upper case.
std::string canonicalHeaderKey(std::string_view name);

namespace internal {
// Time-outs and the like of the shared client; tests shorten them.
void SetClientOptions(const web::HttpClientOptions& options);
}  // namespace internal

}  // namespace paymentsystems
