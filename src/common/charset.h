#pragma once
// UTF-8 <-> windows-1251 (iconv of glibc).
#include <expected>
#include <string>
#include <string_view>

namespace common::charset {

// Fails when a character cannot be represented in windows-1251 (an emoji, say) or the input is
// not valid UTF-8; the error text is then "encoding: rune not supported by encoding.", as Go's
// charmap encoder reports it.
std::expected<std::string, std::string> Utf8ToWindows1251(std::string_view utf8);
// Every byte has a meaning except 0x98, which becomes U+FFFD (as Go's charmap decoder does).
std::expected<std::string, std::string> Windows1251ToUtf8(std::string_view cp1251);

}  // namespace common::charset
