// The JSON readers and writer: any text parses or fails, never faults; the first-value reader of
// request bodies agrees with the whole-text one; what parses, written with the wire writer,
// parses back to the same value (strings with invalid UTF-8 aside: those become U+FFFD); strict
// and lenient record reads agree whenever the strict one succeeds.
#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "check.h"
#include "common/json.h"
#include "common/json_first.h"

namespace json = boost::json;

namespace {

// Numbers compare by value: the writer prints 1.0 as 1, which reads back as an integer. Boost
// 1.81 reads decimal text to within an ulp or two, not correctly rounded (5e39 reads as
// 4.9999999999999995e39), so doubles compare within a few ulps.
bool Same(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (!a.is_double() && !b.is_double()) return a == b;
    const double x = a.to_number<double>(), y = b.to_number<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);  // "0e400" reads as NaN
    return x == y || std::fabs(x - y) <= 4 * std::numeric_limits<double>::epsilon() * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!Same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    auto i = x.begin(), j = y.begin();
    for (; i != x.end(); ++i, ++j)
      if (i->key() != j->key() || !Same(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

std::string Write(const json::value& v, bool pretty) {
  common::json::Writer w(pretty);
  w.JsonValue(v);
  return w.ok() ? w.Finish() : std::string();
}

struct Item {
  int64_t n = 0;
  std::string t;
  bool operator==(const Item&) const = default;
};

struct Record {
  std::string s;
  int64_t i64 = 0;
  int i = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  std::vector<Item> list;
  bool operator==(const Record&) const = default;
};

common::json::ObjectReader Read(const json::object& o, bool strict, Record& r) {
  common::json::ObjectReader rd(o, strict);
  rd.Field("s", r.s).Field("i64", r.i64).Field("i", r.i).Field("d", r.d).Field("f", r.f).Field("b", r.b);
  rd.List("list", r.list, [](common::json::ObjectReader& sub, Item& it) {
    sub.Field("n", it.n).Field("t", it.t);
    return true;
  });
  return rd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  auto v = common::json::Parse(text);
  if (!v) return 0;

  // The first-value reader of request bodies reads the same value, and never looks past it.
  auto first = common::json::DecodeFirst(text);
  FUZZ_CHECK(first.has_value() && Same(*v, *first));
  auto trailed = common::json::DecodeFirst(std::string(text) + " }{ trailing");
  FUZZ_CHECK(trailed.has_value() && Same(*v, *trailed));

  for (bool pretty : {false, true}) {
    const std::string once = Write(*v, pretty);
    if (once.empty()) continue;  // NaN or an infinity: refused, not written
    FUZZ_CHECK(once.back() == '\n');
    auto back = common::json::Parse(once);
    FUZZ_CHECK(back.has_value());
    // Invalid UTF-8 is written as the escape \ufffd and then reads as the character itself;
    // the second write reads back to the same value too.
    const std::string twice = Write(*back, pretty);
    auto again = common::json::Parse(twice);
    FUZZ_CHECK(again.has_value() && Same(*back, *again));
    if (once.find("\\ufffd") == std::string::npos) FUZZ_CHECK(Same(*v, *back));
  }

  if (v->is_object()) {
    Record strict, lenient;
    const bool ok = Read(v->get_object(), true, strict).ok();
    Read(v->get_object(), false, lenient);
    if (ok) FUZZ_CHECK(strict == lenient);
  }
  if (v->is_string()) {
    std::string quoted;
    common::json::AppendQuoted(quoted, v->get_string());
    auto back = common::json::Parse(quoted);
    FUZZ_CHECK(back && back->is_string());
  }
  return 0;
}
