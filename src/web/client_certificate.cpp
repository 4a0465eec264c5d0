/*
 * Loads a TLS client certificate and its private key from PEM files and proves they pair up before
 * keeping them. Both files are read whole and parsed through OpenSSL memory BIOs, with the key
 * decrypted by PasswordCallback. X509_check_private_key then checks the pair. Only after that are
 * the raw PEM texts and the password stored in a shared read-only ClientCertificate. Each failure
 * returns a text naming the file and, where OpenSSL gave one, its reason.
 */
#include "web/client_certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace web {
namespace {

std::expected<std::string, std::string> ReadFile(const std::string& role, const std::string& path) {
  if (path.empty()) return std::unexpected(role + " file not set");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + role + " file " + path + ": no such file or not readable");
  // Reads to end of file; only badbit marks a read error, unlike the eofbit set at the end.
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected("read " + role + " file " + path + ": read error");
  return s;
}

std::string OpensslReason() {
  // Takes the last queued OpenSSL error and clears the queue, so no stale error reaches a later
  // load. An empty queue means the parser found no PEM block.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unreadable";
}

// Hands OpenSSL the password, or nothing: a key that wants one and has none must fail, never
// prompt on the terminal.
int PasswordCallback(char* buf, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  // A password longer than `size` is refused rather than cut, so a truncated password is never
  // tried on the key.
  if (password->empty() || static_cast<int>(password->size()) > size) return 0;
  std::copy(password->begin(), password->end(), buf);
  return static_cast<int>(password->size());
}

}  // namespace

std::expected<std::shared_ptr<const ClientCertificate>, std::string> LoadClientCertificate(
    const std::string& certificateFile, const std::string& keyFile, const std::string& keyPassword) {
  auto cert = ReadFile("certificate", certificateFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile("private key", keyFile);
  if (!key) return std::unexpected(key.error());

  // Cleared first, so OpensslReason reports errors of this load only.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size())),
                                                    BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!x509) return std::unexpected("certificate file " + certificateFile + ": no PEM certificate (" + OpensslReason() + ")");

  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())),
                                                   BIO_free);
  // Copied so it can be passed to PasswordCallback through OpenSSL's untyped user pointer.
  std::string password = keyPassword;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, PasswordCallback, &password) : nullptr, EVP_PKEY_free);
  if (!pkey)
    return std::unexpected("private key file " + keyFile + ": no usable PEM private key, or a wrong password (" +
                           OpensslReason() + ")");
  // Compares the key with the certificate's public key. The queue is cleared because this message
  // carries no OpenSSL reason.
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return std::unexpected("private key file " + keyFile + " does not belong to certificate file " + certificateFile);
  }
  auto out = std::make_shared<ClientCertificate>();
  out->certificatePem = std::move(*cert);
  out->keyPem = std::move(*key);
  out->keyPassword = keyPassword;
  return out;
}

}  // namespace web
