/*
 * Tests the json helpers in both directions. A Writer builds compact or pretty text through
 * chained calls, escapes strings and formats doubles and floats. It records an unsupported value
 * or an unbalanced End call as an error while it keeps writing, and Finish returns the text with a
 * trailing newline and empties the writer. On the reading side, Parse gives a value or a message
 * starting "json: ", Member looks up keys exactly and then case-insensitively, and ObjectReader
 * fills fields in strict mode, where a wrong type is an error, or in lenient mode, where the field
 * is skipped. Rec, Read and Decode drive the reader over nested records.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace cj = common::json;

namespace {

// AppendQuoted appends the quoted, escaped form to out, so out starts empty to yield just that
// form.
std::string Quoted(std::string_view s) {
  std::string out;
  cj::AppendQuoted(out, s);
  return out;
}

// Finish adds a newline, so One(0.5) returns "0.5\n".
std::string One(double v) { return cj::Writer().Double(v).Finish(); }

}  // namespace

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"nl\ncr\rtab\t", R"("nl\ncr\rtab\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},                                  // DEL stays
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},   // U+2028 U+2029
      {"Привет, мир", "\"Привет, мир\""},                    // valid UTF-8 stays raw
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // 4-byte rune stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                  // a real U+FFFD stays raw
      {"a\xffz", R"("a\ufffdz")"},                           // invalid byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},                     // truncated sequence: each byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                     // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},           // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

// Doubles print as the shortest digits that round-trip. They appear in plain decimal from 1e-6 up
// to below 1e21 and in exponent form outside that range, with at least two exponent digits, so
// 1e-7 gives "1e-07".
TEST(JsonWriter, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-07"},
      {1.5e-7, "1.5e-07"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1234.5678, "1234.5678"},
  };
  for (const auto& c : cases) {
    // For 123456789012345678901, the nearest double's shortest digits are 12345678901234568, which
    // are padded with zeros up to the decimal point.
    EXPECT_EQ(cj::FormatDouble(c.in), c.want) << c.want;
    // The Writer must format exactly like FormatDouble, plus its trailing newline.
    EXPECT_EQ(One(c.in), std::string(c.want) + "\n");
  }
}

TEST(JsonWriter, Floats) {
  // Floats use the shortest digits for single precision, so 0.1f prints as 0.1 rather than the
  // longer double expansion.
  EXPECT_EQ(cj::FormatFloat(0.1f), "0.1");
  EXPECT_EQ(cj::FormatFloat(2.5f), "2.5");
  EXPECT_EQ(cj::FormatFloat(static_cast<float>(19.99)), "19.99");
  EXPECT_EQ(cj::FormatFloat(16777216.0f), "16777216");
  EXPECT_EQ(cj::FormatFloat(1e21f), "1e+21");
  EXPECT_EQ(cj::FormatFloat(1e-7f), "1e-07");
  EXPECT_EQ(cj::FormatFloat(-0.0f), "-0");
  EXPECT_EQ(cj::Writer().Float(0.1f).Finish(), "0.1\n");
  // The same value as a double shows the float's binary error.
  EXPECT_EQ(cj::FormatDouble(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(JsonWriter, NanAndInfinityAreErrors) {
  cj::Writer w;
  // The NaN is written as null and the error is recorded, but writing goes on, so key b still
  // appears.
  w.BeginObject().Key("a").Double(std::nan("")).Key("b").Int(1).EndObject();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "json: unsupported value: NaN");
  EXPECT_EQ(w.Finish(), "{\"a\":null,\"b\":1}\n");

  cj::Writer w2;
  w2.Double(-std::numeric_limits<double>::infinity());
  // Infinities are named by their sign as -Inf and +Inf.
  EXPECT_EQ(w2.error(), "json: unsupported value: -Inf");
  cj::Writer w3;
  w3.Float(std::numeric_limits<float>::infinity());
  EXPECT_EQ(w3.error(), "json: unsupported value: +Inf");
  EXPECT_TRUE(cj::Writer().Double(1).ok());
}

TEST(JsonWriter, CompactRecord) {
  cj::Writer w;
  w.BeginObject();
  w.Key("id").Int(-5);
  // The largest uint64 prints exactly, with no conversion through double.
  w.Key("big").Uint(18446744073709551615ull);
  w.Key("name").String("a<b");
  w.Key("ok").Bool(true);
  w.Key("none").Null();
  w.Key("list").BeginArray().Int(1).Int(2).EndArray();
  w.Key("empty").BeginArray().EndArray();
  w.Key("obj").BeginObject().EndObject();
  // Raw text is inserted as given, without quoting.
  w.Key("raw").Raw(R"({"x":1})");
  w.EndObject();
  EXPECT_EQ(w.Finish(),
            R"({"id":-5,"big":18446744073709551615,"name":"a\u003cb","ok":true,"none":null,)"
            R"("list":[1,2],"empty":[],"obj":{},"raw":{"x":1}})"
            "\n");
  EXPECT_EQ(w.Text(), "");  // Finish empties the writer
}

TEST(JsonWriter, NullVersusEmptyLists) {
  std::vector<int> none;
  std::vector<int> two{1, 2};
  auto each = [](cj::Writer& w, int v) { w.Int(v); };
  cj::Writer w;
  w.BeginObject();
  // empty_as_null picks null or [] for an empty list; a non-empty list prints the same either way.
  w.Key("db").List(none, each, /*empty_as_null=*/true);
  w.Key("part").List(none, each, /*empty_as_null=*/false);
  w.Key("full").List(two, each, true);
  w.EndObject();
  EXPECT_EQ(w.Finish(), R"({"db":null,"part":[],"full":[1,2]})" "\n");
}

TEST(JsonWriter, MapKeysAscending) {
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"C", 3}};
  cj::Writer w;
  w.Map(m, [](cj::Writer& w, int v) { w.Int(v); });
  // Keys come out in byte order, so upper-case C sorts before a.
  EXPECT_EQ(w.Finish(), R"({"C":3,"a":1,"b":2})" "\n");
}

TEST(JsonWriter, Nullables) {
  cj::Writer w;
  w.BeginArray();
  // A Nullable writes an object with a field named by its type plus Valid. An empty Nullable
  // writes that type's zero value and false.
  w.Value(common::Nullable<int64_t>(5));
  w.Value(common::Nullable<int64_t>());
  w.Value(common::Nullable<std::string>("x&y"));
  w.Value(common::Nullable<std::string>());
  w.Value(common::Nullable<double>(2.5));
  w.Value(common::Nullable<double>());
  w.EndArray();
  EXPECT_EQ(w.Finish(),
            R"([{"Int64":5,"Valid":true},{"Int64":0,"Valid":false},)"
            R"({"String":"x\u0026y","Valid":true},{"String":"","Valid":false},)"
            R"({"Float64":2.5,"Valid":true},{"Float64":0,"Valid":false}])"
            "\n");
}

TEST(JsonWriter, Pretty) {
  // Passing true selects pretty mode: tab indents, ': ' after keys, and empty arrays or objects
  // kept on one line.
  cj::Writer w(true);
  w.BeginObject();
  w.Key("a").Int(1);
  w.Key("b").BeginArray().Int(1).BeginObject().Key("c").String("<").EndObject().EndArray();
  w.Key("e").BeginArray().EndArray();
  w.Key("f").BeginObject().EndObject();
  w.Key("n").Value(common::Nullable<int64_t>(7));
  w.EndObject();
  EXPECT_EQ(w.Finish(),
            "{\n"
            "\t\"a\": 1,\n"
            "\t\"b\": [\n"
            "\t\t1,\n"
            "\t\t{\n"
            "\t\t\t\"c\": \"\\u003c\"\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"e\": [],\n"
            "\t\"f\": {},\n"
            "\t\"n\": {\n"
            "\t\t\"Int64\": 7,\n"
            "\t\t\"Valid\": true\n"
            "\t}\n"
            "}\n");
  // Scalars and empty containers at the top level still end with a newline.
  EXPECT_EQ(cj::Writer(true).BeginArray().EndArray().Finish(), "[]\n");
  EXPECT_EQ(cj::Writer(true).String("x").Finish(), "\"x\"\n");
}

TEST(JsonWriter, UnbalancedEndIsAnError) {
  cj::Writer w;
  // Ending when nothing is open, or closing an array as an object, sets the error.
  w.EndObject();
  EXPECT_FALSE(w.ok());
  cj::Writer w2;
  w2.BeginArray().EndObject();
  EXPECT_FALSE(w2.ok());
}

TEST(JsonWriter, JsonValueKeepsMemberOrder) {
  // Members keep their parsed order rather than being sorted, and the uint64 maximum survives
  // unchanged.
  auto v = cj::Parse(R"({"z":1,"a":[true,null,1.5,"s"],"m":{},"u":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(cj::Writer().JsonValue(*v).Finish(),
            R"({"z":1,"a":[true,null,1.5,"s"],"m":{},"u":18446744073709551615})" "\n");
}

// ---------------------------------------------------------------------------------------------

namespace {

// The defaults are sentinels such as "keep" and -1, so a test can tell a field the reader left
// alone from one it set.
struct Rec {
  std::string name = "keep";
  int64_t id = -1;
  int small = -1;
  double amount = -1;
  float fee = -1;
  bool flag = false;
  std::vector<Rec> kids;
};

// Reads the fields in this fixed order whatever their order in the JSON, and calls itself for each
// kids element. The result is the reader's state after all the calls.
bool Read(cj::ObjectReader& r, Rec& rec) {
  r.Field("name", rec.name).Field("id", rec.id).Field("small", rec.small).Field("amount", rec.amount);
  r.Field("fee", rec.fee).Field("flag", rec.flag);
  r.List("kids", rec.kids, Read);
  return r.ok();
}

// Dereferences the parse result and takes it as an object, so the text must be a valid JSON
// object; strict is passed through to ObjectReader.
std::pair<bool, Rec> Decode(std::string_view text, bool strict = true) {
  auto v = cj::Parse(text);
  EXPECT_TRUE(v) << text;
  Rec rec;
  cj::ObjectReader r(v->as_object(), strict);
  const bool ok = Read(r, rec);
  return {ok, rec};
}

}  // namespace

TEST(JsonReader, Parse) {
  // Whitespace around the value is allowed; trailing text, unquoted keys and empty input are not.
  EXPECT_TRUE(cj::Parse(" {\"a\":1} "));
  EXPECT_FALSE(cj::Parse("{\"a\":1} x"));
  EXPECT_FALSE(cj::Parse("{a:1}"));
  EXPECT_FALSE(cj::Parse(""));
  auto bad = cj::Parse("[1,");
  ASSERT_FALSE(bad);
  // rfind at position 0 checks that the message starts with "json: ".
  EXPECT_EQ(bad.error().rfind("json: ", 0), 0u);
}

TEST(JsonReader, MemberExactBeforeCaseInsensitive) {
  auto v = cj::Parse(R"({"NAME":"upper","name":"exact","Other":1})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  // The exact match wins even though NAME comes first in the object.
  EXPECT_EQ(cj::Member(o, "name")->as_string(), "exact");
  EXPECT_EQ(cj::Member(o, "Name")->as_string(), "upper");  // first case-insensitive match
  EXPECT_EQ(cj::Member(o, "other")->as_int64(), 1);
  EXPECT_EQ(cj::Member(o, "missing"), nullptr);
}

TEST(JsonReader, StrictReadsAllTypes) {
  // The keys Name, ID and FLAG match case-insensitively, and the unknown key extra is ignored even
  // in strict mode. The id 9007199254740993 is 2^53+1, which a double cannot hold, so the test
  // shows the integer is read without going through double.
  auto [ok, r] = Decode(
      R"({"Name":"n","ID":9007199254740993,"small":-7,"amount":5,"fee":0.1,"FLAG":true,"extra":[1],)"
      R"("kids":[{"name":"k1"},{"id":2}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.id, 9007199254740993);
  EXPECT_EQ(r.small, -7);
  EXPECT_EQ(r.amount, 5.0);  // an integer into a double is fine
  EXPECT_EQ(r.fee, 0.1f);
  EXPECT_TRUE(r.flag);
  ASSERT_EQ(r.kids.size(), 2u);
  EXPECT_EQ(r.kids[0].name, "k1");
  EXPECT_EQ(r.kids[1].id, 2);
}

TEST(JsonReader, MissingAndNullLeaveFieldsUntouched) {
  // A null member is treated like a missing one.
  auto [ok, r] = Decode(R"({"name":null,"kids":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.id, -1);
  EXPECT_EQ(r.amount, -1);
  EXPECT_TRUE(r.kids.empty());
}

TEST(JsonReader, StrictFailsOnWrongType) {
  // Each text gives a value that the target int64, int, float, double, bool, string or list of Rec
  // cannot take exactly, including numbers that overflow the type.
  const char* bad[] = {
      R"({"id":1.5})",          // fraction into an integer
      R"({"id":1e3})",          // exponent form into an integer
      R"({"id":"5"})",          // text into an integer
      R"({"id":18446744073709551615})",  // out of int64
      R"({"small":4294967296})",         // out of int
      R"({"name":5})",
      R"({"amount":"1.5"})",
      R"({"flag":1})",
      R"({"fee":1e39})",        // out of float32
      R"({"amount":1e309})",    // read as an infinity
      R"({"amount":0e400})",    // read as NaN
      R"({"fee":-0e999})",
      R"({"kids":{}})",
      R"({"kids":[1]})",
      R"({"kids":[{"id":"x"}]})",
  };
  for (const char* text : bad) {
    auto [ok, r] = Decode(text);
    EXPECT_FALSE(ok) << text;
  }
  auto v = cj::Parse(R"({"id":1.5,"name":"later"})");
  Rec rec;
  cj::ObjectReader reader(v->as_object());
  Read(reader, rec);
  EXPECT_FALSE(reader.ok());
  // The error message names the field and the target type.
  EXPECT_EQ(reader.error(), "json: cannot unmarshal number into field id of type int64");
  EXPECT_EQ(rec.name, "later");  // read before the failing field
}

TEST(JsonReader, LenientSkipsWrongTypes) {
  // In lenient mode a wrong-typed field keeps its default and reading goes on. In kids the
  // non-object element is dropped and the object is kept, so one child remains.
  auto [ok, r] = Decode(R"({"id":"5","name":"n","amount":"x","fee":0e400,"small":2,"kids":[1,{"id":3}]})", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.id, -1);
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.amount, -1);
  EXPECT_EQ(r.fee, -1);  // NaN is not a number a record takes
  EXPECT_EQ(r.small, 2);
  ASSERT_EQ(r.kids.size(), 1u);
  EXPECT_EQ(r.kids[0].id, 3);
}
