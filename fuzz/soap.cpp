// The merchant SOAP reader and the password masking of its log lines: any body is read or
// refused without fault; the body as logged never carries the password of a request that read,
// and is the body's plain log head (cut by its written size, not its length) when it has no
// password element.
#include "check.h"
#include "payments/terminals/readers.h"
#include "web/request_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::Bytes(data, size));
  const std::string masked = osmp::MerchantLoggedBody(body);
  if (body.find("password") == std::string::npos) FUZZ_CHECK(masked == common::LogHead(body));

  auto head = osmp::ReadMerchantRequest(body);
  if (!head) return 0;
  // A password that reads is gone from the log text: masking it leaves a body that either no
  // longer reads or reads with nothing but mask in the password's place. (Every copy of the
  // password is masked wherever it stands, so a password of stars grows the mask, and one that
  // is part of an element name changes that name.)
  auto after = osmp::ReadMerchantRequest(masked);
  if (after) FUZZ_CHECK(after->password.find_first_not_of('*') == std::string::npos);
  // Long enough to be unmistakable and found once in the body: it must not survive.
  const std::string& p = head->password;
  if (p.size() >= 8 && p != "*****" && body.find(p) != std::string::npos && body.find(p) == body.rfind(p))
    FUZZ_CHECK(masked.find(p) == std::string::npos);
  return 0;
}
