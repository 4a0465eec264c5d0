#pragma once
// Server-side TLS for the extra listeners: a certificate and key from PEM files (a PKCS#1 RSA
// key possibly encrypted the legacy PEM way), optionally demanding a client certificate that
// the system's trusted authorities vouch for.
#include <memory>
#include <optional>
#include <string>

namespace web {

// The loaded context; opaque outside src/web.
struct TlsContext;

struct TlsFiles {
  std::string certificateFile;
  std::string keyFile;
  bool rsaKeyFile = false;   // the key file's first PEM block is a PKCS#1 RSA key
  std::string passphrase;    // of an encrypted PKCS#1 block; empty: none
  bool requireClientCertificate = false;
};

// The context, or nothing after an error-level line naming what failed.
std::optional<std::shared_ptr<TlsContext>> LoadServerTls(const TlsFiles& f);

}  // namespace web
