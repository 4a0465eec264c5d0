#pragma once
// A TLS client certificate with its private key, read from PEM files and checked once, so that
// a call that presents it fails before anything is sent when the files are unusable.
#include <expected>
#include <memory>
#include <string>

namespace web {

struct ClientCertificate {
  std::string certificatePem;  // the certificate (and any chain after it), as read
  std::string keyPem;          // its private key, as read (possibly encrypted)
  std::string keyPassword;     // of an encrypted key; empty: none
};

// Reads both files and checks that they hold a certificate and a private key that belong
// together. The error names the file and what is wrong with it, never the password.
std::expected<std::shared_ptr<const ClientCertificate>, std::string> LoadClientCertificate(
    const std::string& certificateFile, const std::string& keyFile, const std::string& keyPassword = "");

}  // namespace web
