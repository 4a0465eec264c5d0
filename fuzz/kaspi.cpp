// Kaspi request decoding: any query decodes or fails with a complaint, never faults; a
// txn_date that reads is a real instant that prints back as the same text.
#include <ctime>

#include "check.h"
#include "payments/terminals/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string query(fuzz::Bytes(data, size));
  web::Request r("GET", "/kaspi?" + query, {}, "", "127.0.0.1:1");
  auto v = osmp::DecodeKaspiRequest(r);
  if (!v) {
    FUZZ_CHECK(!v.error().empty());
    return 0;
  }
  const std::time_t t = static_cast<std::time_t>(v->txnDate);
  std::tm tm{};
  FUZZ_CHECK(gmtime_r(&t, &tm) != nullptr);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  FUZZ_CHECK(r.QueryValue("txn_date") == buf);
  FUZZ_CHECK(v->txnID == r.QueryValue("txn_id"));
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}
