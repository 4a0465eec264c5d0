/*
 * Sends one HTML e-mail through an SMTP server with libcurl. SmtpFromEnv reads the server, port,
 * credentials and sender; BuildMessage renders the headers and a base64 body; SendMail checks both
 * addresses, sets time-outs, the TLS rule and an optional CA file, then streams the message
 * through ReadPayload. The CA path is shared state that SetCaFile writes and each send copies
 * under caMu.
 */
#include "notifications/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/common.h"
#include "common/crypto.h"
#include "common/numbers.h"

namespace notifications {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTotalTimeoutMs = 60'000;

std::mutex caMu;
std::string caFile;

// CR and LF count as not plain, so a subject holding a line break is encoded rather than placed
// raw, where it would start a new header.
bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r' || c == '\n') return false;
  return true;
}

// A header value: as it is when plain ASCII, else one RFC 2047 encoded word.
std::string HeaderText(std::string_view s) {
  if (IsAscii(s)) return std::string(s);
  // For example, "é" (bytes C3 A9) becomes =?UTF-8?B?w6k=?=.
  return "=?UTF-8?B?" + common::crypto::Base64Encode(s) + "?=";
}

// A 200-character input gives lines of 76, 76 and 48, each ended by CRLF; an empty input gives an
// empty string.
std::string Wrapped(const std::string& b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

std::string DateHeader() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return buf;
}

struct Upload {
  std::string data;
  size_t off = 0;
};

// This is curl's read callback. It copies at most size*nmemb bytes from off and advances off, and
// a return of 0 at the end tells curl the upload is complete.
size_t ReadPayload(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* u = static_cast<Upload*>(userp);
  size_t n = std::min(size * nmemb, u->data.size() - u->off);
  std::memcpy(ptr, u->data.data() + u->off, n);
  u->off += n;
  return n;
}

}  // namespace

namespace internal {
void SetCaFile(std::string path) {
  std::lock_guard lock(caMu);
  caFile = std::move(path);
}
}  // namespace internal

// A missing or non-integer port gives 0.
SmtpSettings SmtpFromEnv() {
  SmtpSettings s;
  s.Server = common::Getenv("smtp_server");
  s.Port = common::ParseInt64(common::Getenv("smtp_server_port")).value_or(0);
  s.User = common::Getenv("smtp_user");
  s.Password = common::Getenv("smtp_password");
  s.From = common::Getenv("email_from");
  return s;
}

std::string BuildMessage(const SmtpSettings& s, const Mail& m) {
  std::string msg;
  msg += "From: " + s.From + "\r\n";
  msg += "To: " + m.To + "\r\n";
  msg += "Subject: " + HeaderText(m.Subject) + "\r\n";
  msg += "Date: " + DateHeader() + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/html; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n";
  msg += "\r\n";
  msg += Wrapped(common::crypto::Base64Encode(m.HTML));
  return msg;
}

// Passes exactly one @ with text on both sides, no control byte, space, DEL or listed special,
// within kMaxMailAddressLength: "a@b" passes, "a@b,c@d" fails.
bool IsMailAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxMailAddressLength) return false;
  const size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size() ||
      address.find('@', at + 1) != std::string_view::npos)
    return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f || std::string_view("<>,;:\"()[]\\").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

std::expected<void, std::string> SendMail(const SmtpSettings& s, const Mail& m) {
  // The recipient is the customer's own text: anything but one address could name others or
  // add parameters to the envelope.
  if (!IsMailAddress(m.To)) return std::unexpected("smtp: the recipient is not one mail address");
  // A line break in the sender would let it add headers of its own.
  if (s.From.find_first_of("\r\n") != std::string::npos) return std::unexpected("smtp: address holds a line break");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("smtp: cannot make a client");
  CURL* c = curl.get();
  // Port 465 uses TLS from the first byte; any other port starts plain and may upgrade with
  // STARTTLS.
  const bool implicitTLS = s.Port == 465;
  const std::string url = (implicitTLS ? "smtps://" : "smtp://") + s.Server + ":" + std::to_string(s.Port);
  Upload payload{BuildMessage(s, m)};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // NOSIGNAL stops curl from using signals for its time-outs, which is needed on the worker
  // threads that call this.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The time-outs cover the name lookup too (see web::HttpClient).
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  // STARTTLS when the server offers it; plain otherwise, as the server allows, but never with a
  // password: one removed STARTTLS from the server's greeting would hand it to whoever did it.
  const bool credentials = !s.User.empty();
  if (!implicitTLS)
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(credentials ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  std::string ca;
  {
    std::lock_guard lock(caMu);
    ca = caFile;
  }
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (!s.User.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.User.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.Password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + s.From + ">").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(
      curl_slist_append(nullptr, ("<" + m.To + ">").c_str()), curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadPayload);
  curl_easy_setopt(c, CURLOPT_READDATA, &payload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);

  CURLcode rc = curl_easy_perform(c);
  // With credentials, USESSL_ALL turns a missing or refused STARTTLS into this code, which is
  // reported apart from network failures.
  if (rc == CURLE_USE_SSL_FAILED && credentials)
    return std::unexpected(std::string("smtp: no TLS with the server (STARTTLS not offered or refused), and with "
                                       "smtp_user set the password is sent only over TLS: not sent"));
  if (rc != CURLE_OK) {
    // Uses curl's detailed message when it wrote one, otherwise the generic text for the code.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected("smtp: " + text);
  }
  return {};
}

}  // namespace notifications
