/*
 * Turns a certificate file and a key file into a server TLS context. LoadServerTls reads both
 * files whole. When the key is flagged as PKCS#1 RSA, it first goes through rsaKeyPem, which
 * decrypts the first PEM block if a passphrase is set and re-encodes it as an unencrypted PEM key.
 * The chain and key are then loaded into the Asio context and checked against each other, and
 * client verification is switched on when asked. Each failure logs one error line and yields
 * nothing.
 */
#include "web/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/asio/ssl/context.hpp>
#include <fstream>
#include <iterator>

#include "common/log.h"
#include "web/tls_context.h"

namespace web {
namespace {

// Nothing when the file cannot be opened or the read hits a stream error; an empty file gives an
// empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return s;
}

// Reports the oldest queued OpenSSL error and clears the rest, so a later check does not pick up
// stale entries; `fallback` when the queue is empty.
std::string opensslError(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct Bio {
  BIO* p;
  ~Bio() { BIO_free(p); }
};

// The key file's first PEM block read as a PKCS#1 RSA key, decrypted with `passphrase` when one
// is given, and written back unencrypted; nothing after its error line.
std::optional<std::string> rsaKeyPem(const std::string& keyData, const std::string& passphrase) {
  // Starts from an empty error queue so opensslError below reports only what this parse raised.
  ERR_clear_error();
  Bio in{BIO_new_mem_buf(keyData.data(), static_cast<int>(keyData.size()))};
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(in.p, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    common::log::Error("bad key data, not PEM-encoded");
    return std::nullopt;
  }
  // Name, header and data are allocated by PEM_read_bio; `owned` frees them on every return after
  // this point.
  struct Free {
    char *n, *h;
    unsigned char* d;
    ~Free() {
      OPENSSL_free(n);
      OPENSSL_free(h);
      OPENSSL_free(d);
    }
  } owned{name, header, data};
  constexpr std::string_view kWant = "RSA PRIVATE KEY";
  // A different block type is only logged; whether it parses is left to d2i_RSAPrivateKey below.
  if (std::string_view(name) != kWant) common::log::Error("Unknown key type: ", name, " want: ", kWant);
  if (!passphrase.empty()) {
    EVP_CIPHER_INFO cipher;
    // With a passphrase set, a block without a DEK-Info header is refused instead of being used as
    // it stands.
    if (std::string_view(header).find("DEK-Info") == std::string_view::npos) {
      common::log::Error("error decrypting pem file: no DEK-Info header in block");
      return std::nullopt;
    }
    if (!PEM_get_EVP_CIPHER_INFO(header, &cipher)) {
      common::log::Error("error decrypting pem file: ", opensslError("unknown encryption"));
      return std::nullopt;
    }
    // Passphrase callback: copies at most `size` bytes of the passphrase passed through `u`, so a
    // longer one is cut, and returns the count copied.
    auto cb = [](char* buf, int size, int, void* u) -> int {
      const auto* p = static_cast<const std::string*>(u);
      const int n = std::min<int>(size, static_cast<int>(p->size()));
      std::copy_n(p->data(), n, buf);
      return n;
    };
    // Decrypts `data` in place and sets `len` to the plaintext length.
    if (!PEM_do_header(&cipher, data, &len, cb, const_cast<std::string*>(&passphrase))) {
      common::log::Error("error decrypting pem file: ", opensslError("decryption failed"));
      return std::nullopt;
    }
  }
  // PKCS#1 only, as the flag says: a PKCS#8 block does not parse here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const unsigned char* p = data;
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, len);
  // d2i advances `p` past what it parsed, so a key that does not end exactly at data + len is
  // refused.
  if (!rsa || p != data + len) {
    RSA_free(rsa);
    common::log::Error("Bad private key: ", opensslError("trailing data after the key"));
    return std::nullopt;
  }
  Bio out{BIO_new(BIO_s_mem())};
  const bool written = PEM_write_bio_RSAPrivateKey(out.p, rsa, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  RSA_free(rsa);
#pragma GCC diagnostic pop
  if (!written) {
    common::log::Error("Bad private key: ", opensslError("cannot encode the key"));
    return std::nullopt;
  }
  char* bytes = nullptr;
  // The pointer refers to the BIO's own buffer, so it is copied into the string before `out` frees
  // it.
  const long n = BIO_get_mem_data(out.p, &bytes);
  return std::string(bytes, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::shared_ptr<TlsContext>> LoadServerTls(const TlsFiles& f) {
  auto cert = readFile(f.certificateFile);
  if (!cert) {
    common::log::Error("Certificate file not found in path: ", f.certificateFile);
    return std::nullopt;
  }
  auto key = readFile(f.keyFile);
  if (!key) {
    common::log::Error("Certificate private key file not found in path: ", f.keyFile);
    return std::nullopt;
  }
  if (f.rsaKeyFile) {
    key = rsaKeyPem(*key, f.passphrase);
    if (!key) return std::nullopt;
  }
  namespace ssl = boost::asio::ssl;
  auto t = std::make_shared<TlsContext>();
  boost::system::error_code ec;
  // Each step runs only while `ec` is clear, so `ec` ends up holding the first failure.
  t->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  if (!ec) t->ctx.use_certificate_chain(boost::asio::buffer(*cert), ec);
  // A key that needs a passphrase here has none: refuse rather than prompt on the terminal.
  if (!ec) t->ctx.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);
  if (!ec) t->ctx.use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  // The key must match the certificate's public key; a mismatch becomes an error code taken from
  // the OpenSSL queue.
  if (!ec && SSL_CTX_check_private_key(t->ctx.native_handle()) != 1)
    ec = boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
  if (ec) {
    // Clears whatever the failed steps left on this thread's error queue.
    ERR_clear_error();
    common::log::Error("Error while loading certificate: ", ec.message());
    return std::nullopt;
  }
  if (f.requireClientCertificate) {
    // The system's trusted authorities, no list of our own.
    t->ctx.set_default_verify_paths(ec);
    t->ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
    if (ec) {
      common::log::Error("Error while loading certificate: ", ec.message());
      return std::nullopt;
    }
  }
  return t;
}

}  // namespace web
