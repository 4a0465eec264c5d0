#include "common/xml_read.h"

#include <gtest/gtest.h>

namespace cx = common::xml;

namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `depth` elements, each inside the one before.
std::string Nested(size_t depth) { return Repeat("<a>", depth) + "x" + Repeat("</a>", depth); }

// A root holding empty children: '<' and '=' bytes counted together come to `markup`.
std::string Markup(size_t markup) {
  // <r k="v"> and </r> take three; the rest are <c/>, one each.
  return "<r k=\"v\">" + Repeat("<c/>", markup - 3) + "</r>";
}

// A root holding text: `bytes` long in all.
std::string Sized(size_t bytes) { return "<r>" + std::string(bytes - 7, 't') + "</r>"; }

}  // namespace

TEST(XmlRead, BoundsAtAndJustPastEachEdge) {
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr: read
  } cases[] = {
      {"depth at the bound", Nested(cx::kMaxPartnerXmlDepth), nullptr},
      {"depth one past", Nested(cx::kMaxPartnerXmlDepth + 1), "nested more than 32 elements deep"},
      {"markup at the bound", Markup(cx::kMaxPartnerXmlMarkup), nullptr},
      {"markup one past", Markup(cx::kMaxPartnerXmlMarkup + 1), "more than 2048 tags and attributes"},
      {"an '=' in text counts", "<r k=\"v\">=" + Repeat("<c/>", cx::kMaxPartnerXmlMarkup - 3) + "</r>",
       "more than 2048 tags"},
      {"bytes at the bound", Sized(cx::kMaxPartnerXmlBytes), nullptr},
      {"bytes one past", Sized(cx::kMaxPartnerXmlBytes + 1), "XML document of 65537 bytes, more than 65536"},
      {"8 MiB of start tags", Repeat("<a>", (8u << 20) / 3), "bytes, more than 65536"},
      {"markup past, bytes within", Repeat("<a/>", 4000), "tags and attributes"},
      {"deep inside a wide tree", "<r>" + Repeat("<b/>", 100) + Nested(cx::kMaxPartnerXmlDepth) + "</r>",
       "nested more than 32"},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    auto got = cx::Load(doc, c.text, pugi::parse_default);
    if (!c.refusal) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().text);
      EXPECT_TRUE(doc.document_element()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().text.find(c.refusal), std::string::npos) << c.name << ": " << got.error().text;
    EXPECT_FALSE(got.error().syntax) << c.name;
    EXPECT_FALSE(doc.first_child()) << c.name << ": nothing of it is kept";
  }
}

// Malformed text is the parser's to describe; a document loaded before is gone either way.
TEST(XmlRead, SyntaxErrorsKeepTheParsersWords) {
  pugi::xml_document doc;
  ASSERT_TRUE(cx::Load(doc, "<r><old/></r>", pugi::parse_default));
  auto got = cx::Load(doc, "<r><a></r>", pugi::parse_default);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().syntax);
  EXPECT_EQ(got.error().text, "Start-end tags mismatch");
  EXPECT_EQ(got.error().offset, 8);
  EXPECT_FALSE(doc.child("r").child("old"));
  EXPECT_EQ(cx::CheckSize("<r a='1'/>"), "");
}
