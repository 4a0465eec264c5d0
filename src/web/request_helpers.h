#pragma once
// Request helpers the handlers share. They keep the `common` names the handlers call them by,
// but live above the web layer so that `common` itself never includes `web`.
#include <cstddef>
#include <string>
#include <string_view>

#include "web/http.h"

namespace common {

// "X-Real-Ip" when not empty, else "X-Forwarded-For" whole (a list stays a list), else the
// remote address "host:port". The first value of a repeated header counts; empty is absent.
std::string GetIPAdress(const web::Request& r);

// Status 400, then the body {"error":msg} and "\n" (json::Writer escapes). Sets no header.
void SendBadRequest(web::ResponseWriter& w, std::string_view msg);

// The most of a URI or a body that one log line carries, counted as the log file writes it:
// an escaped byte counts six, so a line stays near this size whatever the bytes.
inline constexpr size_t kLoggedBytes = 4096;

// `text` when its written form fits kLoggedBytes; else the head of it that fits, followed by
// "... (N bytes)".
std::string LogHead(std::string_view text);

// As LogHead, with `mask` applied to the part that is kept (the length note stays as it is).
std::string LogHead(std::string_view text, std::string (*mask)(std::string_view kept));

// A request URI for a log line: cut as LogHead cuts it, with the value of every query parameter
// that `isSecret` names replaced by "***".
std::string LoggedURI(std::string_view uri, bool (*isSecret)(std::string_view name));

// A form body (name=value pairs joined by "&") for a log line: cut as LogHead cuts it, with the
// value of every pair that `isSecret` names replaced by "***".
std::string LoggedForm(std::string_view body, bool (*isSecret)(std::string_view name));

}  // namespace common
