/*
 * Percent-encodes a string as one URL path segment: bytes isalnum accepts and -._~ stay, and every
 * other byte becomes %XX in uppercase hex.
 */
#include "web/escape.h"

#include <cctype>

namespace web {

std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace web
