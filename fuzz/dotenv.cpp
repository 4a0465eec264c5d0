// The .env loader: any file content parses or fails with a line number, never faults; whatever
// parses, written back with double quotes and escapes, parses to the same entries.
#include "app/customerportal/dotenv.h"
#include "check.h"

namespace {

std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);
  auto entries = customerportal::ParseDotenv(in);
  if (!entries) {
    FUZZ_CHECK(entries.error().starts_with("line "));
    return 0;
  }
  // A leading empty line keeps a name that starts with a byte-order mark from being cut.
  std::string written = "\n";
  for (const auto& e : *entries) {
    FUZZ_CHECK(!e.name.empty());
    // "export " keeps a name that starts with "#" (read after an "export ") from being a comment.
    written += "export " + e.name + "=" + Quote(e.value) + "\n";
  }
  auto again = customerportal::ParseDotenv(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *entries);
  return 0;
}
