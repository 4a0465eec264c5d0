// Cookies and HTTP Basic credentials. Any Cookie and Authorization header is read without
// fault; a cookie set plainly after arbitrary ones is the one read; Base64 round-trips; Basic
// credentials read back as sent, and the check admits exactly its own login and password.
#include "check.h"
#include "common/crypto.h"
#include "web/basic_auth.h"
#include "web/http.h"

namespace {

bool CookieSafe(std::string_view s) {
  for (char c : s)
    if (c == ';' || c == '=' || c == '"' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return !s.empty();
}

web::Request WithHeader(std::string_view name, std::string value) {
  web::Headers h;
  h.Add(name, std::move(value));
  return web::Request("GET", "/", std::move(h), "", "127.0.0.1:1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::Fields(fuzz::Bytes(data, size), 3);
  const std::string& a = f[0];
  const std::string& b = f[1];
  const std::string& header = f[2];

  // Arbitrary headers.
  (void)WithHeader("Cookie", header).Cookie(a);
  const web::Request arbitrary = WithHeader("Authorization", header);
  if (auto got = web::BasicAuth(arbitrary)) {
    // What reads as credentials is admitted by exactly those credentials, when both are set.
    FUZZ_CHECK(web::BasicAuthMatches(arbitrary, got->first, got->second) ==
               (!got->first.empty() && !got->second.empty()));
  }
  FUZZ_CHECK(!web::BasicAuthMatches(arbitrary, "", b) && !web::BasicAuthMatches(arbitrary, a, ""));

  // A cookie appended after arbitrary ones is the one read.
  if (CookieSafe(a) && CookieSafe(b)) {
    auto got = WithHeader("Cookie", header + "; " + a + "=" + b).Cookie(a);
    FUZZ_CHECK(got && *got == b);
  }

  // Base64 round-trip and the credential check.
  FUZZ_CHECK(common::crypto::Base64Decode(common::crypto::Base64Encode(header)) == header);
  if (a.find(':') == std::string::npos && !a.empty() && !b.empty()) {
    const auto basic = WithHeader("Authorization", "Basic " + common::crypto::Base64Encode(a + ":" + b));
    auto got = web::BasicAuth(basic);
    FUZZ_CHECK(got && got->first == a && got->second == b);
    FUZZ_CHECK(web::BasicAuthMatches(basic, a, b));
    FUZZ_CHECK(!web::BasicAuthMatches(basic, a, b + "x"));
    FUZZ_CHECK(!web::BasicAuthMatches(basic, a + "x", b));
    FUZZ_CHECK(!web::BasicAuthMatches(basic, b, a) || a == b);
  }
  return 0;
}
