/*
 * Tests the XML output helpers. Escape replaces markup characters with entities, and replaces each
 * invalid UTF-8 byte or character outside XML's range with U+FFFD. Writer builds compact text
 * through chained Start, Text and End calls, keeping a stack of open elements that Finish closes.
 * FormatFloat prints numbers in a %g-like form.
 */
#include "common/xml.h"

#include <gtest/gtest.h>

namespace cx = common::xml;

TEST(Xml, EscapeTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"\"q\"", "&#34;q&#34;"},
      {"it's", "it&#39;s"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"Привет", "Привет"},
      {"a\xffz", "a\xef\xbf\xbdz"},                    // invalid byte -> U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},        // each bad byte on its own
      {std::string("\x01\0", 2), "\xef\xbf\xbd\xef\xbf\xbd"},  // outside XML's character range
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},                // U+FFFE
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                // a real U+FFFD stays
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  // Tab, newline and CR become character references, so a parser keeps them in attribute values
  // instead of turning them into spaces.
  for (const auto& c : cases) EXPECT_EQ(cx::Escape(c.in), c.want) << c.in;
}

TEST(Xml, WriterCompactNoSelfClosing) {
  cx::Writer w;
  w.Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  w.Start("response");
  // Empty content is still written as a start and an end tag, never as a self-closing tag.
  w.Element("result", "0");
  w.Element("comment", "");
  // Start returns the writer, so Text and End chain. Attribute values are escaped the same way as
  // text.
  w.Start("ns:item", {{"id", "1"}, {"name", "a\"b<c"}}).Text("x & y").End();
  w.Element("e", {{"k", "it's"}}, "");
  w.End();
  EXPECT_EQ(w.Finish(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<response><result>0</result><comment></comment>"
            "<ns:item id=\"1\" name=\"a&#34;b&lt;c\">x &amp; y</ns:item>"
            "<e k=\"it&#39;s\"></e></response>");
}

TEST(Xml, FinishClosesOpenElements) {
  cx::Writer w;
  w.Start("a").Start("b");
  EXPECT_EQ(w.Depth(), 2u);
  // Finish closes b, then a, returns the bytes and resets the writer, as the two checks after it
  // show.
  EXPECT_EQ(w.Finish(), "<a><b></b></a>");
  EXPECT_EQ(w.Depth(), 0u);
  EXPECT_EQ(w.Bytes(), "");
  // End with nothing open is ignored, so the next Finish gives an empty string.
  w.End();  // nothing open: no effect
  EXPECT_EQ(w.Finish(), "");
}

TEST(Xml, Floats) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {10, "10"},          {10.5, "10.5"},         {1234.57, "1234.57"},  {-0.0, "-0"},
      {0, "0"},            {-12.5, "-12.5"},       {999999, "999999"},    {1e6, "1e+06"},
      {2500000, "2.5e+06"}, {1234567.89, "1.23456789e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
  };
  // Exponent form begins at 1e6 and below 1e-4, as with %g. 1234567.89 keeps all its digits rather
  // than six, and -0 keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(cx::FormatFloat(c.in), c.want) << c.want;
  // The float form prints 0.1f as 0.1, without the extra digits its value has as a double.
  EXPECT_EQ(cx::FormatFloat32(0.1f), "0.1");
}
