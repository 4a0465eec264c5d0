/*
 * Decides which parameter names hold secrets and hides their values, or every copy of a known
 * secret, in log text. Both name tests go through NormalizedName, which undoes %XX escapes, drops
 * separators and lower-cases, and then match exact names and substrings. RedactQuery walks the
 * query pairs and asks a caller-given predicate about each name, while MaskEvery works on any text
 * and needs no name.
 */
#include "common/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace common {

namespace {

// Matched as substrings, so "monkey" or "design" also count, which only hides a value.
constexpr std::array<std::string_view, 6> kSecretParts = {"token", "pass", "secret", "sign", "hash", "key"};
constexpr std::string_view kHidden = "***";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name as a form decodes it, lower-cased, without separators ("Api-Key" -> "apikey").
std::string NormalizedName(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A '%' needs two characters after it; "%4" at the end or "%zz" stays literal.
    if (c == '%' && i + 2 < raw.size()) {
      int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    // Decoding comes first, so "api%5Fkey" loses its decoded "_" and reads "apikey".
    if (c == '+' || c == ' ' || c == '_' || c == '-' || c == '.') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

bool IsSecretName(std::string_view raw, std::span<const std::string_view> exactNames) {
  std::string name = NormalizedName(raw);
  if (std::find(exactNames.begin(), exactNames.end(), name) != exactNames.end()) return true;
  return std::any_of(kSecretParts.begin(), kSecretParts.end(),
                     [&](std::string_view part) { return name.find(part) != std::string::npos; });
}

bool IsChargeDataName(std::string_view raw) {
  static constexpr std::array<std::string_view, 12> kExact = {"cardid", "recurrentid", "pan",     "maskedpan",
                                                              "cardnumber", "last4",   "bin",     "expdate",
                                                              "expmonth",   "expyear", "expiry", "cardexpiry"};
  if (IsSecretName(raw, kExact)) return true;
  // Normalized again here, since IsSecretName keeps its normalized form to itself.
  const std::string name = NormalizedName(raw);
  return name.find("binding") != std::string::npos || name.find("rebill") != std::string::npos ||
         name.find("authorization") != std::string::npos || name.find("authcode") != std::string::npos;
}

std::string RedactQuery(std::string_view uri, bool (*isSecret)(std::string_view name)) {
  size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view rest = uri.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = rest.find('&');
    // With no further '&', the pair is the whole rest and the loop ends after it.
    std::string_view pair = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    // A pair without "=" is never tested, and each name keeps its raw encoding in the output.
    if (eq != std::string_view::npos && isSecret(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kHidden);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

std::string MaskEvery(std::string text, std::string_view secret, std::string_view mask) {
  if (secret.empty()) return text;
  // The search can go on from where a rebuilt copy could start only when the loop must end:
  // each mask shortens the text or takes out a character no mask has.
  const bool ends = secret.size() > mask.size() || secret.find_first_not_of(mask) != std::string_view::npos;
  for (size_t at = text.find(secret); at != std::string::npos;) {
    text.replace(at, secret.size(), mask);
    // Backing up secret.size() - 1 characters reaches the earliest start of a copy that overlaps
    // the mask.
    const size_t from = !ends ? at + mask.size() : at >= secret.size() ? at - secret.size() + 1 : 0;
    at = text.find(secret, from);
  }
  return text;
}

}  // namespace common
