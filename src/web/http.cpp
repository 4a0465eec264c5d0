/*
 * Parses and holds the pieces of an HTTP exchange: case-insensitive header lists, form and query
 * decoding, and a request that splits its target into host, decoded path and raw query when
 * constructed. The query and body form are parsed lazily on first use and cached, and lookups in
 * them take the first matching pair, while cookies take the last match. The response writer
 * buffers the body and freezes its headers at the first status or write.
 */
#include "web/http.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace web {

namespace {

// Maps one hex digit of either case to 0–15, so 'c' gives 12, and anything else to -1 so callers
// can reject the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path. A malformed escape is kept as it stands.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // i + 2 < size ensures both digits exist, so a trailing "%4" or a bad "%4G" is copied
    // literally, while "%41" becomes "A" and skips its digits.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Form-decodes one key or value ("+" is a space); nothing when an escape is malformed.
std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Unlike Unescape, a '%' without two following hex digits fails the whole key or value, so
      // "a%2" or "%zz" yields nothing.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1, lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// More than `limit` pairs in a form text: its "&"-separated non-empty parts, as ParseForm sees
// them, counted without building any.
bool MorePairsThan(std::string_view text, size_t limit) {
  size_t n = 0;
  // at runs one past the end so the last part is counted; with "a=1&&b=2" and limit 1, the empty
  // middle part is skipped and "b=2" makes n 2, returning true early.
  for (size_t at = 0; at <= text.size();) {
    size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) amp = text.size();
    if (amp > at && ++n > limit) return true;
    at = amp + 1;
  }
  return false;
}

std::string FirstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::string_view name) {
  // An absent name gives an empty string, which callers cannot tell from an empty value.
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return {};
}

}  // namespace

// Lengths are compared first, so std::equal never reads past the end of b.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing every spelling of the name first leaves exactly one entry, now at the end of the
  // list.
  Del(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  // Earlier entries are kept, so repeated headers such as Cookie can be read back through Values.
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); });
}

// ---- forms ----

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    // Once no '&' remains, the last part is taken and the loop ends.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // A pair that cannot be read as a form pair is dropped whole rather than kept literally:
    // a value read differently here and by a proxy or partner is a value to distrust.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    // A part without '=' becomes the whole key with an empty value: "a" gives ("a", "").
    auto key = FormUnescape(part.substr(0, eq));
    auto value = FormUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- Request ----

Request::Request(std::string method, std::string target, Headers headers, std::string body,
                 std::string remote_addr)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)),
      remote_addr_(std::move(remote_addr)) {
  std::string_view t = target_;
  // An absolute-form target ("http://host/path") names the host itself.
  if (size_t scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with('/')) {
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    host_ = std::string(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view{"/"} : rest.substr(slash);
  } else {
    host_ = headers_.Get("Host");
  }
  size_t q = t.find('?');
  // Only the path is percent-decoded and '+' stays literal there; the query is kept raw for
  // ParseForm.
  path_ = Unescape(t.substr(0, q), false);
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
}

const std::string& Request::Host() const { return host_; }

const std::vector<std::pair<std::string, std::string>>& Request::Query() const {
  // Parsed once; later calls return the cached list.
  if (!query_cache_) query_cache_ = ParseForm(raw_query_);
  return *query_cache_;
}

std::string Request::QueryValue(std::string_view name) const { return FirstValue(Query(), name); }

bool Request::QueryHas(std::string_view name) const {
  const auto& q = Query();
  return std::any_of(q.begin(), q.end(), [&](const auto& kv) { return kv.first == name; });
}

bool Request::HasFormBody() const {
  // Only these methods can carry a form body.
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return false;
  std::string content_type = headers_.Get("Content-Type");
  std::string_view ct = content_type;
  // Parameters after ';' in Content-Type are cut off and the media type is compared without regard
  // to case.
  return EqualsIgnoreCase(Trim(ct.substr(0, ct.find(';'))), "application/x-www-form-urlencoded");
}

bool Request::TooManyParams() const {
  // Counts raw parts without decoding, so an oversized query or body is caught before any pair is
  // built.
  return MorePairsThan(raw_query_, kParamLimit) || (HasFormBody() && MorePairsThan(body_, kParamLimit));
}

std::string Request::PostFormValue(std::string_view name) const {
  if (!form_cache_) {
    form_cache_.emplace();
    // The cache is filled even when there is no form body, so the check runs once.
    if (HasFormBody()) *form_cache_ = ParseForm(body_);
  }
  return FirstValue(*form_cache_, name);
}

std::string Request::FormValue(std::string_view name) const {
  // Body pairs take precedence over query pairs with the same name.
  PostFormValue(name);  // fills the body form cache
  for (const auto& [k, v] : *form_cache_)
    if (k == name) return v;
  return QueryValue(name);
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  std::optional<std::string> found;
  for (const std::string& line : headers_.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // Parts without '=' or with another name are skipped, and names must match exactly after
      // trimming.
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // Each later match overwrites found across all Cookie headers, so the last occurrence is
      // returned.
      found = std::string(value);
    }
  }
  return found;
}

std::string Request::PathVar(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string{} : it->second;
}

// ---- ResponseWriter ----

void ResponseWriter::WriteHeader(int status) {
  // Only the first status counts, and headers are copied here so later changes to headers_ do not
  // reach the response.
  if (status_ != 0) return;
  status_ = status;
  sent_headers_ = headers_;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

Headers ResponseWriter::FinalHeaders() const {
  // A handler that wrote nothing answers with whatever headers it left in place.
  Headers out = status_ != 0 ? sent_headers_ : headers_;
  // A non-empty body without a Content-Type is labelled as plain UTF-8 text.
  if (!body_.empty() && !out.Has("Content-Type"))
    out.Set("Content-Type", "text/plain; charset=utf-8");
  return out;
}

}  // namespace web
