#pragma once
// TLS test fixtures: certificates made once per test process by the committed script
// tests/terminals/make_tls_fixtures.sh with the openssl command line (no key material is
// committed), and server contexts built from them.
#include <memory>
#include <string>

#include "web/tls.h"

namespace support {

// The fixture directory: ca.pem and other_ca.pem (two test authorities), server.pem/server.key
// (127.0.0.1, from ca), client_ca.pem/.key and client_other_ca.pem/.key (one client from each).
const std::string& TlsFixtureDir();

// The server certificate of the fixtures, demanding a client certificate that the test CA (and
// only it) vouches for.
std::shared_ptr<web::TlsContext> MutualTlsContext();

}  // namespace support
