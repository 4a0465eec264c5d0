// CKassa's signed XML. Any body is read or refused without fault. A document signed with the
// password over its params text acts on exactly the values of that text, carries that sign and
// is refused under any other password; an unsigned or wrongly signed one never reads.
#include <pugixml.hpp>

#include "check.h"
#include "common/crypto.h"
#include "payments/terminals/readers.h"
#include "web/http.h"

namespace {

constexpr std::string_view kPassword = "fuzz-secret";

// The values of the signed params text read on its own.
osmp::CKassaRequest Alone(const std::string& inner) {
  const std::string text = "<params>" + inner + "</params>";
  pugi::xml_document doc;
  osmp::CKassaRequest out;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8))
    return out;
  const pugi::xml_node p = doc.child("params");
  out.act = p.child_value("act");
  out.account = p.child_value("account");
  out.payAmount = p.child_value("pay_amount");
  out.payID = p.child_value("pay_id");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::Fields(fuzz::Bytes(data, size), 4);
  const std::string& raw = f[0];
  const std::string& prefix = f[1];
  const std::string& inner = f[2];
  const std::string& suffix = f[3];

  // The raw bytes as a body: nobody can sign them without the password.
  auto any = osmp::ReadCKassaRequest(raw, kPassword);
  FUZZ_CHECK(!any.has_value());

  // A document around a params text the harness signs itself.
  const std::string sign = common::crypto::Md5Hex(inner + std::string(kPassword));
  const std::string text =
      "<request>" + prefix + "<params>" + inner + "</params><sign>" + sign + "</sign>" + suffix + "</request>";
  const std::string body = web::QueryEscape("xml_in=" + text);
  auto got = osmp::ReadCKassaRequest(body, kPassword);
  if (!got) return 0;
  const osmp::CKassaRequest alone = Alone(inner);
  FUZZ_CHECK(got->act == alone.act);
  FUZZ_CHECK(got->account == alone.account);
  FUZZ_CHECK(got->payAmount == alone.payAmount);
  FUZZ_CHECK(got->payID == alone.payID);
  FUZZ_CHECK(got->sign == sign);
  auto other = osmp::ReadCKassaRequest(body, "another-secret");
  FUZZ_CHECK(!other && other.error() == osmp::CKassaRefusal::BadSign);
  return 0;
}
