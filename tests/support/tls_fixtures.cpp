/*
 * Makes the TLS certificates once per process by running a script, and builds a server context
 * from them that requires client certificates signed by the test authority.
 */
#include "support/tls_fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace support {

const std::string& TlsFixtureDir() {
  static const std::string dir = [] {
    const char* schema = std::getenv("PORTAL_TEST_SCHEMA");
    // Two parent_path steps turn a schema path such as /src/tests/db/schema.sql into /src/tests;
    // when the variable is unset the path is empty and the script is looked for relative to the
    // working directory.
    const std::filesystem::path tests = std::filesystem::path(schema ? schema : "").parent_path().parent_path();
    std::string d = "/tmp/portal_tls_" + std::to_string(::getpid());
    const std::string cmd = "bash '" + (tests / "terminals" / "make_tls_fixtures.sh").string() + "' " + d;
    // If the script fails, the exception abandons the static's initialization, so the next call
    // runs the script again.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("TLS fixtures not made: " + cmd);
    return d;
  }();
  return dir;
}

std::shared_ptr<web::TlsContext> MutualTlsContext() {
  const std::string& d = TlsFixtureDir();
  // The server trusts "the system's authorities" for client certificates: the test CA, for
  // just as long as the context loads them.
  const char* was = std::getenv("SSL_CERT_FILE");
  // The old value is copied out before setenv, which may replace the string that getenv returned.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  auto ctx = web::LoadServerTls(
      {.certificateFile = d + "/server.pem", .keyFile = d + "/server.key", .requireClientCertificate = true});
  // The variable is restored, or removed if it was unset, before the load result is checked, so it
  // is reset even when loading fails.
  if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  if (!ctx) throw std::runtime_error("TLS stand-in context not loaded");
  return *ctx;
}

}  // namespace support
