/*
 * Checks common::charset conversion between UTF-8 and Windows-1251: Cyrillic survives a round
 * trip, a few known byte mappings hold, and encoding fails on characters the code page cannot hold
 * or on invalid UTF-8.
 */
#include "common/charset.h"

#include <gtest/gtest.h>

namespace cs = common::charset;

TEST(Charset, RoundTripCyrillic) {
  const std::string text = "Иванов Иван Иванович, ул. Ленина 5, кв. 12 — №7 ёЁ";
  auto cp = cs::Utf8ToWindows1251(text);
  ASSERT_TRUE(cp) << cp.error();
  EXPECT_EQ(cp->size(), 50u);  // one byte per character
  auto back = cs::Windows1251ToUtf8(*cp);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, text);
}

TEST(Charset, KnownBytes) {
  EXPECT_EQ(cs::Utf8ToWindows1251("АБВ абв Ёё").value(), "\xC0\xC1\xC2 \xE0\xE1\xE2 \xA8\xB8");
  EXPECT_EQ(cs::Windows1251ToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2").value(), "Привет");
  EXPECT_EQ(cs::Utf8ToWindows1251("").value(), "");
  EXPECT_EQ(cs::Utf8ToWindows1251("plain ASCII <&>").value(), "plain ASCII <&>");
}

TEST(Charset, Unrepresentable) {
  auto r = cs::Utf8ToWindows1251("Иван \xF0\x9F\x98\x80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "encoding: rune not supported by encoding.");
  // A lone 0xFF byte is not valid UTF-8, so encoding must fail rather than pass it through.
  EXPECT_FALSE(cs::Utf8ToWindows1251("a\xffz"));
  EXPECT_FALSE(cs::Utf8ToWindows1251("中"));
}

TEST(Charset, UndefinedByteDecodesAsReplacement) {
  // The test expects byte 0x98 to decode to the UTF-8 replacement character instead of failing.
  EXPECT_EQ(cs::Windows1251ToUtf8("a\x98z").value(), "a\xEF\xBF\xBDz");
  std::string all;
  // Every one of the 256 byte values must decode without an error, including the undefined one.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  auto u = cs::Windows1251ToUtf8(all);
  ASSERT_TRUE(u);
}
