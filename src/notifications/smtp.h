#pragma once
// HTML mail over SMTP (libcurl): TLS from the first byte on port 465, otherwise an upgrade to
// TLS when the server offers it; a login when a user is given.
#include <expected>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace notifications {

struct SmtpSettings {
  std::string Server;
  int64_t Port = 0;
  std::string User;      // empty: no login
  std::string Password;
  std::string From;
};

struct Mail {
  std::string To;
  std::string Subject;
  std::string HTML;
};

// The server, port, login and sender from the environment (email_from, smtp_server,
// smtp_server_port, smtp_user, smtp_password); a port that does not read is 0.
SmtpSettings SmtpFromEnv();

// The whole message as it goes on the wire (headers and a base64 body, CRLF lines).
std::string BuildMessage(const SmtpSettings& s, const Mail& m);

// True for a text that reads as one mail address: a local part, "@" and a domain, neither
// empty, with no space, control character or any of `<>,;:"()[]\`, which would make it a list,
// a display name, or ESMTP parameters after the address; at most kMaxMailAddressLength bytes.
inline constexpr size_t kMaxMailAddressLength = 254;
bool IsMailAddress(std::string_view address);

// Sends one mail to a recipient that IsMailAddress accepts (any other is refused, nothing sent);
// the error text never holds the password.
std::expected<void, std::string> SendMail(const SmtpSettings& s, const Mail& m);

namespace internal {
// PEM file of the authorities trusted for the SMTP server (tests trust their own sink); empty:
// the system's.
void SetCaFile(std::string path);
}  // namespace internal

}  // namespace notifications
