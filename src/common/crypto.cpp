// DES_ecb_encrypt is deprecated in OpenSSL 3 but, unlike the EVP cipher "DES-ECB", it needs
// no legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

namespace common::crypto {
namespace {

// Returns the raw digest bytes, or an empty string when EVP_Digest fails, so the Hex wrappers then
// give an empty string too.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

// Returns the raw MAC bytes, or an empty string when HMAC fails.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() with a null key pointer would fail for an empty key: pass a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    return {};
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64's order: 'A'..'Z' give 0-25, 'a'..'z' 26-51, '0'..'9' 52-61, '+' 62 and '/'
// 63. Any other byte gives -1, which Base64Decode rejects.
int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ECB with no padding: each 8-byte block is enciphered on its own with an 8-byte key whose parity
// bits are not checked. The output is therefore as long as the input, and empty data gives empty
// output; enc picks the direction.
std::expected<std::string, std::string> Des(std::string_view key, std::string_view data, int enc) {
  if (key.size() != 8) return std::unexpected("crypto/des: invalid key size " + std::to_string(key.size()));
  if (data.size() % 8 != 0) return std::unexpected(std::string("crypto/des: input not full blocks"));
  DES_cblock k;
  std::copy(key.begin(), key.end(), k);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  std::string out(data.size(), '\0');
  for (size_t i = 0; i < data.size(); i += 8) {
    DES_cblock in, o;
    std::copy(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 8), in);
    DES_ecb_encrypt(&in, &o, &ks, enc);
    std::copy(o, o + 8, out.begin() + static_cast<long>(i));
  }
  // The schedule is derived from the key, so it is wiped before the frame is left.
  OPENSSL_cleanse(&ks, sizeof ks);
  return out;
}

}  // namespace

std::string Md5(std::string_view d) { return Digest(EVP_md5(), d); }
std::string Md5Hex(std::string_view d) { return HexEncode(Md5(d)); }
std::string Sha1(std::string_view d) { return Digest(EVP_sha1(), d); }
std::string Sha1Hex(std::string_view d) { return HexEncode(Sha1(d)); }
std::string Sha256(std::string_view d) { return Digest(EVP_sha256(), d); }
std::string Sha256Hex(std::string_view d) { return HexEncode(Sha256(d)); }

std::string HmacSha256(std::string_view k, std::string_view d) { return Hmac(EVP_sha256(), k, d); }
std::string HmacSha256Hex(std::string_view k, std::string_view d) { return HexEncode(HmacSha256(k, d)); }
std::string HmacSha512(std::string_view k, std::string_view d) { return Hmac(EVP_sha512(), k, d); }
std::string HmacSha512Hex(std::string_view k, std::string_view d) { return HexEncode(HmacSha512(k, d)); }

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Each 3 input bytes form a 24-bit number, split into four 6-bit indices into kB64. A tail of 1
  // or 2 bytes is zero-filled and padded with "==" or "=". Example: "M" (0x4D) gives v = 0x4D0000
  // and the indices 19 and 16, so the output is "TQ==".
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(b(i)) << 16) | (uint32_t(b(i + 1)) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t(b(i)) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(b(i)) << 16) | (uint32_t(b(i + 1)) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Line breaks are ignored, but what is left must be whole 4-character quanta; any other
  // whitespace or unknown character fails.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(clean[i + static_cast<size_t>(k)]);
      if (c == '=') {
        // Padding only in the last quantum, only in positions 2 and 3, and nothing but "=" after.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = B64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // The padding decides the byte count: no "=" gives 3 bytes, one gives 2 and two give 1.
    // Example: "TQ==" gives x = 0x4D0000 and the single byte 0x4D.
    const uint32_t x = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((x >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((x >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(x & 0xFF);
  }
  return out;
}

// Two lower-case digits per byte, high nibble first, so the output is exactly twice as long as the
// input.
std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Either letter case is accepted, but an odd length or any non-hex character yields nullopt, never
// a partial result.
std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(static_cast<unsigned char>(text[i]));
    const int lo = HexValue(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::expected<std::string, std::string> DesEcbEncrypt(std::string_view key, std::string_view data) {
  return Des(key, data, DES_ENCRYPT);
}

std::expected<std::string, std::string> DesEcbDecrypt(std::string_view key, std::string_view data) {
  return Des(key, data, DES_DECRYPT);
}

std::optional<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t off = 0;
  // RAND_bytes takes an int count, so larger requests are filled in chunks of at most INT_MAX. n =
  // 0 gives an empty string, and a failed chunk fails the whole call.
  while (off < n) {
    const int chunk = static_cast<int>(std::min<size_t>(n - off, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + off), chunk) != 1) return std::nullopt;
    off += static_cast<size_t>(chunk);
  }
  return out;
}

std::optional<std::string> UuidV4() {
  auto b = RandomBytes(16);
  if (!b) return std::nullopt;
  std::string& u = *b;
  u[6] = static_cast<char>((static_cast<unsigned char>(u[6]) & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<char>((static_cast<unsigned char>(u[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  // The 16 bytes become 32 hex digits grouped 8-4-4-4-12; the version nibble makes the 13th digit
  // always 4.
  const std::string h = HexEncode(u);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still spend the time of a comparison, so that the length of `b` is all a timing shows.
    (void)CRYPTO_memcmp(b.data(), b.data(), b.size());
    return false;
  }
  // Two empty strings compare equal without touching memory. Otherwise CRYPTO_memcmp takes the
  // same time wherever the bytes differ.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace common::crypto
