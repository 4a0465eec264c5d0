#pragma once
// Reading XML that comes from outside the process: partners' requests and banks' answers. A
// document tree costs several times the text it is built from (some 40 times for nested start
// tags), so every such reader goes through Load: a text beyond the byte bound, or with more
// markup than a real document of its kind carries, is refused by one linear pass before any
// tree is built, and a tree nested deeper than the depth bound is refused before anyone reads
// it. A real request is a few KiB: a few dozen elements, nested five deep at most.
#include <pugixml.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace common::xml {

struct ReadBounds {
  size_t bytes;   // the text's length
  size_t markup;  // '<' and '=' bytes together (see CheckSize)
  size_t depth;   // elements open at once, the root counting as 1
};

inline constexpr size_t kMaxPartnerXmlBytes = 64 * 1024;
inline constexpr size_t kMaxPartnerXmlMarkup = 2048;
inline constexpr size_t kMaxPartnerXmlDepth = 32;
inline constexpr ReadBounds kPartnerXmlBounds{kMaxPartnerXmlBytes, kMaxPartnerXmlMarkup, kMaxPartnerXmlDepth};

// Answers the portal asked a bank for: a status list of many operations or a signed envelope is
// far longer than any request, so they have bounds of their own, with the same bytes per markup
// byte as a request's. Their tree stays under some 10 MiB (a node or an attribute per markup
// byte at most), beside the text.
inline constexpr size_t kMaxAnswerXmlBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxAnswerXmlMarkup = 128 * 1024;
inline constexpr ReadBounds kAnswerXmlBounds{kMaxAnswerXmlBytes, kMaxAnswerXmlMarkup, kMaxPartnerXmlDepth};

// Why `text` is beyond the byte or the markup bound of `b`; "" when it is within both. Every
// node the parser could make starts at a '<' (an element, a comment, a CDATA section, ...) or
// right after one (the text between tags), and every attribute needs an '=': counting those
// bytes anywhere, quoted or not, can only count too many, whatever the bytes are.
std::string CheckSize(std::string_view text, const ReadBounds& b = kPartnerXmlBounds);

struct ReadError {
  std::string text;      // the bound that was passed, or the parser's description
  bool syntax = false;   // the text is not well-formed XML
  ptrdiff_t offset = 0;  // where the parser stopped, for a syntax error
};

// `text` parsed into `doc` with the pugixml `options` and `encoding` when it is within `b`; else
// `doc` is left empty and the reason is returned. The bounds hold for any encoding: a '<' or
// '=' of UTF-16 or UTF-32 text still holds a byte of that value.
std::expected<void, ReadError> Load(pugi::xml_document& doc, std::string_view text, unsigned options,
                                    const ReadBounds& b = kPartnerXmlBounds,
                                    pugi::xml_encoding encoding = pugi::encoding_utf8);

}  // namespace common::xml
