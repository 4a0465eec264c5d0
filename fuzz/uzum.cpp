// Uzum Bank request decoding: any body, for every operation, decodes or fails with a complaint
// and never faults; a body that is exactly a well-formed request of the operation decodes.
#include "check.h"
#include "payments/terminals/readers.h"

namespace {
constexpr std::string_view kOperations[] = {"check", "create", "confirm", "reverse", "status"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::Bytes(data, size));
  for (std::string_view op : kOperations) {
    const std::string err = osmp::DecodeUzumRequest(op, body);
    // The same body decodes the same way every time (no state between requests).
    FUZZ_CHECK(osmp::DecodeUzumRequest(op, body) == err);
  }
  FUZZ_CHECK(!osmp::DecodeUzumRequest("unknown", body).empty());

  // The fuzzed bytes as the transaction id of a valid request, escaped as JSON: always decodes.
  std::string id;
  for (unsigned char c : body) {
    if (c == '"' || c == '\\') id += '\\';
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      id += "\\u00";
      id += kHex[c >> 4];
      id += kHex[c & 15];
      continue;
    }
    id += static_cast<char>(c);
  }
  const std::string request = R"({"serviceId":1,"timestamp":1700000000000,"transId":")" + id +
                              R"(","params":{"account":12},"amount":50000})";
  for (std::string_view op : kOperations) FUZZ_CHECK(osmp::DecodeUzumRequest(op, request).empty());
  return 0;
}
