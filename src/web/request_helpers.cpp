#include "web/request_helpers.h"

#include "common/json.h"
#include "common/redact.h"

namespace common {

std::string GetIPAdress(const web::Request& r) {
  std::string ip = r.Header().Get("X-Real-Ip");
  if (!ip.empty()) return ip;
  ip = r.Header().Get("X-Forwarded-For");
  if (!ip.empty()) return ip;
  return r.RemoteAddr();
}

void SendBadRequest(web::ResponseWriter& w, std::string_view msg) {
  w.WriteHeader(400);
  json::Writer jw;
  jw.BeginObject();
  jw.Key("error").String(msg);
  jw.EndObject();
  w.Write(jw.Finish());
}

namespace {

std::string LengthNote(size_t n) { return "... (" + std::to_string(n) + " bytes)"; }

// How much of `text` a log line keeps.
size_t LoggedCut(std::string_view text) { return json::QuotedHead(text, kLoggedBytes); }

}  // namespace

std::string LogHead(std::string_view text) {
  const size_t cut = LoggedCut(text);
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + LengthNote(text.size());
}

std::string LogHead(std::string_view text, std::string (*mask)(std::string_view kept)) {
  const size_t cut = LoggedCut(text);
  if (cut == text.size()) return mask(text);
  return mask(text.substr(0, cut)) + LengthNote(text.size());
}

std::string LoggedURI(std::string_view uri, bool (*isSecret)(std::string_view name)) {
  // Cut first, so a long URI costs no more than its head. A secret pair kept in part still has
  // its whole name (the name comes before the value), so the test still finds it.
  const size_t cut = LoggedCut(uri);
  if (cut == uri.size()) return RedactQuery(uri, isSecret);
  return RedactQuery(uri.substr(0, cut), isSecret) + LengthNote(uri.size());
}

std::string LoggedForm(std::string_view body, bool (*isSecret)(std::string_view name)) {
  // The query walk of RedactQuery, on the pairs of the body: everything after a leading "?".
  const auto redacted = [&](std::string_view kept) { return RedactQuery("?" + std::string(kept), isSecret).substr(1); };
  const size_t cut = LoggedCut(body);
  if (cut == body.size()) return redacted(body);
  return redacted(body.substr(0, cut)) + LengthNote(body.size());
}

}  // namespace common
