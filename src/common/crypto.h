#pragma once
// Digests, HMAC, Base64, hex, single DES (ECB) and the cryptographic random source (OpenSSL 3
// libcrypto). Byte strings travel as std::string.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace common::crypto {

// Raw digests (16, 20, 32 bytes) and their lower-case hex forms.
std::string Md5(std::string_view data);
std::string Md5Hex(std::string_view data);
std::string Sha1(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Raw HMACs (32 and 64 bytes) and their lower-case hex forms.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);
std::string HmacSha512(std::string_view key, std::string_view data);
std::string HmacSha512Hex(std::string_view key, std::string_view data);

// Base64, RFC 4648 standard alphabet with padding. Decoding follows Go's StdEncoding: CR and
// LF are skipped, any other character outside the alphabet, a missing or misplaced "=" or a
// length that does not fit fails.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// Lower-case hex; decoding takes either case and fails on an odd length or a non-hex digit.
std::string HexEncode(std::string_view data);
std::optional<std::string> HexDecode(std::string_view text);

// Single DES (FIPS 46-3) in ECB mode, no padding: `key` is 8 bytes (parity bits ignored), `data`
// a whole number of 8-byte blocks (0 blocks gives the empty result). The error text otherwise.
std::expected<std::string, std::string> DesEcbEncrypt(std::string_view key, std::string_view data);
std::expected<std::string, std::string> DesEcbDecrypt(std::string_view key, std::string_view data);

// `n` bytes from RAND_bytes; nothing when the random source fails.
std::optional<std::string> RandomBytes(size_t n);
// A random version-4 UUID in canonical text form (36 characters, lower-case hex, hyphens
// 8-4-4-4-12); nothing when the random source fails.
std::optional<std::string> UuidV4();

// Equality of two secrets in time that depends only on their lengths (CRYPTO_memcmp); texts of
// different lengths are unequal.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace common::crypto
