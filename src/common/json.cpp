/*
 * Writes JSON text with Go-style escapes and number forms, and reads typed fields out of parsed
 * objects. Writer appends to out_ and keeps one stack_ entry per open container, flagged once it
 * holds an element, so BeforeValue can place commas and pretty-mode line breaks. Key sets
 * after_key_ so that the value after it skips that step. Errors are never thrown: the first one is
 * kept in error_ and writing goes on. On the reading side, Parse wraps Boost.JSON, Member looks
 * names up exactly and then case-insensitively, and the ObjectReader Field overloads share Lookup
 * and WrongType, so an absent or null member leaves the target untouched and a wrong type fails
 * only a strict read.
 */
#include "common/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <cmath>
#include <limits>

#include "common/strconv.h"
#include "common/utf8.h"

namespace common::json {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that goes out unchanged: everything from 0x20 to 0x7f except " \ < > &.
constexpr bool SafeAscii(unsigned char c) {
  // DEL (0x7f) passes unchanged; bytes from 0x80 up are left to the UTF-8 path in the callers.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Shortest float text: plain decimal inside [1e-6, 1e21), exponent form (1e+21, 1e-07) outside.
std::string GoJsonFloat(double v, int bits) {
  const double a = std::fabs(v);
  bool exp = false;
  // Zero never takes exponent form, so 0 and -0 print as plain decimals.
  if (a != 0) {
    if (bits == 64) exp = a < 1e-6 || a >= 1e21;
    else {
      // A float's magnitude is tested in float precision, so a value that only reaches 1e21 once
      // rounded to float still takes exponent form.
      const float f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    }
  }
  return strconv::FormatFloat(v, exp ? 'e' : 'f', bits);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // start marks the first byte not yet copied: a run of bytes needing no escape is appended in one
  // piece when an escape or the end is reached.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (SafeAscii(b)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control characters and < > &
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t r;
    const size_t w = utf8::Decode(s, i, r);
    // Only a one-byte kRuneError is a bad byte; a literal U+FFFD in the input decodes three bytes
    // wide and is copied as it is.
    if (r == utf8::kRuneError && w == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += w;
      start = i;
      continue;
    }
    // Any other valid multi-byte character stays in the pending run and is copied raw.
    i += w;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

size_t QuotedHead(std::string_view s, size_t budget) {
  size_t i = 0, written = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t in = 1, out = 1;
    if (b < 0x80) {
      if (!SafeAscii(b)) out = b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t' ? 2 : 6;
    } else {
      char32_t r;
      in = utf8::Decode(s, i, r);
      out = (r == utf8::kRuneError && in == 1) || r == 0x2028 || r == 0x2029 ? 6 : in;
    }
    // Stopping before the character that overflows the budget keeps escapes and multi-byte
    // characters whole.
    if (written + out > budget) break;
    written += out;
    i += in;
  }
  return i;
}

std::string FormatDouble(double v) { return GoJsonFloat(v, 64); }
std::string FormatFloat(float v) { return GoJsonFloat(v, 32); }

void Writer::Indent() { out_.append(stack_.size(), '\t'); }

void Writer::BeforeValue() {
  // A value after a key follows the colon directly: no comma and no new line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  // The flag turns true at the first element, so a comma goes before every later one.
  if (top.second) out_ += ',';
  top.second = true;
  if (pretty_) {
    out_ += '\n';
    Indent();
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.emplace_back('o', false);
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.emplace_back('a', false);
  return *this;
}

namespace {
const char* CloseError(char want) {
  return want == 'o' ? "json: EndObject without an open object" : "json: EndArray without an open array";
}
}  // namespace

Writer& Writer::EndObject() {
  // An object cannot close while a key is still waiting for its value; only the first error is
  // kept and nothing is written.
  if (stack_.empty() || stack_.back().first != 'o' || after_key_) {
    if (error_.empty()) error_ = CloseError('o');
    return *this;
  }
  const bool had = stack_.back().second;
  stack_.pop_back();
  // A container that never got an element closes on the same line, as {} or [].
  if (pretty_ && had) {
    out_ += '\n';
    Indent();
  }
  out_ += '}';
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back().first != 'a') {
    if (error_.empty()) error_ = CloseError('a');
    return *this;
  }
  const bool had = stack_.back().second;
  stack_.pop_back();
  if (pretty_ && had) {
    out_ += '\n';
    Indent();
  }
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendQuoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  // null keeps the text well formed, while the recorded error lets the caller reject it.
  if (!std::isfinite(v)) {
    if (error_.empty()) error_ = "json: unsupported value: " + strconv::FormatFloat(v, 'g');
    out_ += "null";
    return *this;
  }
  out_ += FormatDouble(v);
  return *this;
}

Writer& Writer::Float(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (error_.empty()) error_ = "json: unsupported value: " + strconv::FormatFloat(v, 'g', 32);
    out_ += "null";
    return *this;
  }
  out_ += FormatFloat(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

Writer& Writer::Value(const Nullable<int64_t>& v) {
  BeginObject();
  // The value member is written whatever valid says, so an invalid value carries whatever its
  // value field holds.
  Key("Int64").Int(v.value);
  Key("Valid").Bool(v.valid);
  return EndObject();
}

Writer& Writer::Value(const Nullable<std::string>& v) {
  BeginObject();
  Key("String").String(v.value);
  Key("Valid").Bool(v.valid);
  return EndObject();
}

Writer& Writer::Value(const Nullable<double>& v) {
  BeginObject();
  Key("Float64").Double(v.value);
  Key("Valid").Bool(v.valid);
  return EndObject();
}

Writer& Writer::JsonValue(const boost::json::object& o) {
  BeginObject();
  // Members come out in the object's stored order, not sorted as Map sorts them.
  for (const auto& kv : o) {
    Key(kv.key());
    JsonValue(kv.value());
  }
  return EndObject();
}

Writer& Writer::JsonValue(const boost::json::array& a) {
  BeginArray();
  for (const auto& e : a) JsonValue(e);
  return EndArray();
}

Writer& Writer::JsonValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Null();
    case boost::json::kind::bool_: return Bool(v.get_bool());
    case boost::json::kind::int64: return Int(v.get_int64());
    case boost::json::kind::uint64: return Uint(v.get_uint64());
    case boost::json::kind::double_: return Double(v.get_double());
    case boost::json::kind::string: return String(v.get_string());
    case boost::json::kind::array: return JsonValue(v.get_array());
    case boost::json::kind::object: return JsonValue(v.get_object());
  }
  return *this;
}

std::string Writer::Finish() {
  // The moved-from string is cleared because its state is unspecified after the move; error_ is
  // not reset, so ok() still reports a failure from before Finish.
  std::string r = std::move(out_);
  r += '\n';
  out_.clear();
  stack_.clear();
  after_key_ = false;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::expected<boost::json::value, std::string> Parse(std::string_view text) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // Go's decoder accepts it (and keeps going)
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opt);
  // Parse errors carry the same "json: " prefix as the reader's own errors.
  if (ec) return std::unexpected("json: " + ec.message());
  return v;
}

namespace {
// Folds only A to Z; bytes outside ASCII have to match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}
}  // namespace

const boost::json::value* Member(const boost::json::object& o, std::string_view name) {
  // An exact match wins even over an earlier case-insensitive one: in {"ID":1,"id":2}, "id" finds
  // 2 and "Id" finds 1.
  if (auto it = o.find(name); it != o.end()) return &it->value();
  for (const auto& kv : o)
    if (EqualFoldAscii(kv.key(), name)) return &kv.value();
  return nullptr;
}

namespace {

// Looks the member up; nullptr when the field is to be left alone (absent, null, or an
// earlier strict failure).
const boost::json::value* Lookup(ObjectReader& r, std::string_view name) {
  // Only a strict read ever records an error, so once one has, every later field is left alone.
  if (!r.ok()) return nullptr;
  const boost::json::value* v = r.Get(name);
  if (!v || v->is_null()) return nullptr;
  return v;
}

void WrongType(ObjectReader& r, std::string_view name, const boost::json::value& v, const char* type) {
  // A lenient read skips the value and leaves the target as it was.
  if (r.strict())
    r.Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into field " + std::string(name) +
           " of type " + type);
}

// An integral JSON number within [lo, hi].
bool IntegerIn(const boost::json::value& v, int64_t lo, int64_t hi, int64_t& out) {
  if (v.is_int64()) {
    const int64_t x = v.get_int64();
    // A value below lo or above hi counts as the wrong type, so 3000000000 read into an int fails
    // with "int".
    if (x < lo || x > hi) return false;
    out = x;
    return true;
  }
  // Boost keeps integers above the int64 range as uint64; the hi < 0 test keeps a negative bound
  // from being cast to unsigned.
  if (v.is_uint64()) {
    const uint64_t x = v.get_uint64();
    if (hi < 0 || x > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(x);
    return true;
  }
  return false;  // a number with a fraction or an exponent (Go's ParseInt refuses it too)
}

}  // namespace

ObjectReader& ObjectReader::Field(std::string_view name, std::string& out) {
  const auto* v = Lookup(*this, name);
  if (!v) return *this;
  // The text is copied out because the view points into the parsed value.
  if (v->is_string()) out = std::string(v->get_string());
  else WrongType(*this, name, *v, "string");
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view name, int64_t& out) {
  const auto* v = Lookup(*this, name);
  if (!v) return *this;
  int64_t x;
  if (IntegerIn(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), x)) out = x;
  else WrongType(*this, name, *v, "int64");
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view name, int& out) {
  const auto* v = Lookup(*this, name);
  if (!v) return *this;
  // The number is range-checked as int64 before it is narrowed, so the cast to int cannot
  // overflow.
  int64_t x;
  if (IntegerIn(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), x))
    out = static_cast<int>(x);
  else WrongType(*this, name, *v, "int");
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view name, double& out) {
  const auto* v = Lookup(*this, name);
  if (!v) return *this;
  // Boost reads a huge exponent as an infinity, and zero times one ("0e400") as NaN.
  if (v->is_number() && std::isfinite(v->to_number<double>())) out = v->to_number<double>();
  else WrongType(*this, name, *v, v->is_number() ? "float64 (out of range)" : "float64");
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view name, float& out) {
  const auto* v = Lookup(*this, name);
  if (!v) return *this;
  if (v->is_number()) {
    const double d = v->to_number<double>();
    // The double is narrowed first: 1e39 fits a double but becomes an infinity as a float and is
    // reported out of range.
    const float f = static_cast<float>(d);
    if (!std::isfinite(f)) WrongType(*this, name, *v, "float32 (out of range)");
    else out = f;
  } else {
    WrongType(*this, name, *v, "float32");
  }
  return *this;
}

ObjectReader& ObjectReader::Field(std::string_view name, bool& out) {
  const auto* v = Lookup(*this, name);
  if (!v) return *this;
  // Only JSON true and false are taken; a number such as 1 is the wrong type here.
  if (v->is_bool()) out = v->get_bool();
  else WrongType(*this, name, *v, "bool");
  return *this;
}

}  // namespace common::json
