// Query and form decoding: any bytes decode without fault, and a value encoded with QueryEscape
// comes back unchanged as the first value of its key, both from a query and from a form body.
#include "check.h"
#include "web/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::Fields(fuzz::Bytes(data, size), 3);
  const std::string& key = f[0];
  const std::string& value = f[1];
  const std::string& raw = f[2];

  for (const auto& [k, v] : web::ParseForm(raw)) FUZZ_CHECK(k.size() <= raw.size() && v.size() <= raw.size());

  if (key.empty()) return 0;
  const std::string encoded = web::QueryEscape(key) + "=" + web::QueryEscape(value) + "&" + raw;
  const auto pairs = web::ParseForm(encoded);
  FUZZ_CHECK(!pairs.empty());
  FUZZ_CHECK(pairs.front().first == key);
  FUZZ_CHECK(pairs.front().second == value);

  web::Headers h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  web::Request get("GET", "/p?" + encoded, {}, "", "127.0.0.1:1");
  FUZZ_CHECK(get.QueryValue(key) == value);
  FUZZ_CHECK(get.QueryHas(key));
  web::Request post("POST", "/p?" + raw, h, encoded, "127.0.0.1:1");
  FUZZ_CHECK(post.PostFormValue(key) == value);
  FUZZ_CHECK(post.FormValue(key) == value);
  return 0;
}
