#pragma once
// JSON as the wire needs it. Writing: one value then "\n"; members in the order written;
// < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, control characters escaped, invalid
// UTF-8 replaced by U+FFFD (each bad byte written as the escape \ufffd); doubles in the shortest
// text that reads back (plain decimal for 1e-6 <= |x| < 1e21, exponent form otherwise with at
// least two exponent digits: 1e+21, 1e-07, 1.5e-07, 1e-10); float fields in the shortest float
// text (0.1f is 0.1).
// NaN and infinities cannot be written: the writer writes null in their place and records the
// error "json: unsupported value: NaN" (see ok()/error()), which PrettyJson returns.
// Reading: a member name matches exactly, else case-insensitively (ASCII); unknown members
// are ignored; missing ones leave the field untouched; a value of the wrong type fails a strict
// read and is skipped by a lenient one.
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/nullable.h"

namespace common::json {

class Writer {
 public:
  // pretty: one tab per nesting level, members and elements on lines of their own.
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Float(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // An already encoded JSON value, copied as it is (also in pretty mode: not re-indented).
  Writer& Raw(std::string_view json);
  // A parsed value, written with this writer's rules (object members in their stored order).
  Writer& JsonValue(const boost::json::value& v);
  Writer& JsonValue(const boost::json::object& v);
  Writer& JsonValue(const boost::json::array& v);

  // A list: `each(writer, element)` writes one element. An empty list is written as null when
  // `empty_as_null` (a list the database layer returns empty, Go's nil slice), else as [].
  template <class C, class F>
  Writer& List(const C& items, F each, bool empty_as_null);
  // A map with text keys, members in ascending key order; `each(writer, value)` writes a value.
  template <class M, class F>
  Writer& Map(const M& m, F each);

  // {"Int64":5,"Valid":true} and the like; an invalid value keeps the zero value.
  Writer& Value(const Nullable<int64_t>& v);
  Writer& Value(const Nullable<std::string>& v);
  Writer& Value(const Nullable<double>& v);

  // The text written so far followed by "\n". The writer is empty again afterwards.
  std::string Finish();
  // The text without the trailing newline (for embedding).
  const std::string& Text() const { return out_; }

  // False once a value could not be written (NaN, an infinity, an unbalanced End*).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void BeforeValue();
  void Indent();

  std::string out_;
  bool pretty_;
  // Per open container: whether it has an element yet; 'o' object, 'a' array.
  std::vector<std::pair<char, bool>> stack_;
  bool after_key_ = false;
  std::string error_;
};

template <class C, class F>
Writer& Writer::List(const C& items, F each, bool empty_as_null) {
  if (empty_as_null && std::empty(items)) return Null();
  BeginArray();
  for (const auto& e : items) each(*this, e);
  return EndArray();
}

template <class M, class F>
Writer& Writer::Map(const M& m, F each) {
  std::vector<const typename M::value_type*> items;
  items.reserve(m.size());
  for (const auto& kv : m) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  BeginObject();
  for (auto* kv : items) {
    Key(kv->first);
    each(*this, kv->second);
  }
  return EndObject();
}

// Appends `s` as a JSON string (quotes included) with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);
// How many leading bytes of `s` AppendQuoted writes in at most `budget` bytes (quotes not
// counted), never ending inside a character: what to keep of a text whose written form has a
// bound.
size_t QuotedHead(std::string_view s, size_t budget);
// The shortest round-trip text of a double / a float, as the writer prints them.
std::string FormatDouble(double v);
std::string FormatFloat(float v);

// Parses one JSON text; the error text on failure.
std::expected<boost::json::value, std::string> Parse(std::string_view text);

// The member `name` of `o`: exact match first, else the first case-insensitive match.
const boost::json::value* Member(const boost::json::object& o, std::string_view name);

// Reads fields of one object into a record. The first error is kept; later calls do nothing
// once a strict read has failed.
class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::object& o, bool strict = true) : o_(o), strict_(strict) {}

  ObjectReader& Field(std::string_view name, std::string& out);
  ObjectReader& Field(std::string_view name, int64_t& out);
  ObjectReader& Field(std::string_view name, int& out);
  ObjectReader& Field(std::string_view name, double& out);
  ObjectReader& Field(std::string_view name, float& out);
  ObjectReader& Field(std::string_view name, bool& out);
  // A list of records; `read` decodes one element object and returns false on failure.
  template <class T, class F>
  ObjectReader& List(std::string_view name, std::vector<T>& out, F read);

  const boost::json::value* Get(std::string_view name) const { return Member(o_, name); }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
  }
  bool strict() const { return strict_; }

 private:
  const boost::json::object& o_;
  bool strict_;
  std::string error_;
};

template <class T, class F>
ObjectReader& ObjectReader::List(std::string_view name, std::vector<T>& out, F read) {
  if (!ok()) return *this;
  const boost::json::value* v = Get(name);
  if (!v || v->is_null()) return *this;
  if (!v->is_array()) {
    if (strict_) Fail("json: cannot unmarshal into list field " + std::string(name));
    return *this;
  }
  out.clear();
  for (const auto& e : v->get_array()) {
    T item{};
    if (!e.is_object()) {
      if (strict_) { Fail("json: list element of " + std::string(name) + " is not an object"); return *this; }
      continue;
    }
    ObjectReader sub(e.get_object(), strict_);
    if (!read(sub, item) || !sub.ok()) {
      if (strict_) { Fail(sub.ok() ? "json: bad element of " + std::string(name) : sub.error()); return *this; }
    }
    out.push_back(std::move(item));
  }
  return *this;
}

}  // namespace common::json
