// Date and time readers: RFC 3339 and the database's DATETIME text. Any text reads or is
// refused without fault; what reads prints back (in local time) to a text that reads to the
// same instant.
#include <ctime>

#include "check.h"
#include "common/timeutil.h"

namespace tu = common::timeutil;

// A fixed +05:00 zone: offsets are printed and read, and no daylight-saving gap hides a time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UZT-5", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = fuzz::Bytes(data, size);

  if (auto n = tu::ParseRfc3339Nanos(s)) {
    // Whole seconds, rounded toward the past.
    int64_t sec = *n / 1000000000;
    if (*n % 1000000000 < 0) --sec;
    const std::string text = tu::Rfc3339FromUnix(sec);
    auto back = tu::ParseRfc3339Nanos(text);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == sec * 1000000000);
  }
  if (auto t = tu::ParseDateTime(s)) {
    FUZZ_CHECK(tu::FormatDateTime(*t) == s);
  }
  return 0;
}
