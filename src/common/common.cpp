/*
 * Holds small process-wide helpers: an MD5 hex wrapper, a random letter generator guarded by a
 * mutex and seeded once from the system's random device, and readers of environment settings that
 * turn an unset variable into an empty string.
 */
#include "common/common.h"

#include <cstdlib>
#include <mutex>
#include <random>

#include "common/crypto.h"
#include "common/log.h"

namespace common {

std::string GetMD5Hash(std::string_view text) { return crypto::Md5Hex(text); }

namespace {

struct LetterSource {
  std::mutex mu;
  std::mt19937_64 gen;
  LetterSource() {
    std::random_device rd;
    // Eight random_device words are passed through seed_seq, so the generator's state is spread
    // from all of them rather than from one 32-bit seed.
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    gen.seed(seq);
  }
};

LetterSource& Letters() {
  static LetterSource s;  // seeded once, on first use
  return s;
}

std::string PortalURL(const char* key) {
  const char* v = std::getenv(key);
  std::string s = v ? v : "";
  if (s.empty()) {
    log::Error("Config param '", key, "' is not assigned");
    return s;
  }
  // Only one slash is dropped: a value ending in "//" keeps one.
  if (s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string RandStringRunes(int n) {
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::uniform_int_distribution<size_t> pick(0, letterRunes.size() - 1);
  auto& src = Letters();
  std::lock_guard lock(src.mu);
  for (auto& c : out) c = letterRunes[pick(src.gen)];
  return out;
}

std::string GetWebCustomerPortalAPIURL() { return PortalURL("web_customer_portal_api_url"); }
std::string GetWebCustomerPortalURL() { return PortalURL("web_customer_portal_url"); }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace common
