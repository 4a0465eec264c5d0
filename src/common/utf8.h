#pragma once
// UTF-8 decoding as Go's utf8.DecodeRuneInString does it: an invalid or truncated sequence,
// an overlong form, a surrogate or a value above U+10FFFF decodes as U+FFFD of width 1, so
// every bad byte is replaced on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i] (i < s.size()); returns its width in bytes (1 to 4) and sets `r`.
inline size_t Decode(std::string_view s, size_t i, char32_t& r) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  const size_t left = s.size() - i;
  if (b0 < 0x80) { r = b0; return 1; }
  r = kRuneError;
  if (b0 < 0xC2 || b0 > 0xF4) return 1;
  const auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  if (b0 < 0xE0) {
    if (left < 2 || !cont(b(1))) return 1;
    r = (char32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  // Allowed range of the second byte (Unicode Table 3-7).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  else if (b0 == 0xED) hi = 0x9F;
  else if (b0 == 0xF0) lo = 0x90;
  else if (b0 == 0xF4) hi = 0x8F;
  if (left < 2 || b(1) < lo || b(1) > hi) return 1;
  if (b0 < 0xF0) {
    if (left < 3 || !cont(b(2))) return 1;
    r = (char32_t(b0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (left < 4 || !cont(b(2)) || !cont(b(3))) return 1;
  r = (char32_t(b0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
      (b(3) & 0x3F);
  return 4;
}

inline void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// `s` with every invalid byte replaced by U+FFFD.
inline std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t w = Decode(s, i, r);
    if (r == kRuneError && w == 1) Append(out, kRuneError);
    else out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

inline bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t w = Decode(s, i, r);
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

}  // namespace common::utf8
